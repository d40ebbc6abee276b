// Collections, persistent objects and stream ranges of the secure library;
// see JxUtils.h.
#include "transport/JxUtils.h"

namespace zq {

// --- TJxCollectionItem / TJxCollection ---------------------------------------

int TJxCollectionItem::Index() const {
  // An item outside a collection reports -1, so callers can tell it apart from position 0. The
  // position is searched by address on each call, not stored, so deletions need no renumbering.
  if (!collection_) return -1;
  for (int i = 0; i < collection_->Count(); ++i)
    if (collection_->Items(i) == this) return i;
  return -1;
}

void TJxCollectionItem::Changed() {
  if (collection_) collection_->Changed(this);
}

TJxCollection::TJxCollection(TObject* owner, TItemFactory itemClass)
    : owner_(owner), itemClass_(std::move(itemClass)) {
  // Refusing an empty factory here lets the parameterless Add call it without a test.
  if (!itemClass_) throw EJxError(seInvalidInputArgs);
}

TJxCollection::~TJxCollection() {
  // Items go from the last to the first, without notifications.
  while (!items_.empty()) items_.pop_back();
}

TJxCollectionItem* TJxCollection::Add() { return Add(itemClass_()); }

TJxCollectionItem* TJxCollection::Add(std::unique_ptr<TJxCollectionItem> item) {
  if (!item) throw EJxError(seInvalidInputArgs);
  if (item->collection_) throw EJxError(seInvalidInputArgs);
  // The plain pointer is taken before the move, because item is empty after push_back.
  TJxCollectionItem* raw = item.get();
  raw->collection_ = this;
  items_.push_back(std::move(item));
  // A null item means the collection as a whole changed; TJxCollectionItem::Changed passes itself
  // instead.
  Changed(nullptr);
  return raw;
}

TJxCollectionItem* TJxCollection::Items(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return items_[static_cast<size_t>(index)].get();
}

void TJxCollection::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  // Erasing destroys the item and moves later ones down: after Delete(1) on three items, the old
  // item 2 is at index 1.
  items_.erase(items_.begin() + index);
  Changed(nullptr);
}

void TJxCollection::Clear() {
  if (items_.empty()) return;
  // The bracket gives one notification for the whole clearing, sent when the items are gone.
  // Inside a caller's own open update it waits for that one to end.
  BeginUpdate();
  while (!items_.empty()) items_.pop_back();
  EndUpdate();
}

void TJxCollection::EndUpdate() {
  // Only the outermost call notifies: from a count of 2 the first call is silent and the second
  // reports. A call with no open update does nothing, so the count never drops below zero.
  if (updateCount_ > 0 && --updateCount_ == 0) Changed(nullptr);
}

void TJxCollection::Changed(TJxCollectionItem* item) {
  // A change during an update is not queued, and its item is forgotten; EndUpdate later reports
  // null.
  if (updateCount_ == 0) Update(item);
}

void TJxCollection::Update(TJxCollectionItem*) {
  if (OnChanged) OnChanged(this);
}

std::string TJxCollection::GetAsString() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ',';
    out += items_[i]->GetAsString();
  }
  return out;
}

// --- TJxPersistent / TJxPersistentObjectList -------------------------------------

void TJxPersistent::AssignError(const TJxPersistent* source) const {
  throw EJxError(JxErrorMessage(seAssignError), {source ? source->ClassName() : "nil", ClassName()},
                 seAssignError);
}

void TJxPersistentObjectList::CheckItemClass(const TJxPersistent* item) const {
  if (!item) throw EJxError(seInvalidInputArgs);
  if (!IsClass(item, GetItemClass()))
    throw EJxError(JxErrorMessage(seInvalidObjectClass), {GetItemClass()->Name, item->ClassName()},
                   seInvalidObjectClass);
}

void TJxPersistentObjectList::Add(std::unique_ptr<TJxPersistent>&& item) {
  // The check comes before the move, so a rejected item still belongs to the caller.
  CheckItemClass(item.get());
  list_.Add(std::move(item));
}

void TJxPersistentObjectList::Assign(const TJxPersistentObjectList* source) {
  if (!source) throw EJxError(seInvalidInputArgs);
  // Going on would replace this list's own objects with clones and leave outside pointers to them
  // dangling.
  if (source == this) return;
  // Clone first, so that a failing clone leaves this list as it was.
  std::vector<std::unique_ptr<TJxPersistent>> copies;
  // Null entries are skipped, so the copy can be shorter than the source.
  for (int i = 0; i < source->GetCount(); ++i)
    if (const TJxPersistent* item = source->GetItem(i)) copies.push_back(item->Clone());
  Clear();
  for (auto& copy : copies) list_.Add(std::move(copy));
}

// --- TJxStreamInfo -------------------------------------------------------------------

void TJxStreamInfo::Assign(const TJxStreamInfo* source) {
  if (!source) throw EJxError(seInvalidInputArgs);
  Init(source->Stream, source->Position, source->Count);
}

}  // namespace zq
