// Certificate revocation lists: lists `openssl ca -gencrl` made and the CRL
// files of python3-cryptography-vectors against openssl's reading of them;
// scoping by issuing distribution points; delta lists, holds and their
// removal, indirect lists, outdated lists and critical extensions nobody
// knows (lists built and signed here, with the chain's keys); the lookup on
// a list of almost 10000 entries; the cache; obtaining a list from a
// storage, the cache or a download.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxAlgorithmSupport.h"
#include "pki/CertTestKit.h"
#include "pki/JxStorage.h"

using namespace zq;
using namespace zqtest;

namespace {

TBytes El(uint8_t tag, const TBytes& content) { return TJxASN1Writer::WriteElement(tag, content); }
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
TBytes OidElement(const char* dotted) { return El(0x06, TJxASN1Writer::WriteOID(dotted)); }
TBytes Time(TDateTime utc) { return El(0x17, TJxASN1Writer::WriteDateTime(dtUTCTime, utc)); }
TBytes Int(std::initializer_list<uint8_t> content) { return El(0x02, TBytes(content)); }

// One Extension element.
TBytes Ext(const char* oid, bool critical, const TBytes& value) {
  return El(0x30, Cat({OidElement(oid), critical ? El(0x01, {0xFF}) : TBytes{}, El(0x04, value)}));
}

struct Entry {
  TBytes serial;  // INTEGER content octets
  std::vector<TBytes> extensions;
};

TBytes Reason(uint8_t code) { return Ext("2.5.29.21", false, El(0x0A, {code})); }

// A CRL issued by issuer and signed with key (sha256WithRSAEncryption).
// afterEntries: what the TBSCertList holds between its entries and its
// extensions (nothing, in a well-formed list).
TBytes BuildCRL(TJxCertificate& issuer, TJxKey& key, const std::vector<Entry>& entries,
                const std::vector<TBytes>& extensions, std::optional<TDateTime> nextUpdate,
                const TBytes& afterEntries = {}) {
  const TDateTime now = CertificateClockNow();
  const TBytes algorithm = El(0x30, Cat({OidElement("1.2.840.113549.1.1.11"), El(0x05, {})}));
  TBytes revoked;
  for (const Entry& e : entries) {
    TBytes exts;
    for (const TBytes& x : e.extensions) exts = Cat({exts, x});
    revoked = Cat({revoked, El(0x30, Cat({El(0x02, e.serial), Time(now - 1), e.extensions.empty() ? TBytes{} : El(0x30, exts)}))});
  }
  TBytes exts;
  for (const TBytes& x : extensions) exts = Cat({exts, x});
  const TBytes tbs = El(0x30, Cat({Int({1}), algorithm, issuer.GetSubjectName().Encode(), Time(now - 1),
                                   nextUpdate ? Time(*nextUpdate) : TBytes{}, entries.empty() ? TBytes{} : El(0x30, revoked),
                                   afterEntries, extensions.empty() ? TBytes{} : El(0xA0, El(0x30, exts))}));
  TBytes signature = {0};
  const TBytes raw = key.Sign(tbs, hkSHA256);
  signature.insert(signature.end(), raw.begin(), raw.end());
  return El(0x30, Cat({tbs, algorithm, El(0x03, signature)}));
}

std::shared_ptr<TJxCRL> CRLOf(const TBytes& der) {
  auto crl = std::make_shared<TJxCRL>();
  crl->SetRawData(der);
  return crl;
}

TBytes FreshestCRL(const char* url) {
  return Ext("2.5.29.46", false, El(0x30, El(0x30, El(0xA0, El(0xA0, El(0x86, TBytes(url, url + std::strlen(url))))))));
}

// A storage that keeps its items in memory only.
class TestStorage : public TJxStorage {
 public:
  ~TestStorage() override { Invalidate(); }
  bool IsMemoryStorage() const override { return true; }

 protected:
  void InternalLoad(TJxStorageItem*) override {}
  void InternalSave(TJxStorageItem*) override {}
  void InternalDelete(TJxStorageItem*) override {}
  void InternalRename(TJxStorageItem*, const std::string&, bool) override {}
  void InternalGetNames(TJxStorageItemClass, TJxStorageNames&) override {}
  void InternalClear() override {}
};

const TDateTime kInTenYears = CertificateClockNow() + 3650;

}  // namespace

TEST(CRL, ListsOpensslMade) {
  ZQ_REQUIRE_CHAINS();
  auto crl = LoadCRL(ChainFile("int.crl"));
  TJxCertificate& intCert = *ChainCert("int");
  EXPECT_TRUE(crl->GetIssuerName().IsEqual(&intCert.GetSubjectName()));
  EXPECT_EQ(crl->GetIssuerName().GetText(), "C=US; O=Chain Test; CN=Chain Test Int");
  EXPECT_TRUE(crl->VerifySignature(intCert));
  EXPECT_FALSE(crl->VerifySignature(*ChainCert("root")));
  EXPECT_EQ(crl->GetRevokedCount(), 1);
  TJxCRLReason reason;
  EXPECT_TRUE(crl->IsRevoked(ChainCert("leafrev"), reason));
  EXPECT_EQ(reason, crKeyCompromise);
  EXPECT_FALSE(crl->IsRevoked(ChainCert("leaf"), reason));
  const auto* number = crl->GetCRLExtensions().Find<TJxCRLNumberExtension>();
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->CRLNumber, "1000");  // openssl keeps the number in hexadecimal
  EXPECT_TRUE(crl->IsUsable());

  const std::string text = RunCapture("openssl crl -in " + ChainFile("int.crl") + " -noout -nextupdate -lastupdate");
  EXPECT_NE(text.find("nextUpdate="), std::string::npos);

  TJxCertificateStatusSet status = 0;
  crl->CheckIssuer(&intCert, status);
  EXPECT_EQ(status, 0);
  crl->CheckIssuer(ChainCert("noku"), status);
  EXPECT_EQ(status, StatusBit(csIssuerNotEqualSubject) | StatusBit(csInvalidKeyUsage) | StatusBit(csInvalidSignature));
  EXPECT_THROW(crl->CheckIssuer(nullptr, status), EJxError);

  // PEM export as openssl writes it, and DER.
  MemoryStream pem;
  crl->ExportToStream(pem, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pem.GetBuffer().data()), static_cast<size_t>(pem.Length())),
            RunCapture("openssl crl -in " + ChainFile("int.crl")));
  TJxCRL empty;
  EXPECT_THROW(empty.ExportToStream(pem, false), EJxError);
}

TEST(CRL, CorpusAsOpensslReadsIt) {
  ZQ_REQUIRE_X509_VECTORS();
  ZQ_REQUIRE_OPENSSL();
  int compared = 0;
  for (const auto& e : std::filesystem::directory_iterator(X509Vector("custom"))) {
    const std::string file = e.path().string(), base = e.path().filename().string();
    if (base.rfind("crl_", 0) != 0 && !base.ends_with("_crl.pem")) continue;
    const std::string form = file.ends_with(".der") ? "DER" : "PEM";
    const CommandResult r = RunCommand("openssl crl -inform " + form + " -in '" + file + "' -noout -text 2>/dev/null");
    std::shared_ptr<TJxCRL> crl;
    try {
      crl = LoadCRL(file);
      crl->GetRevokedCount();
    } catch (const EJxError& err) {
      EXPECT_EQ(err.ErrorCode(), seWrongCRLContext) << base;
      // Refused lists: a version other than v1 and v2, times that are no
      // UTCTime, no list at all, an entry with an extension twice (as
      // python3-cryptography refuses it), ... openssl reads some of them.
      const std::vector<std::string> refused = {"crl_bad_version.pem", "crl_invalid_time.der",
                                                "crl_empty_no_sequence.der", "crl_unsupported_reason.pem",
                                                "crl_inval_cert_issuer_entry_ext.pem", "crl_dup_entry_ext.pem"};
      EXPECT_NE(std::find(refused.begin(), refused.end(), base), refused.end()) << base << ": " << err.what();
      continue;
    }
    ASSERT_EQ(r.status, 0) << base << " is read here but not by openssl";
    size_t serials = 0;
    for (size_t at = r.output.find("Serial Number:"); at != std::string::npos;
         at = r.output.find("Serial Number:", at + 1))
      ++serials;
    EXPECT_EQ(crl->GetRevokedCount(), static_cast<int>(serials)) << base;
    if (const auto* idp = crl->GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>()) {
      EXPECT_EQ(idp->OnlyContainsUserCerts, r.output.find("Only User Certificates") != std::string::npos) << base;
      EXPECT_EQ(idp->OnlyContainsCACerts, r.output.find("Only CA Certificates") != std::string::npos) << base;
      EXPECT_EQ(idp->IndirectCRL, r.output.find("Indirect CRL") != std::string::npos) << base;
      EXPECT_EQ(idp->OnlyContainsAttributeCerts, r.output.find("Only Attribute Certificates") != std::string::npos)
          << base;
    }
    ++compared;
  }
  EXPECT_GT(compared, 15);

  // A list with a critical entry extension nobody knows may not be used.
  EXPECT_FALSE(LoadCRL(X509Vector("custom/crl_md2_unknown_crit_entry_ext.pem"))->IsUsable());
  EXPECT_TRUE(LoadCRL(X509Vector("custom/crl_idp_fullname_only.pem"))->IsUsable());
  // Signatures: the issuer certificate of the pair.
  auto issuer = LoadCertificate(X509Vector("custom/valid_signature_cert.pem"));
  EXPECT_TRUE(LoadCRL(X509Vector("custom/valid_signature_crl.pem"))->VerifySignature(*issuer));
  EXPECT_FALSE(LoadCRL(X509Vector("custom/invalid_signature_crl.pem"))->VerifySignature(*issuer));
  // A delta CRL indicator.
  const auto deltaList = LoadCRL(X509Vector("custom/crl_delta_crl_indicator.pem"));
  const auto* delta = deltaList->GetCRLExtensions().Find<TJxCRLDeltaIndicatorExtension>();
  ASSERT_NE(delta, nullptr);
  EXPECT_FALSE(delta->BaseCRLNumber.empty());
}

TEST(CRL, AlmostTenThousandEntries) {
  ZQ_REQUIRE_X509_VECTORS();
  ZQ_REQUIRE_OPENSSL();
  const std::string file = X509Vector("custom/crl_almost_10k.pem");
  auto crl = LoadCRL(file);
  const std::string text = RunCapture("openssl crl -in '" + file + "' -noout -text");
  std::vector<TBytes> serials;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("Serial Number: ");
    if (at == std::string::npos) continue;
    std::string hex = line.substr(at + 15);
    if (hex.size() % 2) hex = "0" + hex;
    TBytes serial = FromHex(hex);
    // openssl drops the zero octet a DER INTEGER puts before a high bit.
    if (serial[0] & 0x80) serial.insert(serial.begin(), 0);
    serials.push_back(serial);
  }
  ASSERT_EQ(crl->GetRevokedCount(), static_cast<int>(serials.size()));
  ASSERT_GT(serials.size(), 9000u);
  TJxCRLReason reason;
  for (const TBytes& s : serials) ASSERT_TRUE(crl->IsSerialRevoked(s, crl->GetIssuerName(), reason)) << ToHex(s);
  // Numbers near the listed ones are not listed.
  int absent = 0;
  for (size_t i = 0; i < serials.size(); i += 97) {
    TBytes s = serials[i];
    s.push_back(0x5A);
    if (!crl->IsSerialRevoked(s, crl->GetIssuerName(), reason)) ++absent;
  }
  EXPECT_GT(absent, 90);
}

TEST(CRL, IssuingDistributionPointScopes) {
  ZQ_REQUIRE_CHAINS();
  TJxCertificate* leaf = ChainCert("leafdp3");
  const auto* points = leaf->GetExtensions().Find<TJxCertCRLDistributionPointsExtension>();
  ASSERT_NE(points, nullptr);
  ASSERT_EQ(points->DistributionPoints().GetCount(), 3);
  const TJxCRLDistributionPoint* first = points->DistributionPoints().GetDistributionPoint(0);
  const TJxCRLDistributionPoint* third = points->DistributionPoints().GetDistributionPoint(2);
  // A list naming only the third point matches the certificate.
  EXPECT_TRUE(LoadCRL(ChainFile("int-idp-c.crl"))->MatchesDistributionPoint(leaf, third));
  // A list for end entities that names no point matches every point.
  EXPECT_TRUE(LoadCRL(ChainFile("int-idp-user.crl"))->MatchesDistributionPoint(leaf, first));
  EXPECT_FALSE(LoadCRL(ChainFile("int-idp-ca.crl"))->MatchesDistributionPoint(leaf, first));
  // A list of another issuer.
  EXPECT_FALSE(LoadCRL(ChainFile("root.crl"))->MatchesDistributionPoint(leaf, first));
  EXPECT_THROW(LoadCRL(ChainFile("root.crl"))->MatchesDistributionPoint(nullptr, first), EJxError);

  // Through the chain check: only the third point has a list.
  CRLSource c;
  c.byUrl["http://crl.test/c.crl"] = LoadCRL(ChainFile("int-idp-c.crl"));
  c.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(c.Event(), {leaf, ChainCert("int"), ChainCert("root")}, status);
  EXPECT_EQ(status, StatusBit(csCertificateIsRevoked));
  CRLSource ca;
  ca.byUrl["http://crl.test/a.crl"] = LoadCRL(ChainFile("int-idp-ca.crl"));
  ca.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
  TJxCertificateChain::VerifyChain(ca.Event(), {leaf, ChainCert("int"), ChainCert("root")}, status);
  EXPECT_EQ(status, StatusBit(csCRLIsNotValid));
}

class BuiltLists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChainFolder().empty()) GTEST_SKIP() << "openssl or faketime is missing";
    intKey = ChainPrivateKey("int.key");
    leaf = ChainCert("leaf");
    serial = leaf->GetSerialNumberBytes();
  }
  // The leaf's chain checked with the lists given for int.crl and the
  // delta URL; root.crl as made by openssl.
  TJxCertificateStatusSet Check(std::shared_ptr<TJxCRL> base, std::shared_ptr<TJxCRL> delta = nullptr) {
    src = CRLSource();
    src.byUrl["http://crl.test/int.crl"] = std::move(base);
    if (delta) src.byUrl["http://crl.test/delta.crl"] = std::move(delta);
    src.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
    TJxCertificateStatusSet status = 0;
    TJxCertificateChain::VerifyChain(src.Event(), {leaf, ChainCert("int"), ChainCert("root")}, status);
    return status;
  }
  // Serves each list of a table's row at http://crl.test/<file>.crl (with
  // root.crl as made by openssl) and writes it into dir for openssl: the
  // row's label grows by each file=list, and the -CRLfile options come back.
  std::string ServeRow(const std::map<std::string, TBytes>& lists,
                       const std::vector<std::pair<const char*, const char*>>& served, const TempDir& dir,
                       std::string& label) {
    src = CRLSource();
    src.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
    std::string files;
    for (const auto& [file, name] : served) {
      label += std::string(" ") + file + "=" + name;
      src.Serve(std::string("http://crl.test/") + file + ".crl", lists.at(name));
      const std::string path = dir.File(std::string(name) + ".crl");
      WriteFileBytes(path, lists.at(name));
      files += " -CRLfile " + path;
    }
    return files;
  }
  // The named leaf's chain checked with the lists ServeRow served.
  TJxCertificateStatusSet CheckServed(const char* leafName) {
    TJxCertificateStatusSet status = 0;
    TJxCertificateChain::VerifyChain(src.Event(), {ChainCert(leafName), ChainCert("int"), ChainCert("root")}, status);
    return status;
  }
  // openssl verify on the named leaf's chain with those lists (options
  // before the files).
  static CommandResult OpensslVerify(const char* leafName, const std::string& options, const std::string& files) {
    return RunCommand("openssl verify " + options + " -CAfile " + ChainFile("root.pem") + " -untrusted " +
                      ChainFile("int.pem") + files + " " + ChainFile(std::string(leafName) + ".pem") + " 2>&1");
  }
  TBytes Build(const std::vector<Entry>& entries, std::vector<TBytes> extensions = {},
               std::optional<TDateTime> next = kInTenYears, const TBytes& afterEntries = {}) {
    return BuildCRL(*ChainCert("int"), *intKey, entries, extensions, next, afterEntries);
  }
  std::unique_ptr<TJxKey> intKey;
  TJxCertificate* leaf = nullptr;
  TBytes serial;
  CRLSource src;
};

TEST_F(BuiltLists, ReasonsHoldsAndDeltas) {
  const TBytes number = Ext("2.5.29.20", false, El(0x02, {0x05}));
  EXPECT_EQ(Check(CRLOf(Build({}, {number}))), 0);
  EXPECT_EQ(Check(CRLOf(Build({{serial, {Reason(1)}}}, {number}))), StatusBit(csCertificateIsRevoked));
  // On hold in the base list; the delta list lifts the hold.
  const auto base = CRLOf(Build({{serial, {Reason(6)}}}, {number, FreshestCRL("http://crl.test/delta.crl")}));
  // A delta names its base's number and carries a number of its own above it.
  const TBytes deltaIndicator = Ext("2.5.29.27", true, El(0x02, {0x05}));
  const TBytes deltaNumber = Ext("2.5.29.20", false, El(0x02, {0x06}));
  const auto lifted = CRLOf(Build({{serial, {Reason(8)}}}, {deltaNumber, deltaIndicator}));
  EXPECT_EQ(Check(base, lifted), 0);
  EXPECT_EQ(src.asked.back(), "http://crl.test/root.crl");
  // A delta that cannot be had is as a base list that cannot: the hold
  // stands, and a list whose delta might revoke is not enough.
  EXPECT_EQ(Check(base), StatusBit(csCRLNotFound) | StatusBit(csCertificateIsRevoked));
  const auto clean = CRLOf(Build({}, {number, FreshestCRL("http://crl.test/delta.crl")}));
  EXPECT_EQ(Check(clean), StatusBit(csCRLNotFound));
  EXPECT_EQ(Check(clean, CRLOf(Build({}, {deltaNumber, deltaIndicator}))), 0);
  EXPECT_EQ(Check(clean, CRLOf(Build({{serial, {Reason(1)}}}, {deltaNumber, deltaIndicator}))),
            StatusBit(csCertificateIsRevoked));
  // A "delta" without the indicator, or of another scope, is no delta.
  EXPECT_EQ(Check(base, CRLOf(Build({{serial, {Reason(8)}}}))),
            StatusBit(csCRLIsNotValid) | StatusBit(csCertificateIsRevoked));
  const TBytes idp = Ext("2.5.29.28", true, El(0x30, El(0x81, {0xFF})));
  EXPECT_EQ(Check(base, CRLOf(Build({{serial, {Reason(8)}}}, {deltaNumber, deltaIndicator, idp}))),
            StatusBit(csCRLIsNotValid) | StatusBit(csCertificateIsRevoked));
  // removeFromCRL in the base list itself does not revoke.
  EXPECT_EQ(Check(CRLOf(Build({{serial, {Reason(8)}}}))), 0);
  // Entries without a reason revoke.
  EXPECT_EQ(Check(CRLOf(Build({{serial, {}}}))), StatusBit(csCertificateIsRevoked));
}

TEST_F(BuiltLists, OutdatedAndUnusableLists) {
  // No next update, or one in the past: asked again for a fresh one, and
  // still outdated it says nothing.
  const auto stale = CRLOf(Build({{serial, {Reason(1)}}}, {}, CertificateClockNow() - 1));
  EXPECT_EQ(Check(stale), StatusBit(csCRLIsNotValid));
  ASSERT_GE(src.asked.size(), 2u);
  EXPECT_EQ(src.asked[0], "http://crl.test/int.crl");
  EXPECT_EQ(src.asked[1], "http://crl.test/int.crl");
  EXPECT_EQ(Check(CRLOf(Build({}, {}, std::nullopt))), StatusBit(csCRLIsNotValid));
  // Critical extensions nobody knows, in the list or in an entry.
  const TBytes unknown = Ext("1.3.6.1.4.1.99999.9", true, El(0x05, {}));
  EXPECT_EQ(Check(CRLOf(Build({}, {unknown}))), StatusBit(csCRLIsNotValid));
  EXPECT_EQ(Check(CRLOf(Build({{TBytes{0x42}, {unknown}}}))), StatusBit(csCRLIsNotValid));
  // A known critical extension is fine.
  EXPECT_EQ(Check(CRLOf(Build({}, {Ext("2.5.29.28", true, El(0x30, El(0x81, {0xFF})))}))), 0);
  // A list signed by another key.
  auto other = ChainPrivateKey("root.key");
  const auto forged = CRLOf(BuildCRL(*ChainCert("int"), *other, {}, {}, kInTenYears));
  EXPECT_EQ(Check(forged), StatusBit(csCRLIsNotValid));
  // Serial number 0 and a list of many entries.
  std::vector<Entry> many;
  for (int i = 0; i < 3000; ++i) many.push_back({TBytes{static_cast<uint8_t>(0x10 + i / 256), static_cast<uint8_t>(i)}, {}});
  many.push_back({TBytes{0x00}, {Reason(1)}});
  const auto big = CRLOf(Build(many));
  TJxCRLReason reason;
  EXPECT_TRUE(big->IsSerialRevoked(TBytes{0x00}, ChainCert("int")->GetSubjectName(), reason));
  EXPECT_EQ(reason, crKeyCompromise);
  EXPECT_TRUE(big->IsSerialRevoked(TBytes{0x1A, 0x07}, ChainCert("int")->GetSubjectName(), reason));
  EXPECT_FALSE(big->IsSerialRevoked(TBytes{0x01}, ChainCert("int")->GetSubjectName(), reason));
}

TEST_F(BuiltLists, IndirectListsKeepEachEntrysIssuer) {
  // Entries after a certificate issuer extension belong to that issuer.
  const TBytes idp = Ext("2.5.29.28", true, El(0x30, El(0x84, {0xFF})));
  const TBytes other = ChainCert("root")->GetSubjectName().Encode();
  const TBytes otherIssuer = Ext("2.5.29.29", true, El(0x30, El(0xA4, other)));
  const auto crl = CRLOf(Build({{TBytes{0x01}, {}}, {TBytes{0x02}, {otherIssuer}}, {TBytes{0x03}, {}}}, {idp}));
  const TJxDistinguishedName& mine = ChainCert("int")->GetSubjectName();
  const TJxDistinguishedName& theirs = ChainCert("root")->GetSubjectName();
  TJxCRLReason reason;
  EXPECT_TRUE(crl->IsSerialRevoked(TBytes{0x01}, mine, reason));
  EXPECT_FALSE(crl->IsSerialRevoked(TBytes{0x02}, mine, reason));
  EXPECT_TRUE(crl->IsSerialRevoked(TBytes{0x02}, theirs, reason));
  EXPECT_TRUE(crl->IsSerialRevoked(TBytes{0x03}, theirs, reason));
  EXPECT_FALSE(crl->IsSerialRevoked(TBytes{0x03}, mine, reason));
  EXPECT_TRUE(crl->IsUsable());
}

// Revocation split by reason (RFC 5280 6.3.3): the lists had must cover
// every reason together, a point's reasons narrowed by each list's
// onlySomeReasons; short of that the status is undetermined (csCRLNotFound).
// leafreasons names x.crl for keyCompromise and y.crl for every other
// reason; leaf names int.crl for every reason. Every row runs beside
// `openssl verify -crl_check -extended_crl` with the lists that were had.
TEST_F(BuiltLists, ReasonScopedListsMustCoverEveryReason) {
  ZQ_REQUIRE_OPENSSL();
  // IssuingDistributionPoint: the point it names (none: "") and
  // onlySomeReasons (ReasonFlags content octets: unused bits, then the
  // bits; none: empty).
  auto idp = [](const std::string& point, const TBytes& reasons) {
    const std::string url = "http://crl.test/" + point + ".crl";
    const TBytes name = point.empty() ? TBytes{} : El(0xA0, El(0xA0, El(0x86, TBytes(url.begin(), url.end()))));
    return Ext("2.5.29.28", true, El(0x30, Cat({name, reasons.empty() ? TBytes{} : El(0x83, reasons)})));
  };
  const TBytes keyCompromise = {0x06, 0x40}, others = {0x07, 0x3F, 0x80}, everyReason = {0x07, 0x7F, 0x80};
  const TBytes splitSerial = ChainCert("leafreasons")->GetSerialNumberBytes();
  auto list = [&](const TBytes& revoked, std::vector<TBytes> extensions) {
    std::vector<Entry> entries;
    if (!revoked.empty()) entries.push_back({revoked, {Reason(4)}});
    return Build(entries, std::move(extensions));
  };
  // Lists of leafreasons name their point, as a CA that splits by reason
  // names them (openssl takes a list that names none for the first point).
  const std::map<std::string, TBytes> lists = {
      {"x-kc", list({}, {idp("x", keyCompromise)})},
      {"x-kc-rev", list(splitSerial, {idp("x", keyCompromise)})},
      {"x-every", list({}, {idp("x", {})})},
      {"x-others", list({}, {idp("x", others)})},
      {"y-every", list({}, {idp("y", {})})},
      {"y-every-rev", list(splitSerial, {idp("y", {})})},
      {"y-others", list({}, {idp("y", others)})},
      {"bare", list({}, {})},
      {"kc", list({}, {idp("", keyCompromise)})},
      {"kc-rev", list(serial, {idp("", keyCompromise)})},
      {"every", list({}, {idp("", everyReason)})},
      {"full-rev", list(serial, {})},
  };
  const TJxCertificateStatusSet notFound = StatusBit(csCRLNotFound), revoked = StatusBit(csCertificateIsRevoked),
                                notValid = StatusBit(csCRLIsNotValid);
  struct Row {
    const char* leaf;
    std::vector<std::pair<const char*, const char*>> served;  // point -> list; the others cannot be had
    TJxCertificateStatusSet ours;
    bool opensslAccepts;
    const char* why = "";  // why the verdicts differ
  };
  const std::vector<Row> rows = {
      // Both points answered.
      {"leafreasons", {{"x", "x-kc"}, {"y", "y-every-rev"}}, revoked, false},
      {"leafreasons", {{"x", "x-kc"}, {"y", "y-every"}}, 0, true},
      {"leafreasons", {{"x", "x-kc"}, {"y", "y-others"}}, 0, true},
      {"leafreasons", {{"x", "x-every"}, {"y", "y-others"}}, 0, true},
      {"leafreasons", {{"x", "x-kc-rev"}, {"y", "y-every"}}, revoked, false},
      // One point cannot be had: the reasons it stands for stay open.
      {"leafreasons", {{"x", "x-kc"}}, notFound, false},
      {"leafreasons", {{"y", "y-every"}}, notFound, false},
      {"leafreasons", {{"y", "y-others"}}, notFound, false},
      {"leafreasons", {{"x", "x-kc-rev"}}, revoked, false},
      {"leafreasons", {}, notFound, false},
      // A list answered at a point it does not serve: one naming the
      // other point, or one for none of the point's reasons.
      {"leafreasons", {{"x", "x-kc"}, {"y", "x-kc"}}, notValid, false},
      {"leafreasons", {{"x", "x-every"}, {"y", "x-every"}}, notValid, false},
      {"leafreasons", {{"x", "y-every"}, {"y", "y-every"}}, notValid, false},
      {"leafreasons", {{"x", "x-others"}, {"y", "y-every"}}, notValid, false},
      {"leafreasons", {{"x", "x-kc"}, {"y", "bare"}}, 0, false,
       "a list without an issuing distribution point is complete for every reason; the RFC takes it for the "
       "point it was fetched from (y: every other reason), openssl for the certificate's first point only"},
      // A lone list for some reasons only is not the complete list.
      {"leaf", {{"int", "kc"}}, notFound, false},
      {"leaf", {{"int", "kc-rev"}}, revoked, false},
      {"leaf", {{"int", "every"}}, 0, true},
      {"leaf", {{"int", "bare"}}, 0, true},
      {"leaf", {{"int", "full-rev"}}, revoked, false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    std::string label = row.leaf;
    const std::string files = ServeRow(lists, row.served, dir, label);
    EXPECT_EQ(CheckServed(row.leaf), row.ours) << label;
    const CommandResult verdict = OpensslVerify(row.leaf, "-crl_check -extended_crl", files);
    EXPECT_EQ(verdict.status == 0, row.opensslAccepts) << label << ": " << verdict.output;
    if (*row.why == '\0') {
      EXPECT_EQ(row.ours == 0, row.opensslAccepts) << label;
    }
  }
}

// Deltas, removals and the points a certificate names, each row beside
// `openssl verify -crl_check -extended_crl -use_deltas` given every list
// served. A delta is combined only with a base whose CRL number is at least
// its BaseCRLNumber and below its own number (RFC 5280 5.2.4); one that does
// not fit leaves the status open (csCRLNotFound) and the base's entries
// stand. A delta's removeFromCRL releases the base's entry at its own point
// alone, and a complete list's removeFromCRL entry revokes nothing (RFC 5280
// 6.3.3 i-k). leafsplit names y.crl (every reason but keyCompromise) first,
// x.crl (keyCompromise) second.
TEST_F(BuiltLists, DeltasAndRemovalsAsOpensslReadsThem) {
  ZQ_REQUIRE_OPENSSL();
  auto number = [](uint8_t n) { return Ext("2.5.29.20", false, El(0x02, {n})); };
  auto deltaOf = [](uint8_t base) { return Ext("2.5.29.27", true, El(0x02, {base})); };
  auto idp = [](const std::string& point) {
    const std::string url = "http://crl.test/" + point + ".crl";
    return Ext("2.5.29.28", true, El(0x30, El(0xA0, El(0xA0, El(0x86, TBytes(url.begin(), url.end()))))));
  };
  const TBytes split = ChainCert("leafsplit")->GetSerialNumberBytes();
  auto entry = [](const TBytes& who, uint8_t reason) { return std::vector<Entry>{{who, {Reason(reason)}}}; };
  const std::vector<Entry> none;
  const std::map<std::string, TBytes> lists = {
      // leafsplit: y holds it and its delta (yd.crl) releases it; x revokes.
      {"y-hold", Build(entry(split, 6), {number(20), idp("y"), FreshestCRL("http://crl.test/yd.crl")})},
      {"yd-release", Build(entry(split, 8), {number(21), deltaOf(20), idp("y")})},
      {"y-removed", Build(entry(split, 8), {number(20), idp("y")})},
      {"x-revokes", Build(entry(split, 1), {number(20), idp("x")})},
      {"x-clean", Build(none, {number(20), idp("x")})},
      // leaf: int.crl and its delta (delta.crl).
      {"base20-revokes", Build(entry(serial, 1), {number(20), FreshestCRL("http://crl.test/delta.crl")})},
      {"delta12-of-10-releases", Build(entry(serial, 8), {number(12), deltaOf(10)})},
      {"base10-holds", Build(entry(serial, 6), {number(10), FreshestCRL("http://crl.test/delta.crl")})},
      {"delta13-of-12-releases", Build(entry(serial, 8), {number(13), deltaOf(12)})},
      {"delta11-of-10-releases", Build(entry(serial, 8), {number(11), deltaOf(10)})},
      {"delta10-of-10-releases", Build(entry(serial, 8), {number(10), deltaOf(10)})},
      {"delta11-of-9-releases", Build(entry(serial, 8), {number(11), deltaOf(9)})},
      {"delta11-of-10-revokes", Build(entry(serial, 1), {number(11), deltaOf(10)})},
      {"base10-clean", Build(none, {number(10), FreshestCRL("http://crl.test/delta.crl")})},
      {"complete-removed", Build(entry(serial, 8), {number(10)})},
  };
  const TJxCertificateStatusSet notFound = StatusBit(csCRLNotFound), revoked = StatusBit(csCertificateIsRevoked);
  struct Row {
    const char* leaf;
    std::vector<std::pair<const char*, const char*>> served;  // URL's file -> list
    TJxCertificateStatusSet ours;
    bool opensslAccepts;
  };
  const std::vector<Row> rows = {
      // A removal counts at its own point only.
      {"leafsplit", {{"y", "y-hold"}, {"yd", "yd-release"}, {"x", "x-revokes"}}, revoked, false},
      {"leafsplit", {{"y", "y-hold"}, {"yd", "yd-release"}, {"x", "x-clean"}}, 0, true},
      {"leafsplit", {{"y", "y-removed"}, {"x", "x-revokes"}}, revoked, false},
      {"leafsplit", {{"y", "y-removed"}, {"x", "x-clean"}}, 0, true},
      // A delta that does not fit its base by number.
      {"leaf", {{"int", "base20-revokes"}, {"delta", "delta12-of-10-releases"}}, notFound | revoked, false},
      {"leaf", {{"int", "base10-holds"}, {"delta", "delta13-of-12-releases"}}, notFound | revoked, false},
      {"leaf", {{"int", "base10-holds"}, {"delta", "delta10-of-10-releases"}}, notFound | revoked, false},
      {"leaf", {{"int", "base10-holds"}, {"delta", "delta11-of-10-releases"}}, 0, true},
      {"leaf", {{"int", "base10-holds"}, {"delta", "delta11-of-9-releases"}}, 0, true},
      {"leaf", {{"int", "base10-clean"}, {"delta", "delta11-of-10-revokes"}}, revoked, false},
      {"leaf", {{"int", "complete-removed"}}, 0, true},
  };
  TempDir dir;
  for (const Row& row : rows) {
    std::string label = row.leaf;
    const std::string files = ServeRow(lists, row.served, dir, label);
    const TJxCertificateStatusSet status = CheckServed(row.leaf);
    EXPECT_EQ(status, row.ours) << label << ": " << CertificateStatusText(status);
    const CommandResult verdict = OpensslVerify(row.leaf, "-crl_check -extended_crl -use_deltas", files);
    EXPECT_EQ(verdict.status == 0, row.opensslAccepts) << label << ": " << verdict.output;
    EXPECT_EQ(row.ours == 0, row.opensslAccepts) << label;
    if (!row.opensslAccepts && (row.ours & revoked)) {
      EXPECT_NE(verdict.output.find("certificate revoked"), std::string::npos) << label << ": " << verdict.output;
    }
  }
}

// Lists that say one thing twice, against openssl: an entry with two
// reasonCode extensions (keyCompromise, then removeFromCRL) read as its last
// would release the certificate, in a complete list and in a delta over a
// base that holds it; two CRL number extensions; two SEQUENCEs of entries
// after the dates (the second revoking). None is a list (RFC 5280 4.2, 5.1,
// 5.3): "not valid", never read as one of its halves. A list that does not
// decode is not valid either, not missing.
TEST_F(BuiltLists, ListsThatSayOneThingTwiceAreNotValid) {
  ZQ_REQUIRE_OPENSSL();
  auto number = [](uint8_t n) { return Ext("2.5.29.20", false, El(0x02, {n})); };
  const TBytes deltaOf10 = Ext("2.5.29.27", true, El(0x02, {0x0A}));
  const TBytes delta = FreshestCRL("http://crl.test/delta.crl");
  const TBytes other = {0x7F, 0x01};
  const std::map<std::string, TBytes> lists = {
      {"two-reasons", Build({{serial, {Reason(1), Reason(8)}}}, {number(10)})},
      {"two-reasons-delta", Build({{serial, {Reason(1), Reason(8)}}}, {number(11), deltaOf10})},
      {"two-invalidity-dates", Build({{serial, {Reason(1), Ext("2.5.29.24", false, El(0x18, TBytes{'2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})), Ext("2.5.29.24", false, El(0x18, TBytes{'2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}))}}}, {number(10)})},
      {"base10-holds", Build({{serial, {Reason(6)}}}, {number(10), delta})},
      {"base10-clean", Build({}, {number(10), delta})},
      {"delta11-clean", Build({}, {number(11), deltaOf10})},
      {"two-numbers", Build({}, {number(10), number(12)})},
      {"two-entry-lists", Build({{other, {}}}, {number(10)}, kInTenYears, El(0x30, El(0x30, Cat({El(0x02, serial), Time(CertificateClockNow() - 1)}))))},
      {"not-a-list", TBytes{'<', 'h', 't', 'm', 'l', '>'}},
  };
  const TJxCertificateStatusSet notValid = StatusBit(csCRLIsNotValid), revoked = StatusBit(csCertificateIsRevoked);
  struct Row {
    std::vector<std::pair<const char*, const char*>> served;  // URL's file -> list
    TJxCertificateStatusSet ours;
    bool opensslAccepts;
  };
  const std::vector<Row> rows = {
      {{{"int", "two-reasons"}}, notValid, false},
      {{{"int", "two-invalidity-dates"}}, notValid, false},
      {{{"int", "base10-holds"}, {"delta", "two-reasons-delta"}}, notValid, false},
      {{{"int", "base10-clean"}, {"delta", "two-reasons-delta"}}, notValid, false},
      // openssl takes the first of two CRL numbers.
      {{{"int", "two-numbers"}}, notValid, true},
      {{{"int", "two-entry-lists"}}, notValid, false},
      {{{"int", "base10-clean"}, {"delta", "not-a-list"}}, notValid, false},
      {{{"int", "not-a-list"}}, notValid, false},
      // The same lists said once.
      {{{"int", "base10-clean"}, {"delta", "delta11-clean"}}, 0, true},
      {{{"int", "base10-holds"}, {"delta", "delta11-clean"}}, revoked, false},
  };
  // Neither half of a list that says it twice is taken in.
  EXPECT_THROW(CRLOf(lists.at("two-entry-lists")), EJxError);
  EXPECT_THROW(CRLOf(lists.at("two-numbers")), EJxError);
  EXPECT_THROW(CRLOf(lists.at("two-reasons"))->GetRevokedCount(), EJxError);
  TempDir dir;
  for (const Row& row : rows) {
    std::string label;
    const std::string files = ServeRow(lists, row.served, dir, label);
    const TJxCertificateStatusSet status = CheckServed("leaf");
    EXPECT_EQ(status, row.ours) << label << ": " << CertificateStatusText(status);
    const CommandResult verdict = OpensslVerify("leaf", "-crl_check -extended_crl -use_deltas", files);
    EXPECT_EQ(verdict.status == 0, row.opensslAccepts) << label << ": " << verdict.output;
  }
}

// A delta that does not fit its base is used by no check and kept nowhere:
// an older delta replayed at the delta's address would otherwise answer for
// the base's certificates until its own next update.
TEST_F(BuiltLists, ADeltaThatDoesNotFitIsKeptNowhere) {
  TempDir dir;
  TJxCRLCache disk(dir.Path());
  TestStorage storage;
  const std::string baseUrl = "http://crl.test/int.crl", deltaUrl = "http://crl.test/delta.crl";
  auto number = [](uint8_t n) { return Ext("2.5.29.20", false, El(0x02, {n})); };
  auto deltaOf = [](uint8_t base) { return Ext("2.5.29.27", true, El(0x02, {base})); };
  std::map<std::string, TBytes> answers = {
      {baseUrl, Build({{serial, {Reason(1)}}}, {number(20), FreshestCRL(deltaUrl.c_str())})},
      {deltaUrl, Build({{serial, {Reason(8)}}}, {number(12), deltaOf(10)})},
      {"http://crl.test/root.crl", LoadCRL(ChainFile("root.crl"))->GetRawData()}};
  std::vector<std::string> downloads;
  SetCRLDownloader([&](const std::string& u, const TJxCRLDownloadLimits&) {
    downloads.push_back(u);
    return answers.at(u);
  });
  const TJxObtainCRLEvent event = [&](TJxCertificate* sender, TJxCertificate* from, TJxGeneralNames& n, bool update,
                                      bool allowDownload) {
    return TJxCRLList::ObtainCRL(sender, from, &storage, update, n, nullptr, allowDownload, &disk);
  };
  const std::vector<TJxCertificate*> chain = {leaf, ChainCert("int"), ChainCert("root")};
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(event, chain, status);
  EXPECT_EQ(status, StatusBit(csCRLNotFound) | StatusBit(csCertificateIsRevoked));
  EXPECT_EQ(disk.Find(deltaUrl), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File(TJxCRLList::CacheName(deltaUrl) + ".crl")));
  EXPECT_EQ(storage.GetCRLs()->FindCRL(TJxCRLList::CacheName(deltaUrl)), nullptr);
  EXPECT_NE(disk.Find(baseUrl), nullptr);
  // The current delta fits and is kept; the next check asks nothing.
  answers[deltaUrl] = Build({}, {number(21), deltaOf(20)});
  TJxCertificateChain::VerifyChain(event, chain, status);
  EXPECT_EQ(status, StatusBit(csCertificateIsRevoked));
  ASSERT_NE(disk.Find(deltaUrl), nullptr);
  downloads.clear();
  TJxCertificateChain::VerifyChain(event, chain, status);
  EXPECT_EQ(status, StatusBit(csCertificateIsRevoked));
  EXPECT_TRUE(downloads.empty());
  SetCRLDownloader(nullptr);
}

// Points whose reasons field names no reason, indirect lists, points
// without an address, and a mirror: each row beside `openssl verify
// -crl_check -extended_crl` given every list served.
TEST_F(BuiltLists, PointsAsOpensslReadsThem) {
  ZQ_REQUIRE_OPENSSL();
  auto rootKey = ChainPrivateKey("root.key");
  TJxCertificate& root = *ChainCert("root");
  const TBytes indirect = Ext("2.5.29.28", true, El(0x30, El(0x84, {0xFF})));
  const TBytes byInt = Ext("2.5.29.29", true, El(0x30, El(0xA4, ChainCert("int")->GetSubjectName().Encode())));
  const TBytes indirectSerial = ChainCert("leafindirect")->GetSerialNumberBytes();
  const std::map<std::string, TBytes> lists = {
      {"bare", Build({})},
      {"c-only", Build({}, {Ext("2.5.29.28", true,
                                El(0x30, El(0xA0, El(0xA0, El(0x86, TBytes{'h', 't', 't', 'p', ':', '/', '/', 'c', 'r', 'l',
                                                                          '.', 't', 'e', 's', 't', '/', 'c', '.', 'c',
                                                                          'r', 'l'})))))})},
      {"root-indirect", BuildCRL(root, *rootKey, {}, {indirect}, kInTenYears)},
      {"root-indirect-revokes", BuildCRL(root, *rootKey, {{indirectSerial, {byInt, Reason(1)}}}, {indirect}, kInTenYears)},
  };
  const TJxCertificateStatusSet notFound = StatusBit(csCRLNotFound), revoked = StatusBit(csCertificateIsRevoked);
  const std::string indirectNote = "indirect CRLs are not supported";
  struct Row {
    const char* leaf;
    std::vector<std::pair<const char*, const char*>> served;  // URL's file -> list
    TJxCertificateStatusSet ours;
    bool opensslAccepts;
    std::string note = "";  // the note beside csCRLNotFound
    const char* why = "";   // why the verdicts differ
  };
  const std::vector<Row> rows = {
      // A reasons field that names no reason covers none.
      {"leafnoreasons", {{"int", "bare"}}, notFound, false},
      {"leafunusedreason", {{"int", "bare"}}, notFound, false},
      // Once every reason is covered the other points are not asked: the
      // list another point's mirror answers does not count.
      {"leafdp3", {{"a", "bare"}, {"b", "c-only"}}, 0, true},
      // Indirect lists are refused, and say so.
      {"leafindirect", {{"ind", "root-indirect-revokes"}}, notFound, false, indirectNote},
      {"leafindirect", {{"ind", "root-indirect"}}, notFound, true, indirectNote,
       "indirect CRLs are not supported here (RFC 5280 5: conforming applications are not required to support "
       "indirect CRLs); the status is left open"},
      {"leafcrlissuer", {{"ind", "root-indirect"}}, notFound, true, indirectNote,
       "a point named only by its CRL issuer is an indirect CRL's (RFC 5280 4.2.1.13), not supported here"},
      {"leafrelative", {{"int", "bare"}}, notFound, true,
       "CRL distribution points named relative to the CRL issuer are not supported",
       "a point named relative to its CRL issuer has no address to fetch from; openssl was given the list"},
  };
  (void)revoked;
  TempDir dir;
  for (const Row& row : rows) {
    std::string label = row.leaf;
    const std::string files = ServeRow(lists, row.served, dir, label);
    const TJxCertificateCheckNotes notes;
    const TJxCertificateStatusSet status = CheckServed(row.leaf);
    EXPECT_EQ(status, row.ours) << label << ": " << CertificateStatusText(status);
    EXPECT_EQ(notes.Of(csCRLNotFound), row.note) << label;
    const CommandResult verdict = OpensslVerify(row.leaf, "-crl_check -extended_crl -use_deltas", files);
    EXPECT_EQ(verdict.status == 0, row.opensslAccepts) << label << ": " << verdict.output;
    if (*row.why == '\0') {
      EXPECT_EQ(row.ours == 0, row.opensslAccepts) << label;
    }
  }
}

TEST(CRL, Cache) {
  ZQ_REQUIRE_CHAINS();
  TempDir dir;
  const std::string folder = dir.File("CRL");
  const std::string url = "http://crl.test/int.crl";
  // The file name: SHA-1 of the URL, as Python's hashlib computes it.
  const std::string name = RunCapture("/usr/bin/python3 -c \"import hashlib;print(hashlib.sha1(b'" + url +
                                      "').hexdigest(), end='')\"");
  ASSERT_EQ(name.size(), 40u);
  EXPECT_EQ(TJxCRLList::CacheName(url), name);
  {
    TJxCRLCache cache(folder);
    EXPECT_EQ(cache.Find(url), nullptr);
    EXPECT_TRUE(cache.Store(url, LoadCRL(ChainFile("int.crl")), *ChainCert("int")));
    EXPECT_NE(cache.Find(url), nullptr);
  }
  std::ifstream stored(folder + "/" + name + ".crl", std::ios::binary);
  ASSERT_TRUE(stored.good());
  {
    TJxCRLCache again(folder);
    auto crl = again.Find(url);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->GetRawData(), LoadCRL(ChainFile("int.crl"))->GetRawData());
    again.Remove(url);
    EXPECT_EQ(again.Find(url), nullptr);
  }
  // A damaged file is no list; the URL text never names a file.
  std::ofstream(folder + "/" + name + ".crl") << "damaged";
  EXPECT_EQ(TJxCRLCache(folder).Find(url), nullptr);
  TJxCRLCache(folder).Store("http://crl.test/../../escape", LoadCRL(ChainFile("root.crl")), *ChainCert("root"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + TJxCRLList::CacheName("http://crl.test/../../escape") + ".crl"));
  // Without a folder the cache keeps lists in memory only.
  TJxCRLCache memory("");
  memory.Store(url, LoadCRL(ChainFile("int.crl")), *ChainCert("int"));
  EXPECT_NE(memory.Find(url), nullptr);
}

// Only a list its issuer issued and signed is kept; one kept that fails
// that check (a file an older version kept unchecked, a list of another
// key) is dropped from memory and disk.
TEST(CRL, CacheKeepsOnlyWhatItsIssuerSigned) {
  ZQ_REQUIRE_CHAINS();
  TempDir dir;
  const std::string folder = dir.File("CRL");
  const std::string url = "http://crl.test/int.crl";
  const std::string file = folder + "/" + TJxCRLList::CacheName(url) + ".crl";
  TJxCertificate& issuer = *ChainCert("int");
  auto rootKey = ChainPrivateKey("root.key");
  const auto forged = CRLOf(BuildCRL(issuer, *rootKey, {}, {}, kInTenYears));
  const auto genuine = LoadCRL(ChainFile("int.crl"));
  TJxCRLCache cache(folder);
  // Another key, another issuer's name: nothing kept, nothing written.
  EXPECT_FALSE(cache.Store(url, forged, issuer));
  EXPECT_FALSE(cache.Store(url, LoadCRL(ChainFile("root.crl")), issuer));
  EXPECT_EQ(cache.Find(url), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(cache.Store(url, genuine, issuer));
  EXPECT_EQ(cache.Find(url, &issuer), genuine);

  // A forged file left in the folder: found unchecked, dropped when checked.
  std::filesystem::create_directories(folder);
  const TBytes der = forged->GetRawData();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                              static_cast<std::streamsize>(der.size()));
  TJxCRLCache fresh(folder);
  ASSERT_NE(fresh.Find(url), nullptr);
  EXPECT_EQ(fresh.Find(url, &issuer), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(fresh.Find(url), nullptr);
  // The signature is checked once per list and issuer, and a list taken in
  // anew is checked anew.
  EXPECT_TRUE(genuine->VerifySignature(issuer));
  EXPECT_FALSE(genuine->VerifySignature(*ChainCert("root")));
  TJxCRL reused;
  reused.SetRawData(genuine->GetRawData());
  EXPECT_TRUE(reused.IssuedBy(issuer));
  reused.SetRawData(der);
  EXPECT_FALSE(reused.IssuedBy(issuer));
}

class Obtaining : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChainFolder().empty()) GTEST_SKIP() << "openssl or faketime is missing";
    der = LoadCRL(ChainFile("int.crl"))->GetRawData();
    issuer = ChainCert("int");
    names.Add(std::make_unique<TJxGeneralName>("URL", url));
    SetCRLDownloader([this](const std::string& u, const TJxCRLDownloadLimits& limits) {
      downloads.push_back(u);
      lastLimits = limits;
      return body.empty() ? der : body;
    });
  }
  void TearDown() override {
    SetCRLDownloader(nullptr);
    SetCRLDownloadEnabled(true);
    SetCRLDownloadLimits(TJxCRLDownloadLimits());
  }
  std::shared_ptr<TJxCRL> Obtain(bool update, bool allowDownload, TJxStorage* storage = nullptr) {
    return TJxCRLList::ObtainCRL(nullptr, issuer, storage, update, names, callback.Event(), allowDownload, &cache);
  }
  // A list with the issuer's name signed by another key, valid for ten years.
  TBytes Forged() { return BuildCRL(*issuer, *ChainPrivateKey("root.key"), {}, {}, kInTenYears); }
  const std::string url = "http://crl.test/int.crl";
  TJxCertificate* issuer = nullptr;
  TBytes der, body;
  TJxGeneralNames names;
  std::vector<std::string> downloads;
  TJxCRLDownloadLimits lastLimits;
  CRLSource callback;
  TJxCRLCache cache{""};
};

TEST_F(Obtaining, DownloadsThenServesTheCachedCopy) {
  auto first = Obtain(false, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(downloads, std::vector<std::string>{url});
  EXPECT_EQ(first->Name(), TJxCRLList::CacheName(url));
  auto second = Obtain(false, true);
  EXPECT_EQ(second, first);
  EXPECT_EQ(downloads.size(), 1u);
  // A fresh copy is fetched when asked for.
  Obtain(true, true);
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_TRUE(callback.asked.empty());
}

TEST_F(Obtaining, RefusedDownloadsAskTheCallback) {
  callback.byUrl[url] = LoadCRL(ChainFile("root.crl"));
  // Not allowed for this certificate.
  EXPECT_EQ(Obtain(false, false), callback.byUrl[url]);
  // Switched off for the process.
  SetCRLDownloadEnabled(false);
  EXPECT_EQ(Obtain(false, true), callback.byUrl[url]);
  SetCRLDownloadEnabled(true);
  // A body over the cap.
  TJxCRLDownloadLimits small;
  small.MaxBytes = 64;
  SetCRLDownloadLimits(small);
  EXPECT_EQ(Obtain(false, true), callback.byUrl[url]);
  EXPECT_EQ(lastLimits.MaxBytes, 64);
  SetCRLDownloadLimits(TJxCRLDownloadLimits());
  // A body that is no list.
  body = {'<', 'h', 't', 'm', 'l', '>'};
  EXPECT_EQ(Obtain(false, true), callback.byUrl[url]);
  body.clear();
  EXPECT_EQ(callback.asked.size(), 4u);
  EXPECT_EQ(downloads.size(), 2u);
  // Only http and https: other schemes go to the callback untouched.
  for (const char* other : {"ldap://ldap.test/cn=CA?certificateRevocationList", "file:///etc/passwd",
                            "httpx://crl.test/a.crl", "ftp://crl.test/a.crl"}) {
    TJxGeneralNames only;
    only.Add(std::make_unique<TJxGeneralName>("URL", other));
    TJxCRLList::ObtainCRL(nullptr, issuer, nullptr, false, only, callback.Event(), true, &cache);
  }
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_EQ(callback.asked.size(), 8u);
}

TEST_F(Obtaining, WithoutAnHttpClient) {
  SetCRLDownloader(nullptr);
  try {
    TJxCRLList::Download(url);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_NE(std::string(e.what()).find("no HTTP client is installed"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TJxCRLList::Download("file:///etc/passwd"), EJxError);
  EXPECT_EQ(Obtain(false, true), nullptr);
}

TEST_F(Obtaining, StorageAndCacheCopies) {
  TestStorage storage;
  // The stored copy wins over a cached copy with the same next update.
  auto stored = std::make_unique<TJxCRL>();
  stored->SetRawData(der);
  stored->SetName(TJxCRLList::CacheName(url));
  storage.GetCRLs()->Add(stored.release());
  cache.Store(url, CRLOf(der), *issuer);
  auto found = Obtain(false, true, &storage);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, cache.Find(url));
  EXPECT_TRUE(downloads.empty());
  // A download replaces both copies.
  body = LoadCRL(ChainFile("int-idp-c.crl"))->GetRawData();
  auto fresh = Obtain(true, true, &storage);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetRawData(), body);
  EXPECT_EQ(storage.GetCRLs()->GetCount(), 1);
  EXPECT_EQ(storage.GetCRLs()->FindCRL(TJxCRLList::CacheName(url))->GetRawData(), body);
  EXPECT_EQ(cache.Find(url), fresh);
}

TEST_F(Obtaining, AnOutdatedDownloadServesOneCheckAndIsKeptNowhere) {
  // Past its next update, or without one: no later check could use it.
  TempDir dir;
  TJxCRLCache disk(dir.Path());
  TestStorage storage;
  for (std::optional<TDateTime> next : {std::optional<TDateTime>(CertificateClockNow() - 1), std::optional<TDateTime>()}) {
    body = BuildCRL(*issuer, *ChainPrivateKey("int.key"), {}, {}, next);
    auto got = TJxCRLList::ObtainCRL(nullptr, issuer, &storage, true, names, callback.Event(), true, &disk);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetRawData(), body);
    EXPECT_EQ(disk.Find(url), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.File(TJxCRLList::CacheName(url) + ".crl")));
    EXPECT_EQ(storage.GetCRLs()->GetCount(), 0);
  }
  // A current one is kept, and an outdated download replaces nothing.
  body.clear();
  TJxCRLList::ObtainCRL(nullptr, issuer, &storage, true, names, callback.Event(), true, &disk);
  body = BuildCRL(*issuer, *ChainPrivateKey("int.key"), {}, {}, CertificateClockNow() - 1);
  TJxCRLList::ObtainCRL(nullptr, issuer, &storage, true, names, callback.Event(), true, &disk);
  ASSERT_NE(disk.Find(url), nullptr);
  EXPECT_EQ(disk.Find(url)->GetRawData(), der);
  EXPECT_EQ(ReadFileBytes(dir.File(TJxCRLList::CacheName(url) + ".crl")), der);
  EXPECT_EQ(storage.GetCRLs()->FindCRL(TJxCRLList::CacheName(url))->GetRawData(), der);
}

TEST_F(Obtaining, AForgedDownloadServesOneCheckAndIsAskedAgain) {
  TestStorage storage;
  body = Forged();
  auto forged = Obtain(false, true, &storage);
  ASSERT_NE(forged, nullptr);
  EXPECT_EQ(forged->GetRawData(), body);  // the check that asked reports it
  EXPECT_EQ(cache.Find(url), nullptr);
  EXPECT_EQ(storage.GetCRLs()->GetCount(), 0);
  // The next check fetches again, and keeps the genuine list.
  body.clear();
  auto genuine = Obtain(false, true, &storage);
  ASSERT_NE(genuine, nullptr);
  EXPECT_EQ(genuine->GetRawData(), der);
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_EQ(Obtain(false, true, &storage)->GetRawData(), der);
  EXPECT_EQ(downloads.size(), 2u);
  ASSERT_EQ(storage.GetCRLs()->GetCount(), 1);
  // A forged fresh copy replaces nothing.
  body = Forged();
  EXPECT_EQ(Obtain(true, true, &storage)->GetRawData(), body);
  EXPECT_EQ(cache.Find(url), genuine);
  EXPECT_EQ(storage.GetCRLs()->GetCRL(0)->GetRawData(), der);
  // Without an issuer nothing vouches for a download: it is not kept.
  body.clear();
  TJxCRLCache other("");
  EXPECT_NE(TJxCRLList::ObtainCRL(nullptr, nullptr, nullptr, false, names, nullptr, true, &other), nullptr);
  EXPECT_EQ(other.Find(url), nullptr);
}

TEST_F(Obtaining, KeptCopiesTheIssuerRefusesAreDroppedAndFetchedAgain) {
  TempDir dir;
  const std::string file = dir.File(TJxCRLList::CacheName(url) + ".crl");
  const TBytes forged = Forged();
  auto plant = [&](TestStorage& storage) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(forged.data()),
                                                static_cast<std::streamsize>(forged.size()));
    auto item = std::make_unique<TJxCRL>();
    item->SetRawData(forged);
    item->SetName(TJxCRLList::CacheName(url));
    storage.GetCRLs()->Add(item.release());
  };
  // A chain not checked (no download allowed) may not drop anything: its
  // issuer could be the sender's own.
  {
    TJxCRLCache disk(dir.Path());
    TestStorage storage;
    plant(storage);
    auto found = TJxCRLList::ObtainCRL(nullptr, issuer, &storage, false, names, nullptr, false, &disk);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetRawData(), forged);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(storage.GetCRLs()->GetCount(), 1);
  }
  // A checked chain drops both copies and fetches the genuine list, which
  // takes their places.
  TJxCRLCache disk(dir.Path());
  TestStorage storage;
  plant(storage);
  auto genuine = TJxCRLList::ObtainCRL(nullptr, issuer, &storage, false, names, nullptr, true, &disk);
  ASSERT_NE(genuine, nullptr);
  EXPECT_EQ(genuine->GetRawData(), der);
  EXPECT_EQ(downloads.size(), 1u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(TBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), der);
  ASSERT_EQ(storage.GetCRLs()->GetCount(), 1);
  EXPECT_EQ(storage.GetCRLs()->GetCRL(0)->GetRawData(), der);
  // Unreachable once dropped: the copies are gone, the callback is asked.
  SetCRLDownloader(nullptr);
  TestStorage planted;
  plant(planted);
  TJxCRLCache again(dir.Path());
  EXPECT_EQ(TJxCRLList::ObtainCRL(nullptr, issuer, &planted, false, names, nullptr, true, &again), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(planted.GetCRLs()->GetCount(), 0);
}

// Through the chain check, as a connection makes it: a forged answer fails
// that check only; the next one fetches again and passes.
TEST_F(Obtaining, ChainCheckAfterAForgedAnswer) {
  TJxCRLCache disk("");
  std::map<std::string, std::vector<TBytes>> answers;
  answers[url] = {Forged(), der};
  answers["http://crl.test/root.crl"] = {LoadCRL(ChainFile("root.crl"))->GetRawData()};
  SetCRLDownloader([&](const std::string& u, const TJxCRLDownloadLimits&) {
    downloads.push_back(u);
    std::vector<TBytes>& queue = answers.at(u);
    TBytes next = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return next;
  });
  const TJxObtainCRLEvent event = [&](TJxCertificate* sender, TJxCertificate* from, TJxGeneralNames& n, bool update,
                                      bool allowDownload) {
    return TJxCRLList::ObtainCRL(sender, from, nullptr, update, n, nullptr, allowDownload, &disk);
  };
  const std::vector<TJxCertificate*> chain = {ChainCert("leaf"), ChainCert("int"), ChainCert("root")};
  TJxCertificateStatusSet status = 0;
  {
    // The list's signature is what failed, and the check says so.
    const TJxCertificateCheckNotes notes;
    TJxCertificateChain::VerifyChain(event, chain, status);
    EXPECT_EQ(status, StatusBit(csCRLIsNotValid));
    EXPECT_EQ(notes.MessageOf(csCRLIsNotValid), "The CRL signature is not valid");
  }
  TJxCertificateChain::VerifyChain(event, chain, status);
  EXPECT_EQ(status, 0);
  TJxCertificateChain::VerifyChain(event, chain, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(downloads.begin(), downloads.end(), url), 2);
}

// Mutated lists: taking them in, their extensions and the lookup either
// work or raise EJxError, and never crash (sanitizers in CI).
TEST(CRL, MutatedListsFailCleanly) {
  ZQ_REQUIRE_CHAINS();
  // Entries with every extension the index reads: a reason, a certificate
  // issuer (an indirect list), an invalidity date, one critical nobody knows.
  const TBytes otherIssuer = Ext("2.5.29.29", true, El(0x30, El(0xA4, ChainCert("root")->GetSubjectName().Encode())));
  const TBytes invalidity = Ext("2.5.29.24", false, El(0x18, TBytes{'2', '0', '2', '6', '0', '1', '0', '1', '0', '0',
                                                                    '0', '0', '0', '0', 'Z'}));
  const TBytes indirect = Ext("2.5.29.28", true, El(0x30, El(0x84, {0xFF})));
  const TBytes built = BuildCRL(*ChainCert("int"), *ChainPrivateKey("int.key"),
                                {{TBytes{0x01}, {Reason(1), invalidity}},
                                 {TBytes{0x00, 0x80}, {otherIssuer, Reason(8)}},
                                 {TBytes{0x03}, {Ext("1.3.6.1.4.1.99999.9", true, El(0x05, {}))}}},
                                {indirect}, kInTenYears);
  std::vector<TBytes> corpus = {LoadCRL(ChainFile("int.crl"))->GetRawData(),
                                LoadCRL(ChainFile("int-idp-c.crl"))->GetRawData(), built};
  EXPECT_FALSE(CRLOf(built)->IsUsable());
  std::mt19937 rng(125);
  int accepted = 0;
  for (int round = 0; round < 900; ++round) {
    TBytes der = corpus[round % corpus.size()];
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits && !der.empty(); ++k) {
      const size_t at = rng() % der.size();
      switch (rng() % 3) {
        case 0: der[at] = static_cast<uint8_t>(rng()); break;
        case 1: der.erase(der.begin() + static_cast<ptrdiff_t>(at)); break;
        default: der.insert(der.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    TJxCRL crl;
    try {
      crl.SetRawData(der);
    } catch (const EJxError&) {
      continue;
    }
    ++accepted;
    TJxCRLReason reason;
    for (auto step : std::initializer_list<std::function<void()>>{
             [&] { crl.GetCRLExtensions(); }, [&] { crl.IsUsable(); }, [&] { crl.GetNextUpdate(); },
             [&] { crl.IsRevoked(ChainCert("leafrev"), reason); }, [&] { crl.VerifySignature(*ChainCert("int")); }}) {
      try {
        step();
      } catch (const EJxError&) {
      }
    }
  }
  EXPECT_GT(accepted, 20);
}
