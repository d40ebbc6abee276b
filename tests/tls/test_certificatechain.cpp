// The server certificate check: host names (RFC 6125 and RFC 2818 rules),
// chain ordering and anchors (the CA certificate, the system store), the
// TLS rules on the leaf, and the database handler's subject list and cipher
// list. Certificates come from tests/server/tls_certs.sh, and the paths
// through certificates of one name from tests/pki/make_chains.sh; openssl
// verify is the oracle for the chains.
#include <gtest/gtest.h>

#include <chrono>

#include "pki/CertTestKit.h"
#include "pki/JxCRL.h"
#include "pki/JxCryptoAPIStorage.h"
#include "tls/JxTlsCertificateChain.h"
#include "tls/SSLIOHandler.h"
#include "tls/TlsPeers.h"

using namespace zq;
using namespace tlstest;

namespace {

using A = TJxSSLCipherAlgorithm;

class CertificateChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
  }
  static std::shared_ptr<TJxTlsCertificate> Load(const std::string& name) {
    auto c = TestCertificates::Get().Certificate(name + ".pem");
    auto der = c->GetRawData();
    return TJxTlsX509Certificate::FromDer(der.data(), der.size());
  }
  // The status of a server chain checked against the test CA (or none).
  static TJxCertificateStatusSet Check(std::vector<std::string> names, const std::string& host, bool withCA = true,
                                       const std::function<void(TJxSecurityOptions&)>& set = nullptr) {
    TJxTlsCertificateList list;
    for (const auto& n : names) list.push_back(Load(n));
    TJxSecurityOptions o;
    o.CheckReceivedChain = true;
    o.HostName = host;
    if (withCA) o.CACertificate = Load("ca");
    if (set) set(o);
    return TJxTLSCertificateChain::VerifyChain(list, o);
  }
};

TEST(HostNames, PresentedNameRules) {
  struct Case {
    const char* host;
    const char* name;
    bool match;
  } cases[] = {
      {"db.example.com", "db.example.com", true},
      {"DB.Example.COM", "db.example.com", true},
      {"db.example.com.", "db.example.com", true},
      {"db.example.com", "db.example.com.", true},
      {"db.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.db.example.com", "*.example.com", false},
      {"db.com", "*.com", false},
      {"db.example.com", "d*.example.com", false},
      {"db.example.com", "*b.example.com", false},
      {"db.example.com", "db.*.com", false},
      {"db.example.com", "*.*.com", false},
      {"db.example.com", "*", false},
      {"db.example.com", "?b.example.com", false},
      {"db.example.com", "db.example.org", false},
      {"db..example.com", "db..example.com", false},
      {"", "db.example.com", false},
      {"db.example.com", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TJxTLSCertificateChain::HostNameMatches(c.host, c.name), c.match) << c.host << " / " << c.name;
}

TEST(HostNames, AddressesInTextForm) {
  EXPECT_EQ(ParseIPAddress("127.0.0.1"), (TBytes{127, 0, 0, 1}));
  EXPECT_EQ(ParseIPAddress("[::1]").size(), 16u);
  EXPECT_EQ(ParseIPAddress("::ffff:10.0.0.1").size(), 16u);
  for (const char* t : {"localhost", "127.0.0", "127.0.0.1.5", "1:2:3", "", "[127.0.0.1"})
    EXPECT_TRUE(ParseIPAddress(t).empty()) << t;
}

TEST_F(CertificateChain, TheLeafNamesTheHost) {
  struct Case {
    const char* cert;
    const char* host;
    bool match;
  } cases[] = {
      {"server-rsa", "localhost", true},     {"server-rsa", "LOCALHOST", true},
      {"server-rsa", "127.0.0.1", true},     {"server-rsa", "127.0.0.2", false},
      {"server-rsa", "::1", false},          {"server-rsa", "other.test", false},
      {"wronghost", "elsewhere.invalid", true}, {"wronghost", "localhost", false},
      {"wronghost", "127.0.0.1", false},
      // The common name counts only where no DNS name is given.
      {"cnonly", "cnonly.test", true},       {"cnonly", "other.test", false},
      {"sanwins", "san.test", true},         {"sanwins", "cn.test", false},
      // An address is never matched by a common name or a DNS name.
      {"cnonly", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TJxTLSCertificateChain::CertificateMatchesHost(*X509Of(Load(c.cert).get()), c.host), c.match)
        << c.cert << " / " << c.host;
}

TEST_F(CertificateChain, FindingsOfTheChecks) {
  const auto bit = [](TJxCertificateStatus s) { return StatusBit(s); };
  EXPECT_EQ(Check({"server-rsa"}, "localhost"), 0);
  EXPECT_EQ(Check({"server-ec"}, "127.0.0.1"), 0);
  EXPECT_EQ(Check({"server-rsa"}, "127.0.0.2"), bit(csInvalidSubjectName));
  EXPECT_EQ(Check({"server-rsa"}, ""), 0);  // no name asked for, none checked
  EXPECT_EQ(Check({"expired"}, "localhost"), bit(csExpired));
  EXPECT_EQ(Check({"expired"}, "localhost", false), bit(csExpired) | bit(csUntrustedRoot));
  EXPECT_EQ(Check({"untrusted"}, "localhost"), bit(csUntrustedRoot));
  EXPECT_EQ(Check({"server-rsa"}, "localhost", false), bit(csUntrustedRoot));
  EXPECT_EQ(Check({"clientonly"}, "localhost"), bit(csInvalidKeyUsage));
  EXPECT_EQ(Check({"kenc"}, "localhost"), bit(csInvalidKeyUsage));
  // A leaf that signed the server's certificate is no CA.
  EXPECT_TRUE(Check({"leafca-server", "leafca"}, "localhost") & bit(csInvalidBasicConstraints));
  // The user's check has the last word.
  EXPECT_EQ(Check({"untrusted"}, "localhost", true,
                  [](TJxSecurityOptions& o) {
                    o.OnRemoteCertificateValidation = [](TObject*, const TJxTlsCertificate* leaf,
                                                         const TJxTlsCertificateList& chain,
                                                         TJxCertificateStatusSet& s) {
                      EXPECT_NE(leaf, nullptr);
                      EXPECT_EQ(chain.size(), 1u);
                      s = 0;
                    };
                  }),
            0);
}

TEST_F(CertificateChain, OrderingAndAnchors) {
  // Sent as leaf, root, intermediate: checked as leaf, intermediate, with
  // the root the server sent not taken as the anchor.
  TJxTlsCertificateList list = {Load("inter-server"), Load("ca"), Load("inter")};
  TJxSecurityOptions o;
  o.CheckReceivedChain = true;
  o.CACertificate = Load("ca");
  EXPECT_EQ(TJxTLSCertificateChain::VerifyChain(list, o), 0);
  EXPECT_EQ(X509Of(list[1].get())->GetSubject(), "zq intermediate CA");
  EXPECT_EQ(X509Of(list[2].get())->GetSubject(), "zq test CA");
  TJxTlsCertificateList rootOnly = {Load("inter-server"), Load("ca"), Load("inter")};
  TJxSecurityOptions none;
  none.CheckReceivedChain = true;
  EXPECT_EQ(TJxTLSCertificateChain::VerifyChain(rootOnly, none), StatusBit(csUntrustedRoot));
  // The same chain is trusted through the system store.
  const std::string bundle = SystemRootBundle();
  SetSystemRootBundle(TestCertificates::Get().File("ca.pem"));
  FreeSystemCertificateStores();
  EXPECT_EQ(SystemRootStore()->GetCertificates()->GetCount(), 1);
  TJxTlsCertificateList again = {Load("inter-server"), Load("inter")};
  EXPECT_EQ(TJxTLSCertificateChain::VerifyChain(again, none), 0);
  // The intermediate may also come from the system's store of them.
  TJxTlsCertificateList leafOnly = {Load("inter-server")};
  EXPECT_EQ(TJxTLSCertificateChain::VerifyChain(leafOnly, none), StatusBit(csUntrustedRoot));
  auto inter = std::make_unique<TJxCertificate>();
  inter->ImportFromFile(TestCertificates::Get().File("inter.pem"));
  inter->SetName("zq intermediate CA");
  TJxCertificate* listed = inter.get();
  SystemCAStore()->GetCertificates()->Add(inter.release());
  EXPECT_EQ(TJxTLSCertificateChain::VerifyChain(leafOnly, none), 0);
  SystemCAStore()->GetCertificates()->Remove(listed);
  delete listed;
  SetSystemRootBundle(bundle);
  FreeSystemCertificateStores();
  // The oracle agrees on the chain.
  const auto& certs = TestCertificates::Get();
  EXPECT_NE(zqtest::RunCapture("openssl verify -CAfile " + certs.File("ca.pem") + " -untrusted " +
                               certs.File("inter.pem") + " " + certs.File("inter-server.pem"))
                .find(": OK"),
            std::string::npos);
  EXPECT_TRUE(TJxTLSCertificateChain::VerifyChain(list, none) & StatusBit(csUntrustedRoot));
  EXPECT_THROW(
      {
        TJxTlsCertificateList empty;
        TJxTLSCertificateChain::VerifyChain(empty, o);
      },
      EJxError);
}

// The certificates of a file of make_chains.sh (name without ".pem"), as
// a server sends them: every block of the file, in order.
TJxTlsCertificateList SentFrom(const std::string& name) {
  const TBytes bytes = zqtest::ReadFileBytes(zqtest::ChainFile(name + ".pem"));
  const std::string text(bytes.begin(), bytes.end());
  const std::string end = "-----END CERTIFICATE-----";
  TJxTlsCertificateList sent;
  for (size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at)) {
    const size_t stop = text.find(end, at) + end.size();
    TJxCertificate c;
    c.ImportFromBytes(TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(stop)));
    const TBytes der = c.GetRawData();
    sent.push_back(TJxTlsX509Certificate::FromDer(der.data(), der.size()));
    at = stop;
  }
  return sent;
}

// The status of the files of make_chains.sh sent in that order (leaf
// first), checked with the anchor as the CA file; the list ends in the
// order the check left it, seconds (when given) gets the time of the check.
TJxCertificateStatusSet CheckReceived(const std::vector<std::string>& names, const std::string& anchor,
                                      TJxTlsCertificateList& list, double* seconds = nullptr) {
  list.clear();
  for (const auto& n : names)
    for (auto& c : SentFrom(n)) list.push_back(c);
  TJxSecurityOptions o;
  o.CheckReceivedChain = true;
  o.CACertificate = SentFrom(anchor).front();
  const auto start = std::chrono::steady_clock::now();
  const TJxCertificateStatusSet status = TJxTLSCertificateChain::VerifyChain(list, o);
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status;
}

// What openssl verify says of the leaf with the anchor as CA file and the
// other files, unordered, as untrusted certificates.
std::string OpensslOnReceived(const std::vector<std::string>& received, const std::string& anchor) {
  using zqtest::ChainFile;
  std::string untrusted = "cat";
  for (size_t i = 1; i < received.size(); ++i) untrusted += " " + ChainFile(received[i] + ".pem");
  const zqtest::TempDir dir;
  const std::string bag = dir.File("received.pem");
  zqtest::RunCommand(untrusted + " > " + bag);
  return zqtest::RunCommand("openssl verify -CAfile " + ChainFile(anchor + ".pem") + " -untrusted " + bag + " " +
                            ChainFile(received[0] + ".pem") + " 2>&1")
      .output;
}

// Paths through certificates that share a name, as a server sends them
// (in either order, with its root, twice over), against what openssl
// verify makes of the same certificates given unordered.
TEST(ReceivedPaths, CertificatesOfOneName) {
  ZQ_REQUIRE_CHAINS();
  struct Case {
    const char* what;
    std::vector<std::string> received;  // leaf first, as the server sends them
    std::string anchor;                 // the configured CA certificate
    TJxCertificateStatusSet ours;
    const char* openssl;  // "OK" or a piece of its error text
  };
  const auto invalidName = StatusBit(csInvalidSubjectName);
  const Case cases[] = {
      {"rollover, new key first", {"roll-leaf", "roll-b", "roll-a"}, "root", 0, "OK"},
      {"rollover, old key first", {"roll-leaf", "roll-a", "roll-b"}, "root", 0, "OK"},
      {"rollover with the root sent first", {"roll-leaf", "root", "roll-a", "roll-b"}, "root", 0, "OK"},
      {"rollover with a certificate sent twice", {"roll-leaf", "roll-b", "roll-b", "roll-a"}, "root", 0, "OK"},
      {"rollover under a constrained CA, inside", {"ncroll-in", "ncroll-a", "nc", "ncroll-b"}, "root", 0, "OK"},
      {"rollover under a constrained CA, outside", {"ncroll-out", "ncroll-b", "ncroll-a", "nc"}, "root", invalidName,
       "permitted subtree violation"},
      {"two CAs of one name, the other key first", {"roll-a-leaf", "roll-x", "roll-a"}, "root", 0, "OK"},
      {"two CAs of one name, the issuer first", {"roll-a-leaf", "roll-a", "roll-x"}, "root", 0, "OK"},
      {"a CA of the issuer's name with another key alone", {"roll-a-leaf", "roll-x"}, "root",
       StatusBit(csInvalidSignature), "unable to get local issuer certificate"},
      {"the rollover's old key as the CA file is no root", {"roll-leaf", "roll-b"}, "roll-a",
       StatusBit(csUntrustedRoot), "unable to get issuer certificate"},
      {"a cycle of two issuers", {"cycle-leaf", "cycle-1", "cycle-2"}, "root", StatusBit(csUntrustedRoot),
       "unable to get local issuer certificate"},
      {"a cycle of two issuers, other order", {"cycle-leaf", "cycle-2", "cycle-1"}, "root",
       StatusBit(csUntrustedRoot), "unable to get local issuer certificate"},
      // The configured root's name and key certified by another root (a
      // cross-certificate): the path ends at the configured root, whatever
      // the server sends beyond the intermediate.
      {"the root's cross-certificate after the intermediate", {"leaf", "int", "root-x"}, "root", 0, "OK"},
      {"the cross-certificate and the root", {"leaf", "int", "root-x", "root"}, "root", 0, "OK"},
      {"the cross-certificate first", {"leaf", "root-x", "int"}, "root", 0, "OK"},
      {"an expired cross-certificate", {"leaf", "int", "root-x-expired"}, "root", 0, "OK"},
      // A root's key rollover sent with its link certificate (the new key
      // certified by the old): clients of either root connect.
      {"the link certificate, the new root as CA file", {"link-leaf", "linkint", "link"}, "linkroot-new", 0, "OK"},
      {"the link certificate, the old root as CA file", {"link-leaf", "linkint", "link"}, "linkroot-old", 0, "OK"},
      {"the new root's path without the link certificate", {"link-leaf", "linkint"}, "linkroot-new", 0, "OK"},
      {"the new root's path, the old root as CA file", {"link-leaf", "linkint"}, "linkroot-old",
       StatusBit(csUntrustedRoot), "unable to get local issuer certificate"},
      // A re-issued intermediate with its expired copy: the copy valid now
      // is taken, in either order.
      {"the expired copy of the intermediate first", {"leaf", "int-expired", "int"}, "root", 0, "OK"},
      {"the valid copy of the intermediate first", {"leaf", "int", "int-expired"}, "root", 0, "OK"},
      {"only the expired copy", {"leaf", "int-expired"}, "root", StatusBit(csExpired), "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TJxTlsCertificateList list;
    EXPECT_EQ(CertificateStatusText(CheckReceived(c.received, c.anchor, list)), CertificateStatusText(c.ours));
    const std::string verdict = OpensslOnReceived(c.received, c.anchor);
    EXPECT_NE(verdict.find(c.openssl), std::string::npos) << "openssl said " << verdict;
    EXPECT_EQ(c.ours == 0, std::string(c.openssl) == "OK");
  }
}

// Without an authority key identifier only the signature tells the leaf's
// issuer from the other certificate of its name, in either order. (What
// openssl builds from these two depends on the order it reads them, so its
// oracle gets one link at a time.)
TEST(ReceivedPaths, TheSignatureChoosesWithoutKeyIdentifiers) {
  ZQ_REQUIRE_CHAINS();
  using zqtest::ChainFile;
  for (const auto& [first, second] : {std::pair{"roll-a", "roll-b"}, std::pair{"roll-b", "roll-a"}}) {
    TJxTlsCertificateList list;
    EXPECT_EQ(CheckReceived({"roll-leaf-noaki", first, second}, "root", list), 0) << first;
    // Ordered as leaf, new key, old key.
    EXPECT_TRUE(X509Of(list[1].get())->GetRawData() == zqtest::ChainCert("roll-b")->GetRawData()) << first;
  }
  EXPECT_NE(zqtest::RunCapture("openssl verify -partial_chain -CAfile " + ChainFile("roll-b.pem") + " " +
                               ChainFile("roll-leaf-noaki.pem"))
                .find(": OK"),
            std::string::npos);
  EXPECT_NE(zqtest::RunCapture("openssl verify -CAfile " + ChainFile("root.pem") + " -untrusted " +
                               ChainFile("roll-a.pem") + " " + ChainFile("roll-b.pem"))
                .find(": OK"),
            std::string::npos);
}

// Certificates of one name whose keys are dear to check (RSA-3072 with
// 3000-bit exponents, RSA-16384 with 16000-bit exponents), as a hostile
// server or one on the path sends them: with the genuine path, where key
// identifiers tell the issuer without a single trial, and in a path of its
// own without key identifiers, where the trials are capped. Each is judged
// as openssl judges it, in a bounded time (unbounded, the first took a
// minute of CPU).
TEST(ReceivedPaths, DecoysOfOneNameCostLittle) {
  ZQ_REQUIRE_CHAINS();
  // The sets with exponents of thousands of bits never reach the walk: such
  // a key is refused as the certificate is read, whichever certificate of
  // the chain carries it (openssl reads only the keys it tries, so it takes
  // the first two chains). The legal RSA-16384 keys reach it and are tried
  // only as far as the trial caps allow.
  enum Outcome { kAccepted, kRefused, kKeyRefused };
  struct Case {
    const char* what;
    std::vector<std::string> received;
    Outcome outcome;
    bool opensslAccepts;
  };
  const Case cases[] = {
      {"190 RSA-3072 decoys ahead of the intermediate", {"leaf", "decoys-int-3072", "int"}, kKeyRefused, true},
      {"4 RSA-16384 decoys ahead of the intermediate", {"leaf", "decoys-int-16384", "int"}, kKeyRefused, true},
      {"190 RSA-3072 decoys without key identifiers", {"decoy-leaf", "decoys-3072"}, kKeyRefused, false},
      {"40 RSA-16384 decoys of legal keys without key identifiers",
       {"decoy-leaf-16384", "decoys-16384-legal"},
       kRefused,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = kKeyRefused;
    try {
      TJxTlsCertificateList list;
      outcome = CheckReceived(c.received, "root", list) == 0 ? kAccepted : kRefused;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seBrokenKey) << e.what();
      EXPECT_NE(std::string(e.what()).find("the RSA public exponent has"), std::string::npos) << e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LT(seconds, 5.0);
    RecordProperty(c.what, std::to_string(seconds));
    const std::string verdict = OpensslOnReceived(c.received, "root");
    EXPECT_EQ(verdict.find(": OK") != std::string::npos, c.opensslAccepts) << "openssl said " << verdict;
  }
}

// A received path is followed up to 32 certificates, the server's own
// included; a longer one is refused with that reason (openssl follows up
// to 100).
TEST(ReceivedPaths, LongPathsAreRefusedWithTheReason) {
  ZQ_REQUIRE_CHAINS();
  TJxTlsCertificateList list;
  EXPECT_EQ(CheckReceived({"deep-leaf-31", "deep-path-31"}, "root", list), 0);
  EXPECT_NE(OpensslOnReceived({"deep-leaf-31", "deep-path-31"}, "root").find(": OK"), std::string::npos);
  try {
    CheckReceived({"deep-leaf-33", "deep-path-33"}, "root", list);
    ADD_FAILURE() << "33 intermediates were followed";
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seCertNotTrusted);
    EXPECT_EQ(std::string(e.what()),
              "The certificate is not trusted by the trust provider: the chain has more than 32 certificates");
  }
  EXPECT_NE(OpensslOnReceived({"deep-leaf-33", "deep-path-33"}, "root").find(": OK"), std::string::npos);
}

// The chains of make_trust_chains.sh (a server's self-made path, its
// decoys, the roots the tests trust), built once for the build tree.
const std::string& TrustFolder() {
  static const std::string folder = [] {
    if (!zqtest::HaveTool("openssl")) return std::string();
    return zqtest::FixtureFolder("tests/tls/make_trust_chains.sh", "trust-chains");
  }();
  return folder;
}

std::string TrustFile(const std::string& name) { return TrustFolder() + "/" + name + ".pem"; }

std::shared_ptr<TJxTlsCertificate> TrustCert(const std::string& name) {
  TJxCertificate c;
  c.ImportFromFile(TrustFile(name));
  const TBytes der = c.GetRawData();
  return TJxTlsX509Certificate::FromDer(der.data(), der.size());
}

// What a server of the set sends: its leaf, then its intermediate and its
// root, each with `decoys` certificates of its name (other keys, no key
// identifiers) ahead of it or behind it.
std::vector<std::string> SelfMadePath(const std::string& set, int decoys, bool ahead) {
  std::vector<std::string> sent{set + "-leaf"};
  for (const char* link : {"int", "root"}) {
    if (!ahead) sent.push_back(set + "-" + link);
    for (int i = 1; i <= decoys; ++i) sent.push_back(set + "-" + link + "-decoy-" + std::to_string(i));
    if (ahead) sent.push_back(set + "-" + link);
  }
  return sent;
}

// openssl verify on the leaf, the rest of what was sent as untrusted
// certificates, the anchors of trustFile alone trusted.
std::string OpensslOnSent(const std::vector<std::string>& sent, const std::string& trustFile) {
  std::string untrusted = "cat";
  for (size_t i = 1; i < sent.size(); ++i) untrusted += " " + TrustFile(sent[i]);
  const zqtest::TempDir dir;
  const std::string bag = dir.File("sent.pem");
  zqtest::RunCommand(untrusted + " > " + bag);
  return zqtest::RunCommand("openssl verify -CAfile " + trustFile + " -untrusted " + bag + " " +
                            TrustFile(sent.front()) + " 2>&1")
      .output;
}

// The status of what a server sent, checked in the order the handshake
// checks it (or as received), with the options set.
TJxCertificateStatusSet CheckSent(const std::vector<std::string>& sent, bool ordered,
                                  const std::function<void(TJxSecurityOptions&)>& set) {
  TJxTlsCertificateList list;
  for (const auto& n : sent) list.push_back(TrustCert(n));
  TJxSecurityOptions o;
  o.CheckReceivedChain = ordered;
  o.HostName = "localhost";
  set(o);
  return TJxTLSCertificateChain::VerifyChain(list, o);
}

// Points the system's Root store at a bundle for the life of the object.
class SystemRootsFrom {
 public:
  explicit SystemRootsFrom(const std::string& bundle) : saved_(SystemRootBundle()) {
    SetSystemRootBundle(bundle);
    FreeSystemCertificateStores();
  }
  ~SystemRootsFrom() {
    SetSystemRootBundle(saved_);
    FreeSystemCertificateStores();
  }
  SystemRootsFrom(const SystemRootsFrom&) = delete;
  SystemRootsFrom& operator=(const SystemRootsFrom&) = delete;

 private:
  std::string saved_;
};

// A server's own root sent behind its path, with certificates of the names
// of its intermediate and its root that spend the signature trials before
// the root's own self-signature can be tested: the root must never end the
// path as an anchor, whatever the trials left open. With 1 to 4 decoys per
// link, ahead of the real certificates or behind them, against a CA file
// that is unrelated, the system store, and a trusted root whose name the
// server's root copies; every one refused as untrusted, as openssl refuses
// it. The same paths pass when their own root is the CA file (where the
// per-link cap allows: 4 decoys ahead of a link leave its issuer unfound).
TEST(ReceivedPaths, SentRootsAreNeverAnchors) {
  if (TrustFolder().empty()) GTEST_SKIP() << "openssl is missing";
  struct Trust {
    const char* what;
    const char* set;
    const char* caFile;      // the CA certificate, or null for the system store
    const char* systemRoot;  // the system store's bundle
  };
  const Trust trusts[] = {
      {"an unrelated CA file", "self", "other", "trusted"},
      {"the system store", "self", nullptr, "trusted"},
      {"a CA file whose name the sent root copies", "copy", "trusted", "trusted"},
      {"a system root whose name the sent root copies", "copy", nullptr, "trusted"},
  };
  for (const Trust& t : trusts) {
    const SystemRootsFrom roots(TrustFile(t.systemRoot));
    for (int decoys = 0; decoys <= 4; ++decoys)
      for (bool ahead : {true, false}) {
        SCOPED_TRACE(std::string(t.what) + ", " + std::to_string(decoys) + (ahead ? " ahead" : " behind"));
        const std::vector<std::string> sent = SelfMadePath(t.set, decoys, ahead);
        for (bool ordered : {true, false}) {
          const TJxCertificateStatusSet status = CheckSent(sent, ordered, [&](TJxSecurityOptions& o) {
            if (t.caFile) o.CACertificate = TrustCert(t.caFile);
          });
          EXPECT_TRUE(status & StatusBit(csUntrustedRoot))
              << CertificateStatusText(status) << (ordered ? ", in order" : ", as received");
        }
        const std::string verdict = OpensslOnSent(sent, TrustFile(t.caFile ? t.caFile : t.systemRoot));
        EXPECT_EQ(verdict.find(": OK"), std::string::npos) << "openssl said " << verdict;
      }
  }
  for (int decoys = 0; decoys <= 4; ++decoys)
    for (bool ahead : {true, false}) {
      if (ahead && decoys == 4) continue;
      SCOPED_TRACE(std::to_string(decoys) + (ahead ? " ahead" : " behind"));
      const auto status = CheckSent(SelfMadePath("self", decoys, ahead), true,
                                    [](TJxSecurityOptions& o) { o.CACertificate = TrustCert("self-root"); });
      EXPECT_EQ(CertificateStatusText(status), CertificateStatusText(0));
    }
  EXPECT_NE(OpensslOnSent(SelfMadePath("self", 4, false), TrustFile("self-root")).find(": OK"), std::string::npos);
}

// In the order as received the chain is checked as sent; it ends as trusted
// only at a certificate that is itself trusted (the CA file, a system root),
// never at a self-signed one the server sent, nor for
// TrustSelfSignedCertificate, which trusts a lone self-signed certificate.
TEST(ReceivedPaths, AsReceivedOnlyATrustedCertificateEndsTheChain) {
  if (TrustFolder().empty()) GTEST_SKIP() << "openssl is missing";
  const std::vector<std::string> sent{"self-leaf", "self-int", "self-root"};
  const auto untrusted = StatusBit(csUntrustedRoot);
  const SystemRootsFrom roots(TrustFile("trusted"));
  struct Case {
    const char* what;
    std::vector<std::string> sent;
    std::function<void(TJxSecurityOptions&)> set;
    TJxCertificateStatusSet status;
  };
  const Case cases[] = {
      {"an unrelated CA file", sent, [](TJxSecurityOptions& o) { o.CACertificate = TrustCert("other"); }, untrusted},
      {"the system store", sent, [](TJxSecurityOptions&) {}, untrusted},
      {"trusting self-signed certificates", sent,
       [](TJxSecurityOptions& o) {
         o.CACertificate = TrustCert("other");
         o.TrustSelfSignedCertificate = true;
       },
       untrusted},
      {"the root as sent is the CA file", sent,
       [](TJxSecurityOptions& o) { o.CACertificate = TrustCert("self-root"); }, 0},
      {"the CA file above the path as sent", {"self-leaf", "self-int"},
       [](TJxSecurityOptions& o) { o.CACertificate = TrustCert("self-root"); }, 0},
      {"a system root sent along", {"trusted-leaf", "trusted"}, [](TJxSecurityOptions&) {}, 0},
      {"a copy of the system root's name sent along", {"copy-leaf", "copy-int", "copy-root"},
       [](TJxSecurityOptions&) {}, untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CertificateStatusText(CheckSent(c.sent, false, c.set)), CertificateStatusText(c.status));
  }
}

TEST_F(CertificateChain, SelfSignedServers) {
  EXPECT_EQ(Check({"selfsigned"}, "localhost", false), StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
  EXPECT_EQ(Check({"selfsigned"}, "localhost", false,
                  [](TJxSecurityOptions& o) { o.TrustSelfSignedCertificate = true; }),
            0);
  // Given as the CA file, it is trusted as it is; the name still counts.
  const auto asCA = [](TJxSecurityOptions& o) { o.CACertificate = Load("selfsigned"); };
  EXPECT_EQ(Check({"selfsigned"}, "localhost", false, asCA), 0);
  EXPECT_EQ(Check({"selfsigned"}, "127.0.0.2", false, asCA), StatusBit(csInvalidSubjectName));
  // Another CA file does not make it trusted.
  EXPECT_EQ(Check({"selfsigned"}, "localhost"), StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
}

TEST_F(CertificateChain, RevocationListsOnlyForCertificatesWhoseSignatureHolds) {
  std::vector<std::string> fetched;
  SetCRLDownloader([&](const std::string& url, const TJxCRLDownloadLimits&) -> TBytes {
    fetched.push_back(url);
    throw EJxError("unreachable in this test", seCRLNotFound);
  });
  auto check = [&](const std::shared_ptr<TJxTlsCertificate>& leaf) {
    TJxTlsCertificateList list{leaf};
    TJxSecurityOptions o;
    o.CheckReceivedChain = true;
    o.CACertificate = Load("ca");
    o.OnObtainCRL = [](TJxCertificate* sender, TJxCertificate* issuer, TJxGeneralNames& names, bool update,
                       bool allowDownload) {
      return TJxCRLList::ObtainCRL(sender, issuer, nullptr, update, names, nullptr, allowDownload);
    };
    return TJxTLSCertificateChain::VerifyChain(list, o);
  };
  EXPECT_TRUE(check(Load("crldp")) & StatusBit(csCRLNotFound));
  EXPECT_EQ(fetched, std::vector<std::string>{"http://127.0.0.1:9/zq-test.crl"});
  // A signature that does not hold: nothing is fetched for the names in it.
  TBytes der = X509Of(Load("crldp").get())->GetRawData();
  der[der.size() - 2] ^= 0x01;
  fetched.clear();
  EXPECT_TRUE(check(TJxTlsX509Certificate::FromDer(der.data(), der.size())) & StatusBit(csInvalidSignature));
  EXPECT_TRUE(fetched.empty());
  SetCRLDownloader(nullptr);
}

TEST(DatabaseHandler, CipherListNames) {
  EXPECT_EQ(ParseCipherList("ECDHE-RSA-AES128-GCM-SHA256"), (std::vector<A>{A::caECDHE_RSA_AES_128_GCM_SHA256}));
  EXPECT_EQ(ParseCipherList("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 : aes128-sha,DES-CBC3-SHA;!RC4"),
            (std::vector<A>{A::caECDHE_ECDSA_AES_256_GCM_SHA384, A::caRSA_AES_128_CBC_SHA, A::caRSA_3DES_168_CBC_SHA}));
  EXPECT_EQ(ParseCipherList("ECDHE_RSA_CHACHA20_POLY1305_SHA256 ECDHE-RSA-CHACHA20-POLY1305"),
            (std::vector<A>{A::caECDHE_RSA_CHACHA20_POLY1305_SHA256}));
  EXPECT_EQ(ParseCipherList("HIGH"), DefaultDatabaseCipherSuites());
  EXPECT_EQ(ParseCipherList("DEFAULT:!aNULL").size(), DefaultDatabaseCipherSuites().size());
  // Names of suites this library lacks are skipped; none known is an error.
  EXPECT_EQ(ParseCipherList("CAMELLIA256-SHA:AES256-SHA"), (std::vector<A>{A::caRSA_AES_256_CBC_SHA}));
  for (const char* bad : {"", "CAMELLIA256-SHA", "!ALL", "nonsense"}) {
    try {
      ParseCipherList(bad);
      ADD_FAILURE() << bad;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seInvalidCipherAlgorithm);
      EXPECT_NE(std::string(e.what()).find("SSL Cipher List"), std::string::npos);
    }
  }
  // The default list leaves out 3DES and RC4; ALL has 3DES.
  for (A s : DefaultDatabaseCipherSuites())
    EXPECT_TRUE(SuiteInfo(s).Cipher != TJxSuiteCipher::TripleDES && SuiteInfo(s).Cipher != TJxSuiteCipher::RC4);
  const auto all = ParseCipherList("ALL");
  EXPECT_NE(std::find(all.begin(), all.end(), A::caRSA_3DES_168_CBC_SHA), all.end());
}

TEST(DatabaseHandler, CipherListExclusions) {
  auto has = [](const std::vector<A>& list, auto pred) {
    return std::any_of(list.begin(), list.end(), [&](A s) { return pred(SuiteInfo(s)); });
  };
  using KX = TJxSuiteKeyExchange;
  // Each exclusion takes out what it names and nothing else.
  struct TCase {
    const char* list;
    bool (*excluded)(const TJxCipherSuiteInfo&);
  };
  const TCase kCases[] = {
      {"DEFAULT:!DHE", [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::DHE_RSA; }},
      {"DEFAULT:-EDH", [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::DHE_RSA; }},
      {"DEFAULT:!ECDHE",
       [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::ECDHE_RSA || i.KeyExchange == KX::ECDHE_ECDSA; }},
      {"DEFAULT:!EECDH",
       [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::ECDHE_RSA || i.KeyExchange == KX::ECDHE_ECDSA; }},
      {"DEFAULT:!kRSA", [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::RSA; }},
      {"DEFAULT:!RSA", [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::RSA; }},
      {"ALL:!3DES", [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::TripleDES; }},
      {"DEFAULT:!AES128",
       [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.KeyLength == 16; }},
      {"DEFAULT:!AES256",
       [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.KeyLength == 32; }},
      {"DEFAULT:!AESGCM", [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.IsAEAD(); }},
      {"DEFAULT:!CHACHA20", [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::ChaCha20Poly1305; }},
      {"DEFAULT:!ECDHE+AES128",
       [](const TJxCipherSuiteInfo& i) {
         return (i.KeyExchange == KX::ECDHE_RSA || i.KeyExchange == KX::ECDHE_ECDSA) && i.Cipher == TJxSuiteCipher::AES &&
                i.KeyLength == 16;
       }},
      {"DEFAULT:!ECDHE-RSA-AES128-GCM-SHA256",
       [](const TJxCipherSuiteInfo& i) { return i.Suite == A::caECDHE_RSA_AES_128_GCM_SHA256; }},
      {"DEFAULT:!TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       [](const TJxCipherSuiteInfo& i) { return i.Suite == A::caECDHE_RSA_AES_128_GCM_SHA256; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    const std::string text = c.list;
    const auto base = ParseCipherList(text.substr(0, text.find(':')));
    const auto got = ParseCipherList(text);
    EXPECT_FALSE(has(got, c.excluded));
    // Everything else stays, in its order.
    std::vector<A> expected;
    for (A s : base)
      if (!c.excluded(SuiteInfo(s))) expected.push_back(s);
    EXPECT_EQ(got, expected);
  }
  // "!" is for good, "-" only for what is there now.
  EXPECT_EQ(ParseCipherList("AES128-SHA:!AES128-SHA:AES128-SHA:AES256-SHA"), (std::vector<A>{A::caRSA_AES_256_CBC_SHA}));
  EXPECT_EQ(ParseCipherList("AES128-SHA:-AES128-SHA:AES128-SHA"), (std::vector<A>{A::caRSA_AES_128_CBC_SHA}));
  // Order-only terms stay ignored; excluding everything is the usual error.
  EXPECT_EQ(ParseCipherList("AES128-SHA:+AES128-SHA:@STRENGTH"), (std::vector<A>{A::caRSA_AES_128_CBC_SHA}));
  for (const char* list : {"ECDHE-RSA-AES128-GCM-SHA256:!ECDHE", "DEFAULT:!ALL"}) {
    try {
      ParseCipherList(list);
      ADD_FAILURE() << list;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seInvalidCipherAlgorithm);
      EXPECT_NE(std::string(e.what()).find("names no cipher suite this client supports"), std::string::npos) << e.what();
    }
  }
  // An exclusion the client cannot read is refused, naming it.
  for (const char* term : {"!CAMELLIA", "-nonsense", "!ECDHE+FOO", "!", "!ECDHE+"}) {
    try {
      ParseCipherList(std::string("DEFAULT:") + term);
      ADD_FAILURE() << term;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seInvalidCipherAlgorithm);
      EXPECT_NE(std::string(e.what()).find(std::string("cannot exclude ") + term + ":"), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseHandler, SubjectListCheck) {
  const std::string subject = "CN=db.example.com; O=Example; OU=Ops; S=Hessen";
  EXPECT_TRUE(SubjectMatchesList(subject, "O=Example, OU=Ops, CN=db.example.com, ST=Hessen"));
  EXPECT_TRUE(SubjectMatchesList("CN=a; O=b", " O=b ,CN=a "));
  EXPECT_FALSE(SubjectMatchesList(subject, "o=Example, OU=Ops, CN=db.example.com, ST=Hessen"));
  EXPECT_FALSE(SubjectMatchesList(subject, "O=Example, OU=Ops, CN=db.example.com"));
  EXPECT_FALSE(SubjectMatchesList(subject, "O=Example, OU=Ops, CN=db.example.com, ST=Hessen, C=DE"));
}

}  // namespace
