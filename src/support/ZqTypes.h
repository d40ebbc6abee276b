// The smallest shared vocabulary of the system: the data side's error
// (EZqError), the owning object list (TZqObjectList) and the two
// string-keyed maps (TIntValueStringList: key -> integer,
// TStrValueStringList: key -> text). The secure library uses the same
// classes.
//
// Invariants:
// - A TZqObjectList owns its items: an item leaves it either freed
//   (Delete, Remove, Clear, replacement, destruction; Clear and destruction
//   free from the last to the first) or handed back alive by Extract.
// - Map keys compare byte by byte with only ASCII a-z folded to A-Z
//   (CompareKeys); no locale applies. A map is "sorted" only after Sort;
//   from then on Add keeps the order and refuses duplicate keys, while
//   Insert and SetValue put entries where they are told.
// - An index outside 0..Count-1 raises EListError and changes nothing.
// - TStrValueStringList reports changes through OnChange; between
//   BeginUpdate and EndUpdate they are held back, and the final EndUpdate
//   reports them once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

// The array aliases live in SysUtils.h; they belong to this vocabulary too.
using zq::TBytes;
using zq::TIntArr;
using zq::TLongWordArr;

// Base error of the data side: a message and the raiser's error number
// (for the MySQL client, the server's or the client library's number).
class EZqError : public Exception {
 public:
  EZqError(int32_t errorCode, std::string message) : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }
  const char* ClassName() const noexcept override { return "EZqError"; }

 private:
  int32_t errorCode_;
};

// A list index outside the list: "List index out of bounds (%d)".
class EListError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EListError"; }
};

[[noreturn]] void RaiseListIndexError(int64_t index);

// Key comparison of both maps: unsigned bytes, ASCII a-z folded to A-Z,
// the difference of the first differing (folded) bytes; a prefix sorts
// first. Negative, zero or positive.
int CompareKeys(std::string_view a, std::string_view b) noexcept;

// What happened to an item of a TZqObjectList, as its Notify hook sees it.
enum class TListNotification { Added, Extracted, Deleted };

// A list that owns the objects it holds.
template <class T>
class TZqObjectList {
 public:
  TZqObjectList() = default;
  TZqObjectList(const TZqObjectList&) = delete;
  TZqObjectList& operator=(const TZqObjectList&) = delete;
  virtual ~TZqObjectList() { ClearItems(); }

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  bool IsEmpty() const noexcept { return items_.empty(); }

  T* Items(int index) const { return items_[CheckIndex(index)].get(); }
  T* operator[](int index) const { return Items(index); }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  // Appends item (null allowed) and takes ownership; returns its index.
  int Add(std::unique_ptr<T> item) {
    T* raw = item.get();
    items_.push_back(std::move(item));
    Notify(raw, TListNotification::Added);
    return Count() - 1;
  }
  int Add(T* item) { return Add(std::unique_ptr<T>(item)); }

  // Inserts at index (0..Count), taking ownership.
  void Insert(int index, std::unique_ptr<T> item) {
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    T* raw = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    Notify(raw, TListNotification::Added);
  }

  // Replaces the item at index; the replaced item is freed.
  void SetItem(int index, std::unique_ptr<T> item) {
    CheckIndex(index);
    std::unique_ptr<T> old = std::exchange(items_[index], std::move(item));
    Release(std::move(old));
    Notify(items_[index].get(), TListNotification::Added);
  }

  // Removes the item at index and frees it.
  void Delete(int index) {
    CheckIndex(index);
    std::unique_ptr<T> old = std::move(items_[index]);
    items_.erase(items_.begin() + index);
    Release(std::move(old));
  }

  // Position of item, -1 when absent.
  int IndexOf(const T* item) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].get() == item) return static_cast<int>(i);
    return -1;
  }

  // Finds item and deletes (frees) it; returns its former index, -1 (and
  // nothing happens) when absent.
  int Remove(const T* item) {
    int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }

  // Takes item out of the list without freeing it; null when absent.
  std::unique_ptr<T> Extract(const T* item) {
    int index = IndexOf(item);
    if (index < 0) return nullptr;
    return ExtractAt(index);
  }
  std::unique_ptr<T> ExtractAt(int index) {
    CheckIndex(index);
    std::unique_ptr<T> out = std::move(items_[index]);
    items_.erase(items_.begin() + index);
    Notify(out.get(), TListNotification::Extracted);
    return out;
  }

  // Frees every item, from the last to the first.
  void Clear() { ClearItems(); }

  void Exchange(int a, int b) {
    CheckIndex(a);
    CheckIndex(b);
    std::swap(items_[a], items_[b]);
  }
  void Move(int from, int to) {
    CheckIndex(from);
    CheckIndex(to);
    std::unique_ptr<T> item = std::move(items_[from]);
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + to, std::move(item));
  }
  // Orders the items by less(a, b) on the item pointers.
  template <class Less>
  void Sort(Less less) {
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) { return less(a.get(), b.get()); });
  }

  // Iteration yields the item pointers.
  class const_iterator {
   public:
    using Base = typename std::vector<std::unique_ptr<T>>::const_iterator;
    explicit const_iterator(Base it) : it_(it) {}
    T* operator*() const { return it_->get(); }
    const_iterator& operator++() { return ++it_, *this; }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    Base it_;
  };
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

 protected:
  // Change hook of descendants: after an item was added or extracted, and
  // just before a deleted item is freed. Never called for null items on
  // deletion.
  virtual void Notify(T* /*item*/, TListNotification /*action*/) {}

 private:
  size_t CheckIndex(int index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return static_cast<size_t>(index);
  }
  void Release(std::unique_ptr<T> item) {
    if (item) Notify(item.get(), TListNotification::Deleted);
  }
  void ClearItems() {
    while (!items_.empty()) {
      std::unique_ptr<T> last = std::move(items_.back());
      items_.pop_back();
      Release(std::move(last));
    }
  }

  std::vector<std::unique_ptr<T>> items_;
};

// Entries and the find/insert/sort logic shared by both maps.
template <class V>
class TValueStringListCore {
 public:
  struct Item {
    std::string Key;
    V Value;
  };

  int GetCount() const noexcept { return static_cast<int>(items_.size()); }
  bool Sorted() const noexcept { return sorted_; }
  const std::string& GetKey(int index) const { return items_[CheckIndex(index)].Key; }

  // Found flag and index: in a sorted map a binary search giving the key's
  // position or its insertion point; otherwise the first equal key by a
  // linear scan, or -1.
  bool Find(std::string_view key, int& index) const {
    index = -1;
    if (sorted_) {
      bool found = false;
      int low = 0, high = GetCount() - 1;
      while (low <= high) {
        int middle = (low + high) / 2;
        int c = CompareKeys(items_[middle].Key, key);
        if (c < 0) {
          low = middle + 1;
        } else {
          high = middle - 1;
          if (c == 0) {
            found = true;
            low = middle;
          }
        }
      }
      index = low;
      return found;
    }
    for (size_t i = 0; i < items_.size(); ++i)
      if (CompareKeys(items_[i].Key, key) == 0) {
        index = static_cast<int>(i);
        return true;
      }
    return false;
  }

 protected:
  TValueStringListCore() = default;
  TValueStringListCore(const TValueStringListCore&) = delete;
  TValueStringListCore& operator=(const TValueStringListCore&) = delete;
  ~TValueStringListCore() = default;

  // Where Add puts key: the end of an unsorted map, the insertion point of
  // a sorted one; a key already in a sorted map raises.
  int AddPosition(std::string_view key) const;

  void InsertItem(int index, std::string key, V value) {
    if (index < 0 || index > GetCount()) RaiseListIndexError(index);
    items_.insert(items_.begin() + index, Item{std::move(key), std::move(value)});
  }
  void DeleteItem(int index) { items_.erase(items_.begin() + CheckIndex(index)); }
  void ClearItems() { items_.clear(); }
  void SortItems() {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return CompareKeys(a.Key, b.Key) < 0; });
    sorted_ = true;
  }
  const Item& At(int index) const { return items_[CheckIndex(index)]; }
  Item& At(int index) { return items_[CheckIndex(index)]; }
  size_t CheckIndex(int index) const {
    if (index < 0 || index >= GetCount()) RaiseListIndexError(index);
    return static_cast<size_t>(index);
  }

 private:
  std::vector<Item> items_;
  bool sorted_ = false;
};

// Raised by Add for a key already present in a sorted map:
// String "<key>" is already in the list
[[noreturn]] void RaiseDuplicateKey(std::string_view key);

template <class V>
int TValueStringListCore<V>::AddPosition(std::string_view key) const {
  if (!sorted_) return GetCount();
  int index;
  if (Find(key, index)) RaiseDuplicateKey(key);
  return index;
}

// Key -> signed 32-bit integer (the base of the lexer's keyword tables).
class TIntValueStringList : public TValueStringListCore<int32_t> {
 public:
  TIntValueStringList() = default;
  virtual ~TIntValueStringList() = default;

  int32_t GetValue(int index) const { return At(index).Value; }

  int Add(std::string key, int32_t value);
  void Insert(int index, std::string key, int32_t value);
  void Delete(int index);
  void Clear();
  void Sort();
  // Clear, then Add of every entry of source in its order.
  void Assign(const TIntValueStringList& source);

 protected:
  // Called after every change of content.
  virtual void Changed() {}
};

// Key -> text (the base of the HTTP client's header collection).
class TStrValueStringList : public TValueStringListCore<std::string> {
 public:
  using TChangeEvent = std::function<void(TStrValueStringList& sender)>;

  TStrValueStringList() = default;
  virtual ~TStrValueStringList() = default;

  TChangeEvent OnChange;

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();

  const std::string& GetValueFromIndex(int index) const { return At(index).Value; }
  // Index of key, -1 when absent.
  int IndexOf(std::string_view key) const;
  // Value of key; empty when absent.
  virtual std::string GetValue(std::string_view key) const;
  // Replaces the value of key (without the validation hook), or inserts
  // the pair at the end when key is absent.
  virtual void SetValue(std::string_view key, std::string value);

  int Add(std::string key, std::string value);
  // Validates the pair through CheckItem first.
  void Insert(int index, std::string key, std::string value);
  void Delete(int index);
  void Clear();
  // Sorts by key; reports no change.
  void Sort() { SortItems(); }

  // Copies every pair into dest as one batch of changes.
  void AssignTo(TStrValueStringList& dest) const;
  void Assign(const TStrValueStringList& source) { source.AssignTo(*this); }

 protected:
  // Validation hook: a descendant raises here to veto a new pair.
  virtual void CheckItem(const std::string& /*key*/, const std::string& /*value*/) {}
  virtual void DoChange();

 private:
  void NotifyChange();

  int updateCount_ = 0;
};

}  // namespace zq
