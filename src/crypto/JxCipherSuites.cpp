// The suite, signature-scheme, named-group and curve tables and their
// lookups (see JxCipherSuites.h). Sources: suite codes from the IANA TLS
// Cipher Suites registry (RFC 2246, 4346, 4492, 5246, 5288, 5289, 7905,
// 8446); the protocol sets follow the RFC that defines each suite (TLS 1.2
// only for SHA-256/SHA-384 MACs, GCM and ChaCha20-Poly1305; TLS 1.0 and
// later for the ECC suites of RFC 4492; DES up to TLS 1.1, as RFC 5246
// dropped it); signature schemes from the TLS SignatureScheme registry (RFC
// 8446 section 4.2.3); named groups from the TLS Supported Groups registry
// (RFC 8422, 7919, 8446); curve parameters from SEC 2 version 2, OIDs from
// SEC 2 and RFC 8410, SSH names from RFC 5656 section 10.
#include "crypto/JxCipherSuites.h"

#include "crypto/JxCipher.h"
#include "crypto/JxHash.h"
#include "support/NumText.h"

namespace zq {

namespace {

// A value outside the table gives an empty view instead of an error. The cast to size_t turns a
// negative value into a huge one, so the single comparison covers both ends.
template <class E, size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<size_t>(v);
  return i < N ? names[i] : std::string_view();
}

// Turns each entry of a list macro into a quoted string and a comma, so the names follow the order
// of the list. A list longer than the array's count does not compile; a shorter one would leave
// empty views at the end.
#define ZQ_NAME_OF(name) #name,
constexpr std::array<std::string_view, TJxSSLCipherAlgorithmCount> kSuiteEnumNames{
    ZQ_JX_SSL_CIPHER_ALGORITHMS(ZQ_NAME_OF)};
constexpr std::array<std::string_view, TJxSSLSignatureSchemeCount> kSchemeEnumNames{
    ZQ_JX_SSL_SIGNATURE_SCHEMES(ZQ_NAME_OF)};
constexpr std::array<std::string_view, TJxKExNamedGroupTypeCount> kGroupEnumNames{ZQ_JX_KEX_NAMED_GROUPS(ZQ_NAME_OF)};
constexpr std::array<std::string_view, TJxSSLProtocolCount> kProtocolEnumNames{ZQ_JX_SSL_PROTOCOLS(ZQ_NAME_OF)};
#undef ZQ_NAME_OF

using A = TJxSSLCipherAlgorithm;
using KX = TJxSuiteKeyExchange;
using C = TJxSuiteCipher;

// One bit per protocol version, counted from bit 0 for SSL 3.0 up to bit 4 for TLS 1.3. So 0x07 is
// 1 + 2 + 4, SSL 3.0 to TLS 1.1, and 0x0E is 2 + 4 + 8, which leaves SSL 3.0 out.
constexpr TJxSSLProtocols kSsl3ToTls12 = 0x0F;  // SSL 3.0, TLS 1.0, 1.1, 1.2
constexpr TJxSSLProtocols kSsl3ToTls11 = 0x07;
constexpr TJxSSLProtocols kTls10ToTls12 = 0x0E;
constexpr TJxSSLProtocols kTls12 = 0x08;
constexpr TJxSSLProtocols kTls13 = 0x10;

constexpr uint8_t S = kSuiteModeStream, CBC = kSuiteModeCBC, AEAD = kSuiteModeAEAD;

// The row position must equal the enum value, which the static_assert below enforces. The two
// numbers after the mode are key and IV bytes: Triple DES takes 24 key bytes for its 168 effective
// bits because parity bits are counted, and RC4 has no IV. TLS 1.2 GCM rows hold 4, the fixed part
// of the nonce, as the other 8 bytes travel with each record; TLS 1.3 rows hold the full 12. In
// AEAD rows the hash serves key derivation, not a record MAC.
constexpr std::array<TJxCipherSuiteInfo, TJxSSLCipherAlgorithmCount> kSuites{{
    {A::caNone, {0x00, 0x00}, "NONE", KX::Any, C::None, S, 0, 0, hkNone, 0},
    {A::caAnon_RC4_128_MD5, {0x00, 0x18}, "ANON_RC4_128_MD5", KX::DH_anon, C::RC4, S, 16, 0, hkMD5, kSsl3ToTls12},
    {A::caAnon_3DES_168_CBC_SHA, {0x00, 0x1B}, "ANON_3DES_168_CBC_SHA", KX::DH_anon, C::TripleDES, CBC, 24, 8, hkSHA1,
     kSsl3ToTls12},
    {A::caAnon_AES_128_CBC_SHA, {0x00, 0x34}, "ANON_AES_128_CBC_SHA", KX::DH_anon, C::AES, CBC, 16, 16, hkSHA1,
     kSsl3ToTls12},
    {A::caAnon_AES_256_CBC_SHA, {0x00, 0x3A}, "ANON_AES_256_CBC_SHA", KX::DH_anon, C::AES, CBC, 32, 16, hkSHA1,
     kSsl3ToTls12},
    {A::caAnon_AES_128_CBC_SHA256, {0x00, 0x6C}, "ANON_AES_128_CBC_SHA256", KX::DH_anon, C::AES, CBC, 16, 16, hkSHA256,
     kTls12},
    {A::caAnon_AES_256_CBC_SHA256, {0x00, 0x6D}, "ANON_AES_256_CBC_SHA256", KX::DH_anon, C::AES, CBC, 32, 16, hkSHA256,
     kTls12},
    {A::caRSA_RC4_128_MD5, {0x00, 0x04}, "RSA_RC4_128_MD5", KX::RSA, C::RC4, S, 16, 0, hkMD5, kSsl3ToTls12},
    {A::caRSA_RC4_128_SHA, {0x00, 0x05}, "RSA_RC4_128_SHA", KX::RSA, C::RC4, S, 16, 0, hkSHA1, kSsl3ToTls12},
    {A::caRSA_DES_56_CBC_SHA, {0x00, 0x09}, "RSA_DES_56_CBC_SHA", KX::RSA, C::DES, CBC, 8, 8, hkSHA1, kSsl3ToTls11},
    {A::caRSA_3DES_168_CBC_SHA, {0x00, 0x0A}, "RSA_3DES_168_CBC_SHA", KX::RSA, C::TripleDES, CBC, 24, 8, hkSHA1,
     kSsl3ToTls12},
    {A::caRSA_AES_128_CBC_SHA, {0x00, 0x2F}, "RSA_AES_128_CBC_SHA", KX::RSA, C::AES, CBC, 16, 16, hkSHA1, kSsl3ToTls12},
    {A::caRSA_AES_256_CBC_SHA, {0x00, 0x35}, "RSA_AES_256_CBC_SHA", KX::RSA, C::AES, CBC, 32, 16, hkSHA1, kSsl3ToTls12},
    {A::caRSA_AES_128_CBC_SHA256, {0x00, 0x3C}, "RSA_AES_128_CBC_SHA256", KX::RSA, C::AES, CBC, 16, 16, hkSHA256, kTls12},
    {A::caRSA_AES_256_CBC_SHA256, {0x00, 0x3D}, "RSA_AES_256_CBC_SHA256", KX::RSA, C::AES, CBC, 32, 16, hkSHA256, kTls12},
    {A::caRSA_AES_128_GCM_SHA256, {0x00, 0x9C}, "RSA_AES_128_GCM_SHA256", KX::RSA, C::AES, AEAD, 16, 4, hkSHA256, kTls12},
    {A::caRSA_AES_256_GCM_SHA384, {0x00, 0x9D}, "RSA_AES_256_GCM_SHA384", KX::RSA, C::AES, AEAD, 32, 4, hkSHA384, kTls12},
    {A::caDHE_RSA_DES_56_CBC_SHA, {0x00, 0x15}, "DHE_RSA_DES_56_CBC_SHA", KX::DHE_RSA, C::DES, CBC, 8, 8, hkSHA1,
     kSsl3ToTls11},
    {A::caDHE_RSA_3DES_168_CBC_SHA, {0x00, 0x16}, "DHE_RSA_3DES_168_CBC_SHA", KX::DHE_RSA, C::TripleDES, CBC, 24, 8,
     hkSHA1, kSsl3ToTls12},
    {A::caDHE_RSA_AES_128_CBC_SHA, {0x00, 0x33}, "DHE_RSA_AES_128_CBC_SHA", KX::DHE_RSA, C::AES, CBC, 16, 16, hkSHA1,
     kSsl3ToTls12},
    {A::caDHE_RSA_AES_256_CBC_SHA, {0x00, 0x39}, "DHE_RSA_AES_256_CBC_SHA", KX::DHE_RSA, C::AES, CBC, 32, 16, hkSHA1,
     kSsl3ToTls12},
    {A::caDHE_RSA_AES_128_CBC_SHA256, {0x00, 0x67}, "DHE_RSA_AES_128_CBC_SHA256", KX::DHE_RSA, C::AES, CBC, 16, 16,
     hkSHA256, kTls12},
    {A::caDHE_RSA_AES_256_CBC_SHA256, {0x00, 0x6B}, "DHE_RSA_AES_256_CBC_SHA256", KX::DHE_RSA, C::AES, CBC, 32, 16,
     hkSHA256, kTls12},
    {A::caDHE_RSA_AES_128_GCM_SHA256, {0x00, 0x9E}, "DHE_RSA_AES_128_GCM_SHA256", KX::DHE_RSA, C::AES, AEAD, 16, 4,
     hkSHA256, kTls12},
    {A::caDHE_RSA_AES_256_GCM_SHA384, {0x00, 0x9F}, "DHE_RSA_AES_256_GCM_SHA384", KX::DHE_RSA, C::AES, AEAD, 32, 4,
     hkSHA384, kTls12},
    {A::caDHE_RSA_CHACHA20_POLY1305_SHA256, {0xCC, 0xAA}, "DHE_RSA_CHACHA20_POLY1305_SHA256", KX::DHE_RSA,
     C::ChaCha20Poly1305, AEAD, 32, 12, hkSHA256, kTls12},
    // This suite's name has always carried "CBC"; only that form finds it.
    {A::caECDHE_RSA_RC4_128_SHA, {0xC0, 0x11}, "ECDHE_RSA_RC4_128_CBC_SHA", KX::ECDHE_RSA, C::RC4, S, 16, 0, hkSHA1,
     kTls10ToTls12},
    {A::caECDHE_RSA_3DES_168_CBC_SHA, {0xC0, 0x12}, "ECDHE_RSA_3DES_168_CBC_SHA", KX::ECDHE_RSA, C::TripleDES, CBC, 24,
     8, hkSHA1, kTls10ToTls12},
    {A::caECDHE_RSA_AES_128_CBC_SHA, {0xC0, 0x13}, "ECDHE_RSA_AES_128_CBC_SHA", KX::ECDHE_RSA, C::AES, CBC, 16, 16,
     hkSHA1, kTls10ToTls12},
    {A::caECDHE_RSA_AES_256_CBC_SHA, {0xC0, 0x14}, "ECDHE_RSA_AES_256_CBC_SHA", KX::ECDHE_RSA, C::AES, CBC, 32, 16,
     hkSHA1, kTls10ToTls12},
    {A::caECDHE_RSA_AES_128_CBC_SHA256, {0xC0, 0x27}, "ECDHE_RSA_AES_128_CBC_SHA256", KX::ECDHE_RSA, C::AES, CBC, 16,
     16, hkSHA256, kTls12},
    {A::caECDHE_RSA_AES_256_CBC_SHA384, {0xC0, 0x28}, "ECDHE_RSA_AES_256_CBC_SHA384", KX::ECDHE_RSA, C::AES, CBC, 32,
     16, hkSHA384, kTls12},
    {A::caECDHE_RSA_AES_128_GCM_SHA256, {0xC0, 0x2F}, "ECDHE_RSA_AES_128_GCM_SHA256", KX::ECDHE_RSA, C::AES, AEAD, 16,
     4, hkSHA256, kTls12},
    {A::caECDHE_RSA_AES_256_GCM_SHA384, {0xC0, 0x30}, "ECDHE_RSA_AES_256_GCM_SHA384", KX::ECDHE_RSA, C::AES, AEAD, 32,
     4, hkSHA384, kTls12},
    {A::caECDHE_RSA_CHACHA20_POLY1305_SHA256, {0xCC, 0xA8}, "ECDHE_RSA_CHACHA20_POLY1305_SHA256", KX::ECDHE_RSA,
     C::ChaCha20Poly1305, AEAD, 32, 12, hkSHA256, kTls12},
    {A::caECDHE_ECDSA_RC4_128_SHA, {0xC0, 0x07}, "ECDHE_ECDSA_RC4_128_SHA", KX::ECDHE_ECDSA, C::RC4, S, 16, 0, hkSHA1,
     kTls10ToTls12},
    {A::caECDHE_ECDSA_3DES_168_CBC_SHA, {0xC0, 0x08}, "ECDHE_ECDSA_3DES_168_CBC_SHA", KX::ECDHE_ECDSA, C::TripleDES,
     CBC, 24, 8, hkSHA1, kTls10ToTls12},
    {A::caECDHE_ECDSA_AES_128_CBC_SHA, {0xC0, 0x09}, "ECDHE_ECDSA_AES_128_CBC_SHA", KX::ECDHE_ECDSA, C::AES, CBC, 16,
     16, hkSHA1, kTls10ToTls12},
    {A::caECDHE_ECDSA_AES_256_CBC_SHA, {0xC0, 0x0A}, "ECDHE_ECDSA_AES_256_CBC_SHA", KX::ECDHE_ECDSA, C::AES, CBC, 32,
     16, hkSHA1, kTls10ToTls12},
    {A::caECDHE_ECDSA_AES_128_CBC_SHA256, {0xC0, 0x23}, "ECDHE_ECDSA_AES_128_CBC_SHA256", KX::ECDHE_ECDSA, C::AES, CBC,
     16, 16, hkSHA256, kTls12},
    {A::caECDHE_ECDSA_AES_256_CBC_SHA384, {0xC0, 0x24}, "ECDHE_ECDSA_AES_256_CBC_SHA384", KX::ECDHE_ECDSA, C::AES, CBC,
     32, 16, hkSHA384, kTls12},
    {A::caECDHE_ECDSA_AES_128_GCM_SHA256, {0xC0, 0x2B}, "ECDHE_ECDSA_AES_128_GCM_SHA256", KX::ECDHE_ECDSA, C::AES, AEAD,
     16, 4, hkSHA256, kTls12},
    {A::caECDHE_ECDSA_AES_256_GCM_SHA384, {0xC0, 0x2C}, "ECDHE_ECDSA_AES_256_GCM_SHA384", KX::ECDHE_ECDSA, C::AES, AEAD,
     32, 4, hkSHA384, kTls12},
    {A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, {0xCC, 0xA9}, "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256", KX::ECDHE_ECDSA,
     C::ChaCha20Poly1305, AEAD, 32, 12, hkSHA256, kTls12},
    {A::caAES_128_GCM_SHA256, {0x13, 0x01}, "AES_128_GCM_SHA256", KX::Any, C::AES, AEAD, 16, 12, hkSHA256, kTls13},
    {A::caAES_256_GCM_SHA384, {0x13, 0x02}, "AES_256_GCM_SHA384", KX::Any, C::AES, AEAD, 32, 12, hkSHA384, kTls13},
    {A::caCHACHA20_POLY1305_SHA256, {0x13, 0x03}, "CHACHA20_POLY1305_SHA256", KX::Any, C::ChaCha20Poly1305, AEAD, 32, 12,
     hkSHA256, kTls13},
}};

using SS = TJxSSLSignatureScheme;
using K = TJxSchemeKey;
using P = TJxSchemePadding;

// The last column is what separates the RSAE rows from the PSS_PSS rows: 0x0804 and 0x0809 share
// hash, key kind and padding and differ only there and in the code. Ed25519 has hkNone because the
// algorithm does its own hashing of the message, and it counts as an EC key.
constexpr std::array<TJxSignatureSchemeInfo, TJxSSLSignatureSchemeCount> kSchemes{{
    {SS::ssRSA_PKCS1_SHA256, 0x0401, hkSHA256, K::RSA, P::PKCS1, P::None},
    {SS::ssRSA_PKCS1_SHA384, 0x0501, hkSHA384, K::RSA, P::PKCS1, P::None},
    {SS::ssRSA_PKCS1_SHA512, 0x0601, hkSHA512, K::RSA, P::PKCS1, P::None},
    {SS::ssECDSA_SECP256r1_SHA256, 0x0403, hkSHA256, K::EC, P::None, P::None},
    {SS::ssECDSA_SECP384r1_SHA384, 0x0503, hkSHA384, K::EC, P::None, P::None},
    {SS::ssECDSA_SECP521r1_SHA512, 0x0603, hkSHA512, K::EC, P::None, P::None},
    {SS::ssRSA_PSS_RSAE_SHA256, 0x0804, hkSHA256, K::RSA, P::PSS, P::PKCS1},
    {SS::ssRSA_PSS_RSAE_SHA384, 0x0805, hkSHA384, K::RSA, P::PSS, P::PKCS1},
    {SS::ssRSA_PSS_RSAE_SHA512, 0x0806, hkSHA512, K::RSA, P::PSS, P::PKCS1},
    {SS::ssRSA_PSS_PSS_SHA256, 0x0809, hkSHA256, K::RSA, P::PSS, P::PSS},
    {SS::ssRSA_PSS_PSS_SHA384, 0x080A, hkSHA384, K::RSA, P::PSS, P::PSS},
    {SS::ssRSA_PSS_PSS_SHA512, 0x080B, hkSHA512, K::RSA, P::PSS, P::PSS},
    {SS::ssEd25519, 0x0807, hkNone, K::EC, P::None, P::None},
    {SS::ssRSA_PKCS1_SHA1, 0x0201, hkSHA1, K::RSA, P::PKCS1, P::None},
    {SS::ssECDSA_SHA1, 0x0203, hkSHA1, K::EC, P::None, P::None},
}};

using G = TJxKExNamedGroupType;

// Each row holds the group, its TLS code and its element size in bytes, rounded up from the bits:
// secp521r1 gives (521 + 7) / 8 = 66 and ffDHE2048 gives 256. Rows stand in enum order, not code
// order, so x25519 with code 29 comes first. A new finite-field group must go behind the curves,
// because kCurveGroups cuts the table there.
constexpr std::array<TJxNamedGroupInfo, TJxKExNamedGroupTypeCount> kGroups{{
    {G::kex_x25519, 29, 32},      {G::kex_secp160r1, 16, 20},   {G::kex_secp160r2, 17, 20},
    {G::kex_secp160k1, 15, 20},   {G::kex_secp192r1, 19, 24},   {G::kex_secp192k1, 18, 24},
    {G::kex_secp224r1, 21, 28},   {G::kex_secp224k1, 20, 28},   {G::kex_secp256r1, 23, 32},
    {G::kex_secp256k1, 22, 32},   {G::kex_secp384r1, 24, 48},   {G::kex_secp521r1, 25, 66},
    {G::kex_sect163r1, 2, 21},    {G::kex_sect163r2, 3, 21},    {G::kex_sect163k1, 1, 21},
    {G::kex_sect193r1, 4, 25},    {G::kex_sect193r2, 5, 25},    {G::kex_sect233r1, 7, 30},
    {G::kex_sect233k1, 6, 30},    {G::kex_sect239k1, 8, 30},    {G::kex_sect283r1, 10, 36},
    {G::kex_sect283k1, 9, 36},    {G::kex_sect409r1, 12, 52},   {G::kex_sect409k1, 11, 52},
    {G::kex_sect571r1, 14, 72},   {G::kex_sect571k1, 13, 72},   {G::kex_ffDHE2048, 256, 256},
    {G::kex_ffDHE3072, 257, 384}, {G::kex_ffDHE4096, 258, 512}, {G::kex_ffDHE6144, 259, 768},
    {G::kex_ffDHE8192, 260, 1024},
}};
constexpr size_t kCurveGroups = TJxECNameCount;  // the groups that are elliptic curves come first

// The numbers are hexadecimal text without a prefix, in the order prime, a, b, base point x and y,
// group order; then come the OID and the SSH name. The first row joins the X25519 OID with the
// Ed25519 SSH name, so both lookups lead to the same curve. The rows from the included table must
// continue in TJxECName order.
constexpr std::array<TJxECParameters, TJxECNameCount> kCurves{{
    // Curve25519 (RFC 7748) with the Ed25519 base point and group order of
    // RFC 8032; a is the Montgomery coefficient A = 486662.
    {TJxECName::x25519, TJxECCryptographyKind::X25519, 32,
     "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", "76D06", "0",
     "216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A",
     "6666666666666666666666666666666666666666666666666666666666666658",
     "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED", "1.3.101.110", "ssh-ed25519"},
#include "crypto/JxCurveTable.inc"
}};

// Checks at compile time that row i carries enum value i, which lookups by plain index depend on.
// A forgotten row is caught too: the array's tail is then filled with zero values, and 0 differs
// from every position but the first.
template <class Row, class Enum, size_t N, class Get>
constexpr bool InOrder(const std::array<Row, N>& rows, Get get) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(get(rows[i])) != i) return false;
  return true;
}
// Swapping two rows or inserting one in the wrong place stops the build here. Only the enum column
// is compared, so a wrong code, name or length in a row passes these checks.
static_assert(InOrder<TJxCipherSuiteInfo, A>(kSuites, [](const auto& r) { return r.Suite; }));
static_assert(InOrder<TJxSignatureSchemeInfo, SS>(kSchemes, [](const auto& r) { return r.Scheme; }));
static_assert(InOrder<TJxNamedGroupInfo, G>(kGroups, [](const auto& r) { return r.Group; }));
// This ties kCurves to TJxECName, as the line above ties kGroups to its own enum. That the curves
// stand in the same order in both enums is a further rule, on which NamedGroupToCurve relies and
// which these asserts do not test.
static_assert(InOrder<TJxECParameters, TJxECName>(kCurves, [](const auto& r) { return r.CurveName; }));

}  // namespace

// These give the identifier from the list macro, not the Name column of the suite table, and
// answer an unknown value with an empty view, whereas CipherAlgorithmToName throws.
std::string_view JxEnumName(TJxSSLCipherAlgorithm v) noexcept { return NameOf(kSuiteEnumNames, v); }
std::string_view JxEnumName(TJxSSLSignatureScheme v) noexcept { return NameOf(kSchemeEnumNames, v); }
std::string_view JxEnumName(TJxKExNamedGroupType v) noexcept { return NameOf(kGroupEnumNames, v); }
std::string_view JxEnumName(TJxSSLProtocol v) noexcept { return NameOf(kProtocolEnumNames, v); }

// The tables are compile-time constants with static storage, so the references returned here stay
// valid for the whole run and nothing is copied.
const std::array<TJxCipherSuiteInfo, TJxSSLCipherAlgorithmCount>& CipherSuiteTable() { return kSuites; }
const std::array<TJxSignatureSchemeInfo, TJxSSLSignatureSchemeCount>& SignatureSchemeTable() { return kSchemes; }
const std::array<TJxNamedGroupInfo, TJxKExNamedGroupTypeCount>& NamedGroupTable() { return kGroups; }
const std::array<TJxECParameters, TJxECNameCount>& ECParametersTable() { return kCurves; }

// Takes the digest size from the suite's hash, or 0 for hkNone. AEAD rows give a size as well,
// such as that of SHA-256 for caRSA_AES_128_GCM_SHA256, though their records carry no separate
// MAC, so a caller has to look at the mode too.
int32_t TJxCipherSuiteInfo::MacLength() const {
  THashClass h = HashKindClass(Hash);
  return h ? h->hashSize : 0;
}

// Only the algorithm decides the class: AES suites get the same one for CBC and GCM and for both
// key lengths, so mode and key size must be taken from the suite row. C::None and unlisted values
// give nullptr, which the caller must test for.
TSymmetricClass SuiteCipherClass(TJxSuiteCipher cipher) {
  switch (cipher) {
    case C::RC4: return CipherClassOf<TCipher_RC4>();
    case C::DES: return CipherClassOf<TCipher_1DES>();
    case C::TripleDES: return CipherClassOf<TCipher_3DES>();
    case C::AES: return CipherClassOf<TCipher_Rijndael>();
    case C::ChaCha20Poly1305: return CipherClassOf<TCipher_Chacha20Poly1305>();
    default: return nullptr;
  }
}

// hkNone is a valid answer of "no hash" and gives nullptr, while a value outside the cases falls
// out of the switch and throws. With no default label, a compiler can warn when a new kind is left
// out.
THashClass HashKindClass(TJxHashKind kind) {
  switch (kind) {
    case hkNone: return nullptr;
    case hkSHA1: return HashClassOf<THash_SHA1>();
    case hkSHA256: return HashClassOf<THash_SHA2_256>();
    case hkSHA512: return HashClassOf<THash_SHA2_512>();
    case hkSHA224: return HashClassOf<THash_SHA2_224>();
    case hkSHA384: return HashClassOf<THash_SHA2_384>();
    case hkMD5: return HashClassOf<THash_MD5>();
    case hkMD4: return HashClassOf<THash_MD4>();
    case hkMD2: return HashClassOf<THash_MD2>();
  }
  throw EJxError(seInvalidHashAlgorithm);
}

// An unknown code gives caNone rather than an exception, so a caller can pass over codes it does
// not support. The code 0x0000 ends as caNone too, by way of the final return.
TJxSSLCipherAlgorithm TCipherSuites::CodeToCipherAlgorithm(uint16_t code) {
  for (const auto& s : kSuites)
    if (s.CodeValue() == code && s.Suite != A::caNone) return s.Suite;
  return A::caNone;
}

// Writes the two code bytes in wire order, high byte first: caRSA_AES_128_GCM_SHA256 puts 0x00 and
// then 0x9C. The buffer is not grown, so it must already reach two bytes past offset.
void TCipherSuites::WriteCipherSuiteCode(TJxSSLCipherAlgorithm suite, TBytes& buffer, int64_t offset) {
  // The sign has to be tested before the cast: -1 would become the largest 64-bit value, adding 2
  // would wrap it to 1, and the size test would let it through.
  if (offset < 0 || static_cast<uint64_t>(offset) + 2 > buffer.size()) throw EJxError(seInvalidInputArgs);
  const auto& s = SuiteInfo(suite);
  buffer[static_cast<size_t>(offset)] = s.Code[0];
  buffer[static_cast<size_t>(offset) + 1] = s.Code[1];
}

std::string_view TCipherSuites::CipherAlgorithmToName(TJxSSLCipherAlgorithm suite) {
  if (static_cast<size_t>(suite) >= kSuites.size()) throw EJxError(seInvalidCipherAlgorithm);
  return SuiteInfo(suite).Name;
}

// Folds spelling variants to the form of the Name column and then searches it. For example,
// "tls-rsa-with-aes-128-cbc-sha" becomes TLS_RSA_WITH_AES_128_CBC_SHA, then
// TLS_RSA_AES_128_CBC_SHA, then RSA_AES_128_CBC_SHA, which finds its row. A name without a row
// throws.
TJxSSLCipherAlgorithm TCipherSuites::NameToCipherAlgorithm(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    // Only ASCII letters are raised, by the fixed distance of 32, so the result does not depend on
    // the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c == '-') c = '_';
  }
  // The search relies on the loop above having turned hyphens into underscores and letters into
  // capitals; only the first "WITH_" is removed.
  const size_t with = key.find("WITH_");
  if (with != std::string::npos) key.erase(with, 5);
  // Searching backwards from position 0 can match only at the start, so "TLS_" further inside a
  // name is kept.
  if (key.rfind("TLS_", 0) == 0) key.erase(0, 4);
  // The caNone row takes part here, so the name "NONE" returns caNone and does not throw.
  for (const auto& s : kSuites)
    if (SameTextAscii(s.Name, key)) return s.Suite;
  throw EJxError(seInvalidCipherAlgorithm);
}

// Returns the enum value as a plain number so that kNoSignatureScheme can stand for an unknown
// code: 0x0804 gives 6, the position of ssRSA_PSS_RSAE_SHA256. Callers must compare with that
// constant before casting back.
uint8_t TCipherSuites::CodeToSignatureScheme(uint16_t code) {
  for (const auto& s : kSchemes)
    if (s.Code == code) return static_cast<uint8_t>(s.Scheme);
  return kNoSignatureScheme;
}

// The loop stops at kCurveGroups, so the finite-field codes 256 to 260 throw just like unknown
// ones, although kGroups has rows for them. Code 23 gives kex_secp256r1.
TJxKExNamedGroupType TCipherSuites::CodeToNamedGroup(uint16_t code) {
  for (size_t i = 0; i < kCurveGroups; ++i)
    if (kGroups[i].Code == code) return kGroups[i].Group;
  throw EJxError(seInvalidEllipticCurveName);
}

TJxECName TCipherSuites::OIDToCurve(std::string_view oid) {
  for (const auto& c : kCurves)
    if (SameTextAscii(c.OID, oid)) return c.CurveName;
  throw EJxError(seUnknownEllipticCurveId);
}

std::string_view TCipherSuites::CurveToOID(TJxECName curve) {
  // The range is tested before CurveInfo is asked, so a value cast from a bad number ends in an
  // exception.
  if (static_cast<size_t>(curve) >= kCurves.size()) throw EJxError(seUnknownEllipticCurveId);
  return CurveInfo(curve).OID;
}

// The counterpart of CurveToSSHName; "ssh-ed25519" leads to x25519, the row that holds the Ed25519
// base point. An unknown name throws.
TJxECName TCipherSuites::SSHNameToCurve(std::string_view name) {
  for (const auto& c : kCurves)
    if (SameTextAscii(c.SSHName, name)) return c.CurveName;
  throw EJxError(seUnknownEllipticCurveId);
}

std::string_view TCipherSuites::CurveToSSHName(TJxECName curve) {
  if (static_cast<size_t>(curve) >= kCurves.size()) throw EJxError(seUnknownEllipticCurveId);
  return CurveInfo(curve).SSHName;
}

// Converts by position alone, since the curve groups and TJxECName are taken to run in the same
// order: kex_x25519 and x25519 are both 0. Adding a curve to one enum therefore means adding it at
// the same place in the other.
TJxECName TCipherSuites::NamedGroupToCurve(TJxKExNamedGroupType group) {
  const auto i = static_cast<size_t>(group);
  // Refuses the finite-field groups, which have no curve, along with values outside the enum.
  if (i >= kCurveGroups) throw EJxError(seInvalidEllipticCurveName);
  return static_cast<TJxECName>(i);
}

// Defined out of line, so the destructor's code is generated in this one source file.
TCipherSuite::~TCipherSuite() = default;

}  // namespace zq
