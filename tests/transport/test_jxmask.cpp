// Wildcard masks: the documented edge cases, invalid masks with the
// position they name, the limit of 30 '*' elements, a worst case for
// backtracking, and a differential table against Python's
// fnmatch.fnmatchcase over what both mean alike (both sides upper-cased,
// "*?" rewritten to "*", sets always closed, never empty, ranges forward).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/PythonOracle.h"
#include "transport/JxUtils.h"

using namespace zq;

namespace {

// Tests wildcard matching through MatchesMask and mask parsing through TJxMask, then a compression
// stub and the shared logger. InvalidAt only constructs a mask and returns the parser's message,
// or "(valid)" when none was raised. Fixed tables cover the edge cases, while the random test
// sends all its pairs to Python in one batch and compares the answers by index.
std::string InvalidAt(const std::string& mask) {
  try {
    TJxMask m(mask);
    return "(valid)";
  } catch (const Exception& e) {
    return e.Message();
  }
}

const char* kFnmatchOracle = R"PY(
import sys, fnmatch
for line in sys.stdin:
    pattern, text = line.rstrip("\n").split("\t")
    pattern = pattern.upper()
    while "*?" in pattern:
        pattern = pattern.replace("*?", "*")
    print(1 if fnmatch.fnmatchcase(text.upper(), pattern) else 0)
)PY";

}  // namespace

TEST(JxMask, DocumentedCases) {
  struct Case {
    const char* mask;
    const char* text;
    bool matches;
  };
  // A '?' straight after a '*' may match nothing, so "*?" accepts an empty text, while "?*" still
  // needs one character. A reversed range such as "[e-a]" does not cover the letters between, yet
  // members after it count, as "[e-ax]" with "x" shows.
  const Case cases[] = {
      {"a*c", "ABC", true},      {"a*c", "ac", true},       {"a*c", "abbbc", true},  {"a*c", "abcd", false},
      {"*", "", true},           {"", "", true},            {"", "a", false},        {"?", "", false},
      {"*?", "", true},          {"*??", "", true},         {"?*", "", false},       {"?*", "x", true},
      {"[a-c]x", "Bx", true},    {"[a-c]x", "dx", false},   {"[!a-c]x", "dx", true}, {"[!a-c]x", "bx", false},
      {"a*", "a", true},         {"*a", "ba", true},        {"*a", "ab", false},     {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false}, {"[a-c-e]", "E", true},   {"[e-a]", "c", false},   {"[e-ax]", "x", true},
      {"*.example.com", "db.EXAMPLE.com", true},            {"[*]", "*", true},      {"[*]", "a", false},
      {"?", "\xC3", true},       {"a\xC3\xA9", "A\xC3\xA9", true},                  {"[!a]", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " / " + c.text);
    // MatchesMask takes the text first and the mask second, the reverse of the table's columns.
    EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches);
  }
  // A NUL in the text is a character, not the end.
  EXPECT_FALSE(MatchesMask(std::string("a\0", 2), "a"));
  // The explicit length 2 keeps the NUL; built from the literal alone, the string would end before
  // it.
  EXPECT_TRUE(MatchesMask(std::string("a\0", 2), "a?"));
  // As host-name labels: a lone '*' takes one whole label, and label counts
  // must agree before labels are matched.
  EXPECT_TRUE(MatchesMask("db", "*"));
}

TEST(JxMask, InvalidMasksNameThePosition) {
  // Positions count from 1, so the ']' in "a[]" is at 3. A mask that ends too early names the
  // place after its last character, as "[ab" does with 4.
  EXPECT_EQ(InvalidAt("a[]"), "'a[]' is an invalid mask at (3)");
  EXPECT_EQ(InvalidAt("[!]"), "'[!]' is an invalid mask at (3)");
  EXPECT_EQ(InvalidAt("[-a]"), "'[-a]' is an invalid mask at (2)");
  EXPECT_EQ(InvalidAt("[ab"), "'[ab' is an invalid mask at (4)");
  EXPECT_EQ(InvalidAt("[a-"), "'[a-' is an invalid mask at (4)");
  EXPECT_EQ(InvalidAt("x[a-]"), "'x[a-]' is an invalid mask at (6)");  // the ']' ends the range
  // The first ']' is the end of the range and the second closes the set.
  EXPECT_EQ(InvalidAt("[a-]]"), "(valid)");

  // 30 elements after a '*' are accepted, 31 are not; the end counts.
  std::string thirty, thirtyOne;
  for (int i = 0; i < 30; ++i) thirty += "*a";
  thirtyOne = thirty + "*b";
  EXPECT_EQ(InvalidAt(thirty), "(valid)");
  // The accepted part is 60 characters long, so the 31st '*' is at 61 and the 'b' after it, the
  // element too many, at 62.
  EXPECT_EQ(InvalidAt(thirtyOne), "'" + thirtyOne + "' is an invalid mask at (62)");
  // This mask has only 61 characters; position 62 is its end, which counts as the element after
  // the last '*'.
  EXPECT_EQ(InvalidAt(thirty + "*"), "'" + thirty + "*' is an invalid mask at (62)");
  EXPECT_TRUE(MatchesMask(std::string(30, 'a'), thirty));
  // Each "*a" needs an 'a' of its own, so 29 letters leave the last one unmatched.
  EXPECT_FALSE(MatchesMask(std::string(29, 'a'), thirty));
}

TEST(JxMask, ManyStarsOnALongTextStayFast) {
  std::string mask;
  // With the "*b" added below this makes 30 stars, the most a valid mask may have.
  for (int i = 0; i < 29; ++i) mask += "*a";
  mask += "*b";
  const std::string text(20000, 'a');
  auto start = std::chrono::steady_clock::now();
  // The text has no 'b', so a matcher that retried every way of placing the stars would not finish
  // in reasonable time.
  EXPECT_FALSE(MatchesMask(text, mask));
  EXPECT_TRUE(MatchesMask(text + "b", mask));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(JxMask, AgreesWithPythonFnmatch) {
  // The fixed seed, and plain remainders in place of library distributions, give the same cases on
  // every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261214);
  auto pick = [&rng](const std::string& from) { return from[rng() % from.size()]; };
  const std::string letters = "abAB1x.";
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 3000; ++i) {
    std::string mask;
    // At most 6 elements, far below the limit of 30 stars, so every generated mask is valid. `n`
    // is drawn once, before the loop.
    for (int e = 0, n = static_cast<int>(rng() % 7); e < n; ++e) {
      switch (rng() % 8) {
        case 0:
        case 1: mask += '*'; break;
        case 2: mask += '?'; break;
        case 3: {
          mask += '[';
          if (rng() % 3 == 0) mask += '!';
          // Forward ranges only: a reversed one is dropped whole by
          // fnmatch, while here its first member stays.
          static const char* const kMembers[] = {"a", "b", "x", "1", "a-c", "b-x", "a-z", "1-b", "x-z"};
          mask += kMembers[rng() % std::size(kMembers)];
          // Sometimes adds a single character behind the first member, giving sets such as
          // "[!a-cB]".
          if (rng() % 2) mask += pick("AB.");
          mask += ']';
          break;
        }
        default: mask += pick(letters);
      }
    }
    std::string text;
    // Up to 8 characters, none of them a tab or line feed, which would break the oracle's input
    // format. An empty text is fine: its line ends in the tab, which the script does not strip.
    for (int c = 0, n = static_cast<int>(rng() % 9); c < n; ++c) text += pick(letters + "cz");
    cases.emplace_back(mask, text);
  }
  std::ostringstream in;
  for (const auto& [mask, text] : cases) in << mask << '\t' << text << '\n';
  const auto expected = zqtest::RunPythonOracle(kFnmatchOracle, in.str());
  // Stops the test on a mismatch, because the loop below indexes both vectors together.
  ASSERT_EQ(expected.size(), cases.size());
  int matched = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool ours = MatchesMask(cases[i].second, cases[i].first);
    matched += ours;
    EXPECT_EQ(ours ? "1" : "0", expected[i]) << "mask '" << cases[i].first << "' text '" << cases[i].second << "'";
  }
  // The table exercises both outcomes.
  EXPECT_GT(matched, 300);
  // At least a tenth of the 3000 cases must fall on each side; otherwise a matcher with one
  // constant answer could nearly pass.
  EXPECT_LT(matched, 2700);
}

TEST(JxUtils, CompressionStubFailsAndLoggerFiresItsEvents) {
  TJxZCompression z;
  TBytes out = {1, 2};
  // Flush and Finish succeed and leave the output empty, while Compress and Decompress throw.
  z.Flush(out);
  EXPECT_TRUE(out.empty());
  out = {1};
  EXPECT_TRUE(z.Finish(out));
  EXPECT_TRUE(out.empty());
  uint8_t in[4] = {1, 2, 3, 4};
  int32_t len = 0;
  EXPECT_THROW(z.Compress(in, 0, 4, out), Exception);
  try {
    z.Decompress(in, 0, 4, out, len);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Operation is not implemented");
  }
  EXPECT_FALSE(kJxCompressionAvailable);

  TJxLogger& log = JxLogger();
  EXPECT_EQ(&log, &JxLogger());
  std::vector<std::string> seen;
  // No handler is set yet, so this must pass quietly and leave no entry in `seen`.
  log.LogMessage("nobody listens");
  log.SetOnMessage([&](TJxLogger*, const std::string& t) { seen.push_back("m:" + t); });
  log.SetOnWarning([&](TJxLogger*, const std::string& t) { seen.push_back("w:" + t); });
  log.SetOnError([&](TJxLogger*, const std::string& t) { seen.push_back("e:" + t); });
  log.SetOnData([&](TJxLogger*, const std::string& c, const TBytes& d) {
    seen.push_back("d:" + c + ":" + std::to_string(d.size()));
  });
  log.LogMessage("one");
  log.LogWarning("two");
  log.LogError("three");
  log.LogData("four", TBytes(5));
  // The logger is shared and outlives this test, while the handlers hold `seen` by reference, so
  // all four have to be removed before the test returns.
  log.SetOnMessage(nullptr);
  log.SetOnWarning(nullptr);
  log.SetOnError(nullptr);
  log.SetOnData(nullptr);
  log.LogMessage("gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"m:one", "w:two", "e:three", "d:four:5"}));
}
