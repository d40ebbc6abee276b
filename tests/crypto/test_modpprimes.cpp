// The MODP prime table against sources we did not write: the groups of RFC
// 3526 as openssl knows them (genpkey's named DH groups, read back with
// asn1parse), the second Oakley group against the hexadecimal text of
// RFC 2409, and the shape every one of them shares (2^n - 2^(n-64) - 1 +
// 2^64 * k: 64 one bits at either end).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxModpPrimes.h"
#include "transport/JxUtils.h"

using namespace zq;
using zqtest::RunCapture;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string PrimeHex(TJxModpGroup g) { return Upper(JxModpPrime(g).ToStringRadix(16)); }

// The value of the first INTEGER that `openssl asn1parse` prints.
std::string FirstAsn1Integer(const std::string& dump) {
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("INTEGER") == std::string::npos) continue;
    return Upper(line.substr(line.rfind(':') + 1));
  }
  return {};
}

}  // namespace

TEST(ModpPrimes, Rfc3526GroupsMatchOpenssl) {
  if (RunCapture("openssl version 2>/dev/null").empty()) GTEST_SKIP() << "openssl not found";
  const struct {
    TJxModpGroup group;
    int bits;
  } groups[] = {{TJxModpGroup::mgModp5, 1536},  {TJxModpGroup::mgModp14, 2048}, {TJxModpGroup::mgModp15, 3072},
                {TJxModpGroup::mgModp16, 4096}, {TJxModpGroup::mgModp17, 6144}, {TJxModpGroup::mgModp18, 8192}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.bits);
    std::string dump = RunCapture("openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" +
                                  std::to_string(g.bits) + " 2>/dev/null | openssl asn1parse 2>/dev/null");
    std::string expected = FirstAsn1Integer(dump);
    ASSERT_EQ(expected.size(), static_cast<size_t>(g.bits / 4)) << dump;
    EXPECT_EQ(PrimeHex(g.group), expected);
    EXPECT_EQ(JxModpPrimeBits(g.group), g.bits);
  }
}

TEST(ModpPrimes, OakleyGroup2MatchesRfc2409) {
  std::string expected;
  for (const auto& row : zqtest::LoadTable("modp/rfc2409_oakley2.txt"))
    for (const std::string& group : row) expected += group;
  ASSERT_EQ(expected.size(), 256u);
  EXPECT_EQ(PrimeHex(TJxModpGroup::mgOakley2), expected);
  EXPECT_EQ(JxModpPrimeBits(TJxModpGroup::mgOakley2), 1024);
}

TEST(ModpPrimes, ShapeTextAndSharedUse) {
  for (int i = 0; i < TJxModpGroupCount; ++i) {
    auto g = static_cast<TJxModpGroup>(i);
    SCOPED_TRACE(i);
    std::string hex = PrimeHex(g);
    ASSERT_EQ(hex.size() * 4, static_cast<size_t>(JxModpPrimeBits(g)));
    EXPECT_EQ(hex.substr(0, 16), std::string(16, 'F'));
    EXPECT_EQ(hex.substr(hex.size() - 16), std::string(16, 'F'));
    // The RFC's own text, blanks and line ends aside.
    std::string text;
    for (const char* p = JxModpPrimeText(g); *p; ++p)
      if (*p != ' ' && *p != '\n') text += *p;
    EXPECT_EQ(text, hex);
  }
  EXPECT_THROW(JxModpPrime(static_cast<TJxModpGroup>(TJxModpGroupCount)), EJxError);

  // Built once, the same object for every thread.
  std::vector<const TBigInteger*> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&seen, t] { seen[t] = &JxModpPrime(TJxModpGroup::mgModp14); });
  for (auto& t : threads) t.join();
  for (const TBigInteger* p : seen) EXPECT_EQ(p, &JxModpPrime(TJxModpGroup::mgModp14));
}
