// TJxCryptoAPIStorage: a key storage over a system certificate store and
// key containers, behind the same storage contract as the other storages.
// This platform has no system certificate stores, so the class carries its
// own stand-in for them:
//
// - System stores (ptSystem, ptSystemRegistry, ptPhysical): "Root" is the
//   system's CA bundle (/etc/ssl/certs/ca-certificates.crt unless
//   SetSystemRootBundle names another), read once and read-only; every
//   certificate of the bundle is listed, also several that share a subject.
//   Every other name ("CA", "MY", ...) is an in-memory store shared by all
//   storages of the process that open it, empty when the process starts.
// - ptMemory: a store of this storage object alone, emptied when it is
//   invalidated.
// - ptFile: a PEM (or DER) bundle file named by CertStoreName (a name
//   beginning with "." is taken from the folder that was current when the
//   library was loaded). Certificates are written back as PEM, each with a
//   "# FriendlyName:" line when it has a friendly name, through a temporary
//   file and a rename, at every change. Private keys are never written to
//   it.
// - ptRegistry: refused (seCannotOpenRegistry), there being no registry.
// - Key containers ("JX_" followed by the key name) live in memory for the
//   life of the process and are shared by all storages; private keys are
//   never written to files in clear. A certificate saved with its private
//   key keeps the key with its store entry in memory.
//
// Naming: a certificate is listed under its friendly name or, without one,
// its subject text (TJxCertificate::GetSubject). Users and CRLs are
// not kept: their lists raise.
//
// Invariants: the store is opened on the first use of a list and closed by
// Invalidate (a change of any store setting or of ReadOnly); the shared
// store data has a lock of its own, taken after the storage lock and
// innermost; the Root bundle is parsed at most once per bundle path. A
// child of fork() keeps the shared stores' entries but not its parent's
// Root and CA storage objects (SystemRootStore, SystemCAStore): it opens
// them again, since a thread of the parent may have held their locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pki/JxStorage.h"

namespace zq {

enum class TJxCertProviderType : uint8_t { ptMemory, ptFile, ptRegistry, ptSystem, ptSystemRegistry, ptPhysical };
enum class TJxCertLocation : uint8_t {
  clCurrentUser,
  clCurrentUserGroupPolicy,
  clLocalMachine,
  clLocalMachineEnterprise,
  clLocalMachineGroupPolicy,
  clCurrentService,
  clServices,
  clUsers,
};

struct TJxCertStoreData;

class TJxCryptoAPIStorage : public TJxStorage {
  ZQ_CLASS(TJxCryptoAPIStorage, TJxStorage)

 public:
  static constexpr uint32_t kDefaultProviderType = 1;  // PROV_RSA_FULL

  TJxCryptoAPIStorage();
  ~TJxCryptoAPIStorage() override;

  TJxCertProviderType CertProviderType() const { return providerType_; }
  TJxCertLocation CertLocation() const { return location_; }
  const std::string& CertStoreName() const { return storeName_; }
  const std::string& ProviderName() const { return providerName_; }
  uint32_t ProviderType() const { return cryptProviderType_; }
  // A change invalidates the storage (closes the store, drops the lists).
  void SetCertProviderType(TJxCertProviderType value);
  void SetCertLocation(TJxCertLocation value);
  void SetCertStoreName(std::string_view value);
  // Empty: the default provider (type 1). Otherwise a provider of that
  // exact name must exist (seCannotFindProviderName); its type is taken.
  void SetProviderName(std::string_view value);
  // Copies ReadOnly and the four store settings.
  void AssignTo(TJxCryptoAPIStorage& dest) const;

  // Raise seCryptoAPIStorageNotSupportUsers / ...CRLs.
  TJxUserList* GetUsers() override;
  TJxCRLList* GetCRLs() override;
  // Drops the lists and closes the store.
  void Invalidate() override;
  // Writes an open file store (each change is written at once anyway).
  void Flush() override;

 protected:
  void InternalLoad(TJxStorageItem* item) override;
  void InternalSave(TJxStorageItem* item) override;
  void InternalDelete(TJxStorageItem* item) override;
  void InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) override;
  void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) override;
  void InternalClear() override;

 private:
  // The open store, opened now when it is not (see the file comment for
  // what each provider type opens); caller holds the storage lock.
  TJxCertStoreData& Store();
  void CheckItemClass(TJxStorageItem* item) const;

  TJxCertProviderType providerType_ = TJxCertProviderType::ptSystem;
  TJxCertLocation location_ = TJxCertLocation::clCurrentUser;
  std::string storeName_ = "MY";
  std::string providerName_;
  uint32_t cryptProviderType_ = kDefaultProviderType;
  std::shared_ptr<TJxCertStoreData> store_;
};

// The CA bundle the "Root" system store is read from (for tests and for
// systems that keep it elsewhere); a change takes effect at the next open.
void SetSystemRootBundle(const std::string& path);
std::string SystemRootBundle();

// The process-wide "Root" and "CA" system storages the TLS chain check
// takes its trust anchors from: made by CreateSystemCertificateStores or on
// first use, freed by FreeSystemCertificateStores at shut-down (pointers
// taken before do not survive it).
void CreateSystemCertificateStores();
void FreeSystemCertificateStores();
TJxCryptoAPIStorage* SystemRootStore();
TJxCryptoAPIStorage* SystemCAStore();

}  // namespace zq
