// Auto-login wallets: read-mostly storages whose keys, certificates and
// CRLs come from a PKCS#12 file preceded by a header from which the
// wallet's password is derived, so that no password needs to be given.
// TSsoFileStorage reads the wallet from a file ("cwallet.sso" by default);
// TSsoRegStorage stands for the wallets kept in the Windows registry, which
// this platform does not have: it refuses to load with a clear error.
//
// Header (the first 13 bytes): A1 F8 4E, a version "6", "7" or "8", the
// bytes 00 00 00 06 00 00 00, then a variant: "A" followed by "5" (16 hex
// characters of a DES key and 48 hex characters of the secret enciphered
// with DES-CBC under that key and a zero IV, PKCS#5 padded), or "!"
// followed by 06 (16 key bytes and 16 bytes enciphered with AES-128-CBC
// under an IV the format fixes but no published description gives: this
// variant is refused as not supported). The PKCS#12 data follows. A
// version "8" wallet is bound to one computer and account: its secret is
// HMAC-SHA-1 keyed with the host name (up to its first ".") followed by the
// user name, over the deciphered secret, cut to 16 bytes, each byte b then
// b + 0x81 when b >= 0x80, else b + 1 (modulo 256). The password is the
// secret's bytes taken as UTF-8 text.
//
// Items live in the lists only: saving, deleting and renaming change
// nothing outside the process. The wallet is read once, on the first list
// access; the lists hand out copies of what it held, so Invalidate (or a
// ReadOnly change) lists the wallet's items again, and a change of location
// reads the new wallet. A read-only wallet storage still loads (reading a
// wallet changes nothing).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pki/JxPKCS12.h"
#include "pki/JxStorage.h"

namespace zq {

class TSsoStorage : public TJxStorage {
  ZQ_CLASS(TSsoStorage, TJxStorage)

 public:
  TSsoStorage();
  ~TSsoStorage() override;

  // The reader of the loaded wallet; null before the first list access.
  TJxPKCS12Processor* Reader() const { return reader_.get(); }

  // The local computer's name up to its first "." and the account's name
  // (empty when it cannot be read): what a version 8 wallet is bound to.
  static std::string WalletHostName();
  static std::string WalletUserName();

 protected:
  // Reads the wallet into a new reader and returns it; raises on failure.
  virtual std::unique_ptr<TJxPKCS12Processor> Load() = 0;
  // Reads a wallet image (header and PKCS#12 data) with the local host and
  // user names.
  std::unique_ptr<TJxPKCS12Processor> LoadImage(MemoryStream& stream) const;
  // Drops the loaded wallet, so that the next list access reads it again.
  void Unload();

  void InternalLoad(TJxStorageItem*) override {}
  void InternalSave(TJxStorageItem*) override {}
  void InternalDelete(TJxStorageItem*) override {}
  void InternalRename(TJxStorageItem*, const std::string&, bool) override {}
  // Reads the wallet when it has not been read, then answers copies of its
  // items of the class, named as TJxStorage::ImportBags names them.
  void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) override;
  // Clears the lists and drops the loaded wallet.
  void InternalClear() override;

 private:
  std::unique_ptr<TJxPKCS12Processor> reader_;
};

class TSsoFileStorage : public TSsoStorage {
  ZQ_CLASS(TSsoFileStorage, TSsoStorage)

 public:
  static constexpr std::string_view kDefaultFileName = "cwallet.sso";

  TSsoFileStorage() = default;
  ~TSsoFileStorage() override;

  const std::string& Path() const { return path_; }
  const std::string& FileName() const { return fileName_; }
  // Trimmed of blanks and control characters; a change drops the lists
  // and the loaded wallet.
  void SetPath(std::string_view value);
  void SetFileName(std::string_view value);
  // A location naming a file (a last part with an extension) sets Path to
  // its folder (with the trailing "/") and FileName to that part; any other
  // location is the folder, with FileName "cwallet.sso".
  void SetWalletLocation(std::string_view location);
  void AssignTo(TSsoFileStorage& dest) const;

  // The wallet file's path: Path (a Path beginning with "." taken from the
  // folder that was current when the library was loaded), "/", FileName.
  std::string GetWalletFile() const;

 protected:
  // A missing or unreadable file raises "Cannot open file" with the
  // system's text; the header and PKCS#12 errors pass unchanged.
  std::unique_ptr<TJxPKCS12Processor> Load() override;

 private:
  std::string path_ = ".";
  std::string fileName_{kDefaultFileName};
};

class TSsoRegStorage : public TSsoStorage {
  ZQ_CLASS(TSsoRegStorage, TSsoStorage)

 public:
  static constexpr std::string_view kDefaultKeyPath = "\\Software\\ORACLE\\WALLETS\\DEFAULT";
  static constexpr uint32_t kCurrentUser = 0x80000001;

  TSsoRegStorage() = default;
  ~TSsoRegStorage() override;

  const std::string& KeyPath() const { return keyPath_; }
  const std::string& ValueName() const { return valueName_; }
  uint32_t RootKey() const { return rootKey_; }
  void SetKeyPath(std::string_view value);
  void SetValueName(std::string_view value);
  void SetRootKey(uint32_t value);
  // Splits a registry location at its last backslash into key and value
  // (see the .cpp); there is no registry to look into, so a key path with a
  // backslash is taken as key and value name.
  void SetWalletLocation(std::string_view location);
  void AssignTo(TSsoRegStorage& dest) const;

 protected:
  // Raises seCannotOpenRegistry: registry wallets are not supported here.
  std::unique_ptr<TJxPKCS12Processor> Load() override;

 private:
  std::string keyPath_{kDefaultKeyPath};
  std::string valueName_{TSsoFileStorage::kDefaultFileName};
  uint32_t rootKey_ = kCurrentUser;
};

}  // namespace zq
