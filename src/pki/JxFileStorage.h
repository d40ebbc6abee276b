// The two plain back ends of TJxStorage: TJxMemoryStorage keeps items only
// in its lists; TJxFileStorage keeps one file per item in a folder, named
// after the item and an extension per item kind ("key", "usr", "crt",
// "crl"). A key file holds the key as PEM (encrypted PKCS#8 with Password
// and Algorithm when it is private) and on reading any key file format the
// key import knows or an envelope; a user file holds a "QVP2" or "QVE2"
// envelope; certificate and CRL files hold PEM and on reading PEM or DER.
//
// Folder: Path, default "."; a Path beginning with "." is taken from the
// folder that was current when the library was loaded, and so is an empty
// Path; any other relative Path is relative to the current folder at the
// time of use.
//
// Item names come from callers and from files (PKCS#12 friendly names), so
// the file storage refuses a name that is empty (seNullName), contains "/"
// or NUL, or is "." or "..": an item file never lies outside the folder.
// The extension of a file is matched without regard to letter case and the
// file keeps its real name: "b.KEY" lists as the key "b" and is read,
// rewritten and deleted as "b.KEY".
//
// Writing an item writes a temporary file and renames it over the old one;
// a failed write raises and leaves the old item intact. Files of private
// keys and of users (whose records may hold private keys and passwords) get
// mode 0600.
//
// Invariants: every back-end operation runs under the storage lock; a
// change of Path, of an extension or of ReadOnly drops the lists and every
// item object; files are opened per operation and closed at its end.
#pragma once

#include <string>
#include <string_view>

#include "pki/JxStorage.h"

namespace zq {

class TJxMemoryStorage : public TJxStorage {
  ZQ_CLASS(TJxMemoryStorage, TJxStorage)

 public:
  TJxMemoryStorage() = default;
  ~TJxMemoryStorage() override;
  bool IsMemoryStorage() const override { return true; }

 protected:
  // Raises '%s "%s" not found': the lists are the whole content.
  void InternalLoad(TJxStorageItem* item) override;
  void InternalSave(TJxStorageItem*) override {}
  void InternalDelete(TJxStorageItem*) override {}
  void InternalRename(TJxStorageItem*, const std::string&, bool) override {}
  void InternalGetNames(TJxStorageItemClass, TJxStorageNames&) override {}
  // Clears the key, user, certificate and CRL lists in this order.
  void InternalClear() override;
};

class TJxFileStorage : public TJxStorage {
  ZQ_CLASS(TJxFileStorage, TJxStorage)

 public:
  TJxFileStorage();
  ~TJxFileStorage() override;

  // Passphrase of stored private keys and of enciphered user records; the
  // old text is wiped when it is replaced.
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view value);
  TJxSymmetricAlgorithm Algorithm() const { return algorithm_; }
  void SetAlgorithm(TJxSymmetricAlgorithm value) { algorithm_ = value; }

  const std::string& Path() const { return path_; }
  // Trimmed of blanks and control characters; a change invalidates.
  void SetPath(std::string_view value);
  const std::string& KeyExt() const { return keyExt_; }
  const std::string& UserExt() const { return userExt_; }
  const std::string& CertificateExt() const { return certificateExt_; }
  const std::string& CRLExt() const { return crlExt_; }
  // Trimmed; an empty extension raises seEmptyFileExtension, one holding
  // "/" or NUL seInvalidInputArg (the old value stays); a change invalidates.
  void SetKeyExt(std::string_view value) { SetExtension(keyExt_, value); }
  void SetUserExt(std::string_view value) { SetExtension(userExt_, value); }
  void SetCertificateExt(std::string_view value) { SetExtension(certificateExt_, value); }
  void SetCRLExt(std::string_view value) { SetExtension(crlExt_, value); }

  // Copies ReadOnly, Algorithm, Password, Path and the extensions.
  void AssignTo(TJxFileStorage& dest) const;

  // The extension of an item class.
  const std::string& GetExtension(TJxStorageItemClass itemClass) const;
  // The folder the item files live in (see the file comment).
  std::string GetFolder() const;
  // The path of the item's file: the file that exists for it (its real
  // name), else the folder, the name, "." and the extension. Refuses names
  // as the file comment says; createFolder makes the folder first.
  std::string GetFileName(TJxStorageItem* item, bool createFolder);

 protected:
  void InternalLoad(TJxStorageItem* item) override;
  void InternalSave(TJxStorageItem* item) override;
  void InternalDelete(TJxStorageItem* item) override;
  void InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) override;
  void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) override;
  void InternalClear() override;

 private:
  void SetExtension(std::string& slot, std::string_view value);
  // The existing file of an item name and extension in the folder (exact
  // name first, then letter case ignored), or empty.
  std::string FindItemFile(const std::string& folder, const std::string& name, const std::string& ext) const;

  std::string password_;
  TJxSymmetricAlgorithm algorithm_ = TJxSymmetricAlgorithm::saTripleDES_cbc;
  std::string path_ = ".";
  std::string keyExt_ = "key", userExt_ = "usr", certificateExt_ = "crt", crlExt_ = "crl";
};

}  // namespace zq
