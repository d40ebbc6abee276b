// TJxUser: the storage item of one SSH user account — its name, the
// authentication methods it may use, its password (as text and as a SHA-1
// digest), its public key, four channel-permission bits and free extra
// data. A storage keeps users in its user list and writes each one as a
// user record inside the stored-item envelope (JxStorage.h). Nothing in
// this library authenticates against these records: they are carried,
// stored and loaded unchanged.
//
// User record (SSH-2 wire types; strings are uint32 length + bytes, text is
// UTF-8), version 4 written, 1 to 4 read:
//   byte version, string name, boolean public-key, boolean password,
//   boolean keyboard-interactive, string UserText1 (v2+), string UserText2
//   (v3+), string password text (empty unless asked for), string digest
//   (v2+), boolean key-follows, [string key blob], then tagged sections to
//   the end: "SSHPERMS" uint32, "EXTDATA" string.
// Key blob: byte format (1 SSH form, 11 PKCS#8), boolean private, the key
// bytes to the end: an SSH public-key blob, the ssh.com private key without
// passphrase (RSA, DSA) or PKCS#8 (EC, X25519, Ed25519).
//
// Invariants: Key exists exactly when Authentications holds atPublicKey;
// the user is a dependent of its key, so changing the key saves the user.
// Old password texts are overwritten in memory when they are replaced and
// when the user goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pki/JxKey.h"
#include "pki/JxStorageItems.h"

namespace zq {

// How a user may authenticate; a set is a byte, bit n for value n.
enum class TJxUserAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };
using TJxUserAuthentications = uint8_t;
constexpr TJxUserAuthentications AuthenticationBit(TJxUserAuthentication a) {
  return static_cast<TJxUserAuthentications>(1u << static_cast<unsigned>(a));
}

class TJxUser : public TJxStorageItem, public TJxKeyDependent {
  ZQ_CLASS(TJxUser, TJxStorageItem)

 public:
  static constexpr uint8_t kAllSSHPermissions = 0x0F;
  static constexpr uint8_t kRecordVersion = 4;

  explicit TJxUser(TJxStorageList* list = nullptr);
  ~TJxUser() override;

  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxUser>(); }

  // The item's rename, then the user counts as Ready and is saved at once.
  void SetName(const std::string& newName) override;
  // A user of another class raises seInvalidObjectClass.
  void InternalAssign(const TJxStorageItem& source) override;
  // A user with the same name (exact comparison).
  bool IsEqual(const TJxStorageItem* item) override;
  using TJxStorageItem::IsEqual;

  const std::string& UserText1() const { return userText1_; }
  const std::string& UserText2() const { return userText2_; }
  const std::string& ExtData() const { return extData_; }
  uint8_t SSHPermissions() const { return sshPermissions_; }
  TJxUserAuthentications Authentications() const { return authentications_; }
  const std::string& Password() const { return password_; }
  // Lower-case hexadecimal SHA-1 of the password's UTF-8 bytes; empty for
  // an empty password.
  const std::string& PasswordHash() const { return passwordHash_; }
  // The user's key; null unless Authentications holds atPublicKey.
  TJxKey* Key() const { return key_.get(); }

  // Each setter stores the value and saves the user (when it is Ready and
  // listed); a change of Authentications creates or frees the key.
  void SetUserText1(const std::string& value);
  void SetUserText2(const std::string& value);
  void SetExtData(const std::string& value);
  void SetSSHPermissions(uint8_t value);
  void SetAuthentications(TJxUserAuthentications value);
  // Nothing when equal; otherwise the old texts are wiped, the digest is
  // recomputed and the user saved.
  void SetPassword(const std::string& value);

  // The record (see the file comment); the password text only with
  // includePassword. A key that is flagged but not Ready is left out.
  TBytes WriteRecord(bool includePassword);
  // Fills the user from a record; the stored name must be the user's.
  // Malformed records raise seWrongDataFormat, a broken key seBrokenKey.
  void ReadRecord(const TBytes& data);

  // TJxKeyDependent: a changed key is saved with the user.
  void KeyChanged(TJxKey& key) override;

 private:
  // Creates the key when atPublicKey is set and there is none; frees it
  // when atPublicKey is not set.
  void SyncKey();
  void FreeKey();
  void SaveIfReady();

  std::string userText1_, userText2_, extData_;
  uint8_t sshPermissions_ = kAllSSHPermissions;
  TJxUserAuthentications authentications_ = 0;
  std::string password_, passwordHash_;
  std::unique_ptr<TJxKey> key_;
};

class TJxUserList : public TJxStorageList {
  ZQ_CLASS(TJxUserList, TJxStorageList)

 public:
  using TJxStorageList::TJxStorageList;
  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxUser>(); }
  std::string_view GetNamePrefix() const override { return "usr"; }
  TJxUser* GetUser(int index) { return static_cast<TJxUser*>(GetItem(index)); }
  TJxUser* FindUser(std::string_view name) { return static_cast<TJxUser*>(FindItem(name)); }
};

}  // namespace zq
