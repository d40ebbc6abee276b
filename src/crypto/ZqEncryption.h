// Field-value encryption for record sets: one field value becomes an
// encrypted value that an ordinary column can hold, and back.
//
// Stored form (header kinds 0 and 1; B = the cipher's block, H = the hash
// size for kind 0, else 0; L = the plain length; E = the smallest multiple
// of B above L + 8 + H):
//   0   16  kEncryptionHeader                         clear
//   16  8   random bytes, also the CBC IV             clear
//   24  4   kEncryptionMarker (little-endian)          encrypted
//   28  4   L (little-endian)                          encrypted
//   32  L   the value                                  encrypted
//   ..  F   random fill, 1 to B bytes                  encrypted
//   24+E-H  H  hash of the L plain bytes              clear
// The E - H bytes from offset 24 are one CBC run (a final partial block by
// the base's keystream rule). Header kind 2 is the value encrypted in CBC
// with a zero IV, same length, nothing else. Text columns carry the bytes as
// upper-case hexadecimal.
//
// Invariants: the constants, the four hashes (MD5, SHA-1, SHA-256,
// SHA-512 for HashKind 0 to 3) and the password derivation
// (PBKDF2-HMAC-SHA-256, kPasswordIterations, kPasswordSalt, 32 bytes) are
// the stored format: changing any of them makes stored values unreadable.
// A value that does not start with the header is not an error: it comes
// back untouched (status 1), so columns written before encryption stay
// readable. Keys, digests and scratch space are wiped when the encryptor
// goes.
//
// Known weaknesses of the format, kept so that stored values stay readable:
// RC4 (CipherKind 6) is keyed afresh for every value with the same key, so
// every value reuses one keystream; header kind 0 stores an unkeyed hash of
// the plain value in clear, which lets anyone test guesses of short values;
// header kind 2 has no IV and no integrity check.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "support/SysUtils.h"
#include "support/Variant.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SInvalidKey = "Key is invalid. Set Key or Password first";
inline constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
inline constexpr const char* SInvalidEncDataSize = "Invalid encrypted data size";
inline constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
inline constexpr const char* SInvalidHash = "Encrypted data is corrupt - Invalid hash";
}  // namespace daconsts

class EInvalidEncData : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidEncData"; }
};

class EInvalidHash : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidHash"; }
};

// Constants of the stored format.
inline constexpr std::array<uint8_t, 16> kEncryptionHeader = {0x9C, 0x3E, 0x5A, 0x71, 0x45, 0x56, 0x01, 0x00,
                                                              0xD2, 0x4B, 0x87, 0x1F, 0x6C, 0xE0, 0x33, 0xA9};
inline constexpr uint32_t kEncryptionMarker = 0x56455A51u;
inline constexpr int32_t kPasswordIterations = 100000;
inline constexpr std::array<uint8_t, 16> kPasswordSalt = {0x5A, 0x71, 0x56, 0x61, 0x6C, 0x75, 0x65, 0x4B,
                                                          0x65, 0x79, 0x2E, 0x76, 0x31, 0x00, 0x00, 0x00};

// The encryptor of a record set: its settings, cipher and hashes. The
// routines below read and write these fields.
class TZqValueEncryptor {
 public:
  enum : uint8_t { ehTagAndHash = 0, ehTag = 1, ehNone = 2 };
  enum : uint8_t { caTripleDES = 0, caBlowfish = 1, caAES128 = 2, caAES192 = 3, caAES256 = 4, caCast128 = 5, caRC4 = 6 };
  enum : uint8_t { hkMD5 = 0, hkSHA1 = 1, hkSHA256 = 2, hkSHA512 = 3 };
  enum : uint8_t { heRaise = 0, heEmpty = 1, heIgnore = 2 };

  TZqValueEncryptor();
  ~TZqValueEncryptor();
  TZqValueEncryptor(const TZqValueEncryptor&) = delete;
  TZqValueEncryptor& operator=(const TZqValueEncryptor&) = delete;

  // Sets Password and derives PasswordDigest from it (empty: both cleared).
  void SetPassword(const std::string& password);
  // Drops the cipher object: the next use creates it by CipherKind and keys
  // it again (call after changing CipherKind, Key or Password).
  void ResetCipher();

  uint8_t HeaderKind = ehTagAndHash;
  uint8_t CipherKind = caAES256;
  uint8_t HashKind = hkSHA256;
  uint8_t HashErrorAction = heRaise;
  std::unique_ptr<TSymmetricAlgorithm> Cipher;
  std::array<TRef<THashAlgorithm>, 4> HashObjects;
  THashAlgorithm* CurrentHash = nullptr;
  std::string Password;
  TBytes PasswordDigest;
  TBytes Key;  // takes precedence over the password
  TBytes WorkBuffer;
};

// The encrypted form of size bytes at data for a field of dataType, as the
// record set stores it: hexadecimal text for 1 and 3, bytes for 27, hex
// characters in a byte array for 32 and 33 (UTF-16 for 33). size becomes
// the length of that form (characters for 1 and 3, bytes otherwise).
void EncryptFieldValue(TZqValueEncryptor& encryptor, const void* data, uint16_t dataType, uint32_t& size,
                       Variant& value);
// Decrypts a stored value in place (data: the value's bytes, or the TBlob
// for dataType 31); size becomes the plain length. status: 0 decrypted, 1
// not an encrypted value (left untouched), 2 hash mismatch dropped (size 0).
// For 1 and 3 size is taken from the NUL-terminated text; for 33 it counts
// bytes.
void DecryptFieldValue(TZqValueEncryptor& encryptor, void* data, uint16_t dataType, uint32_t& size,
                       uint8_t& status);
// The bytes of the stored form (header kinds 0 and 1) or of the raw
// encryption (kind 2).
TBytes EncryptData(TZqValueEncryptor& encryptor, const void* data, uint32_t& size);

using TFieldEncryptMethod = std::function<void(const void* data, uint16_t dataType, uint32_t& size, Variant& value)>;
using TFieldDecryptMethod = std::function<void(void* data, uint16_t dataType, uint32_t& size, uint8_t& status)>;

// Hands the two routines out bound to an encryptor (which must outlive them).
struct TZqEncryptorUtils {
  static TFieldEncryptMethod GetEncryptMethod(TZqValueEncryptor* encryptor);
  static TFieldDecryptMethod GetDecryptMethod(TZqValueEncryptor* encryptor);
};

}  // namespace zq
