// The routines of field-value encryption: cipher and key set-up, the
// stored form and its checks on reading, the text forms of text columns.
#include "crypto/ZqEncryption.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemUtils.h"
#include "support/ConvertError.h"
#include "support/JxConsts.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Wraps a field value in a frame of header, IV, encrypted run and optional hash, and unwraps it
// again. On the way in, EncryptFieldValue passes the bytes to EncryptData and turns the result
// into the column's text or byte form. On the way out, DecryptFieldValue looks for the header,
// undoes the hexadecimal and lets OpenFrame decrypt in place. Both directions start with
// InitCipher, because HashSize and Work read the CurrentHash and Cipher it sets. The cipher's
// chaining state and the scratch buffer belong to the encryptor, so calls on one encryptor must
// not overlap.
constexpr size_t kHeaderSize = 16, kPrefixSize = 24, kFrameSize = 32;  // header; + IV; + marker and length

[[noreturn]] void Assertion(const char* what) {
  throw EAssertionFailed(std::string("Assertion failed: ") + what + " (ZqEncryption)");
}

[[noreturn]] void RaiseSize() { throw Exception(daconsts::SInvalidEncDataSize); }

[[noreturn]] void RaiseType(uint16_t dataType) {
  throw Exception(Format(daconsts::SEncryptionNotSupported, {std::to_string(dataType)}));
}

// The process-wide source of IVs and fill bytes.
IJxRandom& FieldRandom() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; all encryptors then share this generator.
  static TRef<IJxRandom> random(new TJxRandomLFSR());
  return *random;
}
ZQ_MAKE_AT_LOAD(kFieldRandomMade, FieldRandom());

bool StartsWithHeader(const uint8_t* p) { return std::memcmp(p, kEncryptionHeader.data(), kHeaderSize) == 0; }

// Returns 0 for the kinds without a hash, so the length formulas of EncryptData and OpenFrame
// serve both framed kinds unchanged.
size_t HashSize(const TZqValueEncryptor& e) {
  return e.HeaderKind == TZqValueEncryptor::ehTagAndHash ? static_cast<size_t>(e.CurrentHash->HashSize()) : 0;
}

// The hash is looked up again on each call, so a new HashKind applies at once. The cipher object
// is kept, so a new CipherKind or key has no effect until ResetCipher drops it.
void InitCipher(TZqValueEncryptor& e) {
  if (e.HashKind > 3) Assertion("HashKind in 0..3");
  e.CurrentHash = e.HashObjects[e.HashKind].get();
  if (!e.Cipher) {
    switch (e.CipherKind) {
      case TZqValueEncryptor::caTripleDES: e.Cipher = std::make_unique<TCipher_3DES>(); break;
      case TZqValueEncryptor::caBlowfish: e.Cipher = std::make_unique<TCipher_Blowfish>(); break;
      case TZqValueEncryptor::caAES128:
      case TZqValueEncryptor::caAES192:
      case TZqValueEncryptor::caAES256: e.Cipher = std::make_unique<TCipher_Rijndael>(); break;
      case TZqValueEncryptor::caCast128: e.Cipher = std::make_unique<TCipher_Cast128>(); break;
      case TZqValueEncryptor::caRC4: e.Cipher = std::make_unique<TCipher_RC4>(); break;
      default: Assertion("CipherKind in 0..6");
    }
    e.Cipher->SetMode(TSymmetricAlgorithm::ModeCBC);
  }
  // RC4 is keyed for every value, so that each one starts the keystream.
  if (e.Cipher->KeySet() && e.CipherKind != TZqValueEncryptor::caRC4) return;
  // A Key goes to the cipher as it is, without derivation or trimming to the cipher kind; the
  // password is looked at only when Key is empty.
  if (!e.Key.empty()) {
    e.Cipher->SetKey(e.Key);
    return;
  }
  if (e.Password.empty()) throw Exception(daconsts::SInvalidKey);
  size_t k;
  switch (e.CipherKind) {
    case TZqValueEncryptor::caAES128: k = 16; break;
    case TZqValueEncryptor::caAES192: k = 24; break;
    case TZqValueEncryptor::caAES256: k = 32; break;
    default: k = static_cast<size_t>(e.Cipher->KeyLength());
  }
  // Password is a public field: assigning it directly instead of through SetPassword leaves no
  // digest and ends here.
  if (e.PasswordDigest.size() < 32) Assertion("PasswordDigest of 32 bytes");
  // The key is the front of the 32-byte digest: 16 bytes for caAES128, 24 for caAES192, and never
  // more than 32 even if the cipher reports a longer key.
  TBytes key(e.PasswordDigest.begin(), e.PasswordDigest.begin() + static_cast<ptrdiff_t>(std::min<size_t>(k, 32)));
  e.Cipher->SetKey(key);
  SecureZero(key.data(), key.size());
}

// Needs an existing Cipher. The minimum of 16 bytes lets TextHasHeader decode a whole header even
// when the cipher block is smaller. Growing the buffer may move it, so a pointer from an earlier
// call must not be kept.
uint8_t* Work(TZqValueEncryptor& e) {
  const size_t need = std::max<size_t>(16, static_cast<size_t>(e.Cipher->BlockSize()));
  if (e.WorkBuffer.size() < need) e.WorkBuffer.resize(need);
  return e.WorkBuffer.data();
}

// Header kinds 0 and 1: the E bytes from offset 24 of a recognised value
// at p (total length size) are decrypted; returns the plain length, the
// plain bytes moved to p. Sets status by the hash check.
uint32_t OpenFrame(TZqValueEncryptor& e, uint8_t* p, size_t size, bool trimZeros, uint8_t& status) {
  const size_t h = HashSize(e), b = static_cast<size_t>(e.Cipher->BlockSize());
  if (size < kFrameSize + h) RaiseSize();
  size_t blockLen = size - kPrefixSize;
  e.Cipher->SetIV(p + kHeaderSize, 0, 8);
  // A byte column may pad the frame with zeros, so the end is found by dropping them and rounding
  // up to a whole block, which restores zeros that belonged to the last block. With 16-byte blocks
  // and SHA-256, a 5-byte value has a blockLen of 48; in a 100-byte column the search starts at 76
  // and comes back to 48, also when the hash itself ends in a zero.
  if (trimZeros) {
    while (blockLen > b && p[kPrefixSize + blockLen - 1] == 0) --blockLen;
    blockLen = (blockLen + b - 1) / b * b;
    // Rounding up can pass the end of a truncated value: 70 bytes leave 46, rounded to 48, and 24
    // + 48 exceeds 70.
    if (kPrefixSize + blockLen > size) RaiseSize();
  }
  if (blockLen % b != 0 || blockLen < h + 8) RaiseSize();
  const size_t sealed = blockLen - h;  // the encrypted part
  // The sealed part can be shorter than a block: an empty value with SHA-1 and 16-byte blocks has
  // a blockLen of 32, of which 12 bytes are sealed.
  const size_t first = std::min(sealed, b);
  uint8_t* work = Work(e);
  std::memcpy(work, p + kPrefixSize, first);
  // The first block is decrypted apart, in scratch space, to learn the plain length before
  // anything at p is overwritten.
  e.Cipher->Decrypt(work, work, static_cast<int32_t>(first));
  const uint32_t plainLen = ReadUInt32LE(work, 4);
  // Compared as signed 64-bit numbers, so that a garbage length near 4 GB, typical of a wrong key,
  // is rejected instead of wrapping. It also bounds the copies below.
  if (static_cast<int64_t>(sealed) - 8 < static_cast<int64_t>(plainLen)) {
    SecureZero(work, first);
    throw EInvalidEncData(daconsts::SInvalidEncData);
  }
  const size_t inFirst = std::min<size_t>(first - 8, plainLen);
  std::memmove(p, work + 8, inFirst);
  SecureZero(work, first);
  if (plainLen > inFirst) {
    uint8_t* rest = p + kPrefixSize + first;
    // No SetIV comes between the two Decrypt calls, since this one continues the chain of the
    // first block.
    e.Cipher->Decrypt(rest, rest, static_cast<int32_t>(sealed - first));
    // Source and target can overlap, hence memmove. The plain bytes end at least 32 bytes before
    // the stored hash, which is therefore still intact for the comparison below.
    std::memmove(p + inFirst, rest, plainLen - inFirst);
  }
  status = 0;
  if (e.HeaderKind != TZqValueEncryptor::ehTagAndHash) return plainLen;
  // The hash covers the plain bytes only, so it can be checked only after decryption; when heRaise
  // throws, p already holds the decrypted bytes.
  const TBytes digest = e.CurrentHash->ComputeHashBuffer(p, plainLen);
  if (ConstantTimeCompare(digest.data(), p + kPrefixSize + sealed, static_cast<int32_t>(h)) == 0) return plainLen;
  switch (e.HashErrorAction) {
    case TZqValueEncryptor::heRaise: throw EInvalidHash(daconsts::SInvalidHash);
    case TZqValueEncryptor::heEmpty: status = 2; return 0;
    case TZqValueEncryptor::heIgnore: return plainLen;
    default: Assertion("HashErrorAction in 0..2");
  }
}

// Hexadecimal text of the bytes as narrow or UTF-16 characters.
std::string HexA(const TBytes& b) {
  std::string s(b.size() * 2, '\0');
  BinToHexA(b.data(), s.data(), static_cast<int32_t>(b.size()));
  return s;
}

std::u16string HexW(const TBytes& b) {
  std::u16string s(b.size() * 2, u'\0');
  BinToHexW(b.data(), s.data(), static_cast<int32_t>(b.size()));
  return s;
}

// Decodes the hex text of chars characters at p in place; the byte count.
uint32_t DecodeHex(void* p, size_t chars, bool wide) {
  const int32_t pairs = static_cast<int32_t>(chars / 2);
  return static_cast<uint32_t>(wide ? HexToBinW(static_cast<const char16_t*>(p), static_cast<uint8_t*>(p), pairs)
                                    : HexToBinA(static_cast<const char*>(p), static_cast<uint8_t*>(p), pairs));
}

// Whether the first 32 hex characters spell the header.
bool TextHasHeader(TZqValueEncryptor& e, const void* p, size_t chars, bool wide) {
  if (chars < 2 * kHeaderSize) return false;
  // Decodes into scratch space, not in place, so that text without the header stays as it was.
  uint8_t* work = Work(e);
  const int32_t n = wide ? HexToBinW(static_cast<const char16_t*>(p), work, kHeaderSize)
                         : HexToBinA(static_cast<const char*>(p), work, kHeaderSize);
  return n == static_cast<int32_t>(kHeaderSize) && StartsWithHeader(work);
}

}  // namespace

// The slots must follow the hk constants, because InitCipher indexes this array with HashKind.
TZqValueEncryptor::TZqValueEncryptor() {
  HashObjects[hkMD5] = new THash_MD5();
  HashObjects[hkSHA1] = new THash_SHA1();
  HashObjects[hkSHA256] = new THash_SHA2_256();
  HashObjects[hkSHA512] = new THash_SHA2_512();
}

// The strings and vectors release their memory without clearing it, so the wiping has to happen
// here, before the members are destroyed.
TZqValueEncryptor::~TZqValueEncryptor() {
  SecureZero(PasswordDigest.data(), PasswordDigest.size());
  SecureZero(Key.data(), Key.size());
  SecureZero(WorkBuffer.data(), WorkBuffer.size());
  SecureZero(Password.data(), Password.size());
}

// Runs the slow derivation once, so that keying a cipher later only copies digest bytes. The old
// digest is wiped before clear, which would leave its bytes in memory. The final ResetCipher is
// needed because InitCipher would otherwise keep the cipher keyed with the old password.
void TZqValueEncryptor::SetPassword(const std::string& password) {
  SecureZero(Password.data(), Password.size());
  SecureZero(PasswordDigest.data(), PasswordDigest.size());
  Password = password;
  PasswordDigest.clear();
  if (!password.empty()) {
    TBytes secret(password.begin(), password.end());
    PasswordDigest = Pbkdf2(HashClassOf<THash_SHA2_256>(), secret,
                            TBytes(kPasswordSalt.begin(), kPasswordSalt.end()), kPasswordIterations, 32);
    SecureZero(secret.data(), secret.size());
  }
  ResetCipher();
}

void TZqValueEncryptor::ResetCipher() { Cipher.reset(); }

TBytes EncryptData(TZqValueEncryptor& e, const void* data, uint32_t& size) {
  InitCipher(e);
  if (data == nullptr && size != 0) Assertion("data for a non-empty value");
  const auto* src = static_cast<const uint8_t*>(data);
  if (e.HeaderKind == TZqValueEncryptor::ehNone) {
    TBytes out(src, src + size);
    if (size == 0) return out;
    // Returns the chain to its starting state, so a value's result does not depend on the values
    // processed before it; DecryptFieldValue does the same.
    e.Cipher->ResetVectors();
    e.Cipher->Encrypt(out.data(), out.data(), static_cast<int32_t>(size));
    return out;
  }
  if (e.HeaderKind != TZqValueEncryptor::ehTag && e.HeaderKind != TZqValueEncryptor::ehTagAndHash)
    Assertion("HeaderKind in 0..2");
  const size_t h = HashSize(e), b = static_cast<size_t>(e.Cipher->BlockSize());
  // The + 1 after the division guarantees at least one fill byte. With 16-byte blocks and SHA-256,
  // 5 bytes give (45 / 16 + 1) * 16 = 48 and 3 fill bytes, while 8 bytes give 64 and a full 16.
  const size_t blockLen = ((size + 8 + h) / b + 1) * b;
  TBytes out(kPrefixSize + blockLen);
  std::memcpy(out.data(), kEncryptionHeader.data(), kHeaderSize);
  FieldRandom().Random(out.data() + kHeaderSize, 8);
  e.Cipher->SetIV(out.data() + kHeaderSize, 0, 8);
  WriteUInt32LE(kEncryptionMarker, out.data(), kPrefixSize);
  WriteUInt32LE(size, out.data(), kPrefixSize + 4);
  if (size > 0) std::memcpy(out.data() + kFrameSize, src, size);
  const size_t fill = blockLen - 8 - size - h;
  FieldRandom().Random(out.data() + kFrameSize + size, static_cast<int32_t>(fill));
  if (h > 0) {
    const TBytes digest = e.CurrentHash->ComputeHashBuffer(src, size);
    std::memcpy(out.data() + kPrefixSize + blockLen - h, digest.data(), h);
  }
  // Stops h bytes short, leaving the hash in clear; OpenFrame splits the run at the same place.
  e.Cipher->Encrypt(out.data() + kPrefixSize, out.data() + kPrefixSize, static_cast<int32_t>(blockLen - h));
  size = static_cast<uint32_t>(out.size());
  return out;
}

void EncryptFieldValue(TZqValueEncryptor& e, const void* data, uint16_t dataType, uint32_t& size, Variant& value) {
  // Checked before EncryptData runs, so a refused type leaves size and value unchanged. dtBlob is
  // refused here, though DecryptFieldValue accepts it.
  if (dataType != dtString && dataType != dtWideString && dataType != dtBytes && dataType != dtMemo &&
      dataType != dtWideMemo)
    RaiseType(dataType);
  const TBytes bytes = EncryptData(e, data, size);
  switch (dataType) {
    case dtString:
      value = Variant::String(HexA(bytes));
      size = static_cast<uint32_t>(2 * bytes.size());
      break;
    case dtWideString:
      value = Variant::UString(HexW(bytes));
      size = static_cast<uint32_t>(2 * bytes.size());
      break;
    case dtBytes:
      value = Variant::ByteArray(bytes);
      size = static_cast<uint32_t>(bytes.size());
      break;
    case dtMemo: {
      const std::string hex = HexA(bytes);
      value = Variant::ByteArray(TBytes(hex.begin(), hex.end()));
      size = static_cast<uint32_t>(hex.size());
      break;
    }
    default: {  // dtWideMemo: UTF-16LE characters
      const std::u16string hex = HexW(bytes);
      TBytes raw(hex.size() * 2);
      for (size_t i = 0; i < hex.size(); ++i) {
        raw[2 * i] = static_cast<uint8_t>(hex[i]);
        raw[2 * i + 1] = static_cast<uint8_t>(hex[i] >> 8);
      }
      value = Variant::ByteArray(std::move(raw));
      // Each byte becomes two characters of two bytes: a 72-byte frame gives 288 here, but 144
      // characters for dtWideString.
      size = static_cast<uint32_t>(4 * bytes.size());
      break;
    }
  }
}

void DecryptFieldValue(TZqValueEncryptor& e, void* data, uint16_t dataType, uint32_t& size, uint8_t& status) {
  // Comes before the header test, so a missing key raises even for a value that is not encrypted.
  InitCipher(e);
  if (data == nullptr) Assertion("data of the value");
  const bool text = dataType == dtString || dataType == dtMemo, wide = dataType == dtWideString || dataType == dtWideMemo;
  if (!text && !wide && dataType != dtBytes && dataType != dtBlob) RaiseType(dataType);
  if (dataType == dtString) size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)));
  if (dataType == dtWideString) size = static_cast<uint32_t>(std::char_traits<char16_t>::length(static_cast<const char16_t*>(data)));
  const size_t chars = dataType == dtWideMemo ? size / 2 : size;  // a wide memo's size counts bytes

  if (e.HeaderKind == TZqValueEncryptor::ehNone) {
    status = 0;
    e.Cipher->ResetVectors();
    if (dataType == dtBlob) {
      auto* blob = static_cast<TBlob*>(data);
      TBytes bytes = blob->GetAsBytes();
      if (!bytes.empty()) e.Cipher->Decrypt(bytes.data(), bytes.data(), static_cast<int32_t>(bytes.size()));
      blob->SetAsBytes(bytes);
      size = static_cast<uint32_t>(bytes.size());
      SecureZero(bytes.data(), bytes.size());
      return;
    }
    // This kind has no header to recognise, so the input is always treated as encrypted. No
    // terminator is written after the plain text; the caller must go by size.
    if (text || wide) size = DecodeHex(data, chars, wide);
    if (size > 0) e.Cipher->Decrypt(data, data, static_cast<int32_t>(size));
    return;
  }
  if (e.HeaderKind != TZqValueEncryptor::ehTag && e.HeaderKind != TZqValueEncryptor::ehTagAndHash)
    Assertion("HeaderKind in 0..2");
  // Set ahead of the header tests, whose early returns report it; OpenFrame replaces it once the
  // value is recognised.
  status = 1;
  if (dataType == dtBlob) {
    auto* blob = static_cast<TBlob*>(data);
    // Works on a copy, so the blob keeps its stored content if OpenFrame raises.
    TBytes bytes = blob->GetAsBytes();
    if (bytes.size() < kHeaderSize || !StartsWithHeader(bytes.data())) return;
    const uint32_t plain = OpenFrame(e, bytes.data(), bytes.size(), false, status);
    blob->SetAsBytes(bytes.data(), plain);
    SecureZero(bytes.data(), bytes.size());
    size = plain;
    return;
  }
  auto* p = static_cast<uint8_t*>(data);
  size_t bytes = size;
  if (text || wide) {
    if (!TextHasHeader(e, data, chars, wide)) return;
    bytes = DecodeHex(data, chars, wide);
  } else if (size < kHeaderSize || !StartsWithHeader(p)) {
    return;
  }
  // Only dtBytes asks for zero trimming; the other types bring their exact length.
  size = OpenFrame(e, p, bytes, dataType == dtBytes, status);
}

TFieldEncryptMethod TZqEncryptorUtils::GetEncryptMethod(TZqValueEncryptor* encryptor) {
  // Captures the pointer, not a copy, so later changes to the encryptor's settings also reach
  // functions already handed out.
  return [encryptor](const void* data, uint16_t dataType, uint32_t& size, Variant& value) {
    EncryptFieldValue(*encryptor, data, dataType, size, value);
  };
}

TFieldDecryptMethod TZqEncryptorUtils::GetDecryptMethod(TZqValueEncryptor* encryptor) {
  return [encryptor](void* data, uint16_t dataType, uint32_t& size, uint8_t& status) {
    DecryptFieldValue(*encryptor, data, dataType, size, status);
  };
}

}  // namespace zq
