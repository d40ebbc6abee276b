// NIST PKITS paths of sections 4.1, 4.2, 4.3, 4.6, 4.7 and the e-mail and
// URI name constraints of 4.13 (tests/vectors/pkits/pkits.txt): our status set for each path, and the
// suite's outcome, which ours must match except for the rows that say why
// it differs by design. The paths are checked in a child process whose clock
// faketime sets to 2020-06-01, inside the suite's validity.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "pki/CertTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string PkitsCert(const std::string& name) { return X509Vector("PKITS_data/certs/" + name + ".crt"); }

}  // namespace

TEST(CertPkits, Paths) {
  ZQ_REQUIRE_X509_VECTORS();
  if (!HaveTool("faketime")) GTEST_SKIP() << "faketime is not installed";
  const CommandResult r = RunAtTime("1590969600", "CertPkits.PathsChild", "ZQ_PKITS_CHILD=1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(CertPkits, PathsChild) {
  if (!std::getenv("ZQ_PKITS_CHILD")) GTEST_SKIP() << "run by CertPkits.Paths";
  const auto rows = LoadTable("pkits/pkits.txt", '|');
  ASSERT_EQ(rows.size(), 60u);
  int agreed = 0, differ = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const std::string id = Trim(row[0]), outcome = Trim(row[1]), ours = Trim(row[2]), why = Trim(row[4]);
    std::vector<std::unique_ptr<TJxCertificate>> held;
    std::vector<TJxCertificate*> chain;
    std::istringstream names(row[3] + " TrustAnchorRootCertificate");
    std::string name;
    while (names >> name) {
      held.push_back(LoadCertificate(PkitsCert(name)));
      chain.push_back(held.back().get());
    }
    TJxCertificateStatusSet status = 0;
    TJxCertificateChain::VerifyChain(nullptr, chain, status);
    EXPECT_EQ(CertificateStatusText(status), ours) << id;
    const bool valid = status == 0;
    if (why.empty()) {
      EXPECT_EQ(valid, outcome == "valid") << id;
      ++agreed;
    } else {
      EXPECT_NE(valid, outcome == "valid") << id << " is listed as differing: " << why;
      ++differ;
    }
  }
  EXPECT_EQ(differ, 4);
  EXPECT_EQ(agreed, 56);
}
