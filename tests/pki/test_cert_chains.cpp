// Chain verification over the chains make_chains.sh builds with openssl,
// with `openssl verify` as the oracle: every row gives the chain, our status
// set, and openssl's verdict. Where the two agree the row says so; where
// this library decides otherwise by design the row says why. The clock
// edges run in a child process under faketime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/MutationFuzz.h"
#include "common/RunCommand.h"
#include "pki/CertTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

constexpr TJxCertificateStatusSet S(std::initializer_list<TJxCertificateStatus> members) {
  TJxCertificateStatusSet s = 0;
  for (auto m : members) s |= StatusBit(m);
  return s;
}

struct ChainCase {
  const char* what;
  std::vector<std::string> chain;  // end entity first; the last is the anchor
  TJxCertificateStatusSet ours;
  bool withCRLs;
  // openssl verify: "OK", or a piece of its error text; a reason when this
  // library decides otherwise on purpose.
  const char* openssl;
  const char* differsBecause = nullptr;
};

const std::vector<ChainCase>& ChainCases() {
  static const std::vector<ChainCase> cases = {
      {"RSA chain", {"leaf", "int", "root"}, 0, false, "OK"},
      {"RSA chain with CRLs", {"leaf", "int", "root"}, 0, true, "OK"},
      {"revoked end entity", {"leafrev", "int", "root"}, S({csCertificateIsRevoked}), true, "certificate revoked"},
      {"no CRL for the distribution point", {"leafrev", "int", "root"}, S({csCRLNotFound}), false,
       "unable to get certificate CRL"},
      {"CA under a pathLen 0 CA", {"leafsub", "sub", "int", "root"}, S({csInvalidBasicConstraints}), false,
       "path length constraint exceeded"},
      {"issuer without basic constraints", {"leafnobc", "nobc", "root"}, S({csInvalidBasicConstraints}), false,
       "invalid CA certificate"},
      {"issuer without keyCertSign", {"leafnoku", "noku", "root"}, S({csInvalidKeyUsage}), false,
       "key usage does not include certificate signing"},
      {"critical extension nobody knows", {"leafcrit", "int", "root"}, S({csUnknownCriticalExtension}), false,
       "unhandled critical extension"},
      {"critical freshest-CRL extension", {"leaffresh", "int", "root"}, S({csUnknownCriticalExtension}), false,
       "unhandled critical extension"},
      {"expired end entity", {"leafexpired", "int", "root"}, S({csExpired}), false, "certificate has expired"},
      {"end entity not yet valid", {"leaffuture", "int", "root"}, S({csExpired}), false, "certificate is not yet valid"},
      {"SHA-1 signature", {"leafsha1", "int", "root"}, S({csInsecureSignature}), false, "OK",
       "SHA-1 signatures are reported as insecure (the caller decides)"},
      {"MD5 signature", {"leafmd5", "int", "root"}, S({csForbiddenSignature}), false, "OK",
       "MD5 signatures are reported as forbidden"},
      {"critical policy the issuer does not list", {"leafpolicy", "int", "root"}, S({csInvalidPolicies}), false, "OK",
       "a critical policies extension must be covered by the issuer's policies"},
      {"chain without its root", {"leaf", "int"}, S({csUntrustedRoot}), false, "unable to get local issuer certificate"},
      {"EC chain (P-256 under P-384)", {"ecleaf", "ecint", "ecroot"}, 0, false, "OK"},
      {"Ed25519 chain", {"edleaf", "edroot"}, 0, false, "OK"},
      {"DSA chain", {"dsaleaf", "dsaroot"}, 0, false, "OK"},
      {"RSASSA-PSS signature", {"pssleaf", "root"}, 0, false, "OK"},
      {"wrong issuer", {"leaf", "ecint", "ecroot"}, S({csIssuerNotEqualSubject, csInvalidSignature}), false,
       "unable to get local issuer certificate"},
      {"self-signed certificate alone", {"root"}, 0, false, "OK"},
      // Name constraints, critical and not, on the CA above the end entity
      // and on the one above that.
      {"names inside the permitted subtrees", {"nc-in", "nc", "root"}, 0, false, "OK"},
      {"DNS name outside the permitted subtree", {"nc-out", "nc", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"DNS name in an excluded subtree", {"nc-excl", "nc", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"IP address outside the permitted subtree", {"nc-ip-out", "nc", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"IP address in an excluded subtree", {"nc-ip-excl", "nc", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"host-name CN outside, no SAN", {"nc-cn-out", "nc", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"host-name CN inside, no SAN", {"nc-cn-in", "nc", "root"}, 0, false, "OK"},
      {"non-critical constraints, inside", {"ncsoft-in", "ncsoft", "root"}, 0, false, "OK"},
      {"non-critical constraints, outside", {"ncsoft-out", "ncsoft", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"below an intermediate under the constrained CA, inside", {"ncsub-in", "ncsub", "nc", "root"}, 0, false, "OK"},
      {"below an intermediate under the constrained CA, outside", {"ncsub-out", "ncsub", "nc", "root"},
       S({csInvalidSubjectName}), false, "permitted subtree violation"},
      {"subject inside the permitted directory", {"ncdir-in", "ncdir", "root"}, 0, false, "OK"},
      {"subject outside the permitted directory", {"ncdir-out", "ncdir", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      // A CA's key rollover: a self-issued intermediate of another key,
      // exempt from the path length of the CA above it and, below a
      // constrained CA, from its name constraints (only the end entity's
      // names count).
      {"key rollover", {"roll-leaf", "roll-b", "roll-a", "root"}, 0, false, "OK"},
      {"key rollover below a constrained CA, inside", {"ncroll-in", "ncroll-b", "ncroll-a", "nc", "root"}, 0, false,
       "OK"},
      {"key rollover below a constrained CA, outside", {"ncroll-out", "ncroll-b", "ncroll-a", "nc", "root"},
       S({csInvalidSubjectName}), false, "permitted subtree violation"},
      {"a CA of the issuer's name with another key", {"roll-a-leaf", "roll-x", "root"}, S({csInvalidSignature}), false,
       "unable to get local issuer certificate"},
      // rfc822Name constraints, against subjectAltName emails and the
      // subject's emailAddress (checked even beside a subjectAltName email).
      {"email at the permitted host", {"ncem-in", "ncem", "root"}, 0, false, "OK"},
      {"email at another host", {"ncem-out", "ncem", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"subject email at the permitted host", {"ncem-subj-in", "ncem", "root"}, 0, false, "OK"},
      {"subject email at another host", {"ncem-subj-out", "ncem", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"permitted email, subject email outside", {"ncem-both", "ncem", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"email below the permitted host", {"ncem-sub", "ncem", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"email without @", {"ncem-noat", "ncem", "root"}, S({csInvalidSubjectName}), false,
       "unsupported or invalid name syntax"},
      {"no email under email constraints", {"ncem-dns", "ncem", "root"}, 0, false, "OK"},
      {"critical email constraint, inside", {"ncemc-in", "ncemc", "root"}, 0, false, "OK"},
      {"critical email constraint, outside", {"ncemc-out", "ncemc", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"email in the permitted domain", {"ncemd-in", "ncemd", "root"}, 0, false, "OK"},
      {"email at the domain itself", {"ncemd-out", "ncemd", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"the permitted mailbox, host in capitals", {"ncemm-in", "ncemm", "root"}, 0, false, "OK"},
      {"the permitted mailbox, local part in capitals", {"ncemm-out", "ncemm", "root"}, S({csInvalidSubjectName}),
       false, "permitted subtree violation"},
      {"critical excluded email host, other host", {"ncemx-in", "ncemx", "root"}, 0, false, "OK"},
      {"critical excluded email host", {"ncemx-out", "ncemx", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"excluded email host in the subject", {"ncemx-subj", "ncemx", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"excluded email host, subject email elsewhere", {"ncemxs-in", "ncemxs", "root"}, 0, false, "OK"},
      {"excluded email host, subject email in capitals", {"ncemxs-out", "ncemxs", "root"}, S({csInvalidSubjectName}),
       false, "excluded subtree violation"},
      // URI constraints, against the host of the URI's authority.
      {"URI at the permitted host (with a port)", {"ncuh-in", "ncuh", "root"}, 0, false, "OK"},
      {"URI below the permitted host", {"ncuh-sub", "ncuh", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"URI in the permitted domain", {"ncud-in", "ncud", "root"}, 0, false, "OK"},
      {"URI at the permitted domain itself", {"ncud-self", "ncud", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"URI outside the permitted domain", {"ncud-out", "ncud", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"URI without a host, permitted domain", {"ncud-nohost", "ncud", "root"}, S({csInvalidSubjectName}), false,
       "unsupported or invalid name syntax"},
      {"URI with userinfo in the permitted domain", {"ncud-userinfo", "ncud", "root"}, 0, false, "OK"},
      {"URI with an IP address, permitted domain", {"ncud-ip", "ncud", "root"}, S({csInvalidSubjectName}), false,
       "permitted subtree violation"},
      {"URI outside the excluded domain", {"ncux-in", "ncux", "root"}, 0, false, "OK"},
      {"URI in the excluded domain", {"ncux-out", "ncux", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"URI without a host, excluded domain", {"ncux-nohost", "ncux", "root"}, S({csInvalidSubjectName}), false,
       "unsupported or invalid name syntax"},
      {"URI with userinfo in the excluded domain", {"ncux-userinfo", "ncux", "root"}, S({csInvalidSubjectName}), false,
       "excluded subtree violation"},
      {"URI with an IPv6 address, excluded domain", {"ncux-ip", "ncux", "root"}, S({csInvalidSubjectName}), false, "OK",
       "a URI whose host is no domain name cannot be placed against URI constraints, excluded ones too"},
  };
  return cases;
}

std::string OpensslVerdict(const ChainCase& c) {
  std::string cmd = "openssl verify -CAfile " + ChainFile(c.chain.back() + ".pem");
  if (c.chain.size() > 2) {
    // The intermediates in one file.
    const std::string untrusted = ChainFolder() + "/untrusted-" + c.chain.front() + ".pem";
    std::string cat = "cat";
    for (size_t i = 1; i + 1 < c.chain.size(); ++i) cat += " " + ChainFile(c.chain[i] + ".pem");
    RunCommand(cat + " > " + untrusted);
    cmd += " -untrusted " + untrusted;
  }
  if (c.chain.size() == 2 && c.chain.back() == "int") {
    // Without the root: int is offered as untrusted only, another root is
    // the only anchor.
    cmd = "openssl verify -CAfile " + ChainFile("edroot.pem") + " -untrusted " + ChainFile("int.pem");
  }
  if (c.withCRLs || std::string(c.openssl).find("CRL") != std::string::npos) {
    cmd += " -crl_check";
    if (c.withCRLs) cmd += " -CRLfile " + ChainFile("int.crl");
  }
  cmd += " " + ChainFile(c.chain.front() + ".pem") + " 2>&1";
  return RunCommand(cmd).output;
}

TJxCertificateStatusSet Verify(const ChainCase& c, CRLSource* crls) {
  std::vector<TJxCertificate*> chain;
  for (const std::string& n : c.chain) chain.push_back(ChainCert(n));
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(crls ? crls->Event() : TJxObtainCRLEvent(), chain, status);
  return status;
}

CRLSource ChainCRLs() {
  CRLSource src;
  src.byUrl["http://crl.test/int.crl"] = LoadCRL(ChainFile("int.crl"));
  src.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
  return src;
}

}  // namespace

TEST(CertChains, AgainstOpensslVerify) {
  ZQ_REQUIRE_CHAINS();
  for (const ChainCase& c : ChainCases()) {
    const bool checkRevocation = c.withCRLs || std::string(c.openssl).find("CRL") != std::string::npos;
    CRLSource crls = c.withCRLs ? ChainCRLs() : CRLSource{};
    const TJxCertificateStatusSet ours = Verify(c, checkRevocation ? &crls : nullptr);
    EXPECT_EQ(CertificateStatusText(ours), CertificateStatusText(c.ours)) << c.what;
    const std::string verdict = OpensslVerdict(c);
    EXPECT_NE(verdict.find(c.openssl), std::string::npos) << c.what << ": openssl said " << verdict;
    // Agreement: both accept or both refuse, unless the row says why not.
    const bool opensslOk = std::string(c.openssl) == "OK";
    if (!c.differsBecause) EXPECT_EQ(ours == 0, opensslOk) << c.what;
    else EXPECT_NE(ours == 0, opensslOk) << c.what << " (" << c.differsBecause << ")";
  }
}

TEST(CertChains, BrokenSignatureAndMismatchedAlgorithm) {
  ZQ_REQUIRE_CHAINS();
  TBytes der = ChainCert("leaf")->GetRawData();
  // The last byte of the signature.
  der.back() ^= 0x01;
  TJxCertificate broken;
  broken.SetRawData(der);
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(nullptr, {&broken, ChainCert("int"), ChainCert("root")}, status);
  EXPECT_EQ(status, StatusBit(csInvalidSignature));

  // The outer algorithm made sha384WithRSAEncryption while the signed part
  // still names sha256WithRSAEncryption: refused whatever the signature.
  TBytes swapped = ChainCert("leaf")->GetRawData();
  const TBytes sha256 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
  auto last = std::find_end(swapped.begin(), swapped.end(), sha256.begin(), sha256.end());
  ASSERT_NE(last, swapped.end());
  *(last + 8) = 0x0c;
  TJxCertificate mismatched;
  mismatched.SetRawData(swapped);
  EXPECT_FALSE(mismatched.VerifySignature(*ChainCert("int")));
}

TEST(CertChains, RevocationListsOnlyFetchedForVerifiedChains) {
  ZQ_REQUIRE_CHAINS();
  CRLSource crls = ChainCRLs();
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(crls.Event(), {ChainCert("leaf"), ChainCert("int"), ChainCert("root")}, status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(crls.asked, (std::vector<std::string>{"http://crl.test/int.crl", "http://crl.test/root.crl"}));
  EXPECT_EQ(crls.downloadsAllowed, (std::vector<bool>{true, true}));

  // A chain that ends in no anchor: lists may be looked up, not fetched.
  CRLSource loose = ChainCRLs();
  TJxCertificateChain::VerifyChain(loose.Event(), {ChainCert("leaf"), ChainCert("int")}, status);
  EXPECT_EQ(status, StatusBit(csUntrustedRoot));
  ASSERT_FALSE(loose.downloadsAllowed.empty());
  for (bool allowed : loose.downloadsAllowed) EXPECT_FALSE(allowed);

  // A broken signature anywhere: no fetch for any certificate.
  TBytes der = ChainCert("int")->GetRawData();
  der.back() ^= 0x01;
  TJxCertificate brokenInt;
  brokenInt.SetRawData(der);
  CRLSource broken = ChainCRLs();
  TJxCertificateChain::VerifyChain(broken.Event(), {ChainCert("leaf"), &brokenInt, ChainCert("root")}, status);
  EXPECT_TRUE(status & StatusBit(csInvalidSignature));
  for (bool allowed : broken.downloadsAllowed) EXPECT_FALSE(allowed);

  // A CRL that is no list of the point's issuer is not used.
  CRLSource wrong;
  wrong.byUrl["http://crl.test/int.crl"] = LoadCRL(ChainFile("root.crl"));
  wrong.byUrl["http://crl.test/root.crl"] = LoadCRL(ChainFile("root.crl"));
  TJxCertificateChain::VerifyChain(wrong.Event(), {ChainCert("leafrev"), ChainCert("int"), ChainCert("root")}, status);
  EXPECT_EQ(status, StatusBit(csCRLIsNotValid));
}

TEST(CertChains, SingleCertificateChecks) {
  ZQ_REQUIRE_CHAINS();
  // A chain of one self-signed certificate: nothing to report.
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(nullptr, {ChainCert("edroot")}, status);
  EXPECT_EQ(status, 0);
  // An empty chain stays untrusted.
  TJxCertificateChain::VerifyChain(nullptr, {}, status);
  EXPECT_EQ(status, StatusBit(csUntrustedRoot));
  // A trust anchor that is not self-signed still gets the checks of its
  // own (here its expiry).
  status = StatusBit(csUntrustedRoot);
  ChainCert("leafexpired")->VerifyCertificate(nullptr, nullptr, status);
  EXPECT_EQ(status, S({csUntrustedRoot, csExpired}));
  EXPECT_TRUE(ChainCert("root")->IsSelfSigned());
  EXPECT_FALSE(ChainCert("int")->IsSelfSigned());
  EXPECT_FALSE(ChainCert("int")->IsSelfIssued());
}

// Trust comes from the caller: a chain whose last certificate the caller
// does not name a trust anchor stays untrusted however self-signed that
// certificate is, its other findings still counted and no list fetched for
// it (openssl says the same of a root it was not given as trusted).
TEST(CertChains, OnlyTheCallersAnchorEndsAChainAsTrusted) {
  ZQ_REQUIRE_CHAINS();
  CRLSource crls = ChainCRLs();
  TJxCertificateStatusSet status = 0;
  TJxCertificateChain::VerifyChain(crls.Event(), {ChainCert("leaf"), ChainCert("int"), ChainCert("root")}, status,
                                   TJxChainEnd::Untrusted);
  EXPECT_EQ(status, StatusBit(csUntrustedRoot));
  ASSERT_FALSE(crls.downloadsAllowed.empty());
  for (bool allowed : crls.downloadsAllowed) EXPECT_FALSE(allowed);
  TJxCertificateChain::VerifyChain(nullptr, {ChainCert("leafexpired"), ChainCert("int"), ChainCert("root")}, status,
                                   TJxChainEnd::Untrusted);
  EXPECT_EQ(status, S({csUntrustedRoot, csExpired}));
  TJxCertificateChain::VerifyChain(nullptr, {ChainCert("edroot")}, status, TJxChainEnd::Untrusted);
  EXPECT_EQ(status, StatusBit(csUntrustedRoot));
  // The same chains with the root named the anchor.
  TJxCertificateChain::VerifyChain(nullptr, {ChainCert("leaf"), ChainCert("int"), ChainCert("root")}, status,
                                   TJxChainEnd::TrustAnchor);
  EXPECT_EQ(status, 0);
  const std::string verdict = RunCommand("openssl verify -CAfile " + ChainFile("edroot.pem") + " -untrusted " +
                                         ChainFile("root.pem") + " -untrusted " + ChainFile("int.pem") + " " +
                                         ChainFile("leaf.pem") + " 2>&1")
                                  .output;
  EXPECT_NE(verdict.find("self-signed certificate in certificate chain"), std::string::npos) << verdict;
}

// A budget of signature trials that runs out leaves its question open: the
// self-signed test answers OutOfTrials (nothing kept), and the issuer search
// answers none rather than a guess by name, with RanOut telling why.
TEST(CertChains, SpentTrialsNeverAnswerNo) {
  ZQ_REQUIRE_CHAINS();
  TJxCertificate root;
  root.SetRawData(ChainCert("root")->GetRawData());
  TJxSignatureTrials none(0);
  EXPECT_EQ(root.IsSelfSigned(none), TJxBoundedAnswer::OutOfTrials);
  EXPECT_TRUE(none.RanOut());
  TJxSignatureTrials one(1);
  EXPECT_EQ(root.IsSelfSigned(one), TJxBoundedAnswer::Yes);
  EXPECT_FALSE(one.RanOut());
  TJxSignatureTrials noneAgain(0);
  EXPECT_EQ(root.IsSelfSigned(noneAgain), TJxBoundedAnswer::Yes);  // the answer was kept
  // Not self-issued: no trial needed.
  EXPECT_EQ(ChainCert("int")->IsSelfSigned(noneAgain), TJxBoundedAnswer::No);
  EXPECT_FALSE(noneAgain.RanOut());

  // roll-leaf-noaki names no key; of the three CAs of its issuer's name only
  // roll-b's key signed it, and it comes last.
  TJxCertificate& leaf = *ChainCert("roll-leaf-noaki");
  const std::vector<TJxCertificate*> named{ChainCert("roll-x"), ChainCert("roll-a"), ChainCert("roll-b")};
  EXPECT_EQ(TJxCertificateChain::FindIssuer(leaf, named), ChainCert("roll-b"));
  for (int budget = 0; budget < 3; ++budget) {
    SCOPED_TRACE(budget);
    TJxSignatureTrials trials(budget);
    EXPECT_EQ(TJxCertificateChain::FindIssuer(leaf, named, &trials), nullptr);
    EXPECT_TRUE(trials.RanOut());
  }
  TJxSignatureTrials enough(3);
  EXPECT_EQ(TJxCertificateChain::FindIssuer(leaf, named, &enough), ChainCert("roll-b"));
  EXPECT_FALSE(enough.RanOut());
  // The cap per link is no budget of the caller: past it the choice by name
  // stands (and the chain check then finds the signature wrong).
  const std::vector<TJxCertificate*> five{ChainCert("roll-x"), ChainCert("roll-a"), ChainCert("roll-x"),
                                          ChainCert("roll-a"), ChainCert("roll-b")};
  TJxSignatureTrials plenty(8);
  EXPECT_EQ(TJxCertificateChain::FindIssuer(leaf, five, &plenty), ChainCert("roll-x"));
  EXPECT_FALSE(plenty.RanOut());
}

// The clock edges: leafedge is valid from 2030-01-01 00:00:00 to
// 2030-06-30 00:00:00 UTC. The child checks one instant under faketime, its
// clock stopped there, in a time zone far from UTC, so local time could not
// pass for UTC.
TEST(CertChains, ValidityEdgesInUtc) {
  ZQ_REQUIRE_CHAINS();
  struct Edge {
    const char* at;  // seconds since 1970 (UTC), given to faketime as such
    const char* utc;
    bool expired;
  };
  const Edge edges[] = {{"1893455998", "2029-12-31 23:59:58", true},
                        {"1893456001", "2030-01-01 00:00:01", false},
                        {"1909007998", "2030-06-29 23:59:58", false},
                        {"1909008001", "2030-06-30 00:00:01", true}};
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Adak"})
    for (const Edge& e : edges) {
      const CommandResult r = RunAtTime(e.at, "CertChains.ValidityEdgeChild",
                                        std::string("TZ=") + zone + " ZQ_CERT_EDGE_FILE=" + ChainFile("leafedge.pem") +
                                            " ZQ_CERT_EDGE_EXPIRED=" + (e.expired ? "1" : "0"),
                                        /*frozen=*/true);
      EXPECT_EQ(r.status, 0) << zone << " " << e.utc << "\n" << r.output;
      EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << zone << " " << e.utc << "\n" << r.output;
    }
}

TEST(CertChains, ValidityEdgeChild) {
  const char* file = std::getenv("ZQ_CERT_EDGE_FILE");
  if (!file) GTEST_SKIP() << "run by ValidityEdgesInUtc";
  TJxCertificate c;
  c.ImportFromFile(file);
  TJxCertificateStatusSet status = 0;
  c.VerifyCertificate(nullptr, nullptr, status);
  const bool expired = (status & StatusBit(csExpired)) != 0;
  EXPECT_EQ(expired, std::string(std::getenv("ZQ_CERT_EDGE_EXPIRED")) == "1")
      << "now " << DateTimeToStr(CertificateClockNow());
}

// Mutations of the constrained CA: the name-constraints check of the chain
// either decides or the certificate is refused with EJxError; never a crash
// (run under the sanitizers in CI). A mutation that reaches the extension
// and leaves it unreadable refuses the path.
TEST(CertChains, MutatedNameConstraintsFailCleanly) {
  ZQ_REQUIRE_CHAINS();
  const TBytes seed = ChainCert("nc")->GetRawData();
  FuzzAllowing(
      "name constraints", seed, [](const std::exception& e) { return dynamic_cast<const EJxError*>(&e) != nullptr; },
      [&](const TBytes& der) {
        TJxCertificate c;
        c.SetRawData(der);
        TJxCertificateStatusSet status = 0;
        TJxCertificateChain::VerifyChain(nullptr, {ChainCert("nc-out"), &c, ChainCert("root")}, status);
        // A leaf outside the constraints never passes with them in force.
        if (status == 0) {
          EXPECT_EQ(c.GetRawData(), seed);
        }
      },
      800);
  // Mutated e-mail addresses and URIs below their constraints: a status,
  // never a crash.
  for (const auto& [leaf, ca] : {std::pair{"ncem-both", "ncem"}, std::pair{"ncud-userinfo", "ncud"}}) {
    FuzzAllowing(
        leaf, ChainCert(leaf)->GetRawData(),
        [](const std::exception& e) { return dynamic_cast<const EJxError*>(&e) != nullptr; },
        [&](const TBytes& der) {
          TJxCertificate c;
          c.SetRawData(der);
          TJxCertificateStatusSet status = 0;
          TJxCertificateChain::VerifyChain(nullptr, {&c, ChainCert(ca), ChainCert("root")}, status);
        },
        400);
  }
}
