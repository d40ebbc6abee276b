// Address and header-value parsing and protocol versions, from the tables
// in tests/vectors/http/, with mutation fuzzing of every parser that reads
// peer text (addresses from Location, parameter lists from challenges,
// versions from status lines, lists from header fields).
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "http/ZqSecureConnection.h"
#include "support/ConvertError.h"

using namespace zq;
using zqtest::LoadVectors;

namespace {

// Text and Bytes copy every byte unchanged, zeros and values above 127 included, so mutated input
// reaches the string parsers at full length instead of ending at the first zero.
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

TEST(HttpParser, ParseUrlTable) {
  const auto v = LoadVectors("http/parse_url.json");
  for (const auto& c : v["cases"]) {
    // A fresh object for each URL keeps a part filled by one case from passing as the result of
    // the next.
    TJxUrlParts p;
    TJxHttpParser::ParseURL(c["url"].get<std::string>(), p);
    SCOPED_TRACE(c["url"].get<std::string>());
    EXPECT_EQ(p.Protocol, c["protocol"]);
    EXPECT_EQ(p.User, c["user"]);
    EXPECT_EQ(p.Password, c["password"]);
    EXPECT_EQ(p.Host, c["host"]);
    // Ports are compared as text, so the table has to hold a string: a JSON number 80 would not
    // equal "80".
    EXPECT_EQ(p.Port, c["port"]);
    EXPECT_EQ(p.Path, c["path"]);
    EXPECT_EQ(p.Document, c["document"]);
    EXPECT_EQ(p.Params, c["params"]);
    EXPECT_EQ(p.Query, c["query"]);
    EXPECT_EQ(p.Fragment, c["fragment"]);
  }
  // The brackets that mark an IPv6 address in a URL are taken off before connecting, while a plain
  // name passes through as it is.
  EXPECT_EQ(HostForConnect("[::1]"), "::1");
  EXPECT_EQ(HostForConnect("example.org"), "example.org");
}

TEST(HttpParser, HeaderValueTables) {
  const auto v = LoadVectors("http/header_values.json");
  // JSON has no character type, so the separator is stored as a string and its first character is
  // used.
  for (const auto& c : v["split_list"])
    EXPECT_EQ(TJxHttpParser::SplitList(c["text"].get<std::string>(), c["sep"].get<std::string>()[0]),
              c["items"].get<std::vector<std::string>>())
        << c["text"];
  for (const auto& c : v["set_token"])
    EXPECT_EQ(TJxHttpParser::SetToken(c["list"].get<std::string>(), c["token"].get<std::string>(),
                                      c["new"].get<std::string>()),
              c["result"].get<std::string>())
        << c["list"] << " / " << c["token"];
  for (const auto& c : v["parameters"]) {
    auto list = TJxHttpParser::ParseParameterList(c["text"].get<std::string>());
    // Pairs are collected by index rather than looked up by name, so the comparison also covers
    // their order and any repeated names.
    std::vector<std::vector<std::string>> got;
    for (int i = 0; i < list->GetCount(); ++i) got.push_back({list->GetKey(i), list->GetValueFromIndex(i)});
    EXPECT_EQ(got, c["pairs"].get<std::vector<std::vector<std::string>>>()) << c["text"];
  }
  for (const auto& c : v["versions"]) {
    TJxVersion ver;
    // A case without "major" marks text that Parse must refuse; it has no expected numbers, hence
    // the skip past the field checks.
    if (!c.contains("major")) {
      EXPECT_THROW(ver.Parse(c["text"].get<std::string>()), EConvertError) << c["text"];
      continue;
    }
    ver.Parse(c["text"].get<std::string>());
    EXPECT_EQ(ver.Major, c["major"]);
    EXPECT_EQ(ver.Minor, c["minor"]);
    EXPECT_EQ(ver.Build, c["build"]);
    EXPECT_EQ(ver.Revision, c["revision"]);
    EXPECT_EQ(ver.ToString(), c["string"]);
  }
}

TEST(HttpParser, HeaderLinesTokensAndVersions) {
  std::string name, value;
  // Blanks and the tab around the value are dropped, but the blank before the colon stays part of
  // the name.
  TJxHttpParser::SplitHeaderLine("Content-Type :  text/plain \t", name, value);
  EXPECT_EQ(name, "Content-Type ");
  EXPECT_EQ(value, "text/plain");
  // Both strings still hold the first call's results, so the empty value proves that a line
  // without a colon clears it instead of leaving "text/plain".
  TJxHttpParser::SplitHeaderLine("no colon here", name, value);
  EXPECT_EQ(name, "no colon here");
  EXPECT_EQ(value, "");
  // A token matches a whole list item regardless of case: "Chunked" counts, "chunkedx" does not.
  EXPECT_TRUE(TJxHttpParser::ContainsToken("chunked", "gzip, Chunked"));
  EXPECT_FALSE(TJxHttpParser::ContainsToken("chunked", "gzip, chunkedx"));

  try {
    TJxVersion v;
    v.Parse("1.x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid version format");
  }
  EXPECT_LT(TJxVersion(1, 0).Compare(TJxVersion(1, 1)), 0);
  EXPECT_EQ(TJxVersion(1, 1), TJxVersion(1, 1));
  TJxVersion four;
  four.Parse("1.1.0.0");
  EXPECT_GT(four.Compare(TJxVersion(1, 1)), 0);
}

TEST(HttpParser, FuzzPeerTextParsers) {
  // The pointer form of dynamic_cast yields null for other exception types, and the text is
  // checked too, so a conversion error with another message is not accepted.
  auto onlyVersionError = [](const std::exception& e) {
    return dynamic_cast<const EConvertError*>(&e) && std::string(e.what()) == "Invalid version format";
  };
  // Used for parsers that must accept any text at all without throwing.
  auto nothing = [](const std::exception&) { return false; };
  zqtest::FuzzAllowing("http url", Bytes("https://u:w@[::1]:8443/dir/p.php;x?q=1#f"), nothing, [](const TBytes& in) {
    TJxUrlParts p;
    TJxHttpParser::ParseURL(Text(in), p);
    // Nothing is lost or invented: the pieces come from the text.
    EXPECT_LE(p.Protocol.size() + p.User.size() + p.Password.size() + p.Host.size() + p.Port.size() +
                  p.Document.size() + p.Params.size() + p.Query.size() + p.Fragment.size(),
              in.size());
    (void)HostForConnect(p.Host);
  });
  // The seed puts commas and an equals sign inside quotes and ends with a colon pair, so mutations
  // start close to the delimiter rules.
  zqtest::FuzzAllowing("http parameters", Bytes("Digest realm=\"a, b\", nonce=\"n=\", qop=\"auth,auth-int\", x:y"),
                       nothing, [](const TBytes& in) {
                         auto list = TJxHttpParser::ParseParameterList(Text(in));
                         for (int i = 0; i < list->GetCount(); ++i) EXPECT_FALSE(list->GetKey(i).empty());
                       });
  zqtest::FuzzAllowing("http version", Bytes("1.1.22.333"), onlyVersionError,
                       [](const TBytes& in) { TJxVersion().Parse(Text(in)); });
  // Results are ignored here; the calls only have to return without an exception, including
  // SetToken with an empty replacement and with a token replaced by itself.
  zqtest::FuzzAllowing("http lists", Bytes("keep-alive, Upgrade,, close ,"), nothing, [](const TBytes& in) {
    const std::string t = Text(in);
    TJxHttpParser::SplitList(t, ',');
    TJxHttpParser::ContainsToken("close", t);
    TJxHttpParser::SetToken(t, "keep-alive", "");
    TJxHttpParser::SetToken(t, "close", "close");
  });
}

}  // namespace
