// TJxStorage: the container the TLS and SSH layers and the key import reach
// keys, users, certificates and CRLs through. It holds one lazily created
// list per item kind and defines the back-end contract the concrete
// storages implement (InternalLoad ... InternalClear); it wraps every
// back-end call in its lock and every change in its read-only check. It
// also turns one item into its stored form and back (ReadItem, WriteItem):
// keys as PEM (encrypted PKCS#8 when private), certificates and CRLs as
// PEM, users as the stored-item envelope below.
//
// Stored-item envelope: "QV", then "E" (content enciphered with the storage
// cipher) or "P" (plain), then "1" (the digest covers the content as
// stored) or "2" (the digest covers the plain content), then Base64 of the
// content followed by its SHA-1 digest, the whole text in lines of 64
// characters. The cipher's key is SHA-1 of the password's UTF-8 bytes cut
// or zero-padded to the cipher's key size, with a zero IV (CreateItemCipher).
// Only "QVP2" and "QVE2" are written; all four kinds are read, and a key
// held in an envelope is read as well (version byte 1, boolean private, the
// ssh.com private key or the SSH public-key blob). This is the format stored
// folders already hold, so it is kept as it is; see the README's security
// notes for what it does not protect.
//
// Invariants: a list is created on first request and rebuilt from the back
// end (Refresh) until Invalidate frees it with every item object it owns;
// references to listed items must not be kept across Invalidate. The
// storage lock is taken after any list and item lock (see
// JxStorageItems.h); it is re-entrant because back ends call back into the
// lists.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCRL.h"
#include "pki/JxCertificate.h"
#include "pki/JxKey.h"
#include "pki/JxStorageItems.h"
#include "pki/JxUser.h"

namespace zq {

class TJxPKCS12Processor;
struct TJxPKCS12Bag;
class TSymmetricAlgorithm;

// Text without leading and trailing blanks and control characters (codes
// 0 to 32), as the storages take names, paths and extensions.
std::string_view TrimItemText(std::string_view text);
// Stores the trimmed value in slot; false when that changes nothing.
bool AssignTrimmed(std::string& slot, std::string_view value);

// Makes the key import recognise the stored-item envelope (done by every
// storage; safe to call more than once).
void InstallKeyEnvelopeReader();

class TJxStorage : public TObject {
  ZQ_CLASS(TJxStorage, TObject)

 public:
  TJxStorage();
  // Frees the lists. Subclasses that own back-end state free it in their own
  // destructors after calling Invalidate themselves.
  ~TJxStorage() override;
  TJxStorage(const TJxStorage&) = delete;
  TJxStorage& operator=(const TJxStorage&) = delete;

  // The lists, created on first request and filled from the back end.
  // Back ends that do not keep users or CRLs refuse those lists.
  virtual TJxKeyList* GetKeys();
  virtual TJxUserList* GetUsers();
  virtual TJxCertificateList* GetCertificates();
  virtual TJxCRLList* GetCRLs();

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
  // Whether enciphered user records keep the password text (default true).
  bool StoreUserPassword() const { return storeUserPassword_; }
  void SetStoreUserPassword(bool value) { storeUserPassword_ = value; }

  // Callbacks a server-side SSH user check would call; carried only, since
  // nothing in this library authenticates users against a storage. The
  // client information is the SSH layer's and opaque here.
  using TCheckUserPass = std::function<void(TJxStorage* sender, const void* clientInfo, std::string_view password,
                                            bool& accept)>;
  using TCheckUserKey =
      std::function<void(TJxStorage* sender, const void* clientInfo, TJxKey* key, bool& accept)>;
  TCheckUserPass OnCheckUserPass;
  TCheckUserKey OnCheckUserKey;

  // The back-end calls of the lists, under the storage lock; the three
  // changing ones check ReadOnly first.
  void LoadItem(TJxStorageItem* item);
  void SaveItem(TJxStorageItem* item);
  void DeleteItem(TJxStorageItem* item);
  void RenameItem(TJxStorageItem* item, const std::string& newName, bool mustExist);
  // Clears names, then the back end appends those of the item class.
  void GetNames(TJxStorageItemClass itemClass, TJxStorageNames& names);
  // Removes everything the storage holds (a read-only storage refuses at
  // its first item).
  void ClearStorage();
  // Writes what the back end buffers; nothing for back ends that write
  // each change at once.
  virtual void Flush() {}

  // Adds what a PKCS#12 reader collected: its keys, then its certificates,
  // then its CRLs (ImportBags).
  void ImportFromPKCS12(TJxPKCS12Processor& reader);
  // Adds the items of the bags to the list of the item class, skipping
  // items the list already holds an equal of. An item is named by its
  // bag's friendly name, or "<prefix>0", "<prefix>1", ... when the name is
  // empty, taken, or not usable as an item name (IsUsableItemName); the
  // bags give up the items they hand over.
  void ImportBags(std::vector<std::unique_ptr<TJxPKCS12Bag>>& bags, TJxStorageItemClass itemClass);

  // Whether a name can name a stored item: not empty, no "/" or NUL, and
  // not "." or "..". Names from files (PKCS#12 friendly names, wallets)
  // must pass it before they name anything a back end stores.
  static bool IsUsableItemName(std::string_view name);

  // The stored form of an item (see the file comment). WriteItem raises
  // seObjNotReady for an item that is not Ready and seInvalidInputArgs for
  // a class it does not know; ReadItem raises seWrongDataFormat for data it
  // cannot read and leaves the item's loading flag cleared on every path.
  static void ReadItem(MemoryStream& stream, TJxStorageItem* item, TJxSymmetricAlgorithm algorithm,
                       std::string_view password);
  // storage: the storage the item is written to, whose StoreUserPassword
  // decides whether an enciphered user record keeps the password text
  // (null: the storage of the item's list; an item being added is not in
  // that list yet).
  static void WriteItem(MemoryStream& stream, TJxStorageItem* item, TJxSymmetricAlgorithm algorithm,
                        std::string_view password, const TJxStorage* storage = nullptr);
  // The envelope cipher of a password (see the file comment).
  static TRef<TSymmetricAlgorithm> CreateItemCipher(TJxSymmetricAlgorithm algorithm, std::string_view password);

  std::recursive_mutex& StorageLock() const { return lock_; }

 protected:
  // The back-end contract.
  virtual void InternalLoad(TJxStorageItem* item) = 0;
  virtual void InternalSave(TJxStorageItem* item) = 0;
  virtual void InternalDelete(TJxStorageItem* item) = 0;
  virtual void InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) = 0;
  virtual void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) = 0;
  // Called without the storage lock, since clearing goes through the lists
  // (whose locks come first); back ends lock around their own state.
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
  bool storeUserPassword_ = true;
  std::unique_ptr<TJxKeyList> keys_;
  std::unique_ptr<TJxUserList> users_;
  std::unique_ptr<TJxCertificateList> certificates_;
  std::unique_ptr<TJxCRLList> crls_;
};

}  // namespace zq
