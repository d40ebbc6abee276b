// The RSA public key a server hands out for password exchange: loading from
// PEM ("PUBLIC KEY" armour) or DER (SubjectPublicKeyInfo with rsaEncryption),
// and encryption with PKCS#1 v1.5 (type 2) or OAEP (SHA-1, MGF1-SHA-1, empty
// label) padding.
//
// Invariants: every length inside the key is checked against the data
// (TDataReader); a loaded key has a nonzero modulus and exponent within the
// bounds of every RSA key from outside (crypto/JxPublicKeyBounds.h); Encrypt
// yields exactly as many bytes as the modulus has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

namespace myrsakey {
inline constexpr const char* SUnexpectedEOP = "Unexpected end of data packet";
inline constexpr const char* SBrokenKey = "Key is broken";
inline constexpr const char* SErrorEncryptingData = "An error occurred when encrypting data: Message too long";
inline constexpr const char* SInvalidInputArgs = "Invalid input arguments";
}  // namespace myrsakey

// Bounds-checked reader over a byte array; running out raises
// "Unexpected end of data packet".
class TDataReader {
 public:
  explicit TDataReader(const TBytes& data) : Data(data), Size(data.size()) {}
  uint8_t ReadByte();
  uint8_t PeekByte() const;
  uint16_t ReadUInt16BE();
  TBytes ReadBytes(size_t count);

  const TBytes& Data;
  size_t Position = 0;
  size_t Size;

 private:
  void Need(size_t count) const;
};

class TRSAKey {
 public:
  enum : int { kPkcs1 = 0, kOaep = 1 };

  void LoadFromPEM(const std::vector<std::string>& lines);
  void LoadFromDER(const TBytes& der);
  TBytes Encrypt(const TBytes& data, int mode) const;

  // Splits a key text into lines the way LoadFromPEM expects them: at CR LF,
  // LF or CR; a final line break ends the last line without adding one.
  static std::vector<std::string> SplitLines(std::string_view text);

  // Unsigned big-endian, without leading zero bytes.
  const TBytes& Modulus() const { return modulus_; }
  const TBytes& Exponent() const { return exponent_; }
  // Byte length of the modulus.
  size_t ModulusSize() const { return modulus_.size(); }

 private:
  TBytes Pad(const TBytes& data, int mode) const;

  TBytes modulus_;
  TBytes exponent_;
};

}  // namespace zq
