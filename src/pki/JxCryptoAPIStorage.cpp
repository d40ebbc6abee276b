// The certificate-store storage and its stand-in for the system stores and
// key containers (see the header).
#include "pki/JxCryptoAPIStorage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <new>
#include <mutex>

#include "pki/JxKeyStore.h"
#include "pki/JxStorageFiles.h"
#include "support/ByteIO.h"
#include "support/ProcessLocks.h"

namespace zq {

// One open store: its entries, shared by the storages that opened it.
struct TJxCertStoreData {
  struct TEntry {
    TBytes Der;
    std::string FriendlyName;
    std::shared_ptr<TJxKey> PrivateKey;  // kept with the certificate, never written
  };
  std::mutex Lock;
  std::vector<TEntry> Entries;
  bool ReadOnly = false;
  std::string File;  // the bundle file of a file store; empty otherwise
};

namespace {

constexpr std::string_view kContainerPrefix = "JX_";
constexpr std::string_view kDefaultRootBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kFriendlyNameLine = "# FriendlyName: ";

struct TProvider {
  std::string_view Name;
  uint32_t Type;
};
// The providers the stand-in answers to: the names and types the platform's
// documentation lists for its built-in providers.
constexpr TProvider kProviders[] = {
    {"Microsoft Base Cryptographic Provider v1.0", 1},
    {"Microsoft Enhanced Cryptographic Provider v1.0", 1},
    {"Microsoft Strong Cryptographic Provider", 1},
    {"Microsoft Base DSS Cryptographic Provider", 3},
    {"Microsoft RSA SChannel Cryptographic Provider", 12},
    {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft DH SChannel Cryptographic Provider", 18},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
};

// What the process keeps in place of the system's persistent stores.
struct TSystemState {
  std::mutex Lock;
  std::string RootBundle{kDefaultRootBundle};
  std::shared_ptr<TJxCertStoreData> Root;
  std::map<std::string, std::shared_ptr<TJxCertStoreData>> Stores;  // by location and upper-case name
  std::map<std::string, std::shared_ptr<TJxKey>> Containers;         // by container name
  std::unique_ptr<TJxCryptoAPIStorage> RootStorage, CAStorage;
  // The system storages of a parent, let go of in its child (never freed:
  // their locks may have been held by the parent's threads).
  std::vector<TJxCryptoAPIStorage*> LeftByParent;
};

TSystemState& System() {
  static TSystemState state;
  return state;
}
ZQ_MAKE_AT_LOAD(kSystemStateMade, System());

// The stores the state holds, each once (Root may also be listed by name).
template <class F>
void ForEachSharedStore(TSystemState& s, F&& f) {
  if (s.Root) f(*s.Root);
  for (auto& [name, store] : s.Stores)
    if (store && store != s.Root) f(*store);
}

// A fork takes the state lock and then the lock of every store it holds,
// so that a child finds each store's entries whole; the child makes all of
// them anew. The set of stores cannot change between these steps: the state
// lock is held throughout. (Store locks are taken after the state lock
// everywhere else too, and never the other way round.)
const TProcessLockEntry kSystemStateForkEntry(
    TProcessLockRank::SystemStoreState,
    {[] {
       TSystemState& s = System();
       s.Lock.lock();
       ForEachSharedStore(s, [](TJxCertStoreData& store) { store.Lock.lock(); });
     },
     [] {
       TSystemState& s = System();
       ForEachSharedStore(s, [](TJxCertStoreData& store) { store.Lock.unlock(); });
       s.Lock.unlock();
     },
     [] {
       TSystemState& s = System();
       ::new (&s.Lock) std::mutex();
       ForEachSharedStore(s, [](TJxCertStoreData& store) { ::new (&store.Lock) std::mutex(); });
     }});

std::string UpperCase(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The friendly name written on the line right before position begin, or
// empty.
std::string FriendlyNameBefore(std::string_view text, size_t begin) {
  if (begin == 0 || text[begin - 1] != '\n') return {};
  const size_t lineEnd = begin - 1;
  const size_t previous = lineEnd == 0 ? std::string_view::npos : text.rfind('\n', lineEnd - 1);
  const size_t lineStart = previous == std::string_view::npos ? 0 : previous + 1;
  std::string_view line = text.substr(lineStart, lineEnd - lineStart);
  if (line.substr(0, kFriendlyNameLine.size()) != kFriendlyNameLine) return {};
  return std::string(TrimItemText(line.substr(kFriendlyNameLine.size())));
}

// The certificates of a PEM bundle (blocks labelled CERTIFICATE, X509
// CERTIFICATE or TRUSTED CERTIFICATE, each named by the friendly-name line
// written before it) or of concatenated DER certificates. Blocks that do
// not hold a certificate are skipped.
std::vector<TJxCertStoreData::TEntry> ReadBundle(const TBytes& bytes) {
  std::vector<TJxCertStoreData::TEntry> entries;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  if (text.find(kBegin) != std::string_view::npos) {
    for (size_t pos = text.find(kBegin); pos != std::string_view::npos; pos = text.find(kBegin, pos)) {
      const size_t labelStart = pos + kBegin.size();
      const size_t labelEnd = text.find(kDashes, labelStart);
      if (labelEnd == std::string_view::npos) break;
      const std::string label(text.substr(labelStart, labelEnd - labelStart));
      const std::string endLine = "-----END " + label + "-----";
      const size_t end = text.find(endLine, labelEnd);
      if (end == std::string_view::npos) break;
      const size_t blockEnd = end + endLine.size();
      if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
        TJxCertificate certificate;
        try {
          certificate.ImportFromBytes(TBytes(bytes.begin() + static_cast<ptrdiff_t>(pos),
                                             bytes.begin() + static_cast<ptrdiff_t>(blockEnd)));
          entries.push_back({certificate.GetRawData(), FriendlyNameBefore(text, pos), nullptr});
        } catch (const EJxError&) {
          // not a certificate this library reads: left out
        }
      }
      pos = blockEnd;
    }
    return entries;
  }
  ByteReader r(bytes.data(), bytes.size());
  while (!r.AtEnd()) {
    const size_t start = r.Position();
    try {
      if (r.U8() != 0x30) break;
      size_t length = r.U8();
      if (length & 0x80) {
        const size_t n = length & 0x7F;
        if (n == 0 || n > 4) break;
        length = static_cast<size_t>(r.BE(n));
      }
      r.Skip(length);
    } catch (const EReadPastEnd&) {
      break;
    }
    TBytes der(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(r.Position()));
    TJxCertificate certificate;
    try {
      certificate.SetRawData(der);
    } catch (const EJxError&) {
      continue;
    }
    entries.push_back({std::move(der), {}, nullptr});
  }
  return entries;
}

// The file of a file store: the certificates as PEM, each after its
// friendly-name line.
void WriteBundle(const TJxCertStoreData& store) {
  MemoryStream stream;
  for (const TJxCertStoreData::TEntry& e : store.Entries) {
    std::string name;
    for (char c : e.FriendlyName)
      if (static_cast<unsigned char>(c) >= ' ') name += c;
    if (!name.empty()) {
      const std::string line = std::string(kFriendlyNameLine) + name + "\n";
      stream.Write(line.data(), 0, static_cast<int64_t>(line.size()));
    }
    TJxCertificate certificate;
    certificate.SetRawData(e.Der);
    certificate.ExportToStream(stream, true);
  }
  storagefile::ReplaceFile(store.File,
                           TBytes(stream.GetBuffer().begin(), stream.GetBuffer().begin() + stream.Length()), false);
}

// After a change of a file store's entries: writes the file, or puts the
// entries back with undo and raises.
void WriteOrUndo(TJxCertStoreData& store, const std::function<void()>& undo) {
  if (store.File.empty()) return;
  try {
    WriteBundle(store);
  } catch (...) {
    undo();
    throw;
  }
}

int FindEntryByDer(const TJxCertStoreData& store, const TBytes& der) {
  for (size_t i = 0; i < store.Entries.size(); ++i)
    if (store.Entries[i].Der == der) return static_cast<int>(i);
  return -1;
}

// The entry of a listed certificate in a store it may change, or -1.
int ChangeableEntry(TJxCertStoreData& store, TJxStorageItem* item) {
  if (store.ReadOnly) throw EJxError(seChangingReadOnlyStorage);
  return FindEntryByDer(store, static_cast<TJxCertificate*>(item)->GetRawData());
}

std::shared_ptr<TJxCertStoreData> LoadRootStore(TSystemState& s) {
  if (!s.Root) {
    auto root = std::make_shared<TJxCertStoreData>();
    root->ReadOnly = true;
    TBytes bytes;
    int error = 0;
    if (storagefile::TryReadFile(s.RootBundle, bytes, error)) root->Entries = ReadBundle(bytes);
    s.Root = std::move(root);
  }
  return s.Root;
}

// The entry's name in the lists: its friendly name, else the subject text.
std::string EntryName(const TJxCertStoreData::TEntry& e, TJxCertificate& certificate) {
  return e.FriendlyName.empty() ? certificate.GetSubject() : e.FriendlyName;
}

// Fills a certificate from an entry, with the entry's private key.
void FillCertificate(TJxCertificate& certificate, const TJxCertStoreData::TEntry& e) {
  certificate.SetRawData(e.Der);
  if (e.PrivateKey) certificate.GetKey()->InternalAssign(*e.PrivateKey);
}

[[noreturn]] void RaiseNotFound(const TJxStorageItem* item, const std::string& name) {
  throw EJxError(std::string_view("%s \"%s\" not found"), {TJxStorageItem::GetKindName(item->GetItemClass()), name},
                 seObjectNotFound);
}

std::string ContainerName(const std::string& keyName) { return std::string(kContainerPrefix) + keyName; }

}  // namespace

// --- settings ------------------------------------------------------------------------

TJxCryptoAPIStorage::TJxCryptoAPIStorage() = default;

TJxCryptoAPIStorage::~TJxCryptoAPIStorage() { Invalidate(); }

void TJxCryptoAPIStorage::SetCertProviderType(TJxCertProviderType value) {
  if (value == providerType_) return;
  Invalidate();
  providerType_ = value;
}

void TJxCryptoAPIStorage::SetCertLocation(TJxCertLocation value) {
  if (value == location_) return;
  Invalidate();
  location_ = value;
}

void TJxCryptoAPIStorage::SetCertStoreName(std::string_view value) {
  if (value == storeName_) return;
  Invalidate();
  storeName_.assign(value);
}

void TJxCryptoAPIStorage::SetProviderName(std::string_view value) {
  if (value == providerName_) return;
  Invalidate();
  if (value.empty()) {
    providerName_.clear();
    cryptProviderType_ = kDefaultProviderType;
    return;
  }
  for (const TProvider& p : kProviders) {
    if (p.Name == value) {
      providerName_.assign(value);
      cryptProviderType_ = p.Type;
      return;
    }
  }
  throw EJxError(seCannotFindProviderName);
}

void TJxCryptoAPIStorage::AssignTo(TJxCryptoAPIStorage& dest) const {
  dest.SetReadOnly(ReadOnly());
  dest.SetProviderName(providerName_);
  dest.SetCertProviderType(providerType_);
  dest.SetCertLocation(location_);
  dest.SetCertStoreName(storeName_);
}

TJxUserList* TJxCryptoAPIStorage::GetUsers() { throw EJxError(seCryptoAPIStorageNotSupportUsers); }

TJxCRLList* TJxCryptoAPIStorage::GetCRLs() { throw EJxError(seCryptoAPIStorageNotSupportCRLs); }

void TJxCryptoAPIStorage::Invalidate() {
  TJxStorage::Invalidate();
  std::shared_ptr<TJxCertStoreData> old;
  {
    std::lock_guard<std::recursive_mutex> guard(StorageLock());
    old = std::move(store_);
  }
}

void TJxCryptoAPIStorage::Flush() {
  std::lock_guard<std::recursive_mutex> guard(StorageLock());
  if (!store_ || store_->File.empty() || store_->ReadOnly) return;
  std::lock_guard<std::mutex> storeGuard(store_->Lock);
  WriteBundle(*store_);
}

// --- the store -----------------------------------------------------------------------

TJxCertStoreData& TJxCryptoAPIStorage::Store() {
  if (store_) return *store_;
  if (storeName_.empty() && providerType_ != TJxCertProviderType::ptMemory) throw EJxError(seEmptyStorageName);
  if (static_cast<uint8_t>(location_) > static_cast<uint8_t>(TJxCertLocation::clUsers))
    throw EJxError(std::string_view(SInternalErrorInvalidValue),
                   {"TJxCryptoAPIStorage.Init", "CertLocation", static_cast<int>(location_)}, seInternalError);
  switch (providerType_) {
    case TJxCertProviderType::ptMemory:
      store_ = std::make_shared<TJxCertStoreData>();
      break;
    case TJxCertProviderType::ptFile: {
      auto store = std::make_shared<TJxCertStoreData>();
      store->File = storeName_.front() == '.' ? ResolveStoragePath(storeName_) : storeName_;
      store->ReadOnly = ReadOnly();
      TBytes bytes;
      int error = 0;
      if (storagefile::TryReadFile(store->File, bytes, error))
        store->Entries = ReadBundle(bytes);
      else if (ReadOnly() || error != ENOENT)
        storagefile::RaiseOSError("Cannot open file", store->File, error);
      store_ = std::move(store);
      break;
    }
    case TJxCertProviderType::ptRegistry:
      throw EJxError(Format("%s: certificate stores in the Windows registry (\"%s\") are not supported on this "
                            "platform",
                            {JxErrorMessage(seCannotOpenRegistry), storeName_}),
                     seCannotOpenRegistry);
    case TJxCertProviderType::ptSystem:
    case TJxCertProviderType::ptSystemRegistry:
    case TJxCertProviderType::ptPhysical: {
      TSystemState& s = System();
      std::lock_guard<std::mutex> guard(s.Lock);
      const std::string name = UpperCase(storeName_);
      if (name == "ROOT") {
        store_ = LoadRootStore(s);
      } else {
        std::shared_ptr<TJxCertStoreData>& slot =
            s.Stores[std::to_string(static_cast<int>(location_)) + "/" + name];
        if (!slot) slot = std::make_shared<TJxCertStoreData>();
        store_ = slot;
      }
      break;
    }
    default:
      throw EJxError(std::string_view(SInternalErrorInvalidValue),
                     {"TJxCryptoAPIStorage.Init", "CertProviderType", static_cast<int>(providerType_)},
                     seInternalError);
  }
  return *store_;
}

void TJxCryptoAPIStorage::CheckItemClass(TJxStorageItem* item) const {
  if (!IsClassOf<TJxKey>(item) && !IsClassOf<TJxCertificate>(item)) throw EJxError(seNotOverriddenMethod);
}

// --- back end ------------------------------------------------------------------------

void TJxCryptoAPIStorage::InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) {
  if (itemClass == StorageItemClassOf<TJxKey>()) {
    TSystemState& s = System();
    std::lock_guard<std::mutex> guard(s.Lock);
    for (const auto& [container, key] : s.Containers)
      if (container.substr(0, kContainerPrefix.size()) == kContainerPrefix)
        names.push_back({container.substr(kContainerPrefix.size()), nullptr});
    return;
  }
  if (itemClass != StorageItemClassOf<TJxCertificate>()) throw EJxError(seNotOverriddenMethod);
  TJxCertStoreData& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  for (const TJxCertStoreData::TEntry& e : store.Entries) {
    auto certificate = std::make_unique<TJxCertificate>();
    FillCertificate(*certificate, e);
    std::string name = EntryName(e, *certificate);
    names.push_back({std::move(name), std::move(certificate)});
  }
}

void TJxCryptoAPIStorage::InternalLoad(TJxStorageItem* item) {
  CheckItemClass(item);
  if (IsClassOf<TJxKey>(item)) {
    std::shared_ptr<TJxKey> stored;
    {
      TSystemState& s = System();
      std::lock_guard<std::mutex> guard(s.Lock);
      auto it = s.Containers.find(ContainerName(item->Name()));
      if (it != s.Containers.end()) stored = it->second;
    }
    if (!stored) RaiseNotFound(item, item->Name());
    item->InternalAssign(*stored);
    return;
  }
  if (item->Name().empty()) throw EJxError(seNullName);
  TJxCertStoreData& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  auto* certificate = static_cast<TJxCertificate*>(item);
  for (const TJxCertStoreData::TEntry& e : store.Entries) {
    TJxCertificate probe;
    probe.SetRawData(e.Der);
    if (EntryName(e, probe) == item->Name()) {
      FillCertificate(*certificate, e);
      return;
    }
  }
  RaiseNotFound(item, item->Name());
}

void TJxCryptoAPIStorage::InternalSave(TJxStorageItem* item) {
  CheckItemClass(item);
  if (IsClassOf<TJxKey>(item)) {
    auto copy = std::make_shared<TJxKey>();
    copy->InternalAssign(*item);
    TSystemState& s = System();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Containers[ContainerName(item->Name())] = std::move(copy);
    return;
  }
  auto* certificate = static_cast<TJxCertificate*>(item);
  TJxCertStoreData::TEntry entry;
  entry.Der = certificate->GetRawData();
  if (entry.Der.empty()) throw EJxError(seNonCertificate);
  entry.FriendlyName = item->Name();
  try {
    TJxKey* key = certificate->GetKey();
    if (key->GetIsPrivate()) {
      entry.PrivateKey = std::make_shared<TJxKey>();
      entry.PrivateKey->InternalAssign(*key);
    }
  } catch (const EJxError&) {
    // a key of an algorithm this library does not hold: the certificate alone
  }
  TJxCertStoreData& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  if (store.ReadOnly) throw EJxError(seChangingReadOnlyStorage);
  if (FindEntryByDer(store, entry.Der) >= 0)
    throw EJxError(Format("The certificate \"%s\" is already in the store", {item->Name()}), seObjectAlreadyExists);
  store.Entries.push_back(std::move(entry));
  WriteOrUndo(store, [&] { store.Entries.pop_back(); });
}

void TJxCryptoAPIStorage::InternalDelete(TJxStorageItem* item) {
  CheckItemClass(item);
  if (IsClassOf<TJxKey>(item)) {
    TSystemState& s = System();
    std::lock_guard<std::mutex> guard(s.Lock);
    if (s.Containers.erase(ContainerName(item->Name())) == 0) RaiseNotFound(item, item->Name());
    return;
  }
  if (!item->Ready()) return;
  TJxCertStoreData& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  const int index = ChangeableEntry(store, item);
  if (index < 0) throw EJxError(seCannotFindCertificate);
  TJxCertStoreData::TEntry removed = std::move(store.Entries[static_cast<size_t>(index)]);
  store.Entries.erase(store.Entries.begin() + index);
  WriteOrUndo(store, [&] { store.Entries.insert(store.Entries.begin() + index, std::move(removed)); });
}

void TJxCryptoAPIStorage::InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) {
  CheckItemClass(item);
  if (IsClassOf<TJxKey>(item)) {
    if (newName.empty() || item->Name().empty()) throw EJxError(seNullName);
    TSystemState& s = System();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Containers.find(ContainerName(item->Name()));
    if (it == s.Containers.end()) {
      if (mustExist) RaiseNotFound(item, item->Name());
      return;
    }
    std::shared_ptr<TJxKey> key = std::move(it->second);
    s.Containers.erase(it);
    s.Containers[ContainerName(newName)] = std::move(key);
    return;
  }
  if (!item->Ready()) return;
  TJxCertStoreData& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  const int index = ChangeableEntry(store, item);
  if (index < 0) {
    if (mustExist) throw EJxError(seCannotFindCertificate);
    return;
  }
  TJxCertStoreData::TEntry& entry = store.Entries[static_cast<size_t>(index)];
  std::string oldName = std::move(entry.FriendlyName);
  entry.FriendlyName = newName;
  WriteOrUndo(store, [&] { entry.FriendlyName = std::move(oldName); });
}

void TJxCryptoAPIStorage::InternalClear() {
  GetKeys()->Clear();
  {
    std::lock_guard<std::recursive_mutex> guard(StorageLock());
    TJxCertStoreData& store = Store();
    std::lock_guard<std::mutex> storeGuard(store.Lock);
    if (store.ReadOnly) throw EJxError(seChangingReadOnlyStorage);
    store.Entries.clear();
    if (!store.File.empty() && ::unlink(store.File.c_str()) != 0 && errno != ENOENT)
      storagefile::RaiseOSError("Cannot delete file", store.File, errno);
  }
  Invalidate();
}

// --- process-wide stores --------------------------------------------------------------

void SetSystemRootBundle(const std::string& path) {
  TSystemState& s = System();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (path == s.RootBundle) return;
  s.RootBundle = path;
  s.Root.reset();
}

std::string SystemRootBundle() {
  TSystemState& s = System();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.RootBundle;
}

namespace {

std::unique_ptr<TJxCryptoAPIStorage> MakeSystemStorage(std::string_view name) {
  auto storage = std::make_unique<TJxCryptoAPIStorage>();
  storage->SetCertStoreName(name);
  return storage;
}

std::mutex& SystemStoragesLock() {
  static std::mutex lock;
  return lock;
}
const TProcessLockEntry kSystemStoragesLockEntry(SystemStoragesLock(), TProcessLockRank::SystemStorages);

// A child does not use its parent's Root and CA storages: another thread of
// the parent may have held the lock of one, of its lists or of a listed
// certificate at the fork, and those locks are made per object, not known
// to the fork. The child lets them go and opens both stores again at first
// use; the entries themselves live on in the state, whole (see above).
const TProcessLockEntry kSystemStoragesForkEntry(TProcessLockRank::SystemStorages,
                                                 {nullptr, nullptr, [] {
                                                    TSystemState& s = System();
                                                    for (auto* slot : {&s.RootStorage, &s.CAStorage})
                                                      if (*slot) s.LeftByParent.push_back(slot->release());
                                                  }});

}  // namespace

void CreateSystemCertificateStores() {
  std::lock_guard<std::mutex> guard(SystemStoragesLock());
  TSystemState& s = System();
  if (!s.RootStorage) s.RootStorage = MakeSystemStorage("Root");
  if (!s.CAStorage) s.CAStorage = MakeSystemStorage("CA");
}

void FreeSystemCertificateStores() {
  std::unique_ptr<TJxCryptoAPIStorage> root, ca;
  {
    std::lock_guard<std::mutex> guard(SystemStoragesLock());
    root = std::move(System().RootStorage);
    ca = std::move(System().CAStorage);
  }
}

TJxCryptoAPIStorage* SystemRootStore() {
  CreateSystemCertificateStores();
  return System().RootStorage.get();
}

TJxCryptoAPIStorage* SystemCAStore() {
  CreateSystemCertificateStores();
  return System().CAStorage.get();
}

}  // namespace zq
