// The algorithm factory's tables and lookups (see JxAlgorithmSupport.h).
// SSH names: RFC 4253 (cbc ciphers, hmac-sha1, hmac-md5, zlib, ssh-dss,
// ssh-rsa, diffie-hellman-group1/14-sha1), RFC 4344 (ctr ciphers), RFC 4419
// (group exchange), RFC 5656 (ecdh-sha2-*, ecdsa-sha2-*), RFC 6668
// (hmac-sha2-256/512), RFC 8268 (group14-sha256, group16/18-sha512), RFC
// 8308/8332 (rsa-sha2-256/512), RFC 8709 (ssh-ed25519), RFC 8731
// (curve25519-sha256 and its libssh name); the "@openssh.com" names as
// OpenSSH publishes them (`ssh -Q cipher|mac|compression`). OIDs: RFC 3279,
// 4055, 5758, 8017, NIST CSOR (2.16.840.1.101.3.4), RFC 8018 (DES-EDE3-CBC).
#include "crypto/JxAlgorithmSupport.h"

#include <array>

#include "crypto/JxCipher.h"
#include "crypto/JxCipherSuites.h"
#include "support/NumText.h"

namespace zq {

namespace {

// Because this never returns, a lookup such as SSHNameToCipher can end with it and needs no dummy
// result after its loop.
[[noreturn]] void Fail(TJxErrorCode code) { throw EJxError(code); }

using SA = TJxSymmetricAlgorithm;
using HA = TJxHMACAlgorithm;
using KE = TJxKeyExchangeAlgorithm;
using AA = TJxAsymmetricAlgorithm;

// Wrapped as plain functions so that a kCiphers row can hold a pointer and resolve the class only
// when a cipher is created, leaving the table independent of static initialization order.
TSymmetricClass Rijndael() { return CipherClassOf<TCipher_Rijndael>(); }
TSymmetricClass ChaCha() { return CipherClassOf<TCipher_Chacha20Poly1305>(); }
TSymmetricClass Blowfish() { return CipherClassOf<TCipher_Blowfish>(); }
TSymmetricClass TripleDES() { return CipherClassOf<TCipher_3DES>(); }
TSymmetricClass Cast128() { return CipherClassOf<TCipher_Cast128>(); }

// CreateCipher uses only cls and mode from a row. The sizes are in bytes and are only reported,
// through GetKeySize, GetBlockSize and GetIVSize, so editing one changes what callers are told,
// not how the cipher behaves.
struct TCipherRow {
  TSymmetricClass (*cls)();
  uint8_t mode;
  int32_t keySize, blockSize, ivSize;
  std::string_view sshName;
  std::string_view oid;  // empty: no OID mapping
};

constexpr uint8_t kCBC = TSymmetricAlgorithm::ModeCBC, kCTR = TSymmetricAlgorithm::ModeCTR,
                  kGCM = TSymmetricAlgorithm::ModeAuthenticated;

// In TJxSymmetricAlgorithm order.
const std::array<TCipherRow, TJxSymmetricAlgorithmCount> kCiphers{{
    {Rijndael, kCTR, 32, 16, 16, "aes256-ctr", ""},
    {Rijndael, kCTR, 24, 16, 16, "aes192-ctr", ""},
    {Rijndael, kCTR, 16, 16, 16, "aes128-ctr", ""},
    {Rijndael, kGCM, 32, 16, 12, "aes256-gcm@openssh.com", ""},
    {Rijndael, kGCM, 16, 16, 12, "aes128-gcm@openssh.com", ""},
    {Rijndael, kCBC, 32, 16, 16, "aes256-cbc", "2.16.840.1.101.3.4.1.42"},
    {Rijndael, kCBC, 24, 16, 16, "aes192-cbc", "2.16.840.1.101.3.4.1.22"},
    {Rijndael, kCBC, 16, 16, 16, "aes128-cbc", "2.16.840.1.101.3.4.1.2"},
    // The SSH cipher is CTR over ChaCha20 with the Poly1305 tag; the block
    // is ChaCha20's 64 bytes.
    {ChaCha, kCTR, 32, 64, 12, "chacha20-poly1305@openssh.com", ""},
    // blowfish-ctr keys with 256 bits (RFC 4344), blowfish-cbc with 128.
    {Blowfish, kCTR, 32, 8, 8, "blowfish-ctr", ""},
    {Blowfish, kCBC, 16, 8, 8, "blowfish-cbc", ""},
    {Cast128, kCBC, 16, 8, 8, "cast128-cbc", ""},
    {TripleDES, kCTR, 24, 8, 8, "3des-ctr", ""},
    {TripleDES, kCBC, 24, 8, 8, "3des-cbc", "1.2.840.113549.3.7"},
}};

// The digest is all that a row records about the MAC itself. The plain and the "-etm" name of one
// digest give identical THMAC objects, so the caller has to take the encrypt-then-MAC order from
// the algorithm value.
struct THmacRow {
  TJxHashKind hash;
  std::string_view sshName;
};
// A row's position is its TJxHMACAlgorithm value, since SSHNameToHMAC casts the index back. A
// missing row would still compile and leave a zero-filled last entry, so the rows and the
// enumeration must change together.
const std::array<THmacRow, TJxHMACAlgorithmCount> kHmacs{{
    {hkSHA256, "hmac-sha2-256"},
    {hkSHA512, "hmac-sha2-512"},
    {hkSHA224, "hmac-sha2-224"},
    {hkSHA384, "hmac-sha2-384"},
    {hkSHA256, "hmac-sha2-256-etm@openssh.com"},
    {hkSHA512, "hmac-sha2-512-etm@openssh.com"},
    {hkSHA224, "hmac-sha2-224-etm@openssh.com"},
    {hkSHA384, "hmac-sha2-384-etm@openssh.com"},
    {hkSHA1, "hmac-sha1"},
    {hkSHA1, "hmac-sha1-etm@openssh.com"},
    {hkMD5, "hmac-md5"},
}};

// The two names are also kept apart here because the first row of kKexNames joins them into one
// list, which no single name can equal.
constexpr std::string_view kCurve25519Name = "curve25519-sha256";
constexpr std::string_view kCurve25519LibsshName = "curve25519-sha256@libssh.org";
const std::array<std::string_view, TJxKeyExchangeAlgorithmCount> kKexNames{{
    "curve25519-sha256,curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha1",
}};

// In TJxHashKind order (index 0: none).
constexpr std::array<std::string_view, kJxHashKindCount> kHashNames{
    {"NONE", "SHA1", "SHA256", "SHA512", "SHA224", "SHA384", "MD5", "MD4", "MD2"}};
// The order follows the kinds, not the last number of the OID: hkSHA512 (3) ends in 2.3, but
// hkSHA224 (4) ends in 2.4 and hkSHA384 (5) in 2.2. Sorting the OIDs would pair digests with the
// wrong kinds.
constexpr std::array<std::string_view, kJxHashKindCount> kHashOids{
    {"", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.4",
     "2.16.840.1.101.3.4.2.2", "1.2.840.113549.2.5", "1.2.840.113549.2.4", "1.2.840.113549.2.2"}};

// The hash is read only by SignatureAlgorithmToHash; hkNone there tells the caller to find the
// digest elsewhere.
struct TSignatureRow {
  std::string_view oid;
  TJxHashKind hash;
};
// In TJxSignatureKind order (index 0: none).
constexpr std::array<TSignatureRow, kJxSignatureKindCount> kSignatures{{
    {"", hkNone},
    {"1.2.840.113549.1.1.1", hkNone},
    {"1.2.840.113549.1.1.10", hkNone},
    {"1.2.840.113549.1.1.5", hkSHA1},
    {"1.2.840.113549.1.1.11", hkSHA256},
    {"1.2.840.113549.1.1.14", hkSHA224},
    {"1.2.840.113549.1.1.13", hkSHA512},
    {"1.2.840.113549.1.1.12", hkSHA384},
    {"1.2.840.113549.1.1.4", hkMD5},
    {"1.2.840.113549.1.1.3", hkMD4},
    {"1.2.840.113549.1.1.2", hkMD2},
    {"1.2.840.10040.4.1", hkNone},
    {"1.2.840.10040.4.3", hkSHA1},
    {"2.16.840.1.101.3.4.3.2", hkSHA256},
    {"2.16.840.1.101.3.4.3.1", hkSHA224},
    {"1.2.840.10045.4.1", hkNone},
    {"1.2.840.10045.4.3.1", hkNone},
    {"1.2.840.10045.4.3.2", hkNone},
    {"1.2.840.10045.4.3.3", hkNone},
    {"1.2.840.10045.4.3.4", hkNone},
}};

// An enum can carry any number cast into it, so the range is checked before indexing. The
// reference points into a static table, which keeps the names taken from it valid for the whole
// run.
const TCipherRow& Cipher(SA a) {
  const auto i = static_cast<size_t>(a);
  if (i >= kCiphers.size()) Fail(seInvalidCipherAlgorithm);
  return kCiphers[i];
}

const THmacRow& Hmac(HA a) {
  const auto i = static_cast<size_t>(a);
  if (i >= kHmacs.size()) Fail(seInvalidHashAlgorithm);
  return kHmacs[i];
}

// An empty class means that the kind is known but no implementation is available, hence a
// different error from the one for an unknown kind. The mode is set here so that both creation
// paths do it before any key is set.
TRef<TSymmetricAlgorithm> NewCipher(TSymmetricClass cls, uint8_t mode) {
  if (!cls) Fail(seCipherNotSupported);
  TRef<TSymmetricAlgorithm> c(cls->Create());
  c->SetMode(mode);
  return c;
}

// Throws or returns true; callers ignore the result. Their switches treat EC as the default case,
// so without this check an out-of-range value would be answered as EC.
bool CheckAsymmetric(AA a) {
  if (static_cast<int>(a) >= TJxAsymmetricAlgorithmCount) Fail(seInvalidPublicKeyAlgorithm);
  return true;
}

}  // namespace

// --- objects -------------------------------------------------------------------

TRef<TSymmetricAlgorithm> CipherFactory::CreateCipher(TJxSymmetricAlgorithm algorithm, const TBytes& key,
                                                      const TBytes& iv) {
  const TCipherRow& row = Cipher(algorithm);
  TRef<TSymmetricAlgorithm> c = NewCipher(row.cls(), row.mode);
  // The row's keySize is not consulted. The three AES CTR rows share class and mode, so the length
  // of the key passed here is what makes the cipher AES-128, AES-192 or AES-256.
  c->SetKey(key);
  if (!iv.empty()) c->SetIVBytes(iv);
  return c;
}

// Takes TJxCipherKind numbers, which are not TJxSymmetricAlgorithm values: 0 is ckDES here but
// aes256-ctr in kCiphers. Passing one for the other selects a different cipher without an error.
TRef<TSymmetricAlgorithm> CipherFactory::CreateCipherByKind(uint8_t kind, uint8_t mode) {
  switch (kind) {
    case ckDES: return NewCipher(CipherClassOf<TCipher_1DES>(), mode);
    case ckTripleDES: return NewCipher(TripleDES(), mode);
    case ckBlowfish: return NewCipher(Blowfish(), mode);
    case ckAES128:
    case ckAES192:
    case ckAES256: return NewCipher(Rijndael(), mode);
    case ckCast128: return NewCipher(Cast128(), mode);
    case ckRC2: return NewCipher(CipherClassOf<TCipher_RC2>(), mode);
    case ckRC4: return NewCipher(CipherClassOf<TCipher_RC4>(), mode);
    default: Fail(seInvalidCipherAlgorithm);
  }
}

THashClass CipherFactory::GetHashClass(uint8_t kind) {
  // hkNone lies inside the range but names no digest, so it needs its own test; kinds 1 to 8 pass.
  if (kind == hkNone || kind >= kJxHashKindCount) Fail(seInvalidHashAlgorithm);
  return HashKindClass(static_cast<TJxHashKind>(kind));
}

TRef<THashAlgorithm> CipherFactory::CreateHash(uint8_t kind) { return TRef<THashAlgorithm>(GetHashClass(kind)->Create()); }

TRef<THMAC> CipherFactory::CreateHMAC(TJxHMACAlgorithm algorithm, const TBytes& key) {
  return TRef<THMAC>(new THMAC(GetHashClass(Hmac(algorithm).hash), key));
}

// --- sizes ---------------------------------------------------------------------

int32_t CipherFactory::GetKeySize(TJxSymmetricAlgorithm a) { return Cipher(a).keySize; }
int32_t CipherFactory::GetBlockSize(TJxSymmetricAlgorithm a) { return Cipher(a).blockSize; }
// Not always the block size: the AES-GCM rows answer 12 although their block is 16, and ChaCha20
// answers 12 against 64.
int32_t CipherFactory::GetIVSize(TJxSymmetricAlgorithm a) { return Cipher(a).ivSize; }
// The full digest length, with no truncation: both hmac-sha2-256 variants give 32.
int32_t CipherFactory::GetHMACSize(TJxHMACAlgorithm a) { return GetHashClass(Hmac(a).hash)->hashSize; }

int32_t CipherFactory::GetHashSize(uint8_t kind) {
  // Must come before GetHashClass, which throws for hkNone.
  if (kind == hkNone) return 0;
  return GetHashClass(kind)->hashSize;
}

// --- SSH names ---------------------------------------------------------------------

std::string_view CipherFactory::CipherToSSHName(TJxSymmetricAlgorithm a) { return Cipher(a).sshName; }

// The matching index is the enum value. Whole names are compared, so "aes256-gcm" without its
// vendor suffix is unknown.
TJxSymmetricAlgorithm CipherFactory::SSHNameToCipher(std::string_view name) {
  for (size_t i = 0; i < kCiphers.size(); ++i)
    if (SameTextAscii(kCiphers[i].sshName, name)) return static_cast<SA>(i);
  Fail(seInvalidCipherAlgorithm);
}

std::string_view CipherFactory::HMACToSSHName(TJxHMACAlgorithm a) { return Hmac(a).sshName; }

TJxHMACAlgorithm CipherFactory::SSHNameToHMAC(std::string_view name) {
  for (size_t i = 0; i < kHmacs.size(); ++i)
    if (SameTextAscii(kHmacs[i].sshName, name)) return static_cast<HA>(i);
  Fail(seInvalidHashAlgorithm);
}

std::string_view CipherFactory::KeyExchangeToSSHName(TJxKeyExchangeAlgorithm a) {
  const auto i = static_cast<size_t>(a);
  if (i >= kKexNames.size()) Fail(seInvalidKeyExchangeAlgorithm);
  return kKexNames[i];
}

TJxKeyExchangeAlgorithm CipherFactory::SSHNameToKeyExchange(std::string_view name) {
  // Expects one name already split from a name-list. The joined text that KeyExchangeToSSHName
  // gives for keCurve25519Sha256 is not accepted back.
  if (SameTextAscii(name, kCurve25519Name) || SameTextAscii(name, kCurve25519LibsshName)) return KE::keCurve25519Sha256;
  // Starts at 1 because row 0 holds the joined list, whose two names were tested above.
  for (size_t i = 1; i < kKexNames.size(); ++i)
    if (SameTextAscii(kKexNames[i], name)) return static_cast<KE>(i);
  Fail(seInvalidKeyExchangeAlgorithm);
}

uint8_t CipherFactory::SSHNameToCompression(std::string_view name) {
  if (SameTextAscii(name, "none")) return kSSHCompressionNone;
  if (SameTextAscii(name, "zlib")) return kSSHCompressionZlib;
  // The delayed method starts compressing only after user authentication, so it must stay distinct
  // from plain zlib.
  if (SameTextAscii(name, "zlib@openssh.com")) return kSSHCompressionDelayedZlib;
  Fail(seInvalidCompressionAlgorithm);
}

std::string_view CipherFactory::HostKeyAlgorithmToSSHName(TJxAsymmetricAlgorithm a) {
  CheckAsymmetric(a);
  switch (a) {
    case AA::aaDSA: return "ssh-dss";
    case AA::aaRSA: return "ssh-rsa";
    // Only the family name, without a curve; KeyTypeToSSHName builds the full one.
    default: return "ecdsa";
  }
}

// The curve matters only for EC keys; DSA and RSA return before it is looked at.
std::string CipherFactory::KeyTypeToSSHName(TJxAsymmetricAlgorithm a, TJxECName curve, bool withPrefix) {
  CheckAsymmetric(a);
  if (a == AA::aaDSA) return "ssh-dss";
  if (a == AA::aaRSA) return "ssh-rsa";
  const std::string_view name = TCipherSuites::CurveToSSHName(curve);
  if (curve == TJxECName::x25519 || !withPrefix) return std::string(name);
  return "ecdsa-sha2-" + std::string(name);
}

std::string_view CipherFactory::GetDefaultHostKeyAlgorithms(TJxAsymmetricAlgorithm a) {
  CheckAsymmetric(a);
  switch (a) {
    case AA::aaDSA: return "ssh-dss";
    // Order is preference: SSH negotiation takes the client's first name that the server also
    // supports, so the SHA-2 names precede ssh-rsa, which signs with SHA-1.
    case AA::aaRSA: return "rsa-sha2-256,rsa-sha2-512,ssh-rsa";
    default: return "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519";
  }
}

TJxHashKind CipherFactory::GetSSHSignatureHash(TJxAsymmetricAlgorithm a, TJxECName curve) {
  CheckAsymmetric(a);
  // The key type alone gives SHA-1 for RSA. When an rsa-sha2 name was negotiated, the digest comes
  // from SSHSignatureNameToHash instead.
  if (a != AA::aaEC) return hkSHA1;
  // Ed25519 hashes the message as part of signing, so no separate digest applies.
  if (curve == TJxECName::x25519) return hkNone;
  if (static_cast<int>(curve) >= TJxECNameCount) Fail(seUnknownEllipticCurveId);
  // RFC 5656 section 6.2.1: the digest by the curve's size.
  const int bits = CurveInfo(curve).FieldSize * 8;
  // FieldSize is in bytes. A 32-byte field gives 256 bits and SHA-256, 48 bytes give 384 and
  // SHA-384, and 66 bytes give 528 and SHA-512. The comparisons are strict, so 256 and 384 stay
  // with the smaller digest.
  return bits > 384 ? hkSHA512 : bits > 256 ? hkSHA384 : hkSHA256;
}

TJxAsymmetricAlgorithm CipherFactory::SSHNameToAsymmetricAlgorithm(std::string_view name) {
  if (SameTextAscii(name, "ssh-dss")) return AA::aaDSA;
  // The three names share one RSA key type and differ only in the signature digest.
  if (SameTextAscii(name, "ssh-rsa") || SameTextAscii(name, "rsa-sha2-256") || SameTextAscii(name, "rsa-sha2-512"))
    return AA::aaRSA;
  if (SameTextAscii(name, "ssh-ed25519")) return AA::aaEC;
  // A prefix test, so the bare "ecdsa" from HostKeyAlgorithmToSSHName and every curve-specific
  // name map to EC. The curve part is not checked here.
  if (name.size() >= 5 && SameTextAscii(name.substr(0, 5), "ecdsa")) return AA::aaEC;
  Fail(seInvalidPublicKeyAlgorithm);
}

TJxHashKind CipherFactory::SSHSignatureNameToHash(std::string_view name) {
  if (SameTextAscii(name, "rsa-sha2-256") || SameTextAscii(name, "ecdsa-sha2-nistp256")) return hkSHA256;
  if (SameTextAscii(name, "ecdsa-sha2-nistp384")) return hkSHA384;
  if (SameTextAscii(name, "rsa-sha2-512") || SameTextAscii(name, "ecdsa-sha2-nistp521")) return hkSHA512;
  if (SameTextAscii(name, "ssh-ed25519")) return hkNone;
  // Reached by ssh-rsa and ssh-dss as well as unknown names, so the result cannot be used to
  // detect an unsupported name.
  return hkSHA1;
}

std::string_view CipherFactory::AsymmetricAlgorithmToName(TJxAsymmetricAlgorithm a) {
  CheckAsymmetric(a);
  switch (a) {
    case AA::aaDSA: return "DSA";
    case AA::aaRSA: return "RSA";
    default: return "EC";
  }
}

std::string_view CipherFactory::HashAlgorithmToName(uint8_t kind) {
  // Unlike GetHashClass, this accepts hkNone and names it "NONE".
  if (kind >= kJxHashKindCount) Fail(seInvalidHashAlgorithm);
  return kHashNames[kind];
}

// --- OIDs ------------------------------------------------------------------------

TJxHashKind CipherFactory::OIDToHashAlgorithm(std::string_view oid) {
  for (size_t i = 0; i < kHashOids.size(); ++i)
    if (kHashOids[i] == oid) return static_cast<TJxHashKind>(i);
  Fail(seUnknownHashAlgorithm);
}

std::string_view CipherFactory::HashAlgorithmToOID(TJxHashKind kind) {
  // hkNone has a table slot but no OID to write, so it is refused here although OIDToHashAlgorithm
  // can return it.
  if (kind == hkNone || kind >= kJxHashKindCount) Fail(seUnknownHashAlgorithm);
  return kHashOids[kind];
}

TJxSignatureKind CipherFactory::OIDToSignatureAlgorithm(std::string_view oid) {
  for (size_t i = 0; i < kSignatures.size(); ++i)
    if (kSignatures[i].oid == oid) return static_cast<TJxSignatureKind>(i);
  Fail(seUnknownSignatureAlgorithm);
}

std::string_view CipherFactory::SignatureAlgorithmToOID(TJxSignatureKind kind) {
  if (kind == skNone || kind >= kJxSignatureKindCount) Fail(seUnknownSignatureAlgorithm);
  return kSignatures[kind].oid;
}

// Never throws: hkNone stands both for a kind that implies no digest and for one out of range.
// Kind 4 gives hkSHA256, while kind 17, an ECDSA kind, gives hkNone.
TJxHashKind CipherFactory::SignatureAlgorithmToHash(uint8_t kind) {
  return kind < kSignatures.size() ? kSignatures[kind].hash : hkNone;
}

TJxSymmetricAlgorithm CipherFactory::OIDToCipher(std::string_view oid) {
  // Rows without an OID are skipped, otherwise an empty argument would match the first of them.
  // The OID ending in 1.42 is found at index 5, aes256-cbc.
  for (size_t i = 0; i < kCiphers.size(); ++i)
    if (!kCiphers[i].oid.empty() && kCiphers[i].oid == oid) return static_cast<SA>(i);
  Fail(seCipherNotSupported);
}

std::string_view CipherFactory::CipherToOID(TJxSymmetricAlgorithm a) {
  const auto i = static_cast<size_t>(a);
  // Checks the range itself instead of calling Cipher, so that an invalid value and a cipher
  // without an OID raise the same seCipherNotSupported.
  if (i >= kCiphers.size() || kCiphers[i].oid.empty()) Fail(seCipherNotSupported);
  return kCiphers[i].oid;
}

}  // namespace zq
