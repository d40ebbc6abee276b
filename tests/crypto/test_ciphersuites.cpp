// The TLS and curve tables: suites against the expected table (RFCs) and
// against `openssl ciphers -V`, signature schemes and named groups against
// their registries, curve parameters against openssl's explicit parameters
// (decoded with our own EC parameter description), and the lookups.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/ErrorCodeOf.h"
#include "crypto/JxASN1.h"
#include "crypto/JxBigInteger.h"
#include "crypto/JxCipherSuites.h"

using namespace zq;
using namespace zqtest;

namespace {

// Writes a code such as C0 2F as "0xC0,0x2F", the form of the first column in openssl's list. The
// text doubles as the lookup key when the two tables are matched.
std::string CodeText(const TJxCipherSuiteInfo& s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X,0x%02X", s.Code[0], s.Code[1]);
  return buf;
}

// The suite's columns in `openssl ciphers -V` terms.
std::vector<std::string> OpensslColumns(const TJxCipherSuiteInfo& s) {
  // Maps a key exchange to its Kx and Au words. TLS 1.3 suites fix neither, which openssl shows as
  // "any". A key exchange without an entry makes the lookup below throw, so a new enum value needs
  // a row here.
  static const std::map<TJxSuiteKeyExchange, std::pair<const char*, const char*>> kx = {
      {TJxSuiteKeyExchange::Any, {"any", "any"}},        {TJxSuiteKeyExchange::RSA, {"RSA", "RSA"}},
      {TJxSuiteKeyExchange::DHE_RSA, {"DH", "RSA"}},     {TJxSuiteKeyExchange::ECDHE_RSA, {"ECDH", "RSA"}},
      {TJxSuiteKeyExchange::ECDHE_ECDSA, {"ECDH", "ECDSA"}}, {TJxSuiteKeyExchange::DH_anon, {"DH", "None"}}};
  std::string enc;
  switch (s.Cipher) {
    case TJxSuiteCipher::RC4: enc = "RC4(" + std::to_string(s.KeyLength * 8) + ")"; break;
    // DES and triple DES show their effective bits, 56 and 168, not the stored key size of 64 and
    // 192 with parity bits. RC4 and AES can be computed from KeyLength: 16 bytes give 128.
    case TJxSuiteCipher::DES: enc = "DES(56)"; break;
    case TJxSuiteCipher::TripleDES: enc = "3DES(168)"; break;
    case TJxSuiteCipher::AES:
      enc = std::string(s.IsAEAD() ? "AESGCM(" : "AES(") + std::to_string(s.KeyLength * 8) + ")";
      break;
    case TJxSuiteCipher::ChaCha20Poly1305: enc = "CHACHA20/POLY1305(256)"; break;
    default: break;
  }
  static const std::map<TJxHashKind, const char*> mac = {
      {hkMD5, "MD5"}, {hkSHA1, "SHA1"}, {hkSHA256, "SHA256"}, {hkSHA384, "SHA384"}};
  // Indexed by TJxSSLProtocol value, so the texts have to follow the order of that enum.
  static const char* versions[] = {"SSLv3", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  // Finds the lowest and highest allowed version. The suite must allow at least one, because both
  // results index the version texts.
  int first = -1, last = -1;
  for (int v = 0; v < TJxSSLProtocolCount; ++v)
    if (s.AllowedFor(static_cast<TJxSSLProtocol>(v))) {
      if (first < 0) first = v;
      last = v;
    }
  // Callers use these positions: 0 code, 1 name, 2 Kx, 3 Au, 4 Enc, 5 Mac, 6 first version, 7 last
  // version. For AEAD suites the hash does not authenticate records, so the Mac column reads
  // "AEAD" and the hash is not looked up.
  return {CodeText(s), std::string(s.Name), kx.at(s.KeyExchange).first, kx.at(s.KeyExchange).second, enc,
          s.IsAEAD() ? "AEAD" : mac.at(s.Hash), versions[first], versions[last]};
}

TBigInteger BigFromHex(std::string_view h) { return TBigInteger::CreateFromString(h, 16); }

}  // namespace

TEST(CipherSuiteTable, MatchesTheExpectedTable) {
  const auto rows = LoadTable("tls/cipher_suites.txt");
  // Entry 0 of the table is the "none" suite and has no row in the file. Hence the extra one here,
  // the loop from 1 and the row index i - 1.
  ASSERT_EQ(rows.size() + 1, CipherSuiteTable().size());
  for (size_t i = 1; i < CipherSuiteTable().size(); ++i) {
    const TJxCipherSuiteInfo& s = CipherSuiteTable()[i];
    const auto cols = OpensslColumns(s);
    for (size_t c = 0; c < cols.size(); ++c) EXPECT_EQ(cols[c], rows[i - 1].at(c)) << s.Name;
    // Record-layer columns: CBC IVs are a block, AEAD nonces 4 (GCM under
    // TLS 1.2) or 12 bytes, RC4 none; the MAC key is the digest size.
    if (s.Cipher == TJxSuiteCipher::RC4) {
      EXPECT_EQ(s.IVLength, 0) << s.Name;
    }
    if (s.Mode == kSuiteModeCBC) {
      EXPECT_EQ(s.IVLength, SuiteCipherClass(s.Cipher)->info().blockSize) << s.Name;
    }
    if (s.IsAEAD()) {
      // AES-GCM before TLS 1.3 stores 4 bytes, the fixed part of the nonce, as the other 8 travel
      // with the record. AES-GCM in TLS 1.3 and ChaCha20-Poly1305 store all 12.
      EXPECT_EQ(s.IVLength, s.Cipher == TJxSuiteCipher::AES && !s.AllowedFor(TJxSSLProtocol::spTls13) ? 4 : 12);
    } else {
      EXPECT_EQ(s.MacLength(), HashKindClass(s.Hash)->hashSize);
    }
    TRef<TSymmetricAlgorithm> cipher(SuiteCipherClass(s.Cipher)->Create());
    // Building a real cipher from the table's class, mode and key length shows that the three fit
    // together, which comparing text columns cannot.
    cipher->SetMode(s.Mode);
    cipher->SetKey(TBytes(s.KeyLength, 1));  // the key length is one the class takes
    EXPECT_EQ(cipher->KeyLength(), s.KeyLength) << s.Name;
  }
  // There is no class for the "none" cipher; the null result is what callers have to check before
  // creating an object.
  EXPECT_EQ(SuiteCipherClass(TJxSuiteCipher::None), nullptr);
}

TEST(CipherSuiteTable, AgreesWithOpenssl) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  // ALL leaves out the suites without encryption, which COMPLEMENTOFALL adds, and security level 0
  // stops openssl from hiding weak ones.
  const CommandResult r = RunCommand("openssl ciphers -V 'ALL:COMPLEMENTOFALL:@SECLEVEL=0'");
  ASSERT_EQ(r.status, 0);
  std::map<std::string, std::vector<std::string>> ssl;  // code -> version Kx Au Enc Mac
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string code, dash, name, version, k, a, e, m;
    // A line reads like "0xC0,0x2F - NAME TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(128) Mac=AEAD".
    // Splitting at white space gives the eight fields.
    f >> code >> dash >> name >> version >> k >> a >> e >> m;
    // Cuts off the labels: 3 characters for "Kx=" and "Au=", 4 for "Enc=" and "Mac=".
    ssl[code] = {version, k.substr(3), a.substr(3), e.substr(4), m.substr(4)};
  }
  int compared = 0;
  for (size_t i = 1; i < CipherSuiteTable().size(); ++i) {
    const auto cols = OpensslColumns(CipherSuiteTable()[i]);
    // Matching goes by code because openssl has its own names for many suites; the table's name
    // serves just as the trace text.
    auto it = ssl.find(cols[0]);
    if (it == ssl.end()) continue;  // not in this openssl build (RC4, DES, 3DES)
    SCOPED_TRACE(cols[1]);
    EXPECT_EQ(it->second[0], cols[6]);  // first version
    EXPECT_EQ(it->second[1], cols[2]);
    EXPECT_EQ(it->second[2], cols[3]);
    EXPECT_EQ(it->second[3], cols[4]);
    EXPECT_EQ(it->second[4], cols[5]);
    ++compared;
  }
  // Suites missing from the openssl build are skipped, so without a lower bound a list that failed
  // to parse would compare nothing and still pass.
  EXPECT_GE(compared, 34);
}

TEST(CipherSuiteTable, SchemesAndGroupsFollowTheRegistries) {
  static const std::map<std::string, TJxHashKind> hashes = {
      {"none", hkNone}, {"SHA1", hkSHA1}, {"SHA256", hkSHA256}, {"SHA384", hkSHA384}, {"SHA512", hkSHA512}};
  // "any" and "none" both become None, so the enum does not tell a free choice of padding from a
  // key type without padding.
  static const std::map<std::string, TJxSchemePadding> pads = {
      {"none", TJxSchemePadding::None}, {"any", TJxSchemePadding::None}, {"PKCS1", TJxSchemePadding::PKCS1},
      {"PSS", TJxSchemePadding::PSS}};
  const auto schemes = LoadTable("tls/signature_schemes.txt");
  // File and table are compared row by row at the same index, so the order of the table is checked
  // along with its contents.
  ASSERT_EQ(schemes.size(), SignatureSchemeTable().size());
  for (size_t i = 0; i < schemes.size(); ++i) {
    const auto& s = SignatureSchemeTable()[i];
    const auto& row = schemes[i];
    EXPECT_EQ(JxEnumName(s.Scheme), row[0]);
    EXPECT_EQ(s.Code, std::stoul(row[1], nullptr, 16)) << row[0];
    EXPECT_EQ(s.Hash, hashes.at(row[2])) << row[0];
    // Whatever is not "RSA" in the file is expected as EC; the table has no third key kind for the
    // Edwards scheme.
    EXPECT_EQ(s.Key, row[3] == "RSA" ? TJxSchemeKey::RSA : TJxSchemeKey::EC) << row[0];
    EXPECT_EQ(s.Padding, pads.at(row[4])) << row[0];
    EXPECT_EQ(s.CertificatePadding, pads.at(row[5])) << row[0];
    // The lookup returns a position in the table, not the wire code, so the index i itself is the
    // expected result.
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(s.Code), i);
  }
  const auto groups = LoadTable("tls/named_groups.txt");
  ASSERT_EQ(groups.size(), NamedGroupTable().size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = NamedGroupTable()[i];
    EXPECT_EQ(JxEnumName(g.Group), groups[i][0]);
    EXPECT_EQ(g.Code, std::stoul(groups[i][1])) << groups[i][0];
    EXPECT_EQ(g.Size, std::stoi(groups[i][2])) << groups[i][0];
    // The named groups begin with the curves, so one index serves both enums. Removing the four
    // characters of "kex_" turns kex_x25519 into the curve name x25519.
    if (i < static_cast<size_t>(TJxECNameCount)) {
      // The elliptic-curve groups are the curves, in curve order.
      EXPECT_EQ(JxEnumName(g.Group).substr(4), JxEnumName(static_cast<TJxECName>(i)));
      EXPECT_EQ(g.Size, CurveInfo(static_cast<TJxECName>(i)).FieldSize);
      EXPECT_EQ(TCipherSuites::CodeToNamedGroup(g.Code), g.Group);
    } else {
      // Groups after the curves are in the table, yet the lookup by code refuses them with an
      // exception, as it is limited to elliptic curves.
      EXPECT_EQ(CodeOf([&] { TCipherSuites::CodeToNamedGroup(g.Code); }), seInvalidEllipticCurveName);
    }
  }
}

TEST(CipherSuiteTable, Lookups) {
  using A = TJxSSLCipherAlgorithm;
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0xC02F), A::caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0x1301), A::caAES_128_GCM_SHA256);
  // A code without a suite yields caNone and no exception. 0x00FF is the renegotiation signalling
  // value, which clients list among their suites though it names no cipher.
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0x0000), A::caNone);
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0x00FF), A::caNone);
  TBytes two(2, 0);
  TCipherSuites::WriteCipherSuiteCode(A::caCHACHA20_POLY1305_SHA256, two, 0);
  EXPECT_EQ(ToHex(two), "1303");
  // At offset 1 just one byte is left for a two-byte code. The call must fail before it writes,
  // which the unchanged "1303" afterwards confirms.
  EXPECT_EQ(CodeOf([&] { TCipherSuites::WriteCipherSuiteCode(A::caCHACHA20_POLY1305_SHA256, two, 1); }),
            seInvalidInputArgs);
  EXPECT_EQ(ToHex(two), "1303");
  EXPECT_EQ(CodeOf([&] { TCipherSuites::WriteCipherSuiteCode(A::caNone, two, -1); }), seInvalidInputArgs);

  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("TLS_RSA_WITH_AES_128_CBC_SHA"), A::caRSA_AES_128_CBC_SHA);
  // The lookup ignores case, takes dashes for underscores and also accepts the short form without
  // the TLS prefix and "WITH".
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("tls-rsa-with-aes-128-cbc-sha"), A::caRSA_AES_128_CBC_SHA);
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("RSA_AES_128_CBC_SHA"), A::caRSA_AES_128_CBC_SHA);
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("TLS_AES_128_GCM_SHA256"), A::caAES_128_GCM_SHA256);
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("none"), A::caNone);
  // An unknown name throws, unlike an unknown code, which gives caNone. This suite is listed under
  // a name with "CBC" in it, as the next check shows, so the registry spelling is not found.
  EXPECT_EQ(CodeOf([] { TCipherSuites::NameToCipherAlgorithm("TLS_ECDHE_RSA_WITH_RC4_128_SHA"); }),
            seInvalidCipherAlgorithm);
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("ECDHE_RSA_RC4_128_CBC_SHA"), A::caECDHE_RSA_RC4_128_SHA);
  EXPECT_EQ(TCipherSuites::CipherAlgorithmToName(A::caAnon_RC4_128_MD5), "ANON_RC4_128_MD5");
  // Round trip over the whole table, entry 0 included; two suites sharing a name would make one of
  // them fail.
  for (const auto& s : CipherSuiteTable()) EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm(s.Name), s.Suite);

  EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0807), static_cast<uint8_t>(TJxSSLSignatureScheme::ssEd25519));
  // 0x0808 is Ed448, which the table lacks. The lookup answers with a marker value and does not
  // throw, so callers have to test for it before using the result as an index.
  EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0808), kNoSignatureScheme);
  EXPECT_EQ(TCipherSuites::CodeToNamedGroup(29), TJxKExNamedGroupType::kex_x25519);
  // 256 is the first finite-field group, so it is refused although it is a registered code.
  EXPECT_EQ(CodeOf([] { TCipherSuites::CodeToNamedGroup(256); }), seInvalidEllipticCurveName);
  EXPECT_EQ(TCipherSuites::NamedGroupToCurve(TJxKExNamedGroupType::kex_secp384r1), TJxECName::secp384r1);

  EXPECT_EQ(TCipherSuites::SSHNameToCurve("nistp256"), TJxECName::secp256r1);
  EXPECT_EQ(TCipherSuites::SSHNameToCurve("NISTP256"), TJxECName::secp256r1);
  // The Ed25519 SSH name leads to the x25519 entry, whose record carries the Ed25519 base point.
  EXPECT_EQ(TCipherSuites::SSHNameToCurve("ssh-ed25519"), TJxECName::x25519);
  EXPECT_EQ(TCipherSuites::SSHNameToCurve("1.3.132.0.8"), TJxECName::secp160r1);
  EXPECT_EQ(CodeOf([] { TCipherSuites::SSHNameToCurve("nistp255"); }), seUnknownEllipticCurveId);
  EXPECT_EQ(TCipherSuites::OIDToCurve("1.3.101.110"), TJxECName::x25519);
  EXPECT_EQ(CodeOf([] { TCipherSuites::OIDToCurve("1.3.101.112"); }), seUnknownEllipticCurveId);
  for (const auto& row : LoadTable("ssh/rfc5656_curves.txt")) {
    const TJxECName c = TCipherSuites::OIDToCurve(row[0]);
    EXPECT_EQ(TCipherSuites::CurveToSSHName(c), row[1]);
  }
  // Curves without an RFC 5656 name go by their OID.
  for (const auto& c : ECParametersTable()) {
    if (c.SSHName.rfind("nist", 0) != 0 && c.CurveName != TJxECName::x25519) {
      EXPECT_EQ(c.SSHName, c.OID);
    }
  }
}

// Every SEC 2 curve's parameters and OID as openssl has them, decoded with
// the EC parameter description; prime-field base points lie on their curve.
TEST(CurveTable, AgreesWithOpensslExplicitParameters) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  for (const auto& c : ECParametersTable()) {
    // This curve is not in the short Weierstrass form that the checks below assume;
    // Curve25519Record covers it.
    if (c.CurveName == TJxECName::x25519) continue;
    const std::string name(JxEnumName(c.CurveName));
    // openssl knows these two curves by their older X9.62 names; the others carry the same name on
    // both sides.
    const std::string ossl = name == "secp192r1" ? "prime192v1" : name == "secp256r1" ? "prime256v1" : name;
    SCOPED_TRACE(name);
    const std::string der = RunCommand("openssl ecparam -name " + ossl + " -param_enc explicit -outform DER").output;
    TJxASN1Compiler p;
    ASSERT_TRUE(p.Parse(asn1_EC_DOMAIN_PARAMS_DESC, TBytes(der.begin(), der.end()), TJxASN1Mode::StrictDER));
    // With explicit parameters the choice must resolve to "Specified". The named form, an OID
    // alone, is decoded at the end of the loop.
    TJxLexemInfo* spec = p.GetRoot()->ResolveChoice();
    ASSERT_EQ(spec->GetName(), "Specified");
    const bool binary = c.CryptographyClass == TJxECCryptographyKind::F2m;
    EXPECT_EQ(spec->FindLexem("FieldType")->GetAsOID(), binary ? "1.2.840.10045.1.2" : "1.2.840.10045.1.1");
    // Compares as numbers, so leading zero bytes in the DER integers or in the table's hex text do
    // not matter.
    auto same = [](const TBytes& a, std::string_view hex) {
      return TBigInteger::CreateFromBytes(a).IsEqual(BigFromHex(hex));
    };
    if (!binary) {
      EXPECT_TRUE(same(spec->FindLexem("PrimeP")->GetAsBigInteger(), c.P));
    } else {
      // The reduction polynomial from its degree and middle exponents.
      TJxLexemInfo* two = spec->FindLexem("CharacteristicTwo");
      // Starts with the constant term 1 and sets one bit per exponent. For x^233 + x^74 + 1 these
      // are bits 233, 74 and 0, and the result must equal the table's P, which holds the
      // polynomial for binary curves.
      TBigInteger poly = TBigInteger::CreateFromInt64(1);
      poly.SetBit(static_cast<int>(two->FindLexem("M")->GetAsInteger()));
      TJxLexemInfo* basis = two->FindLexem("Params")->ResolveChoice();
      // A trinomial has one middle exponent, stored as a plain integer; a pentanomial has three,
      // stored as k1 to k3.
      if (basis->GetName() == "Trinomial") {
        poly.SetBit(static_cast<int>(basis->GetAsInteger()));
      } else {
        ASSERT_EQ(basis->GetName(), "Pentanomial");
        for (const char* k : {"k1", "k2", "k3"}) poly.SetBit(static_cast<int>(basis->FindLexem(k)->GetAsInteger()));
      }
      EXPECT_TRUE(poly.IsEqual(BigFromHex(c.P)));
    }
    EXPECT_TRUE(same(spec->FindLexem("A")->GetAsBytes(), c.A));
    EXPECT_TRUE(same(spec->FindLexem("B")->GetAsBytes(), c.B));
    EXPECT_TRUE(same(spec->FindLexem("Order")->GetAsBigInteger(), c.N));
    const TBytes base = spec->FindLexem("Base")->GetAsBytes();
    // An uncompressed point is the byte 04 followed by X and Y at full field width: 1 + 2 * 32 =
    // 65 bytes for secp256r1.
    ASSERT_EQ(base.size(), 1 + 2 * static_cast<size_t>(c.FieldSize));
    EXPECT_EQ(base[0], 4);
    // ToHex writes lower case, so the table's text is lowered first. Comparing text and not
    // numbers also checks that Gx is padded to the field width.
    EXPECT_EQ(ToHex(TBytes(base.begin() + 1, base.begin() + 1 + c.FieldSize)), [&] {
      std::string h(c.Gx);
      for (auto& ch : h) ch = static_cast<char>(tolower(ch));
      return h;
    }());
    // The hex fields have a fixed width of two digits per field byte, with leading zeros kept.
    for (std::string_view v : {c.P, c.A, c.B, c.Gx, c.Gy})
      EXPECT_EQ(v.size(), 2u * static_cast<size_t>(c.FieldSize));
    if (!binary) {
      const TBigInteger pr = BigFromHex(c.P), x = BigFromHex(c.Gx), y = BigFromHex(c.Gy);
      // Checks y^2 = x^3 + Ax + B modulo P. The right side is summed unreduced and taken modulo P
      // once, which gives the same remainder.
      const TBigInteger lhs = y.Multiply(y).Mod(pr);
      const TBigInteger rhs = x.Multiply(x).Multiply(x).Add(BigFromHex(c.A).Multiply(x)).Add(BigFromHex(c.B)).Mod(pr);
      EXPECT_TRUE(lhs.IsEqual(rhs));
    }
    // Without the explicit option openssl writes the curve as its OID, which must match the table
    // and lead back to the same curve.
    const std::string named = RunCommand("openssl ecparam -name " + ossl + " -outform DER").output;
    TJxASN1Compiler n;
    ASSERT_TRUE(n.Parse(asn1_EC_DOMAIN_PARAMS_DESC, TBytes(named.begin(), named.end()), TJxASN1Mode::StrictDER));
    EXPECT_EQ(n.GetLexem("Named")->GetAsOID(), c.OID);
    EXPECT_EQ(TCipherSuites::OIDToCurve(c.OID), c.CurveName);
  }
}

// The x25519 record: p = 2^255 - 19, A = 486662, and the Ed25519 base point
// of RFC 8032 on -x^2 + y^2 = 1 + d x^2 y^2 with d = -121665/121666.
TEST(CurveTable, Curve25519Record) {
  const auto& c = CurveInfo(TJxECName::x25519);
  const TBigInteger p = BigFromHex(c.P);
  EXPECT_TRUE(p.IsEqual(TBigInteger::CreateFromInt64(1).ShiftLeft(255).Subtract(TBigInteger::CreateFromInt64(19))));
  EXPECT_TRUE(BigFromHex(c.A).IsEqual(TBigInteger::CreateFromInt64(486662)));
  EXPECT_TRUE(BigFromHex(c.N).IsEqual(TBigInteger::CreateFromString(
      "7237005577332262213973186563042994240857116359379907606001950938285454250989", 10)));
  EXPECT_TRUE(BigFromHex(c.Gx).IsEqual(TBigInteger::CreateFromString(
      "15112221349535400772501151409588531511454012693041857206046113283949847762202", 10)));
  const TBigInteger x = BigFromHex(c.Gx), y = BigFromHex(c.Gy);
  // Computes d = -121665/121666 modulo p. The minus sign becomes p - 121665, which keeps the
  // number positive, and the division becomes a multiplication by the modular inverse.
  const TBigInteger d =
      p.Subtract(TBigInteger::CreateFromInt64(121665)).Multiply(TBigInteger::CreateFromInt64(121666).ModInverse(p)).Mod(p);
  const TBigInteger x2 = x.Multiply(x).Mod(p), y2 = y.Multiply(y).Mod(p);
  // Both sides are reduced modulo p before they are compared, since IsEqual looks at the numbers
  // and not at their residues.
  EXPECT_TRUE(y2.Subtract(x2).Mod(p).IsEqual(TBigInteger::CreateFromInt64(1).Add(d.Multiply(x2).Multiply(y2)).Mod(p)));
  EXPECT_EQ(c.FieldSize, 32);
  EXPECT_EQ(c.SSHName, "ssh-ed25519");
}
