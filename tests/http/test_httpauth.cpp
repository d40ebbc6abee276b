// Header collections with the request's protected names and line-breaking
// values, Basic values against RFC 7617, and Digest answers against RFC
// 7616 section 3.9 with an injected client nonce; which challenges are
// answered; and a mutation fuzz of challenge parsing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "http/ZqHttp.h"

using namespace zq;
using zqtest::LoadVectors;

namespace {

// Drops the scheme word up to the first space and parses the rest as a parameter list. Without a
// space, find gives npos, npos + 1 wraps to 0, and the whole text is parsed.
std::string Field(const std::string& digestValue, const std::string& name) {
  auto list = TJxHttpParser::ParseParameterList(digestValue.substr(digestValue.find(' ') + 1));
  return list->GetValue(name);
}

TEST(HttpHeaders, ProtectedNamesAndLineBreaks) {
  TZqHttpWebRequest request("http://h/");
  auto& headers = request.Headers();
  try {
    // The lower-case spelling shows that protected names are matched without regard to case; the
    // message repeats the name as the caller wrote it.
    headers.Add("content-type", "x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The 'content-type' header must be modified using the appropriate property or method");
  }
  for (const char* name : {"Accept", "Cache-Control", "Connection", "Content-Length", "Content-Type", "Cookie",
                           "Date", "Expect", "From", "Host", "If-Modified-Since", "Port", "Pragma",
                           "Proxy-Connection", "Range", "Referer", "Transfer-Encoding", "Upgrade", "User-Agent"})
    EXPECT_TRUE(TJxWebRequestHeaderCollection::IsProtected(name)) << name;
  EXPECT_FALSE(TJxWebRequestHeaderCollection::IsProtected("Authorization"));

  headers.Add("X-A", "1");
  // A repeated name adds a second entry instead of replacing the first, so the count is 2, while
  // GetValue further down still gives the first value, 1.
  headers.Add("X-A", "2");
  EXPECT_EQ(headers.GetCount(), 2);
  // Nothing a caller gives can start a line of its own.
  EXPECT_THROW(headers.Add("X-Evil", "a\r\nInjected: 1"), ArgumentException);
  // The explicit length 3 keeps the NUL in the value; built from the bare literal, the string
  // would stop at "a" and the test would check nothing.
  EXPECT_THROW(headers.Add("X-Evil", std::string("a\0b", 3)), ArgumentException);
  // A space or a colon inside a name would change where the name ends once it is written as a
  // header line.
  EXPECT_THROW(headers.Add("Bad Name", "v"), ArgumentException);
  EXPECT_THROW(headers.Add("Bad:Name", "v"), ArgumentException);
  // SetValue refuses line breaks like Add does, and a refused call leaves the collection as it
  // was: the value is still 1 and the count still 2.
  EXPECT_THROW(headers.SetValue("X-A", "x\ny"), ArgumentException);
  EXPECT_EQ(headers.GetValue("X-A"), "1");
  EXPECT_EQ(headers.GetCount(), 2);
}

TEST(HttpHeaders, TextForms) {
  TJxWebResponseHeaderCollection response(nullptr);
  response.Add("Server", "x");
  response.Add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(response.GetText(), "Server: x\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\n");

  TZqHttpWebRequest request("http://h/");
  // The text form separates name and value with "=" and accepts CRLF, LF and CR alone as line
  // ends. Reading it back writes CRLF throughout, gives Bare an empty value, and shows 1 for both
  // X-One lines, the value found first under that name.
  request.SetHeadersText("X-One=1\r\nX-Two=2\nX-One=3\rBare");
  EXPECT_EQ(request.GetHeadersText(), "X-One=1\r\nX-Two=2\r\nX-One=1\r\nBare=\r\n");
  // Setting headers as text is no way round the protected names.
  EXPECT_THROW(request.SetHeadersText("Host=evil"), Exception);
}

TEST(HttpAuth, BasicValuesOfRfc7617) {
  const auto v = LoadVectors("http/basic_rfc7617.json");
  for (const auto& c : v["cases"])
    EXPECT_EQ(BasicAuthorization(c["user"], c["password"]), c["value"].get<std::string>());
}

TEST(HttpAuth, DigestExamplesOfRfc7616) {
  const auto v = LoadVectors("http/digest_rfc7616.json");
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["section"].get<std::string>());
    std::string value;
    // Passing the client nonce in makes the response hash repeatable, so it can be compared with
    // the vector's.
    ASSERT_TRUE(DigestAuthorization(c["challenge"].get<std::string>(), c["username"], c["password"],
                                    c["method"].get<std::string>(), c["uri"].get<std::string>(),
                                    c["cnonce"].get<std::string>(), value));
    EXPECT_TRUE(value.starts_with("Digest username=\""));
    // The name sent may differ from the name given: with userhash a hash of it goes out instead,
    // so the vector holds the expected form separately.
    EXPECT_EQ(Field(value, "username"), c["expect_username"]);
    EXPECT_EQ(Field(value, "response"), c["response"]);
    EXPECT_EQ(Field(value, "uri"), c["uri"]);
    EXPECT_EQ(Field(value, "cnonce"), c["cnonce"]);
    EXPECT_EQ(Field(value, "nc"), "00000001");
    EXPECT_EQ(Field(value, "qop"), "auth");
    EXPECT_EQ(Field(value, "opaque"), c["opaque"]);
    // Servers that offer several algorithms need to be told which was used.
    EXPECT_EQ(Field(value, "algorithm"), c["algorithm"]);
    // Compares both ways: the flag has to be the last parameter when the case asks for it, and the
    // value must not end with it otherwise.
    EXPECT_EQ(value.ends_with(", userhash=true"), c["userhash"].get<bool>());
  }
  // The exact text of the first example.
  const auto first = v["cases"][0];
  std::string value;
  ASSERT_TRUE(DigestAuthorization(first["challenge"].get<std::string>(), first["username"], first["password"], "GET",
                                  "/dir/index.html", first["cnonce"].get<std::string>(), value));
  EXPECT_EQ(value,
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", qop=auth, nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", algorithm=MD5");
}

TEST(HttpAuth, WhichChallengesAreAnswered) {
  // An answer needs "auth" among the qop choices and a supported algorithm. With no algorithm
  // given MD5 is used, and a lower-case sha-256 comes back as SHA-256; the -sess form and SHA-1
  // are turned down.
  struct Case {
    const char* challenge;
    bool answered;
    // Compared only for answered challenges; the refused cases leave it empty.
    const char* algorithm;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", true, "MD5"},
      {"digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", true, "MD5"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=sha-256", true, "SHA-256"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-512-256", true, "SHA-512-256"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, ""},
      {"Digest realm=\"r\", nonce=\"n\"", false, ""},
      {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess", false, ""},
      {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-1", false, ""},
      {"Basic realm=\"r\"", false, ""},
      {"Digest", false, ""},
      {"Digest ", false, ""},
      // A server's text that a quoted value cannot carry is not echoed.
      {"Digest realm=\"a\\\", nonce=\"n\", qop=auth", false, ""},
      {"Digest realm=r\rx, nonce=\"n\", qop=auth", false, ""},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(DigestAuthorization(c.challenge, "u", "p", "GET", "/", "c", value), c.answered) << c.challenge;
    if (c.answered) {
      EXPECT_EQ(Field(value, "algorithm"), c.algorithm) << c.challenge;
    }
  }
  std::string value;
  // The user name is held to the same rule as the server's text: a quote in it would end the
  // quoted value early, so no answer is made.
  EXPECT_FALSE(DigestAuthorization("Digest realm=\"r\", nonce=\"n\", qop=auth", "a\"b", "p", "GET", "/", "c", value));
}

TEST(HttpAuth, FreshClientNonceEachAnswer) {
  TZqHttpWebRequest request("http://h/");
  request.Credentials().UserName = "u";
  request.Credentials().Password = "p";
  // No server is involved: DigestAuthenticate works on the challenge text alone and leaves its
  // answer in the Authorization header.
  ASSERT_TRUE(request.DigestAuthenticate("Digest realm=\"r\", nonce=\"n\", qop=auth"));
  const std::string first = request.Headers().GetValue("Authorization");
  ASSERT_TRUE(request.DigestAuthenticate("Digest realm=\"r\", nonce=\"n\", qop=auth"));
  const std::string second = request.Headers().GetValue("Authorization");
  EXPECT_EQ(request.Headers().GetCount(), 1);  // replaced, not added
  // The nonce's length goes with the algorithm: 32 characters for MD5 here and 64 for SHA-256
  // below, the hex length of each digest.
  EXPECT_EQ(Field(first, "cnonce").size(), 32u);
  EXPECT_NE(Field(first, "cnonce"), Field(second, "cnonce"));
  // The count belongs to a client nonce, and as each answer draws a new nonce, it starts at 1.
  EXPECT_EQ(Field(first, "nc"), "00000001");
  EXPECT_EQ(request.Credentials().AuthenticationType, TJxWebAuthenticationType::watDigest);
  ASSERT_TRUE(request.DigestAuthenticate("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-256"));
  EXPECT_EQ(Field(request.Headers().GetValue("Authorization"), "cnonce").size(), 64u);
}

TEST(HttpAuth, FuzzChallenges) {
  // A well-formed challenge as the seed lets many mutations get past the scheme check and into the
  // parameter parsing.
  const std::string seed =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe\", userhash=true";
  // The first callback returns false for every exception, so none is named as acceptable: a
  // malformed challenge is to be refused by the return value.
  zqtest::FuzzAllowing("digest challenge", TBytes(seed.begin(), seed.end()),
                       [](const std::exception&) { return false; }, [](const TBytes& in) {
                         std::string value;
                         if (DigestAuthorization(std::string(in.begin(), in.end()), "Mufasa", "pw", "GET", "/x", "cn",
                                                 value)) {
                           // The answer carries text taken from the challenge, and a line break in
                           // it would let a server add header lines to the client's next request.
                           EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
                         }
                       });
}

}  // namespace
