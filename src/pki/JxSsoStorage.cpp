// Auto-login wallet storages and the wallet header (see the header file).
#include "pki/JxSsoStorage.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxHMAC.h"
#include "pki/JxKeyStore.h"
#include "pki/JxSecrets.h"
#include "pki/JxStorageFiles.h"
#include "support/NumText.h"
#include "support/Encoding.h"

namespace zq {

namespace {

// Opens auto-login wallets: a header that yields a password, followed by a PKCS#12 image which
// that password opens. For a wallet file, Load reads the bytes into a stream, and LoadImage has
// ReadSSOPassword consume the header before the PKCS#12 reader takes the rest from the same
// stream. The resulting reader is cached in reader_, and InternalGetNames hands out named copies
// of its items until Unload drops it. Changing a wallet file's location discards the cached image.
// The registry variant keeps its settings, but its Load raises an error.
constexpr std::array<uint8_t, 3> kSignature = {0xA1, 0xF8, 0x4E};
constexpr std::array<uint8_t, 7> kFixed = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
// 3 signature bytes, 1 version byte, 7 fixed bytes and 2 bytes for the kind of wallet.
constexpr size_t kHeaderSize = 13;
constexpr int64_t kMinimumWalletSize = 46;

[[noreturn]] void RaiseBroken() { throw EJxError(sePKCS12DataBroken); }

// Two hexadecimal digits per byte; anything else is a broken header.
TBytes StrictHex(const TBytes& text) {
  if (text.size() % 2 != 0) RaiseBroken();
  auto worth = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // RaiseBroken does not return, so the lambda needs no value for other characters.
    RaiseBroken();
  };
  TBytes out(text.size() / 2);
  // The first digit is the high half: "4f" gives 4 << 4 | 15 = 0x4F.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(worth(text[2 * i]) << 4 | worth(text[2 * i + 1]));
  return out;
}

TBytes ReadExactly(MemoryStream& stream, int64_t count) {
  TBytes bytes(static_cast<size_t>(count));
  // A short read counts as a broken wallet, so callers can index the result without checking its
  // size.
  if (stream.Read(bytes, 0, count) != count) RaiseBroken();
  return bytes;
}

// The PKCS#12 names rule of TJxStorage::ImportBags over a list being built.
std::string FreeItemName(const TJxStorageNames& names, const std::string& friendlyName, std::string_view prefix) {
  auto taken = [&](const std::string& name) {
    for (const TJxStorageName& n : names)
      if (SameTextAscii(n.Name, name)) return true;
    return false;
  };
  std::string name(TrimItemText(friendlyName));
  // A friendly name that is unusable becomes the prefix with 0, such as "key0".
  if (!TJxStorage::IsUsableItemName(name)) name = std::string(prefix) + "0";
  // A taken name is replaced, not extended: a second "vpn" among the keys becomes "key1", then
  // "key2" if that is taken too.
  for (int counter = 1; taken(name); ++counter) name = std::string(prefix) + std::to_string(counter);
  return name;
}

// Cuts text at its last "/" (folder part with the "/", and the rest).
void SplitLocation(std::string_view location, std::string_view& folder, std::string_view& name) {
  const size_t slash = location.rfind('/');
  // "/etc/w/my.sso" splits into "/etc/w/" and "my.sso"; without a slash the folder is empty. Both
  // results are views into the caller's text and must not outlive it.
  folder = slash == std::string_view::npos ? std::string_view() : location.substr(0, slash + 1);
  name = slash == std::string_view::npos ? location : location.substr(slash + 1);
}

}  // namespace

// --- the header ---------------------------------------------------------------------

std::string TJxPKCS12Processor::ReadSSOPassword(MemoryStream& stream, std::string_view host, std::string_view user) {
  if (stream.Length() - stream.Position() < kMinimumWalletSize) RaiseBroken();
  const TBytes header = ReadExactly(stream, kHeaderSize);
  if (!std::equal(kSignature.begin(), kSignature.end(), header.begin())) RaiseBroken();
  const uint8_t version = header[3];
  if (version != '6' && version != '7' && version != '8') RaiseBroken();
  if (!std::equal(kFixed.begin(), kFixed.end(), header.begin() + 4)) RaiseBroken();

  TBytes secret;
  TWipeGuard wipeSecret{&secret};
  // This kind is recognised only to give a clearer message than a broken header would.
  if (header[11] == '!' && header[12] == 0x06) {
    throw EJxError(
        "Auto-login wallets of the \"!\" kind (an AES-enciphered header) are not supported; only the \"A\" kind is",
        seUnsupportedKeyEncryption);
  } else if (header[11] == 'A' && header[12] == '5') {
    // 16 hexadecimal digits make the 8-byte DES key, and 48 make 24 bytes of enciphered password,
    // which is three DES blocks.
    TBytes key = StrictHex(ReadExactly(stream, 16));
    secret = StrictHex(ReadExactly(stream, 48));
    TWipeGuard wipeKey{&key};
    TRef<TSymmetricAlgorithm> des = CipherFactory::CreateCipherByKind(ckDES, TSymmetricAlgorithm::ModeCBC);
    des->SetKey(key);
    des->SetIVBytes(TBytes(8, 0));
    des->CreateDecryptor()->Process(secret.data(), 0, static_cast<int32_t>(secret.size()));
    // The last byte is the pad length. 24 bytes ending in eight 08 bytes leave a 16-byte password;
    // a last byte of 0 removes nothing, and one above 8 is refused.
    const uint8_t n = secret.back();
    if (n > 8) RaiseBroken();
    for (size_t i = secret.size() - n; i < secret.size(); ++i)
      if (secret[i] != n) RaiseBroken();
    secret.resize(secret.size() - n);
  } else {
    RaiseBroken();
  }
  // The PKCS#12 image has to follow the header, so a stream that ends here is broken.
  if (stream.Position() >= stream.Length()) RaiseBroken();

  if (version == '8') {
    // A version 8 wallet is tied to its computer and account: the real password is an HMAC-SHA1 of
    // the stored one, keyed with host and user joined without a separator. A different host or
    // user text therefore yields another password, and the image does not open.
    std::string binding(host);
    binding.append(user);
    TBytes hmacKey = Encoding::UTF8().GetBytes(binding);
    TWipeGuard wipeKey{&hmacKey};
    THMAC hmac(CipherFactory::GetHashClass(hkSHA1), hmacKey);
    TBytes mac = hmac.ComputeHash(secret);
    WipeBytes(secret);
    // The first 16 of the 20 HMAC bytes are kept. The stored password is wiped beforehand because
    // it may be longer than what replaces it.
    secret.assign(mac.begin(), mac.begin() + 16);
    WipeBytes(mac);
    // Maps each byte into 0x01 to 0x80, so the password has no zero byte: 0x00 becomes 0x01, 0x7F
    // becomes 0x80, 0x80 wraps to 0x01 and 0xFF to 0x80.
    for (uint8_t& b : secret) b = static_cast<uint8_t>(b >= 0x80 ? b + 0x81 : b + 1);
  }
  // The guard covers only the byte buffer; wiping the returned string is the caller's task, as
  // LoadImage does.
  return std::string(secret.begin(), secret.end());
}

// --- wallet storage ------------------------------------------------------------------

TSsoStorage::TSsoStorage() = default;

TSsoStorage::~TSsoStorage() { Invalidate(); }

std::string TSsoStorage::WalletHostName() {
  char buffer[256] = {};
  // The last byte is held back so that the zeroed buffer stays terminated even if the name is cut
  // off.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  std::string host(buffer);
  // Only the part before the first dot counts, so "db1.example.com" gives "db1". A backslash is
  // looked for only when there is no dot.
  size_t cut = host.find('.');
  if (cut == std::string::npos) cut = host.find('\\');
  return cut == std::string::npos ? host : host.substr(0, cut);
}

std::string TSsoStorage::WalletUserName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  // Looks up the effective user, not the login name. A null found means there is no such entry,
  // and then the environment variables are tried in order. The name is copied into the returned
  // string before the local buffer goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  for (const char* variable : {"USER", "LOGNAME"})
    if (const char* value = std::getenv(variable)) return value;
  return {};
}

std::unique_ptr<TJxPKCS12Processor> TSsoStorage::LoadImage(MemoryStream& stream) const {
  std::string password = TJxPKCS12Processor::ReadSSOPassword(stream, WalletHostName(), WalletUserName());
  auto reader = std::make_unique<TJxPKCS12Processor>();
  // TWipeGuard handles only TBytes, so the password string is wiped by hand on both the failing
  // and the normal path.
  try {
    reader->ImportFromStream(stream, password);
  } catch (...) {
    WipeMemory(password.data(), password.size());
    throw;
  }
  WipeMemory(password.data(), password.size());
  return reader;
}

void TSsoStorage::Unload() {
  // Declared outside the locked block so that the old reader is destroyed after the lock is
  // released; the lock covers only the move of the pointer.
  std::unique_ptr<TJxPKCS12Processor> old;
  {
    std::lock_guard<std::recursive_mutex> guard(StorageLock());
    old = std::move(reader_);
  }
}

void TSsoStorage::InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) {
  // The first request loads the wallet, and requests for other item classes share that image. If
  // Load throws, reader_ stays null and the next call tries again.
  if (!reader_) reader_ = Load();
  TJxPKCS12Bags* bags = nullptr;
  std::string_view prefix;
  if (itemClass == StorageItemClassOf<TJxKey>()) {
    bags = &reader_->KeyBags;
    prefix = "key";
  } else if (itemClass == StorageItemClassOf<TJxCertificate>()) {
    bags = &reader_->CertificateBags;
    prefix = "crt";
  } else if (itemClass == StorageItemClassOf<TJxCRL>()) {
    bags = &reader_->CRLBags;
    prefix = "crl";
  } else {
    return;  // a wallet holds no users
  }
  for (const std::unique_ptr<TJxPKCS12Bag>& bag : *bags) {
    if (!bag || !bag->Item) continue;
    bool equal = false;
    // An item equal to one already listed is left out, so of duplicates the first keeps its name.
    for (const TJxStorageName& n : names) equal |= n.Item->IsEqual(bag->Item.get());
    if (equal) continue;
    // The list gets a copy, which leaves the cached image intact for later calls.
    std::unique_ptr<TJxStorageItem> copy = bag->Item->Clone();
    if (itemClass == StorageItemClassOf<TJxCertificate>()) {
      // A certificate's copy holds its encoding; its private key goes along.
      try {
        TJxKey* key = static_cast<TJxCertificate*>(bag->Item.get())->GetKey();
        if (key->GetIsPrivate()) static_cast<TJxCertificate*>(copy.get())->GetKey()->Assign(*key);
      } catch (const EJxError&) {
        // a public key of an algorithm this library does not hold: no pair
      }
    }
    const std::string name = FreeItemName(names, bag->FriendlyName, prefix);
    names.push_back({name, std::move(copy)});
  }
}

void TSsoStorage::InternalClear() {
  GetKeys()->Clear();
  GetUsers()->Clear();
  GetCertificates()->Clear();
  GetCRLs()->Clear();
  // Dropping the image as well makes the next request for names read the wallet again.
  Unload();
}

// --- wallet file ------------------------------------------------------------------------

TSsoFileStorage::~TSsoFileStorage() { Invalidate(); }

void TSsoFileStorage::SetPath(std::string_view value) {
  // Returning early when the value did not change keeps the loaded wallet image in use.
  if (!AssignTrimmed(path_, value)) return;
  Invalidate();
  Unload();
}

void TSsoFileStorage::SetFileName(std::string_view value) {
  if (!AssignTrimmed(fileName_, value)) return;
  Invalidate();
  Unload();
}

void TSsoFileStorage::SetWalletLocation(std::string_view location) {
  std::string_view folder, name;
  SplitLocation(location, folder, name);
  const size_t dot = name.rfind('.');
  // A dot with text after it marks a file: "/etc/w/my.sso" gives the folder "/etc/w/" and the file
  // "my.sso". "/etc/w", "." and ".." are taken as folders and get the default file name.
  const bool namesFile = dot != std::string_view::npos && dot + 1 < name.size();
  std::string newPath = namesFile ? std::string(folder) : std::string(location);
  std::string newFileName = namesFile ? std::string(name) : std::string(kDefaultFileName);
  if (newPath == path_ && newFileName == fileName_) return;
  // Both fields are set directly rather than through the setters, so the storage is invalidated
  // once, after the new location is complete.
  path_ = std::move(newPath);
  fileName_ = std::move(newFileName);
  Invalidate();
  Unload();
}

void TSsoFileStorage::AssignTo(TSsoFileStorage& dest) const {
  // The destination's own setters are used, so it drops its cached image only where a value really
  // changes.
  dest.SetPath(path_);
  dest.SetFileName(fileName_);
}

std::string TSsoFileStorage::GetWalletFile() const {
  return storagefile::JoinPath(ResolveStoragePath(path_), fileName_);
}

std::unique_ptr<TJxPKCS12Processor> TSsoFileStorage::Load() {
  TBytes data = storagefile::ReadFile(GetWalletFile());
  MemoryStream stream;
  stream.Write(data, 0, static_cast<int64_t>(data.size()));
  WipeBytes(data);
  // ReadSSOPassword measures what is left from the current position, so the stream must be rewound
  // after the write.
  stream.SetPosition(0);
  return LoadImage(stream);
}

// --- registry wallet ------------------------------------------------------------------------

TSsoRegStorage::~TSsoRegStorage() { Invalidate(); }

void TSsoRegStorage::SetKeyPath(std::string_view value) {
  // Invalidate is enough here: Load of this class raises, so there is no cached image to drop.
  if (AssignTrimmed(keyPath_, value)) Invalidate();
}

void TSsoRegStorage::SetValueName(std::string_view value) {
  if (AssignTrimmed(valueName_, value)) Invalidate();
}

void TSsoRegStorage::SetRootKey(uint32_t value) {
  if (value == rootKey_) return;
  rootKey_ = value;
  Invalidate();
}

void TSsoRegStorage::SetWalletLocation(std::string_view location) {
  constexpr std::string_view kWallets = "\\Software\\ORACLE\\WALLETS\\";
  const size_t cut = location.rfind('\\');
  const std::string_view key = cut == std::string_view::npos ? std::string_view() : location.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? location : location.substr(cut + 1);
  const std::string valueOrDefault = name.empty() ? std::string(TSsoFileStorage::kDefaultFileName) : std::string(name);
  // The text after the last backslash is the value name, with three cases for what precedes it.
  // "abc" alone becomes a key under kWallets with the default value name; "abc\w" gives the key
  // "abc" under kWallets and the value "w"; "\A\B\w" has a backslash within its key part, so
  // "\A\B" is used as it stands.
  if (key.empty()) {
    keyPath_ = std::string(kWallets) + std::string(name);
    valueName_ = TSsoFileStorage::kDefaultFileName;
  } else if (key.find('\\') != std::string_view::npos) {
    keyPath_ = key;
    valueName_ = valueOrDefault;
  } else {
    keyPath_ = std::string(kWallets) + std::string(key);
    valueName_ = valueOrDefault;
  }
}

void TSsoRegStorage::AssignTo(TSsoRegStorage& dest) const {
  dest.SetRootKey(rootKey_);
  dest.SetValueName(valueName_);
  dest.SetKeyPath(keyPath_);
}

// InternalGetNames loads before it looks at the item class, so a request for names ends in this
// error whichever class is asked for. The message quotes the key path to show which wallet was
// meant.
std::unique_ptr<TJxPKCS12Processor> TSsoRegStorage::Load() {
  throw EJxError(Format("Wallets kept in the Windows registry (\"%s\") are not supported on this platform; use a "
                        "wallet file (cwallet.sso) instead",
                        {keyPath_}),
                 seCannotOpenRegistry);
}

}  // namespace zq
