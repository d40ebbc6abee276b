// The constant tables that tie TLS and SSH wire codes to the library's
// enumerations, and their lookups (TCipherSuites): the 47 TLS cipher suites
// with their codes, short names and the record-protection descriptor the
// TLS layer builds its ciphers from; the 15 TLS signature schemes; the 31
// TLS named groups; the 26 named curves with their domain parameters, OIDs
// and SSH names. Also TCipherSuite, one connection's negotiated cipher and
// MAC objects.
//
// Invariants: each table is indexed by its enumeration's ordinal, in
// enumeration order (the hello extensions walk them by ordinal), and a
// static_assert checks that every row sits at its own ordinal. Lookups scan
// from ordinal 0 and take the first match; names compare with ASCII case
// folded. The tables are constant data: any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "support/SysUtils.h"
#include "transport/JxUtils.h"

namespace zq {

#define ZQ_JX_SSL_CIPHER_ALGORITHMS(X)                                                                          \
  X(caNone) X(caAnon_RC4_128_MD5) X(caAnon_3DES_168_CBC_SHA) X(caAnon_AES_128_CBC_SHA) X(caAnon_AES_256_CBC_SHA) \
  X(caAnon_AES_128_CBC_SHA256) X(caAnon_AES_256_CBC_SHA256) X(caRSA_RC4_128_MD5) X(caRSA_RC4_128_SHA)             \
  X(caRSA_DES_56_CBC_SHA) X(caRSA_3DES_168_CBC_SHA) X(caRSA_AES_128_CBC_SHA) X(caRSA_AES_256_CBC_SHA)             \
  X(caRSA_AES_128_CBC_SHA256) X(caRSA_AES_256_CBC_SHA256) X(caRSA_AES_128_GCM_SHA256) X(caRSA_AES_256_GCM_SHA384) \
  X(caDHE_RSA_DES_56_CBC_SHA) X(caDHE_RSA_3DES_168_CBC_SHA) X(caDHE_RSA_AES_128_CBC_SHA)                          \
  X(caDHE_RSA_AES_256_CBC_SHA) X(caDHE_RSA_AES_128_CBC_SHA256) X(caDHE_RSA_AES_256_CBC_SHA256)                    \
  X(caDHE_RSA_AES_128_GCM_SHA256) X(caDHE_RSA_AES_256_GCM_SHA384) X(caDHE_RSA_CHACHA20_POLY1305_SHA256)           \
  X(caECDHE_RSA_RC4_128_SHA) X(caECDHE_RSA_3DES_168_CBC_SHA) X(caECDHE_RSA_AES_128_CBC_SHA)                       \
  X(caECDHE_RSA_AES_256_CBC_SHA) X(caECDHE_RSA_AES_128_CBC_SHA256) X(caECDHE_RSA_AES_256_CBC_SHA384)              \
  X(caECDHE_RSA_AES_128_GCM_SHA256) X(caECDHE_RSA_AES_256_GCM_SHA384) X(caECDHE_RSA_CHACHA20_POLY1305_SHA256)     \
  X(caECDHE_ECDSA_RC4_128_SHA) X(caECDHE_ECDSA_3DES_168_CBC_SHA) X(caECDHE_ECDSA_AES_128_CBC_SHA)                 \
  X(caECDHE_ECDSA_AES_256_CBC_SHA) X(caECDHE_ECDSA_AES_128_CBC_SHA256) X(caECDHE_ECDSA_AES_256_CBC_SHA384)        \
  X(caECDHE_ECDSA_AES_128_GCM_SHA256) X(caECDHE_ECDSA_AES_256_GCM_SHA384)                                         \
  X(caECDHE_ECDSA_CHACHA20_POLY1305_SHA256) X(caAES_128_GCM_SHA256) X(caAES_256_GCM_SHA384)                       \
  X(caCHACHA20_POLY1305_SHA256)
#define ZQ_JX_SSL_SIGNATURE_SCHEMES(X)                                                                     \
  X(ssRSA_PKCS1_SHA256) X(ssRSA_PKCS1_SHA384) X(ssRSA_PKCS1_SHA512) X(ssECDSA_SECP256r1_SHA256)             \
  X(ssECDSA_SECP384r1_SHA384) X(ssECDSA_SECP521r1_SHA512) X(ssRSA_PSS_RSAE_SHA256) X(ssRSA_PSS_RSAE_SHA384) \
  X(ssRSA_PSS_RSAE_SHA512) X(ssRSA_PSS_PSS_SHA256) X(ssRSA_PSS_PSS_SHA384) X(ssRSA_PSS_PSS_SHA512)           \
  X(ssEd25519) X(ssRSA_PKCS1_SHA1) X(ssECDSA_SHA1)
#define ZQ_JX_KEX_NAMED_GROUPS(X)                                                                             \
  X(kex_x25519) X(kex_secp160r1) X(kex_secp160r2) X(kex_secp160k1) X(kex_secp192r1) X(kex_secp192k1)          \
  X(kex_secp224r1) X(kex_secp224k1) X(kex_secp256r1) X(kex_secp256k1) X(kex_secp384r1) X(kex_secp521r1)       \
  X(kex_sect163r1) X(kex_sect163r2) X(kex_sect163k1) X(kex_sect193r1) X(kex_sect193r2) X(kex_sect233r1)       \
  X(kex_sect233k1) X(kex_sect239k1) X(kex_sect283r1) X(kex_sect283k1) X(kex_sect409r1) X(kex_sect409k1)       \
  X(kex_sect571r1) X(kex_sect571k1) X(kex_ffDHE2048) X(kex_ffDHE3072) X(kex_ffDHE4096) X(kex_ffDHE6144)       \
  X(kex_ffDHE8192)
#define ZQ_JX_SSL_PROTOCOLS(X) X(spSsl3) X(spTls1) X(spTls11) X(spTls12) X(spTls13)

ZQ_JX_DECLARE_ENUM(TJxSSLCipherAlgorithm, ZQ_JX_SSL_CIPHER_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxSSLSignatureScheme, ZQ_JX_SSL_SIGNATURE_SCHEMES)
ZQ_JX_DECLARE_ENUM(TJxKExNamedGroupType, ZQ_JX_KEX_NAMED_GROUPS)
ZQ_JX_DECLARE_ENUM(TJxSSLProtocol, ZQ_JX_SSL_PROTOCOLS)

// A set of protocol versions: bit n for the version of ordinal n.
using TJxSSLProtocols = uint8_t;
constexpr TJxSSLProtocols ProtocolBit(TJxSSLProtocol p) { return static_cast<TJxSSLProtocols>(1u << static_cast<int>(p)); }

// "No scheme": what CodeToSignatureScheme answers for an unknown code.
inline constexpr uint8_t kNoSignatureScheme = 255;

// How a suite agrees on its keys and authenticates the server.
enum class TJxSuiteKeyExchange : uint8_t {
  Any,         // TLS 1.3: negotiated apart from the suite
  RSA,         // RSA key transport
  DHE_RSA,     // ephemeral Diffie-Hellman, RSA signature
  ECDHE_RSA,   // ephemeral ECDH, RSA signature
  ECDHE_ECDSA, // ephemeral ECDH, ECDSA signature
  DH_anon,     // ephemeral Diffie-Hellman, no authentication
};

// Bulk cipher of a suite; CipherClass() gives the class the TLS layer
// creates its two cipher objects from.
enum class TJxSuiteCipher : uint8_t { None, RC4, DES, TripleDES, AES, ChaCha20Poly1305 };

// Record-protection modes a suite uses (the TSymmetricAlgorithm modes).
enum : uint8_t { kSuiteModeStream = 0, kSuiteModeCBC = 1, kSuiteModeAEAD = 3 };

struct TJxCipherSuiteInfo {
  TJxSSLCipherAlgorithm Suite;
  uint8_t Code[2];  // first byte, second byte: the order on the wire
  std::string_view Name;
  TJxSuiteKeyExchange KeyExchange;
  TJxSuiteCipher Cipher;
  uint8_t Mode;       // kSuiteModeStream, kSuiteModeCBC or kSuiteModeAEAD
  uint8_t KeyLength;  // bytes
  // Bytes: the CBC IV; for AEAD the fixed (implicit) part of the nonce: 4
  // for AES-GCM under TLS 1.2, 12 for ChaCha20-Poly1305 and TLS 1.3.
  uint8_t IVLength;
  TJxHashKind Hash;  // MAC and PRF hash (hkMD5, hkSHA1, hkSHA256, hkSHA384)
  TJxSSLProtocols Protocols;  // versions the suite may be used with
  // Digest size of Hash in bytes: the MAC key and tag length of non-AEAD
  // suites.
  int32_t MacLength() const;
  bool IsAEAD() const { return Mode == kSuiteModeAEAD; }
  bool AllowedFor(TJxSSLProtocol p) const { return (Protocols & ProtocolBit(p)) != 0; }
  uint16_t CodeValue() const { return static_cast<uint16_t>((Code[0] << 8) | Code[1]); }
};

// Key algorithm and padding a signature scheme uses.
enum class TJxSchemeKey : uint8_t { RSA, EC };
enum class TJxSchemePadding : uint8_t { None, PKCS1, PSS };

struct TJxSignatureSchemeInfo {
  TJxSSLSignatureScheme Scheme;
  uint16_t Code;
  TJxHashKind Hash;
  TJxSchemeKey Key;
  TJxSchemePadding Padding;
  // The padding the certificate's own signature must use: None for any.
  TJxSchemePadding CertificatePadding;
};

struct TJxNamedGroupInfo {
  TJxKExNamedGroupType Group;
  uint16_t Code;
  // Bytes of a coordinate (of the public value for X25519) for the
  // elliptic-curve groups; bytes of the prime for the FFDHE groups.
  int32_t Size;
};

// The elliptic-curve class that handles a curve (made by the curve code
// from the record).
enum class TJxECCryptographyKind : uint8_t { X25519, Fp, F2m };

struct TJxECParameters {
  TJxECName CurveName;
  TJxECCryptographyKind CryptographyClass;
  int32_t FieldSize;  // bytes of a field element
  // Upper-case hexadecimal: p (or the reduction polynomial, bit i for each
  // term x^i), a, b, the base point and its order.
  std::string_view P, A, B, Gx, Gy, N;
  std::string_view OID;
  std::string_view SSHName;  // RFC 5656's short name, else the dotted OID
};

const std::array<TJxCipherSuiteInfo, TJxSSLCipherAlgorithmCount>& CipherSuiteTable();
const std::array<TJxSignatureSchemeInfo, TJxSSLSignatureSchemeCount>& SignatureSchemeTable();
const std::array<TJxNamedGroupInfo, TJxKExNamedGroupTypeCount>& NamedGroupTable();
const std::array<TJxECParameters, TJxECNameCount>& ECParametersTable();

inline const TJxCipherSuiteInfo& SuiteInfo(TJxSSLCipherAlgorithm s) { return CipherSuiteTable()[static_cast<size_t>(s)]; }
inline const TJxECParameters& CurveInfo(TJxECName c) { return ECParametersTable()[static_cast<size_t>(c)]; }
// The cipher class of a suite's bulk cipher; null for TJxSuiteCipher::None.
TSymmetricClass SuiteCipherClass(TJxSuiteCipher cipher);
// The digest class of a hash kind; null for hkNone (seInvalidHashAlgorithm
// for a value outside the enumeration).
THashClass HashKindClass(TJxHashKind kind);

// The lookups (class functions; no instance is made).
class TCipherSuites {
 public:
  // The suite whose code bytes are (code >> 8, code & 0xFF); caNone for none.
  static TJxSSLCipherAlgorithm CodeToCipherAlgorithm(uint16_t code);
  // Stores the suite's two code bytes at offset; seInvalidInputArgs (and
  // nothing written) when the array is too short.
  static void WriteCipherSuiteCode(TJxSSLCipherAlgorithm suite, TBytes& buffer, int64_t offset);
  static std::string_view CipherAlgorithmToName(TJxSSLCipherAlgorithm suite);
  // Registered or short name; "-" as "_", the first "WITH_" and a leading
  // "TLS_" dropped; seInvalidCipherAlgorithm for none.
  static TJxSSLCipherAlgorithm NameToCipherAlgorithm(std::string_view name);
  // The scheme's ordinal, kNoSignatureScheme (255) for an unknown code.
  static uint8_t CodeToSignatureScheme(uint16_t code);
  // An elliptic-curve group; seInvalidEllipticCurveName for any other code
  // (the finite-field ones included).
  static TJxKExNamedGroupType CodeToNamedGroup(uint16_t code);
  static TJxECName OIDToCurve(std::string_view oid);
  static std::string_view CurveToOID(TJxECName curve);
  static TJxECName SSHNameToCurve(std::string_view name);
  static std::string_view CurveToSSHName(TJxECName curve);
  // The curve of an elliptic-curve group (kex_x25519 .. kex_sect571k1).
  static TJxECName NamedGroupToCurve(TJxKExNamedGroupType group);
};

// One connection's negotiated record protection: the write and read cipher
// objects, the write and read MACs (none for AEAD suites) and the fixed IV
// parts of AEAD suites. The TLS layer fills it; it owns what it holds.
class TCipherSuite {
 public:
  TRef<TSymmetricAlgorithm> WriteCipher;
  TRef<TSymmetricAlgorithm> ReadCipher;
  TRef<THashAlgorithm> WriteMAC;
  TRef<THashAlgorithm> ReadMAC;
  TBytes WriteIV;
  TBytes ReadIV;

  ~TCipherSuite();
};

}  // namespace zq
