// Storage items and lists: the base of everything a key storage holds (key,
// user, certificate, CRL) and the per-kind list that maps names to items and
// creates and loads them lazily from its storage.
//
// An item is named, knows its list, and may be not Ready (a name whose data
// has not been read yet): CheckReady loads it from its list's storage on
// demand. A list entry is a name with its object, or a name alone (after
// Refresh, after a detach, before the first access); GetItem creates the
// object and loads it. A list owns the item objects of its entries; a
// detached item belongs to whoever holds it.
//
// Locks. Every list, every item and every storage has its own re-entrant
// lock, and they are always taken in the order list, then item, then
// storage. Where an operation needs two lists (Add moving an item from one
// list to another) both list locks are acquired together with std::lock's
// deadlock avoidance before the item lock, so two threads moving items in
// opposite directions cannot deadlock; detaching (SetList(nullptr)) takes the
// old list's lock before the item's. The forwarding operations LoadItem,
// SaveItem, DeleteItem and RenameItem need no list lock (a list's storage is
// fixed at creation); they take only the storage's, so an item may call them
// under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/CLRClasses.h"
#include "support/SysUtils.h"
#include "support/ZqFunctions.h"

namespace zq {

class TJxStorage;
class TJxStorageList;
class TJxStorageItem;

// A class reference of a storage item: its class info (for class tests and
// names) and its virtual constructor Create(List).
struct TJxStorageItemClassInfo {
  const TClassInfo* Info;
  TJxStorageItem* (*Create)(TJxStorageList* list);
  const char* Name() const { return Info->Name; }
};
using TJxStorageItemClass = const TJxStorageItemClassInfo*;

template <class T>
TJxStorageItemClass StorageItemClassOf() {
  static const TJxStorageItemClassInfo info{&T::kZqClassInfo,
                                            [](TJxStorageList* list) -> TJxStorageItem* { return new T(list); }};
  return &info;
}

class TJxStorageItem : public TObject {
  ZQ_CLASS(TJxStorageItem, TObject)

 public:
  // Created not Ready; with a list, appended to it under an empty name (no
  // checks, no storage call).
  explicit TJxStorageItem(TJxStorageList* list = nullptr);
  // Detaches from the list. Subclasses free their own data in their
  // destructors (FreeData), since the base's destructor cannot reach theirs.
  ~TJxStorageItem() override;
  TJxStorageItem(const TJxStorageItem&) = delete;
  TJxStorageItem& operator=(const TJxStorageItem&) = delete;

  // The class reference of the object's own class.
  virtual TJxStorageItemClass GetItemClass() const = 0;

  // Nothing when equal; otherwise the list renames first (it may refuse).
  virtual void SetName(const std::string& newName);
  // Null detaches: the list keeps the name without the object. Another list
  // adds the item (with the duplicate check and a save to its storage).
  virtual void SetList(TJxStorageList* list);
  // Writes the item through its list, when Ready, listed, named and not
  // being loaded.
  virtual void SaveToStorage();
  // Copies the data of an item of the same class; sets Ready.
  virtual void InternalAssign(const TJxStorageItem& source) { (void)source; }
  // Frees the data (the item stays named and listed).
  virtual void FreeData() {}
  // Whether item is of this item's class (or derived from it).
  virtual bool IsEqual(const TJxStorageItem* item);

  // An item of this class: SetReady(false), InternalAssign, SaveToStorage.
  // Another class raises "Cannot assign a %s to a %s.".
  void Assign(const TJxStorageItem& source);
  // A detached copy: same class, same name, data copied.
  std::unique_ptr<TJxStorageItem> Clone() const;

  // Under the item lock. False frees the data. True loads the item from its
  // list's storage; still not Ready afterwards (or no list) raises
  // seStorageNoSet.
  void SetReady(bool value);
  // SetReady(true); still not Ready raises seObjNotReady ("%s is not ready").
  void CheckReady();
  bool Ready() const { return ready_; }
  const std::string& Name() const { return name_; }
  TJxStorageList* List() const;
  std::recursive_mutex& ItemLock() const { return lock_; }

  // Set by the storage while it fills the item, so that the filling does
  // not write the item back.
  bool Loading() const { return loading_; }
  void SetLoading(bool value) { loading_ = value; }

  // The class name without its first three characters ("Key" of "TJxKey").
  static std::string GetKindName(TJxStorageItemClass itemClass);

  // The text between "-----BEGIN <label>-----" and "-----END <label>-----",
  // without surrounding characters of code 32 or less (header lines stay).
  // No BEGIN line: empty body, endPos 0. A BEGIN line without END line
  // raises seUnexpectedEndStorageContent. endPos: the 1-based position just
  // after the END marker.
  static void ReadPEMBody(std::string_view label, std::string_view text, std::string& body, size_t& endPos);
  // The bytes of text in lines of lineLength, each ending in LF; with
  // continuation a full line is lineLength - 1 bytes and a backslash.
  void WriteLines(MemoryStream& stream, std::string_view text, bool continuation, int32_t lineLength);

 protected:
  // For subclasses that set their state directly (imports, assignment).
  void SetReadyFlag(bool value) { ready_ = value; }
  void SetNameDirect(const std::string& name) { name_ = name; }

 private:
  friend class TJxStorageList;

  TJxStorageList* list_ = nullptr;  // not owned
  mutable std::recursive_mutex lock_;
  std::string name_;
  bool ready_ = false;
  bool loading_ = false;
  TBytes lineBuffer_;
};

// The names a storage back end lists for one item class: each with the item
// object when the back end has one (it then passes to the list).
struct TJxStorageName {
  std::string Name;
  std::unique_ptr<TJxStorageItem> Item;
};
using TJxStorageNames = std::vector<TJxStorageName>;

class TJxStorageList : public TObject {
  ZQ_CLASS(TJxStorageList, TObject)

 public:
  explicit TJxStorageList(TJxStorage* storage) : storage_(storage) {}
  // Frees every item object (ClearEntries); the storage is not touched.
  ~TJxStorageList() override;
  TJxStorageList(const TJxStorageList&) = delete;
  TJxStorageList& operator=(const TJxStorageList&) = delete;

  // The item class of the list and the prefix of generated names.
  virtual TJxStorageItemClass GetItemClass() const = 0;
  virtual std::string_view GetNamePrefix() const = 0;
  // Asks the storage (when there is one) to refuse changes if read-only.
  virtual void CheckReadOnly();

  TJxStorage* Storage() const { return storage_; }
  std::recursive_mutex& ListLock() const { return lock_; }

  int GetCount() const;
  // The object of the entry, created with the list's item class and loaded
  // from the storage when the entry has none. Raises for an index outside
  // the list.
  TJxStorageItem* GetItem(int index);
  // GetItem of the entry of that name (letter case ignored), or null.
  TJxStorageItem* FindItem(std::string_view name);
  int IndexOfItem(const TJxStorageItem* item) const;
  // Index of the entry of that name (letter case ignored), or -1; no load.
  int IndexOfName(std::string_view name) const;
  std::string GetName(int index) const;

  // Adds and saves an item of the list's class; see the file comment for
  // the locks. An item of another list stays there as an equal copy.
  void Add(TJxStorageItem* item, bool checkDuplicate = true);
  void Rename(TJxStorageItem* item, const std::string& newName);
  // Deletes the stored item and the entry; the item is detached, not freed.
  void Remove(TJxStorageItem* item);
  // Loads, removes (deleting from the storage) and frees every item.
  void Clear();
  // Frees every item object and entry; the storage is not touched.
  void ClearEntries();
  // Rebuilds the entries from the storage's names (not for a memory
  // storage, whose entries are the only copy).
  void Refresh();
  bool ContainsEqual(TJxStorageItem* item);
  void CheckName(const std::string& name, bool checkDuplicate);

  // Forwarded to the storage when the list has one and item is given.
  void LoadItem(TJxStorageItem* item);
  void SaveItem(TJxStorageItem* item);
  void DeleteItem(TJxStorageItem* item);
  void RenameItem(TJxStorageItem* item, const std::string& newName, bool mustExist);

 private:
  friend class TJxStorageItem;
  struct Entry {
    std::string Name;
    TJxStorageItem* Item;  // owned; null for a name alone
  };
  friend class TJxStorage;
  // Refresh and ClearEntries without taking the list lock: for the caller
  // that holds it, and for the storage while the new list is not yet
  // reachable by anyone else (it holds the storage lock then, which must
  // not be followed by a list lock).
  void RefreshEntries();
  void ClearEntriesUnlocked();
  // Entry of the object, or -1; caller holds the list lock.
  int IndexOfItemLocked(const TJxStorageItem* item) const;
  // The entry of the object loses it (keeps its name); caller holds the
  // list lock and the item's.
  void DropObject(const TJxStorageItem* item);

  TJxStorage* storage_;  // not owned
  mutable std::recursive_mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace zq
