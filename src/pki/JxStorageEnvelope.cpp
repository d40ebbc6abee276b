// The stored form of storage items: ReadItem, WriteItem and the stored-item
// envelope with its cipher (layout in JxStorage.h). The unit also installs
// the envelope reader that the key import tries last, so that a key file
// holding an envelope reads like any other key file.
//
// Invariants: the envelope digest is compared in full before any content is
// used; every buffer that held deciphered content or key material is wiped;
// the item's loading flag, set while the item is filled, is cleared on every
// path out of ReadItem.
#include <algorithm>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxReaderWriter.h"
#include "pki/JxSecrets.h"
#include "pki/JxStorage.h"
#include "support/Encoding.h"
#include "support/ZqBase64.h"

namespace zq {

namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kMagicSize = 4;
constexpr uint8_t kKeyContentVersion = 1;

bool IsEnvelopeMagic(const TBytes& bytes) {
  if (bytes.size() < kMagicSize || bytes[0] != 'Q' || bytes[1] != 'V') return false;
  return (bytes[2] == 'E' || bytes[2] == 'P') && (bytes[3] == '1' || bytes[3] == '2');
}

TBytes Sha1(const uint8_t* data, size_t size) {
  return CipherFactory::CreateHash(hkSHA1)->ComputeHashBuffer(data, size);
}

bool DigestMatches(const TBytes& data, size_t n) {
  const TBytes digest = Sha1(data.data(), n);
  return std::equal(digest.begin(), digest.end(), data.begin() + static_cast<ptrdiff_t>(n));
}

// The rest of the stream from its position.
TBytes ReadRest(MemoryStream& stream) {
  const int64_t count = std::max<int64_t>(stream.Length() - stream.Position(), 0);
  TBytes bytes(static_cast<size_t>(count));
  if (count > 0) stream.Read(bytes, 0, count);
  return bytes;
}

// The content of an envelope whose magic was checked: the Base64 body
// decoded, the digest checked, the content deciphered when enciphered and a
// password is given.
TBytes OpenEnvelope(const TBytes& bytes, TJxSymmetricAlgorithm algorithm, std::string_view password) {
  const bool enciphered = bytes[2] == 'E';
  const bool digestOfPlain = bytes[3] == '2';
  TBytes data = TBase64::Decode(bytes, static_cast<int64_t>(kMagicSize),
                                static_cast<int64_t>(bytes.size() - kMagicSize));
  TWipeGuard wipe{&data};
  if (data.size() <= kDigestSize + kMagicSize) throw EJxError(seWrongDataFormat);
  const size_t n = data.size() - kDigestSize;
  if (!digestOfPlain && !DigestMatches(data, n)) throw EJxError(seWrongDataFormat);
  if (!password.empty() && enciphered) {
    TRef<TSymmetricAlgorithm> cipher = TJxStorage::CreateItemCipher(algorithm, password);
    cipher->CreateDecryptor()->Process(data.data(), 0, static_cast<int32_t>(n));
  }
  if (digestOfPlain && !DigestMatches(data, n)) throw EJxError(seWrongDataFormat);
  return TBytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
}

// A key held in an envelope: version byte 1, boolean private, then the
// ssh.com private key (no passphrase) or the SSH public-key blob.
void ReadEnvelopedKey(const TBytes& content, TJxKey& key) {
  key.SetReady(false);
  TBytes blob;
  TWipeGuard wipe{&blob};
  bool isPrivate;
  try {
    TSSHDataReader r(content);
    if (r.ReadByte() != kKeyContentVersion) throw EJxError(seWrongDataFormat);
    isPrivate = r.ReadBoolean();
    blob = r.ReadToEnd();
  } catch (const EJxError& e) {
    if (e.ErrorCode() == seUnexpectedEOP) throw EJxError(seWrongDataFormat);
    throw;
  }
  if (isPrivate)
    key.ImportIETF(blob, {});
  else
    key.ImportSSHPublicKeyBlob(blob);
  key.CheckImported();
}

// The key import's last attempt: an envelope read without a password.
bool ReadKeyEnvelope(MemoryStream& stream, TJxKey& key) {
  const int64_t start = stream.Position();
  TBytes bytes = ReadRest(stream);
  TWipeGuard wipe{&bytes};
  if (!IsEnvelopeMagic(bytes)) {
    stream.SetPosition(start);
    return false;
  }
  TBytes content = OpenEnvelope(bytes, TJxSymmetricAlgorithm::saTripleDES_cbc, {});
  TWipeGuard wipeContent{&content};
  ReadEnvelopedKey(content, key);
  return true;
}

// Sets the item's loading flag for the scope.
class TLoadingScope {
 public:
  explicit TLoadingScope(TJxStorageItem& item) : item_(item) { item_.SetLoading(true); }
  ~TLoadingScope() { item_.SetLoading(false); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TJxStorageItem& item_;
};

}  // namespace

void InstallKeyEnvelopeReader() {
  static const bool installed = (TJxKey::SetEnvelopeReader(&ReadKeyEnvelope), true);
  (void)installed;
}

namespace {
// Programs that read key files without ever making a storage still see
// envelopes once this unit is linked in; every storage installs it too.
const bool kEnvelopeReaderInstalled = (InstallKeyEnvelopeReader(), true);
}  // namespace

TRef<TSymmetricAlgorithm> TJxStorage::CreateItemCipher(TJxSymmetricAlgorithm algorithm, std::string_view password) {
  TBytes passwordBytes = Encoding::UTF8().GetBytes(password);
  TBytes key = Sha1(passwordBytes.data(), passwordBytes.size());
  TWipeGuard wipe{&passwordBytes, &key};
  key.resize(static_cast<size_t>(CipherFactory::GetKeySize(algorithm)), 0);
  const TBytes iv(static_cast<size_t>(CipherFactory::GetBlockSize(algorithm)), 0);
  return CipherFactory::CreateCipher(algorithm, key, iv);
}

void TJxStorage::WriteItem(MemoryStream& stream, TJxStorageItem* item, TJxSymmetricAlgorithm algorithm,
                           std::string_view password, const TJxStorage* storage) {
  if (item == nullptr) throw EJxError(seInvalidInputArgs);
  if (!item->Ready()) throw EJxError(std::string_view("%s is not ready"), {item->ClassName()}, seObjNotReady);
  if (IsClassOf<TJxKey>(item)) {
    auto* key = static_cast<TJxKey*>(item);
    if (key->GetIsPrivate())
      key->ExportTo(stream, false, password, algorithm, kfPKCS8Encrypted);
    else
      key->ExportTo(stream, true, {}, algorithm, kfPEM);
  } else if (IsClassOf<TJxCertificate>(item)) {
    static_cast<TJxCertificate*>(item)->ExportToStream(stream, true);
  } else if (IsClassOf<TJxCRL>(item)) {
    static_cast<TJxCRL*>(item)->ExportToStream(stream, true);
  } else if (IsClassOf<TJxUser>(item)) {
    auto* user = static_cast<TJxUser*>(item);
    if (storage == nullptr && user->List() != nullptr) storage = user->List()->Storage();
    const bool includePassword = !password.empty() && storage != nullptr && storage->StoreUserPassword();
    TBytes data = user->WriteRecord(includePassword);
    TWipeGuard wipe{&data};
    const TBytes digest = Sha1(data.data(), data.size());
    const size_t n = data.size();
    std::string text;
    if (password.empty()) {
      text = "QVP2";
    } else {
      TRef<TSymmetricAlgorithm> cipher = CreateItemCipher(algorithm, password);
      cipher->CreateEncryptor()->Process(data.data(), 0, static_cast<int32_t>(n));
      text = "QVE2";
    }
    data.insert(data.end(), digest.begin(), digest.end());
    const TBytes body = TBase64::Encode(data);
    text.append(body.begin(), body.end());
    user->WriteLines(stream, text, false, 64);
  } else {
    throw EJxError(seInvalidInputArgs);
  }
}

void TJxStorage::ReadItem(MemoryStream& stream, TJxStorageItem* item, TJxSymmetricAlgorithm algorithm,
                          std::string_view password) {
  if (item == nullptr) throw EJxError(seInvalidInputArgs);
  if (stream.Length() - stream.Position() <= static_cast<int64_t>(kMagicSize)) throw EJxError(seWrongDataFormat);
  if (item->Loading()) return;
  TLoadingScope loading(*item);

  if (IsClassOf<TJxCertificate>(item)) {
    static_cast<TJxCertificate*>(item)->ImportFromStream(stream);
    return;
  }
  if (IsClassOf<TJxCRL>(item)) {
    static_cast<TJxCRL*>(item)->ImportFromStream(stream);
    return;
  }

  const int64_t start = stream.Position();
  TBytes bytes = ReadRest(stream);
  TWipeGuard wipe{&bytes};
  if (!IsEnvelopeMagic(bytes)) {
    if (!IsClassOf<TJxKey>(item)) throw EJxError(seWrongDataFormat);
    stream.SetPosition(start);
    static_cast<TJxKey*>(item)->ImportFromStream(stream, password);
    return;
  }
  TBytes content = OpenEnvelope(bytes, algorithm, password);
  TWipeGuard wipeContent{&content};
  if (IsClassOf<TJxKey>(item))
    ReadEnvelopedKey(content, *static_cast<TJxKey*>(item));
  else if (IsClassOf<TJxUser>(item))
    static_cast<TJxUser*>(item)->ReadRecord(content);
  else
    throw EJxError(seInvalidInputArgs);
}

}  // namespace zq
