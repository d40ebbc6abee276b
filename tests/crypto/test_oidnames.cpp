// OID names: the library's own rows, every OID the library looks up, and
// the whole table against the dumpasn1 list it was generated from.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/Vectors.h"
#include "crypto/JxOidNames.h"

using namespace zq;
using namespace zqtest;

TEST(OidNames, OwnRowsAndUnknownOids) {
  EXPECT_EQ(OidToDescription("0.2.262.1.10"), "Telesec");
  EXPECT_EQ(OidToDescription("0.2.262.1.10.1.0.1"), "passwordAuthentication");
  EXPECT_EQ(OidToDescription("1.2.840.10045.3.1.2"), "x962P192v2");
  EXPECT_EQ(OidToDescription("2.54.1775.99"), "Set-data");
  EXPECT_EQ(OidToDescription("2.54.1775.4"), "Merchant Data");
  // Text keys: "1.2.840.113549.1.1.10" sorts before "...1.1.2" and both are found.
  EXPECT_EQ(OidToDescription("1.2.840.113549.1.1.10"), "rsaPSS");
  EXPECT_EQ(OidToDescription("1.2.840.113549.1.1.2"), "md2WithRSAEncryption");
  for (const char* unknown : {"", "1.2.3.4.5.6.7.8.9", "2.5.4.3 ", "02.5.4.3", "2.5.4.03"})
    EXPECT_EQ(OidToDescription(unknown), "") << unknown;
  EXPECT_EQ(OidDisplayName("1.2.3.4.5.6.7.8.9"), "1.2.3.4.5.6.7.8.9");
  EXPECT_EQ(OidDisplayName("2.5.4.3"), "commonName");
  EXPECT_GT(OidNameCount(), 2500u);
}

TEST(OidNames, EveryOidTheLibraryUsesHasAName) {
  for (const auto& row : LoadTable("asn1/used_oids.txt")) {
    if (row.size() > 1 && row[1] == "unnamed") {
      EXPECT_EQ(OidToDescription(row[0]), "") << row[0];
      continue;
    }
    EXPECT_NE(OidToDescription(row[0]), "") << row[0];
  }
}

TEST(OidNames, TableFollowsDumpasn1) {
  std::ifstream cfg("/etc/dumpasn1/dumpasn1.cfg");
  if (!cfg) GTEST_SKIP() << "dumpasn1.cfg missing (package dumpasn1)";
  const std::regex oidLine(R"(^OID\s*=\s*([0-9 ]+)$)"), descLine(R"(^Description\s*=\s*(.*?)\s*$)");
  std::set<std::string> own = {"0.2.262.1.10", "0.2.262.1.10.1.0.1", "1.2.840.10045.3.1.2", "2.54.1775.4",
                               "2.54.1775.99"};
  std::set<std::string> seen;
  std::string oid;
  int checked = 0;
  for (std::string line; std::getline(cfg, line);) {
    std::smatch m;
    if (std::regex_match(line, m, oidLine)) {
      std::istringstream arcs(m[1].str());
      oid.clear();
      for (std::string a; arcs >> a;) oid += (oid.empty() ? "" : ".") + a;
    } else if (!oid.empty() && std::regex_match(line, m, descLine)) {
      if (!own.count(oid) && seen.insert(oid).second) {
        EXPECT_EQ(OidToDescription(oid), m[1].str()) << oid;
        ++checked;
      }
      oid.clear();
    }
  }
  EXPECT_GT(checked, 2500);
}
