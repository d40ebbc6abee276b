// Base64: the RFC 4648 section 10 vectors, the lenient decoder's rules, and
// a differential against coreutils base64 (plain and -w64 wrapped) over
// random inputs.
#include <gtest/gtest.h>

#include "common/Vectors.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "support/CLRClasses.h"
#include "support/ZqBase64.h"

using namespace zq;

namespace {

TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Runs a shell command over input written to a temporary file; its stdout.
std::string RunOver(const std::string& command, const TBytes& input) {
  char path[] = "/tmp/zq_base64_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(fd);
    return "<write failed>";
  }
  close(fd);
  std::string out;
  if (FILE* p = popen((command + " " + path).c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  auto rows = zqtest::LoadTable("base64/rfc4648.tsv", '\t');
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(S(TBase64::Encode(B(row[0]))), row[1]);
    EXPECT_EQ(S(TBase64::Decode(B(row[1]))), row[0]);
  }
  EXPECT_EQ(rows.size(), 7u);
}

TEST(Base64, LenientDecoding) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ", "a"},                      // missing pad
      {"YWJ", "ab"},                    // incomplete final group keeps its bytes
      {"Y", ""},                        // six bits make no byte
      {"YQ==YWJj", "a"},                // the first "=" ends the input
      {"Y W\r\nJ\tj", "abc"},           // blanks and line breaks skipped
      {"-_YWJj-_", "abc"},              // URL-safe characters skipped, not translated
      {"\xC3\xA9YWJj\xFF", "abc"},      // bytes above 127 skipped
      {"=YWJj", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(S(TBase64::Decode(B(c.text))), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, OffsetForms) {
  const TBytes data = B("xxabcxx");
  EXPECT_EQ(S(TBase64::Encode(data, 2, 3)), "YWJj");
  EXPECT_EQ(S(TBase64::Encode(data, 7, 0)), "");
  const TBytes text = B("..YWJj..");
  EXPECT_EQ(S(TBase64::Decode(text, 2, 3)), "ab");
  EXPECT_THROW(TBase64::Encode(data, 5, 3), ArgumentException);
  EXPECT_THROW(TBase64::Decode(text, -1, 2), ArgumentException);
}

TEST(Base64, AgreesWithCoreutils) {
  if (system("base64 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "coreutils base64 not available";
  std::mt19937 rng(20240601);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 24; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {47, 48, 49, 63, 64, 65, 255, 4097, 100000});
  for (size_t n : sizes) {
    TBytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string ours = S(TBase64::Encode(data));
    std::string theirs = RunOver("base64 -w0", data);
    ASSERT_EQ(ours, theirs) << "size " << n;
    // Wrapped text (64 characters a line) decodes to the same bytes.
    std::string wrapped = RunOver("base64 -w64", data);
    ASSERT_EQ(TBase64::Decode(B(wrapped)), data) << "size " << n;
    // And coreutils reads our text back.
    ASSERT_EQ(B(RunOver("base64 -d", B(ours))), data) << "size " << n;
  }
}
