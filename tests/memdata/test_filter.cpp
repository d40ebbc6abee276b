// Filter evaluation over a row store: which rows a filter shows (a table of
// filters and the rows they leave), the null rules, dates, functions,
// arithmetic, and the LIKE matcher checked against a MariaDB server's
// LIKE BINARY through the command-line client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MemDataFixture.h"
#include "common/TestServer.h"
#include "common/Vectors.h"
#include "memdata/MemFilter.h"
#include "support/DateTime.h"

using namespace zq;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// Runs filter texts over six fixed rows and compares the ids that stay visible, then tests the
// evaluator and the LIKE matcher on their own. The fixture fills a store from kRows for each test,
// and Visible sets a text, applies it to the stored rows and walks them from the start. The date
// test skips the parser and evaluates a hand-built tree against the buffer in FilterRecBuf. The
// matcher tests need no store.
struct FilterRow {
  int32_t id;
  const char* name;  // nullptr: NULL
  bool amountNull;
  double amount;
  const char* date;  // yyyy-mm-dd hh:nn:ss.zzz, nullptr: NULL
  int flag;          // -1 NULL
};

// Rows 1 and 2 differ in letter case, row 3 holds a real percent sign and row 4 is NULL in all but
// id and flag. Rows 1, 5 and 6 share a day, but only row 5 has a time of day, which separates D
// from DATE(D).
const FilterRow kRows[] = {
    {1, "Abc", false, 10, "2024-01-31 00:00:00.000", 1},      {2, "abc", false, 0, "2024-02-01 12:30:15.000", 0},
    {3, "A%", false, -5, "2023-12-31 23:59:59.999", -1},      {4, nullptr, true, 0, nullptr, 1},
    {5, "  pad  ", false, 2.5, "2024-01-31 10:00:00.000", 0}, {6, "O'Brien", false, 7, "2024-01-31 00:00:00.000", 1},
};

class FilterTest : public ::testing::Test {
 protected:
  FilterTest()
      : d({{"ID", dtInt32}, {"NAME", dtString, 20}, {"AMOUNT", dtFloat}, {"D", dtDateTime}, {"FLAG", dtBool}}) {
    d.OpenWithFields();
    for (const FilterRow& r : kRows) {
      RecBuf buf(d);
      d.PutFieldAsVariant(d.F(0), buf, Variant::Integer(r.id));
      d.PutFieldAsVariant(d.F(1), buf, r.name ? Variant::String(r.name) : Variant::Null());
      d.PutFieldAsVariant(d.F(2), buf, r.amountNull ? Variant::Null() : Variant::Double(r.amount));
      d.PutFieldAsVariant(d.F(3), buf, r.date ? Variant::Date(StrToDateTime(r.date)) : Variant::Null());
      d.PutFieldAsVariant(d.F(4), buf, r.flag < 0 ? Variant::Null() : Variant::Boolean(r.flag == 1));
      d.AppendRecord(buf);
      buf.Release();
    }
  }
  std::vector<int32_t> Visible(const std::string& filter) {
    // A text that cannot be parsed or names an unknown field throws, so callers expecting an error
    // can wrap Visible itself.
    d.SetFilterText(filter);
    d.FilterUpdated();
    std::vector<int32_t> ids;
    RecBuf buf(d, false);
    d.SetToBegin();
    // The fetch comes before the EOF test because EOF is raised by the move past the last row; an
    // empty result ends at the first test.
    for (d.GetNextRecord(buf); !d.GetEOF(); d.GetNextRecord(buf)) {
      Variant v;
      d.GetFieldAsVariant(d.F(0), buf, v);
      ids.push_back(v.ToInt32());
    }
    return ids;
  }
  TestMemData d;
};

TEST_F(FilterTest, RowsShown) {
  using V = std::vector<int32_t>;
  struct Case {
    const char* filter;
    // NULL does not behave alike everywhere: row 4 has no NAME yet is shown by <> and NOT LIKE,
    // while its missing AMOUNT keeps it out of both > and >=. In AMOUNT / 0 > 1000, row 1 gives
    // positive infinity and passes, row 2 gives NaN and row 3 negative infinity, and both fail.
    V ids;
  } cases[] = {
      {"", {1, 2, 3, 4, 5, 6}},
      {"ID > 4", {5, 6}},
      {"ID BETWEEN 2 AND 3", {2, 3}},
      {"ID NOT BETWEEN 2 AND 5", {1, 6}},
      {"NAME = 'A%'", {1, 3}},           // "=" with a text constant is a pattern match
      {"NAME = 'A\\%'", {3}},            // an escaped percent sign is itself
      {"NAME LIKE 'a%'", {2}},           // case-sensitive
      {"NOT NAME LIKE 'a%'", {1, 3, 4, 5, 6}},
      {"NAME NOT LIKE 'a%'", {1, 3, 4, 5, 6}},
      {"NAME LIKE '_bc'", {1, 2}},
      {"NAME = 'O''Brien'", {6}},
      {"NAME <> 'abc'", {1, 3, 4, 5, 6}},
      {"AMOUNT > 0", {1, 5, 6}},          // NULL compares False
      {"AMOUNT >= 0", {1, 2, 5, 6}},
      {"AMOUNT / 0 > 1000", {1, 5, 6}},   // positive infinity
      {"AMOUNT * 2 + 1 = 21", {1}},
      {"-AMOUNT = 5", {3}},
      {"ID IN (1, 3, 9)", {1, 3}},
      {"ID NOT IN (1, 3, 9)", {2, 4, 5, 6}},
      {"NAME IN ('abc', 'x')", {2}},
      {"AMOUNT IN (2.5)", {5}},
      {"FLAG", {1, 4, 6}},
      {"FLAG = TRUE", {1, 4, 6}},
      {"FLAG = FALSE", {2, 5}},
      {"FLAG IS NULL", {3}},
      {"NAME IS NULL", {4}},
      {"NAME IS NOT NULL", {1, 2, 3, 5, 6}},
      {"D = '2024-01-31'", {1, 6}},        // text read as a date
      {"D > '2024-01-31'", {2, 5}},
      {"D < '2024-01-01'", {3}},
      {"DATE(D) = '2024-01-31'", {1, 5, 6}},
      {"YEAR(D) = 2023", {3}},
      {"MONTH(D) = 2 OR DAY(D) = 31", {1, 2, 3, 5, 6}},
      {"HOUR(D) = 12 AND MINUTE(D) = 30 AND SECOND(D) = 15", {2}},
      {"UPPER(NAME) = 'ABC'", {1, 2}},
      {"LOWER(NAME) LIKE 'o%'", {6}},
      {"TRIM(NAME) = 'pad'", {5}},
      {"TRIMLEFT(NAME) = 'pad  '", {5}},
      {"TRIMRIGHT(NAME) = '  pad'", {5}},
      {"SUBSTRING(NAME, 2, 1) = 'b'", {1, 2}},
      {"SUBSTR(NAME, 3) = 'Brien'", {6}},
      {"(ID = 1 OR ID = 2) AND NOT ID = 1", {2}},
  };
  for (const auto& c : cases) {
    // Catching inside the loop reports a filter that throws by its text and lets the remaining
    // cases run.
    try {
      EXPECT_EQ(Visible(c.filter), c.ids) << c.filter;
    } catch (const Exception& e) {
      ADD_FAILURE() << c.filter << ": " << e.Message();
    }
  }
  EXPECT_EQ(d.GetRecordCount(), 1);  // the last filter's rows
}

TEST_F(FilterTest, DatesEqualToTheMillisecond) {
  TExpressionNode field, constant, eq;
  field.Kind = ntField;
  field.Field = d.F(3);
  constant.Kind = ntValue;
  eq.Kind = ntEqual;
  // The nodes live on the stack and are linked by plain pointers, so the tree is valid only within
  // this test.
  eq.Left = &field;
  eq.Right = &constant;
  RecBuf buf(d);
  TDateTime t = StrToDateTime("2024-01-31 10:00:00.000");
  d.PutFieldAsVariant(d.F(3), buf, Variant::Date(t));
  // Eval reads the field's value from this buffer, so it must be set before the first call.
  d.FilterRecBuf = buf;
  bool calc = false;
  Variant r;
  // A TDateTime counts days and a day has 86400000 milliseconds, so this adds 0.3 ms, which must
  // still compare equal; the full millisecond added next must not.
  constant.Value = Variant::Date(t + 0.3 / 86400000.0);  // below half a millisecond
  d.Eval(&eq, calc, r);
  EXPECT_TRUE(r.ToBool());
  constant.Value = Variant::Date(t + 1.0 / 86400000.0);
  d.Eval(&eq, calc, r);
  EXPECT_FALSE(r.ToBool());
  // The store outlives buf, so the pointer is cleared before buf goes out of scope.
  d.FilterRecBuf = nullptr;
}

TEST_F(FilterTest, BadFiltersAndDivision) {
  EXPECT_THROW(Visible("NAME ="), Exception);
  try {
    d.SetFilterText("NOPE = 1");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field NOPE not found");
  }
  EXPECT_FALSE(d.FilterParsed());
  // Only row 2 has an AMOUNT of 0, giving NaN, which differs from itself. Rows 1, 5 and 6 compare
  // infinity with infinity, row 3 negative infinity with itself, and row 4 is NULL, so none of
  // them is shown. It also proves that a good text works after a refused one.
  EXPECT_EQ(Visible("AMOUNT / 0 <> AMOUNT / 0"), (std::vector<int32_t>{2}));  // 0/0 is NaN
  EXPECT_THROW(Visible("YEAR(NAME) = 1"), Exception);  // no date text: the conversion error
}

// Pattern, text: the matcher against MariaDB's LIKE BINARY (backslash the
// escape character; "*" is no wildcard there, so it is left out).
TEST(LikeMatcher, AgainstMariaDB) {
  ZQ_REQUIRE_SERVER();
  struct Case {
    std::string text, pattern;
  } cases[] = {
      {"Abc", "a%"},    {"Abc", "A%"},     {"abc", "a_c"},     {"ac", "a_c"},     {"abbbc", "a%c"},
      {"abc", "%"},     {"", "%"},         {"", "_"},          {"", ""},          {"a", ""},
      {"A%", "A\\%"},   {"Ab", "A\\%"},    {"a_b", "a\\_b"},   {"axb", "a\\_b"},  {"a\\b", "a\\\\b"},
      {"abc", "%b%"},   {"abc", "%%c"},    {"abcabc", "%abc"}, {"ab", "a%b%"},    {"aXbXc", "a%b%c%"},
      {"mississippi", "%iss%pi"}, {"mississippi", "m%s_s%i"}, {"abc", "abcd"}, {"abcd", "abc"},
      {"abc", "_%_"},   {"a", "_%_"},      {"%%", "\\%\\%"},   {"xyz", "%y"},     {"é", "_"},
  };
  std::string sql;
  for (const auto& c : cases) {
    // UNION ALL keeps equal rows; a plain UNION would fold the answers into at most one 0 and one
    // 1 and break the pairing with cases.
    if (!sql.empty()) sql += " UNION ALL ";
    // Hex keeps quotes, backslashes and percent signs away from the shell and from SQL string
    // escapes: the pattern A\% travels as the bytes 41 5C 25.
    sql += "SELECT UNHEX('" + zqtest::ToHex(c.text.data(), c.text.size()) + "') LIKE BINARY UNHEX('" +
           zqtest::ToHex(c.pattern.data(), c.pattern.size()) + "')";
  }
  // With -N and -B the client prints bare values, one per line and without a heading. The
  // redirection puts its error text into the same stream, where the size check below can show it.
  std::string cmd = "mariadb -N -B --host='" + server.host + "' --port=" + std::to_string(server.port) +
                    " --user='" + server.user + "' -e \"" + sql + "\" 2>&1";
  // The client takes the password from this variable, so it does not appear in the command line;
  // the 1 replaces a value that is already set.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  pclose(p);
  // This has to stop the test, since the loop below uses each line's index to pick its case.
  ASSERT_EQ(lines.size(), std::size(cases)) << (lines.empty() ? "" : lines[0]);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    if (c.text == "é" && c.pattern == "_") {
      // One character to the server, two bytes to a byte-wise matcher.
      EXPECT_EQ(lines[i], "0");
      EXPECT_FALSE(MatchLikePattern(c.text, c.pattern));
      continue;
    }
    EXPECT_EQ(MatchLikePattern(c.text, c.pattern), lines[i] == "1") << "'" << c.text << "' LIKE '" << c.pattern << "'";
  }
}

TEST(LikeMatcher, OwnRules) {
  EXPECT_TRUE(MatchLikePattern("abc", "a*"));       // "*" is a wildcard too
  EXPECT_TRUE(MatchLikePattern("a*", "a\\*"));
  EXPECT_FALSE(MatchLikePattern("ab", "a\\*"));
  EXPECT_TRUE(MatchLikePattern("a\\b", "a\\b"));   // a backslash before another character is itself
}

}  // namespace
