// The user item and its record (see the header for the layout).
#include "pki/JxUser.h"

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxReaderWriter.h"
#include "pki/JxSecrets.h"
#include "support/Encoding.h"
#include "support/NumText.h"

namespace zq {

namespace {

// Holds a user's sign-in settings, texts, password with its digest and optional key, and converts
// them to and from one binary record. Setters change a field and then save through the base class,
// which writes only when the item is Ready, so the same setters can be used while a record is
// being read. SyncKey keeps the key object in line with the public-key bit, and the user registers
// as the key's dependent so that a key change saves the user too. WriteRecord and ReadRecord must
// agree on field order; the version byte tells the reader which fields exist.
constexpr uint8_t kKeyFormatSSH = 1;
// Marks a private EC key. Public keys and other private keys carry the SSH value, and the private
// flag after it tells those two apart.
constexpr uint8_t kKeyFormatPKCS8 = 11;
constexpr std::string_view kPermissionsTag = "SSHPERMS";
constexpr std::string_view kExtDataTag = "EXTDATA";

void WipeString(std::string& s) noexcept {
  if (!s.empty()) WipeMemory(s.data(), s.size());
  s.clear();
}

// Hex text of the SHA-1 of the UTF-8 bytes. An empty password gives an empty string, not the hash
// of no bytes.
std::string PasswordDigest(const std::string& password) {
  if (password.empty()) return {};
  TBytes bytes = Encoding::UTF8().GetBytes(password);
  TWipeGuard wipe{&bytes};
  return BytesToHexStr(CipherFactory::CreateHash(hkSHA1)->ComputeHash(bytes));
}

std::string TextOf(const TBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TJxUser::TJxUser(TJxStorageList* list) : TJxStorageItem(list) {}

TJxUser::~TJxUser() {
  // Unregisters from the key before the members go away, so the key keeps no pointer to a
  // destroyed user.
  FreeKey();
  WipeString(password_);
  WipeString(passwordHash_);
}

void TJxUser::SetName(const std::string& newName) {
  if (newName == Name()) return;
  TJxStorageItem::SetName(newName);
  // A user counts as Ready once it has a name. For a new user created with a list, Rename only
  // names the entry, because the item is not Ready yet; the save below then writes it for the
  // first time.
  SetReadyFlag(true);
  SaveToStorage();
}

void TJxUser::SaveIfReady() {
  if (Ready()) SaveToStorage();
}

void TJxUser::SetUserText1(const std::string& value) {
  userText1_ = value;
  SaveIfReady();
}

void TJxUser::SetUserText2(const std::string& value) {
  userText2_ = value;
  SaveIfReady();
}

void TJxUser::SetExtData(const std::string& value) {
  extData_ = value;
  SaveIfReady();
}

void TJxUser::SetSSHPermissions(uint8_t value) {
  sshPermissions_ = static_cast<uint8_t>(value & kAllSSHPermissions);
  SaveIfReady();
}

void TJxUser::SetAuthentications(TJxUserAuthentications value) {
  // Keeps the three lowest bits: 0x0B becomes 0x03. SyncKey must follow, since the public-key bit
  // decides whether key_ exists.
  authentications_ = static_cast<TJxUserAuthentications>(value & 0x07);
  SyncKey();
  SaveIfReady();
}

void TJxUser::SetPassword(const std::string& value) {
  if (value == password_) return;
  WipeString(password_);
  WipeString(passwordHash_);
  password_ = value;
  passwordHash_ = PasswordDigest(value);
  SaveToStorage();
}

void TJxUser::FreeKey() {
  if (!key_) return;
  key_->RemoveDependent(this);
  key_.reset();
}

// An existing key is kept when the bit stays set; clearing the bit discards the key and its data.
void TJxUser::SyncKey() {
  const bool wantsKey = (authentications_ & AuthenticationBit(TJxUserAuthentication::atPublicKey)) != 0;
  if (wantsKey && !key_) {
    key_ = std::make_unique<TJxKey>();
    key_->AddDependent(this);
  } else if (!wantsKey) {
    FreeKey();
  }
}

// While ReadRecord fills the key the user is not Ready, so a notification then does not write the
// half-read user back.
void TJxUser::KeyChanged(TJxKey& key) {
  (void)key;
  SaveToStorage();
}

void TJxUser::InternalAssign(const TJxStorageItem& source) {
  if (!IsClassOf<TJxUser>(&source))
    throw EJxError(std::string_view("Invalid object class: %s expected instead of %s"),
                   {ClassName(), source.ClassName()}, seInvalidObjectClass);
  const auto& other = static_cast<const TJxUser&>(source);
  authentications_ = other.authentications_;
  userText1_ = other.userText1_;
  userText2_ = other.userText2_;
  sshPermissions_ = other.sshPermissions_;
  extData_ = other.extData_;
  WipeString(password_);
  WipeString(passwordHash_);
  password_ = other.password_;
  passwordHash_ = other.passwordHash_;
  SyncKey();
  // SyncKey has already created or freed the key to match the copied bits. A source key without
  // data leaves this one empty.
  if (key_ && other.key_ && other.key_->Ready()) key_->InternalAssign(*other.key_);
  // Set before SetName, so that a rename through the list sees a Ready item and passes mustExist
  // as true.
  SetReadyFlag(true);
  SetName(other.Name());
}

// Data is not compared, and letter case counts here, unlike in the list's lookup by name.
bool TJxUser::IsEqual(const TJxStorageItem* item) {
  return item != nullptr && IsClassOf<TJxUser>(item) && item->Name() == Name();
}

TBytes TJxUser::WriteRecord(bool includePassword) {
  TSSHDataStream w;
  w.WriteByte(kRecordVersion);
  w.WriteAString(Name());
  w.WriteBoolean((authentications_ & AuthenticationBit(TJxUserAuthentication::atPublicKey)) != 0);
  w.WriteBoolean((authentications_ & AuthenticationBit(TJxUserAuthentication::atPassword)) != 0);
  w.WriteBoolean((authentications_ & AuthenticationBit(TJxUserAuthentication::atKeyboardInteractive)) != 0);
  w.WriteAString(userText1_);
  w.WriteAString(userText2_);
  // The field is written even when the password is left out, to keep the later fields in place;
  // the digest follows in either case.
  w.WriteAString(includePassword ? password_ : std::string());
  w.WriteAString(passwordHash_);

  TBytes blob;
  TWipeGuard wipe{&blob};
  const bool withKey = key_ && key_->Ready();
  if (withKey) {
    const bool isPrivate = key_->GetIsPrivate();
    TBytes keyBytes;
    TWipeGuard wipeKey{&keyBytes};
    uint8_t format = kKeyFormatSSH;
    if (!isPrivate)
      key_->GetSSHPublicKeyBlob(keyBytes);
    else if (key_->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
      format = kKeyFormatPKCS8;
      key_->ExportToPKCS8(keyBytes);
    } else {
      key_->ExportIETF({}, keyBytes);
    }
    // The blob is the format byte, the private flag, then the key bytes: a private EC key starts
    // with 11, 1 and a public key with 1, 0.
    blob.push_back(format);
    blob.push_back(isPrivate ? 1 : 0);
    blob.insert(blob.end(), keyBytes.begin(), keyBytes.end());
  }
  w.WriteBoolean(withKey);
  if (withKey) w.WriteString(blob);
  w.WriteAString(kPermissionsTag);
  w.WriteUInt32(sshPermissions_);
  w.WriteAString(kExtDataTag);
  w.WriteAString(extData_);
  return w.ToBytes();
}

void TJxUser::ReadRecord(const TBytes& data) {
  // Turns Ready off, so SetPassword below saves nothing. If reading raises, the item stays not
  // Ready.
  SetReady(false);
  TSSHDataReader r(data);
  TBytes blob;
  TWipeGuard wipe{&blob};
  try {
    const uint8_t version = r.ReadByte();
    if (version < 1 || version > kRecordVersion) throw EJxError(seWrongDataFormat);
    if (TextOf(r.ReadString()) != Name()) throw EJxError(seWrongDataFormat);
    TJxUserAuthentications auth = 0;
    if (r.ReadBoolean()) auth |= AuthenticationBit(TJxUserAuthentication::atPublicKey);
    if (r.ReadBoolean()) auth |= AuthenticationBit(TJxUserAuthentication::atPassword);
    if (r.ReadBoolean()) auth |= AuthenticationBit(TJxUserAuthentication::atKeyboardInteractive);
    authentications_ = auth;
    SyncKey();
    // Version 1 has neither text, version 2 adds the first text and the stored digest, and version
    // 3 the second text.
    userText1_ = version >= 2 ? TextOf(r.ReadString()) : std::string();
    userText2_ = version >= 3 ? TextOf(r.ReadString()) : std::string();
    TBytes password = r.ReadString();
    TWipeGuard wipePassword{&password};
    SetPassword(TextOf(password));
    if (version >= 2) {
      WipeString(passwordHash_);
      // Must follow SetPassword, which computes a digest from the password. A record written
      // without the password has only this stored digest to go by.
      passwordHash_ = TextOf(r.ReadString());
    }
    if (r.ReadBoolean()) {
      // Read even when there is no key object, so that the reader moves on to the tagged sections.
      blob = r.ReadString();
      if (key_) {
        key_->SetReady(false);
        TSSHDataReader kr(blob);
        const uint8_t format = kr.ReadByte();
        if (format != kKeyFormatSSH && format != kKeyFormatPKCS8) throw EJxError(seWrongDataFormat);
        const bool isPrivate = kr.ReadBoolean();
        TBytes keyBytes = kr.ReadToEnd();
        TWipeGuard wipeKey{&keyBytes};
        if (!isPrivate)
          key_->ImportSSHPublicKeyBlob(keyBytes);
        else if (format == kKeyFormatSSH)
          key_->ImportIETF(keyBytes, {});
        else
          key_->ImportFromPKCS8(keyBytes);
        key_->CheckImported();
      }
    }
  } catch (const EJxError& e) {
    // Data that ends early or holds invalid values is reported as a wrong format; other errors,
    // such as those of the key import, keep their own code.
    if (e.ErrorCode() == seUnexpectedEOP || e.ErrorCode() == seInvalidInputArgs) throw EJxError(seWrongDataFormat);
    throw;
  }

  // Tagged sections: a section cut short ends them, keeping what was read.
  extData_.clear();
  // A record without a permissions section gets every permission.
  sshPermissions_ = kAllSSHPermissions;
  try {
    while (r.RemainingCount() > 0) {
      const std::span<const uint8_t> bytes = r.ReadStringView();
      const std::string_view tag(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (SameTextAscii(tag, kPermissionsTag))
        sshPermissions_ = static_cast<uint8_t>(r.ReadUInt32() & kAllSSHPermissions);
      else if (SameTextAscii(tag, kExtDataTag))
        extData_ = TextOf(r.ReadString());
    }
  } catch (const EJxError&) {
  }
  // Sets the flag alone: the data has just come from a record, so nothing is saved.
  SetReadyFlag(true);
}

}  // namespace zq
