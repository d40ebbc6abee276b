// Out-of-line parts of the errors, owning lists and value maps.
#include "support/ZqTypes.h"

#include "support/JxConsts.h"

namespace zq {

// Implements the mutating half of the two string-keyed maps, plus the error raisers and key
// comparison they share. Each mutator lets the base template alter the entries and then calls a
// change hook, so an operation that raises early reports nothing. The integer map calls its hook
// every time, while the text map holds reports back while its update counter is above zero.
void RaiseListIndexError(int64_t index) { throw EListError(Format(SListIndexError, {index})); }

void RaiseDuplicateKey(std::string_view key) {
  throw Exception("String \"" + std::string(key) + "\" is already in the list");
}

int CompareKeys(std::string_view a, std::string_view b) noexcept {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes make values above 127 sort after ASCII. Folding to upper case also decides
    // order: "a" against "_" gives 65 - 95 = -30, so letters precede the underscore.
    int x = static_cast<unsigned char>(a[i]);
    int y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return x - y;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// --- TIntValueStringList ---------------------------------------------------

int TIntValueStringList::Add(std::string key, int32_t value) {
  // Must run before key is moved away; a duplicate in a sorted map raises here, with nothing
  // changed.
  int index = AddPosition(key);
  Insert(index, std::move(key), value);
  return index;
}

void TIntValueStringList::Insert(int index, std::string key, int32_t value) {
  InsertItem(index, std::move(key), value);
  Changed();
}

void TIntValueStringList::Delete(int index) {
  DeleteItem(index);
  Changed();
}

void TIntValueStringList::Clear() {
  ClearItems();
  Changed();
}

void TIntValueStringList::Sort() {
  SortItems();
  Changed();
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
  // Clear would otherwise empty the source before it is read.
  if (&source == this) return;
  Clear();
  for (int i = 0; i < source.GetCount(); ++i) Add(source.GetKey(i), source.GetValue(i));
}

// --- TStrValueStringList ---------------------------------------------------

void TStrValueStringList::EndUpdate() {
  // Calls nest: after two BeginUpdate calls, the first EndUpdate leaves 1 and stays silent.
  --updateCount_;
  NotifyChange();
}

void TStrValueStringList::NotifyChange() {
  if (updateCount_ == 0) DoChange();
}

void TStrValueStringList::DoChange() {
  if (OnChange) OnChange(*this);
}

int TStrValueStringList::IndexOf(std::string_view key) const {
  int index;
  // On a miss in a sorted map, index holds the insertion point, so only the flag tells absence.
  return Find(key, index) ? index : -1;
}

std::string TStrValueStringList::GetValue(std::string_view key) const {
  int index = IndexOf(key);
  return index >= 0 ? At(index).Value : std::string();
}

void TStrValueStringList::SetValue(std::string_view key, std::string value) {
  int index = IndexOf(key);
  if (index >= 0) {
    At(index).Value = std::move(value);
    NotifyChange();
  } else {
    Insert(GetCount(), std::string(key), std::move(value));
  }
}

int TStrValueStringList::Add(std::string key, std::string value) {
  int index = AddPosition(key);
  Insert(index, std::move(key), std::move(value));
  return index;
}

void TStrValueStringList::Insert(int index, std::string key, std::string value) {
  // Checked ahead of CheckItem, so a bad index raises before the validation hook runs.
  if (index < 0 || index > GetCount()) RaiseListIndexError(index);
  CheckItem(key, value);
  InsertItem(index, std::move(key), std::move(value));
  NotifyChange();
}

void TStrValueStringList::Delete(int index) {
  DeleteItem(index);
  NotifyChange();
}

void TStrValueStringList::Clear() {
  ClearItems();
  NotifyChange();
}

void TStrValueStringList::AssignTo(TStrValueStringList& dest) const {
  if (&dest == this) return;
  dest.BeginUpdate();
  try {
    dest.Clear();
    for (int i = 0; i < GetCount(); ++i) dest.Add(GetKey(i), GetValueFromIndex(i));
  } catch (...) {
    // Rebalances the counter when a copy raises; dest keeps the pairs added so far.
    dest.EndUpdate();
    throw;
  }
  dest.EndUpdate();
}

}  // namespace zq
