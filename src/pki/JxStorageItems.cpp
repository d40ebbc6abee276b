// Storage items and lists (see the header for the lock order).
#include "pki/JxStorageItems.h"

#include <algorithm>
#include <cctype>

#include "pki/JxStorage.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

// Keeps named items and the lists that own them in step with an optional storage. An entry may
// start as a bare name; GetItem turns it into an object and has the storage fill it, and changes
// flow back through SaveToStorage, which asks the list to forward the save. Item and list point at
// each other, so attaching, detaching and moving update both sides, the list lock being taken
// before the item lock. Add, Rename and Remove call the storage before they add, rename or erase
// an entry, so a storage call that raises leaves the set of entries as it was.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void RaiseInvalidClass(const char* expected, const char* given) {
  throw EJxError(std::string_view("Invalid object class: %s expected instead of %s"), {expected, given},
                 seInvalidObjectClass);
}

// Whether the item is of the class or one derived from it (the library's
// class test, by name).
bool IsOfItemClass(const TJxStorageItem* item, TJxStorageItemClass cls) {
  return item != nullptr && IsClass(item, cls->Info);
}

}  // namespace

// --- item -------------------------------------------------------------------------

TJxStorageItem::TJxStorageItem(TJxStorageList* list) : list_(list) {
  // The entry's empty name is filled in later by Rename, which finds the entry by its object
  // pointer.
  if (list) {
    std::lock_guard<std::recursive_mutex> guard(list->lock_);
    list->entries_.push_back({std::string(), this});
  }
}

TJxStorageItem::~TJxStorageItem() {
  try {
    // The derived part is already gone, so this runs the base SetList. It clears the object
    // pointer in the entry; otherwise a later GetItem would hand out a freed object.
    SetList(nullptr);
  } catch (...) {
    // Detaching takes locks only; nothing to report from a destructor.
  }
  // WriteLines leaves the text it wrote in this buffer, so it is wiped before the memory is given
  // back.
  WipeMemory(lineBuffer_.data(), lineBuffer_.size());
}

TJxStorageList* TJxStorageItem::List() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return list_;
}

void TJxStorageItem::SetName(const std::string& newName) {
  if (newName == name_) return;
  // The list goes first because it may raise for a duplicate or empty name, and name_ must then
  // still be the old one. RenameItem also receives the item while it carries the old name.
  if (TJxStorageList* list = List()) list->Rename(this, newName);
  name_ = newName;
}

void TJxStorageItem::SetList(TJxStorageList* list) {
  if (list != nullptr) {
    if (list != List()) list->Add(this, true);
    return;
  }
  // Detach: the old list's lock before the item's; the list may change
  // between reading it and locking it, so check again under both locks.
  for (;;) {
    TJxStorageList* old = List();
    if (old == nullptr) return;
    std::lock_guard<std::recursive_mutex> listGuard(old->lock_);
    std::lock_guard<std::recursive_mutex> itemGuard(lock_);
    // The item changed lists between List() and the two locks. Continuing releases both guards,
    // and the next pass starts from the current list.
    if (list_ != old) continue;
    old->DropObject(this);
    list_ = nullptr;
    return;
  }
}

void TJxStorageItem::SaveToStorage() {
  TJxStorageList* list = List();
  if (!loading_ && ready_ && list != nullptr && !name_.empty()) list->SaveItem(this);
}

// The base version compares classes only, not names or data; TJxUser overrides it to compare
// names.
bool TJxStorageItem::IsEqual(const TJxStorageItem* item) { return IsOfItemClass(item, GetItemClass()); }

void TJxStorageItem::Assign(const TJxStorageItem& source) {
  if (!IsOfItemClass(&source, GetItemClass()))
    throw Exception(Format("Cannot assign a %s to a %s.", {source.ClassName(), ClassName()}));
  // Frees the old data and turns Ready off, so a SaveToStorage call made during the copy writes
  // nothing. InternalAssign has to set the ready flag again, or the final SaveToStorage does
  // nothing either.
  SetReady(false);
  InternalAssign(source);
  SaveToStorage();
}

std::unique_ptr<TJxStorageItem> TJxStorageItem::Clone() const {
  std::unique_ptr<TJxStorageItem> copy(GetItemClass()->Create(nullptr));
  // The name is copied before the data so that an InternalAssign which calls SetName with the
  // source's name, as TJxUser's does, finds it equal and returns at once. The copy has no list, so
  // nothing is saved.
  copy->name_ = name_;
  copy->InternalAssign(*this);
  return copy;
}

void TJxStorageItem::SetReady(bool value) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (value == ready_) return;
  if (!value) {
    FreeData();
    ready_ = false;
    return;
  }
  // Success shows only in ready_, which the load must set. A list without a storage loads nothing,
  // so it ends in the exception below just as a missing list does. The lock is re-entrant, so code
  // filling the item may take it again on this thread.
  if (list_ != nullptr) list_->LoadItem(this);
  if (!ready_) throw EJxError(seStorageNoSet);
}

void TJxStorageItem::CheckReady() {
  SetReady(true);
  if (!ready_) throw EJxError(std::string_view("%s is not ready"), {ClassName()}, seObjNotReady);
}

std::string TJxStorageItem::GetKindName(TJxStorageItemClass itemClass) {
  const std::string_view name = itemClass->Name();
  // A name of three characters or fewer gives an empty string; substr(3) on a shorter one would
  // throw.
  return std::string(name.size() > 3 ? name.substr(3) : std::string_view());
}

// For label "X" and the text "-----BEGIN X-----", LF, "AB", LF, "-----END X-----", the BEGIN
// marker takes 17 characters and END is found at offset 21. The body is "AB" and endPos is 21 + 15
// + 1 = 37, one past the 36 characters when counted from 1.
void TJxStorageItem::ReadPEMBody(std::string_view label, std::string_view text, std::string& body,
                                 size_t& endPos) {
  body.clear();
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) {
    endPos = 0;
    return;
  }
  const size_t from = b + begin.size();
  const size_t e = text.find(end, from);
  if (e == std::string_view::npos) throw EJxError(seUnexpectedEndStorageContent);
  endPos = e + end.size() + 1;
  size_t first = from, last = e;
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
  body.assign(text.substr(first, last - first));
}

// With lineLength 4, "abcdefgh" becomes "abcd" and "efgh"; with continuation it becomes "abc\",
// "def\" and "gh". Only a rest shorter than lineLength goes out without the mark, so a rest of
// exactly 4 bytes is still split into 3 and 1.
void TJxStorageItem::WriteLines(MemoryStream& stream, std::string_view text, bool continuation,
                                int32_t lineLength) {
  constexpr size_t kBufferSize = 65536;
  // With continuation a length of 1 would take 0 bytes per round and the loop would never end.
  if (lineLength < 2) throw EJxError(seInvalidInputArgs);
  if (lineBuffer_.size() != kBufferSize) lineBuffer_.assign(kBufferSize, 0);
  size_t used = 0, pos = 0;
  auto flush = [&] {
    stream.Write(lineBuffer_.data(), 0, static_cast<int64_t>(used));
    used = 0;
  };
  size_t length = static_cast<size_t>(lineLength);
  while (pos < text.size()) {
    size_t take;
    bool mark = false;
    if (text.size() - pos < length) {
      take = text.size() - pos;
      length = take;
    } else if (continuation) {
      take = length - 1;
      mark = true;
    } else {
      take = length;
    }
    const size_t lineBytes = take + (mark ? 1 : 0) + 1;
    // A line too long for the buffer also meets this condition, so the earlier lines are written
    // before it and the order is kept.
    if (used + lineBytes + 1 > kBufferSize) flush();
    if (lineBytes > kBufferSize) {  // a line longer than the buffer goes straight out
      stream.Write(text.data() + pos, 0, static_cast<int64_t>(take));
      if (mark) stream.Write("\\", 0, 1);
      stream.Write("\n", 0, 1);
    } else {
      std::copy_n(text.data() + pos, take, lineBuffer_.data() + used);
      used += take;
      if (mark) lineBuffer_[used++] = '\\';
      lineBuffer_[used++] = '\n';
    }
    pos += take;
  }
  flush();
}

// --- list -------------------------------------------------------------------------

TJxStorageList::~TJxStorageList() { ClearEntries(); }

void TJxStorageList::CheckReadOnly() {
  if (storage_ != nullptr) storage_->CheckReadOnly();
}

int TJxStorageList::GetCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(entries_.size());
}

TJxStorageItem* TJxStorageList::GetItem(int index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index < 0 || index >= static_cast<int>(entries_.size()))
    throw EJxError(std::string_view(SListIndexError), {index}, seInvalidInputArgs);
  Entry& entry = entries_[static_cast<size_t>(index)];
  if (entry.Item != nullptr) {
    std::lock_guard<std::recursive_mutex> itemGuard(entry.Item->lock_);
    entry.Item->list_ = this;
    return entry.Item;
  }
  // Created without a list, because passing this one would make the constructor append a second
  // entry. List and name are set by hand before the load; TJxUser::ReadRecord, for one, rejects a
  // record whose name differs from the item's.
  TJxStorageItem* item = GetItemClass()->Create(nullptr);
  {
    std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
    item->list_ = this;
    item->name_ = entry.Name;
  }
  // The entry takes ownership before the load, so the object is not leaked if LoadItem raises. It
  // then stays in the entry, and the next GetItem returns it without another load.
  entry.Item = item;
  LoadItem(item);
  return item;
}

int TJxStorageList::IndexOfName(std::string_view name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameNameIgnoringCase(entries_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

std::string TJxStorageList::GetName(int index) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index < 0 || index >= static_cast<int>(entries_.size()))
    throw EJxError(std::string_view(SListIndexError), {index}, seInvalidInputArgs);
  return entries_[static_cast<size_t>(index)].Name;
}

// The lock is held across both calls so the index stays valid. A hit may create and load the
// object; IndexOfName tests for a name without that.
TJxStorageItem* TJxStorageList::FindItem(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int index = IndexOfName(name);
  return index < 0 ? nullptr : GetItem(index);
}

int TJxStorageList::IndexOfItemLocked(const TJxStorageItem* item) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Item == item) return static_cast<int>(i);
  return -1;
}

int TJxStorageList::IndexOfItem(const TJxStorageItem* item) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return IndexOfItemLocked(item);
}

// Only the object pointer is cleared; the name stays, so GetItem can build a new object for it
// later.
void TJxStorageList::DropObject(const TJxStorageItem* item) {
  const int index = IndexOfItemLocked(item);
  if (index >= 0) entries_[static_cast<size_t>(index)].Item = nullptr;
}

void TJxStorageList::CheckName(const std::string& name, bool checkDuplicate) {
  // Without a storage an empty name is accepted, though the duplicate check still applies to it.
  if (name.empty() && storage_ != nullptr) throw EJxError(seObjNameMissing);
  if (checkDuplicate && FindItem(name) != nullptr) throw EJxError(seDuplicateObjName);
}

void TJxStorageList::Add(TJxStorageItem* item, bool checkDuplicate) {
  if (item == nullptr) throw EJxError(seInvalidInputArgs);
  if (!IsOfItemClass(item, GetItemClass())) RaiseInvalidClass(GetItemClass()->Name(), item->ClassName());
  for (;;) {
    // Both lists' locks together (std::lock avoids deadlock whatever the
    // order other threads use), then the item's.
    TJxStorageList* old = item->List();
    std::unique_lock<std::recursive_mutex> mine(lock_, std::defer_lock);
    std::unique_lock<std::recursive_mutex> theirs;
    if (old != nullptr && old != this) {
      theirs = std::unique_lock<std::recursive_mutex>(old->lock_, std::defer_lock);
      std::lock(mine, theirs);
    } else {
      mine.lock();
    }
    if (item->List() != old) continue;  // moved meanwhile: start again
    if (old == this && IndexOfItemLocked(item) >= 0) return;  // already listed here

    CheckName(item->Name(), checkDuplicate);
    // Must run while the item still points to its old list, since that list's storage supplies
    // data not yet loaded. An item that is not Ready and has no list raises here, before anything
    // is saved.
    item->SetReady(true);
    SaveItem(item);
    {
      std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
      if (old != nullptr && old != this) {
        const int index = old->IndexOfItemLocked(item);
        if (index >= 0) {
          // The item itself moves here, so the old list's entry gets a clone that it owns from now
          // on. Without it, two lists would own and free the same object.
          TJxStorageItem* copy = item->Clone().release();
          copy->list_ = old;
          old->entries_[static_cast<size_t>(index)].Item = copy;
        }
      }
      item->list_ = this;
    }
    entries_.push_back({item->Name(), item});
    return;
  }
}

void TJxStorageList::Rename(TJxStorageItem* item, const std::string& newName) {
  if (item == nullptr) throw EJxError(seInvalidInputArgs);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CheckName(newName, true);
  const int index = IndexOfItemLocked(item);
  // The item is not listed here yet, so a rename doubles as an add: a Ready item is saved under
  // the new name, then attached and appended.
  if (index < 0) {
    if (item->Ready()) {
      item->name_ = newName;
      SaveItem(item);
    }
    {
      std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
      item->list_ = this;  // the list owns what it lists
    }
    entries_.push_back({newName, item});
    return;
  }
  // An item with an empty name has nothing stored under an old name, so it is saved rather than
  // renamed, and only if it has data. For a stored item, its Ready state is passed on as
  // mustExist.
  if (!item->Name().empty()) {
    RenameItem(item, newName, item->Ready());
  } else if (item->Ready()) {
    item->name_ = newName;
    SaveItem(item);
  }
  entries_[static_cast<size_t>(index)].Name = newName;
}

void TJxStorageList::Remove(TJxStorageItem* item) {
  if (item == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int index = IndexOfItemLocked(item);
  if (index >= 0) {
    // Deleting comes first: if the storage refuses, the entry and the item's link to this list
    // stay.
    DeleteItem(item);
    entries_.erase(entries_.begin() + index);
  }
  std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
  item->list_ = nullptr;
}

void TJxStorageList::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  while (!entries_.empty()) {
    // GetItem gives even a bare name an object, which DeleteItem needs. Remove then detaches the
    // item without freeing it, so the delete below is this loop's job.
    TJxStorageItem* item = GetItem(static_cast<int>(entries_.size()) - 1);
    Remove(item);
    delete item;
  }
}

void TJxStorageList::ClearEntries() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearEntriesUnlocked();
}

void TJxStorageList::ClearEntriesUnlocked() {
  while (!entries_.empty()) {
    TJxStorageItem* item = entries_.back().Item;
    entries_.pop_back();
    if (item != nullptr) {
      {
        std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
        // With list_ null, the destructor's SetList returns at once. The guard's scope ends before
        // the delete, since a mutex must not be destroyed while locked.
        item->list_ = nullptr;
      }
      delete item;
    }
  }
}

void TJxStorageList::Refresh() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  RefreshEntries();
}

void TJxStorageList::RefreshEntries() {
  if (storage_ == nullptr || storage_->IsMemoryStorage()) return;
  // Frees every listed object, so pointers obtained from GetItem earlier are invalid after a
  // refresh. If GetNames raises, the list stays empty.
  ClearEntriesUnlocked();
  TJxStorageNames names;
  storage_->GetNames(GetItemClass(), names);
  for (TJxStorageName& n : names) {
    // Ownership passes from the name record to the entry. A null item leaves a bare name that
    // GetItem loads on first access.
    TJxStorageItem* item = n.Item.release();
    if (item != nullptr) {
      std::lock_guard<std::recursive_mutex> itemGuard(item->lock_);
      item->list_ = this;
      item->name_ = n.Name;
    }
    entries_.push_back({n.Name, item});
  }
}

bool TJxStorageList::ContainsEqual(TJxStorageItem* item) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Each entry is loaded up to the first match, so a search without a match loads the whole list.
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i)
    if (GetItem(i)->IsEqual(item)) return true;
  return false;
}

void TJxStorageList::LoadItem(TJxStorageItem* item) {
  if (storage_ != nullptr && item != nullptr) storage_->LoadItem(item);
}

void TJxStorageList::SaveItem(TJxStorageItem* item) {
  if (storage_ != nullptr && item != nullptr) storage_->SaveItem(item);
}

void TJxStorageList::DeleteItem(TJxStorageItem* item) {
  if (storage_ != nullptr && item != nullptr) storage_->DeleteItem(item);
}

void TJxStorageList::RenameItem(TJxStorageItem* item, const std::string& newName, bool mustExist) {
  if (storage_ != nullptr && item != nullptr) storage_->RenameItem(item, newName, mustExist);
}

}  // namespace zq
