// TJxStorage: the container the TLS and SSH layers and the key import reach
// keys (and, with their classes, users, certificates and CRLs) through. It
// holds one lazily created list per item kind and defines the back-end
// contract the concrete storages implement (InternalLoad ... InternalClear);
// it wraps every back-end call in its lock and every change in its
// read-only check.
//
// Invariants: a list is created on first request and rebuilt from the back
// end (Refresh) until Invalidate frees it with every item object it owns;
// references to listed items must not be kept across Invalidate. The
// storage lock is taken after any list and item lock (see
// JxStorageItems.h); it is re-entrant because back ends call back into the
// lists.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pki/JxCRL.h"
#include "pki/JxCertificate.h"
#include "pki/JxKey.h"
#include "pki/JxStorageItems.h"

namespace zq {

class TJxStorage : public TObject {
  ZQ_CLASS(TJxStorage, TObject)

 public:
  TJxStorage() = default;
  // Frees the lists. Subclasses that own back-end state free it in their own
  // destructors after calling Invalidate themselves.
  ~TJxStorage() override;
  TJxStorage(const TJxStorage&) = delete;
  TJxStorage& operator=(const TJxStorage&) = delete;

  TJxKeyList* GetKeys();
  TJxCertificateList* GetCertificates();
  TJxCRLList* GetCRLs();

  // Frees the lists and the items they own; the next getter rebuilds them.
  virtual void Invalidate();
  // Raises seChangingReadOnlyStorage ("Cannot change read-only storage").
  virtual void CheckReadOnly();
  // A memory storage's lists are the only copy of its items (Refresh leaves
  // them alone).
  virtual bool IsMemoryStorage() const { return false; }

  bool ReadOnly() const { return readOnly_; }
  // On a change: stores it and invalidates the lists.
  void SetReadOnly(bool value);

  // The back-end calls of the lists, under the storage lock; the three
  // changing ones check ReadOnly first.
  void LoadItem(TJxStorageItem* item);
  void SaveItem(TJxStorageItem* item);
  void DeleteItem(TJxStorageItem* item);
  void RenameItem(TJxStorageItem* item, const std::string& newName, bool mustExist);
  // Clears names, then the back end appends those of the item class.
  void GetNames(TJxStorageItemClass itemClass, TJxStorageNames& names);

  std::recursive_mutex& StorageLock() const { return lock_; }

 protected:
  // The back-end contract.
  virtual void InternalLoad(TJxStorageItem* item) = 0;
  virtual void InternalSave(TJxStorageItem* item) = 0;
  virtual void InternalDelete(TJxStorageItem* item) = 0;
  virtual void InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) = 0;
  virtual void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) = 0;
  virtual void InternalClear() = 0;

  // The list in slot, created and filled from the back end when missing.
  // The new list is filled before anyone else can reach it, so its lock is
  // not taken under the storage's.
  template <class TList>
  TList* ObtainList(std::unique_ptr<TList>& slot) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!slot) {
      auto list = std::make_unique<TList>(this);
      list->RefreshEntries();
      slot = std::move(list);
    }
    return slot.get();
  }

 private:
  mutable std::recursive_mutex lock_;
  bool readOnly_ = false;
  std::unique_ptr<TJxKeyList> keys_;
  std::unique_ptr<TJxCertificateList> certificates_;
  std::unique_ptr<TJxCRLList> crls_;
};

}  // namespace zq
