// The MySQL statement generator and the stored-procedure call texts without
// a server: record-count statements, table statements (SELECT with paging,
// HANDLER), TRUNCATE with quoted names, routine parameter lists turned into
// entries and descriptors, and the CALL / SELECT texts with their SET and
// trailing SELECT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memdata/ZqParser.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyProcCall.h"
#include "mysql/MySQLGenerator.h"
#include "mysql/MySqlInfo.h"

using namespace zq;

namespace {

// The statement under test. The generator's service is built by a plain function that takes no
// arguments, so the text reaches it through this variable, which must be set before each generate
// call that reads it.
std::string g_userSQL;

// Gives the same text as user and final SQL and an empty filter, so the generator works on exactly
// the statement the test set.
class TextService : public TSQLGeneratorService {
 public:
  std::string GetUserSQL() override { return g_userSQL; }
  std::string GetFinalSQL() override { return g_userSQL; }
  std::string GetFilterSQL() override { return {}; }
};

std::unique_ptr<TSQLGeneratorService> NewTextService() { return std::make_unique<TextService>(); }

class MySQLGeneratorText : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The parser's base tables are set up first, then
  // the general SQL unit, then the MySQL one; keep the order.
  static void SetUpTestSuite() {
    InitParserTables();
    InitSQLInfoUnit();
    InitMySQLInfoUnit();
  }
};

// A plain query gets its select list replaced by COUNT(*) and loses its ORDER BY. Where that would
// change the number, the whole query becomes the derived table q: with LIMIT 10 over 50 rows the
// answer must be 10, but a bare COUNT(*) would say 50. The two spaces after the inner SELECT are
// part of the expected text. An empty result means that there is no FROM to count over or that the
// statement is no SELECT.
TEST_F(MySQLGeneratorText, RecordCountStatements) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT a, b FROM t WHERE c = 1", "SELECT COUNT(*) FROM t WHERE c = 1"},
      {"SELECT a FROM t ORDER BY a", "SELECT COUNT(*) FROM t"},
      {"SELECT * FROM t LIMIT 10", "SELECT COUNT(*) FROM (SELECT  * FROM t LIMIT 10) q"},
      {"SELECT DISTINCT a AS x FROM t", "SELECT COUNT(*) FROM (SELECT  DISTINCT a AS x FROM t) q"},
      {"SELECT * FROM t LIMIT 5; SELECT 1", "SELECT COUNT(*) FROM (SELECT  * FROM t LIMIT 5) q; SELECT 1"},
      // Queries whose rows are not the matching rows are counted whole.
      {"SELECT DISTINCT a FROM t", "SELECT COUNT(*) FROM (SELECT  DISTINCT a FROM t) q"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a", "SELECT COUNT(*) FROM (SELECT  a, COUNT(*) FROM t GROUP BY a) q"},
      {"SELECT a FROM t UNION SELECT b FROM u", "SELECT COUNT(*) FROM (SELECT  a FROM t UNION SELECT b FROM u) q"},
      // A FROM inside the select list or a literal does not count.
      {"SELECT (SELECT MAX(x) FROM u), 'FROM' FROM t", "SELECT COUNT(*) FROM t"},
      {"SELECT a FROM t WHERE b IN (SELECT b FROM u LIMIT 1)",
       "SELECT COUNT(*) FROM (SELECT  a FROM t WHERE b IN (SELECT b FROM u LIMIT 1)) q"},
      {"SHOW TABLES", ""},
      {"SELECT 1", ""},
  };
  TCustomMySQLGenerator gen(&NewTextService);
  // One generator serves all the rows, so this also shows that nothing from one statement leaks
  // into the next.
  for (const auto& c : cases) {
    g_userSQL = c.in;
    EXPECT_EQ(gen.GenerateRecCountSQL(true), c.out) << c.in;
  }
}

// The settings stay on the generator between calls, so the steps build on each other and their
// order matters.
TEST_F(MySQLGeneratorText, TableStatements) {
  TCustomMySQLGenerator gen(&NewTextService);
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "SELECT * FROM t");
  EXPECT_EQ(gen.GenerateTableSQL("t", "a DESC"), "SELECT * FROM t ORDER BY a DESC");
  gen.RowOffset = 20;
  // MySQL has no way to write an offset without a row count, so the largest 32-bit signed number
  // stands in for "no limit".
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "SELECT * FROM t LIMIT 20, 2147483647");
  gen.RowLimit = 10;
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "SELECT * FROM t LIMIT 20, 10");
  // Names that need quoting are quoted; a name cannot end the statement.
  gen.RowOffset = 0;
  // A limit of -1 means none; together with offset 0 it makes the LIMIT clause disappear again.
  gen.RowLimit = -1;
  EXPECT_EQ(gen.GenerateTableSQL("my table", ""), "SELECT * FROM `my table`");
  EXPECT_EQ(gen.GenerateTableSQL("t; DROP TABLE u", ""), "SELECT * FROM `t; DROP TABLE u`");
  // A back quote inside the name is doubled, so it can't close the quoted name early.
  EXPECT_EQ(gen.GenerateTableSQL("a`b", ""), "SELECT * FROM `a``b`");
  EXPECT_EQ(gen.GenerateEmptyTableSQL("t"), "TRUNCATE TABLE t");
  EXPECT_EQ(gen.GenerateEmptyTableSQL("x`; DROP TABLE y; --"), "TRUNCATE TABLE `x``; DROP TABLE y; --`");

  // Without a 4.1 connection HANDLER runs without OPEN and CLOSE.
  gen.UseHandler = true;
  // The order argument is dropped, as HANDLER has no ORDER BY. LIMIT is written even with no
  // offset or limit set, because MySQL's HANDLER returns a single row without it.
  EXPECT_EQ(gen.GenerateTableSQL("t", "ignored"), "HANDLER t READ FIRST LIMIT 0, 2147483647");
  gen.HandlerIndex = "  k1 ";
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "HANDLER t READ k1 FIRST LIMIT 0, 2147483647");
  // Generating the statement also trims the stored index name, so the caller sees "k1" afterwards.
  EXPECT_EQ(gen.HandlerIndex, "k1");
  gen.HandlerIndex = "k1 = (5)";
  // An index with a comparison already says where to read, so no FIRST is added.
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "HANDLER t READ k1 = (5) LIMIT 0, 2147483647");
  gen.HandlerIndex = "`PRIMARY` NEXT";
  gen.RowLimit = 3;
  EXPECT_EQ(gen.GenerateTableSQL("t", ""), "HANDLER t READ `PRIMARY` NEXT FIRST LIMIT 0, 3");
}

TEST_F(MySQLGeneratorText, CastExpressions) {
  // Sets just the declared type and the unsigned flag, the two entry fields these cases vary.
  auto entry = [](const char* type, bool isUnsigned = false) {
    TMyProcParamEntry e;
    e.TypeText = type;
    e.Unsigned = isUnsigned;
    return e;
  };
  const TMyLiteralContext kPlain;
  // A MySQL user variable keeps just a few basic kinds of value, so the cast gives the result
  // column its declared type back. INT follows the unsigned flag, YEAR is unsigned without it,
  // DECIMAL keeps its precision and scale, and VARCHAR needs no cast. The alias is the variable's
  // name, which lets the result be matched to its parameter.
  EXPECT_EQ(MyBuildCastExpr("@b", "@b", entry("INT"), kPlain), "CAST(@b AS SIGNED) AS '@b'");
  EXPECT_EQ(MyBuildCastExpr("@u", "@u", entry("INT", true), kPlain), "CAST(@u AS UNSIGNED) AS '@u'");
  EXPECT_EQ(MyBuildCastExpr("@y", "@y", entry("YEAR"), kPlain), "CAST(@y AS UNSIGNED) AS '@y'");
  EXPECT_EQ(MyBuildCastExpr("@d", "@d", entry("DATETIME"), kPlain), "CAST(@d AS DATETIME) AS '@d'");
  EXPECT_EQ(MyBuildCastExpr("@d", "@d", entry("DECIMAL(10,2)"), kPlain), "CAST(@d AS DECIMAL(10,2)) AS '@d'");
  EXPECT_EQ(MyBuildCastExpr("@d", "@d", entry("DECIMAL"), kPlain), "CAST(@d AS DECIMAL) AS '@d'");
  EXPECT_EQ(MyBuildCastExpr("@g", "@g", entry("LONGBLOB"), kPlain), "CAST(@g AS BINARY) AS '@g'");
  EXPECT_EQ(MyBuildCastExpr("@c", "@c", entry("VARCHAR"), kPlain), "@c AS '@c'");
  // The alias ends where the name ends, whatever the mode: a quote is
  // doubled, and a backslash, which only a string's hex form holds in every
  // mode, makes it a quoted name.
  EXPECT_EQ(MyBuildCastExpr("@`a'`", "@a'", entry("TEXT"), kPlain), "@`a'` AS '@a'''");
  EXPECT_EQ(MyBuildCastExpr("@`a'\\`", "@a'\\", entry("TEXT"), kPlain), "@`a'\\` AS `@a'\\`");
  // Inside the back-quoted alias the name's own back quote is doubled, while the backslash stays
  // single.
  EXPECT_EQ(MyBuildCastExpr("@`a``\\`", "@a`\\", entry("TEXT"), kPlain), "@`a``\\` AS `@a``\\`");
}

// One declaration list fills two parallel lists: the entries, used to build the call text, and the
// command's descriptors, used for binding.
TEST_F(MySQLGeneratorText, ProcedureParameterLists) {
  TMySQLCommand cmd;
  std::vector<TMyProcParamEntry> entries;
  MyDescribeProcParams(cmd,
                       "IN a INT, INOUT b INT, OUT c VARCHAR(10), IN flag TINYINT(1), IN s VARCHAR(30) CHARSET "
                       "utf8mb4, OUT d DECIMAL(10,2), INOUT u INT UNSIGNED, IN `my p` BIT(1), OUT v VECTOR(3)",
                       false, true, &cmd.Params, entries);
  // Nine, because the comma inside DECIMAL(10,2) belongs to the type and doesn't end the
  // parameter.
  ASSERT_EQ(entries.size(), 9u);
  ASSERT_EQ(cmd.Params.Count(), 9);
  const struct {
    const char* name;
    uint8_t dir;
    const char* type;
    uint16_t dataType;
    int32_t size;
  } want[] = {
      {"a", pdInput, "INT", dtInt32, -1},          {"b", pdInputOutput, "INT", dtInt32, -1},
      {"c", pdOutput, "VARCHAR", dtString, 10},     {"flag", pdInput, "TINYINT", dtBool, 1},
      {"s", pdInput, "VARCHAR", dtString, 30},      {"d", pdOutput, "DECIMAL(10,2)", dtFloat, 10},
      {"u", pdInputOutput, "INT", dtUInt32, -1},    {"my p", pdInput, "BIT", dtBool, 1},
      {"v", pdOutput, "VECTOR", dtFloat32Vector, 3},
  };
  // TypeText loses its length except for DECIMAL, whose "(10,2)" the cast needs later. Size is the
  // first number in the brackets, -1 if there is none: 10 for DECIMAL(10,2), 3 for VECTOR(3).
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].Name, want[i].name);
    EXPECT_EQ(entries[i].Direction, want[i].dir);
    EXPECT_EQ(entries[i].TypeText, want[i].type);
    EXPECT_EQ(entries[i].Size, want[i].size);
    TParamDesc* p = cmd.Params.Items(static_cast<int>(i));
    EXPECT_EQ(p->GetName(), want[i].name);
    EXPECT_EQ(p->GetParamType(), want[i].dir);
    EXPECT_EQ(p->GetDataType(), want[i].dataType);
  }
  // UNSIGNED is kept as a flag, not in TypeText, which stays "INT"; the descriptor's type becomes
  // dtUInt32.
  EXPECT_TRUE(entries[6].Unsigned);
  EXPECT_EQ(cmd.Params.Items(4)->GetSize(), 30);

  // The TINYINT(1) option off keeps the 8-bit integer.
  TMySQLCommand other;
  // The call appends to the entries, so a list used again has to be emptied first.
  entries.clear();
  MyDescribeProcParams(other, "flag TINYINT(1)", false, false, &other.Params, entries);
  EXPECT_EQ(other.Params.Items(0)->GetDataType(), dtInt8);
  // A parameter declared without a direction counts as IN.
  EXPECT_EQ(entries[0].Direction, pdInput);

  // Unknown types and stray lexemes fail with the text.
  TMySQLCommand bad;
  entries.clear();
  try {
    MyDescribeProcParams(bad, "IN a WIBBLE", false, true, &bad.Params, entries);
    ADD_FAILURE() << "an unknown type was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown column type \"WIBBLE\" in \"IN a WIBBLE\"");
  }
  entries.clear();
  // A number stands where a name must be, and the list is refused even when no descriptors are
  // asked for.
  EXPECT_THROW(MyDescribeProcParams(bad, "IN 5 INT", false, true, nullptr, entries), Exception);
}

// An IN value goes straight into the call. An INOUT value is first stored in a session variable,
// an OUT parameter gets a variable with no value, and the trailing SELECT reads both variables
// back.
TEST_F(MySQLGeneratorText, CallTexts) {
  TMySQLCommand cmd;
  std::vector<TMyProcParamEntry> entries;
  MyDescribeProcParams(cmd, "IN a INT, INOUT b INT, OUT c VARCHAR(10)", false, true, &cmd.Params, entries);
  std::string sql, user;
  MyBuildProcCallText(cmd, "p", false, entries, sql, user);
  // The markers don't follow the declaration order: the first ? is b in the SET, the second is a
  // in the CALL. Values have to be bound in the order of the text.
  EXPECT_EQ(sql, "SET @b = ?; CALL p(?, @b, @c); SELECT CAST(@b AS SIGNED) AS '@b', @c AS '@c'");
  EXPECT_EQ(user, "SET @b = :b; CALL p(:a, @b, @c); SELECT CAST(@b AS SIGNED) AS '@b', @c AS '@c'");

  // A function: the result is entry 0 and gets no argument.
  TMySQLCommand fn;
  entries.clear();
  // The third argument marks the text as a function's return type. This call has to come before
  // the one for the arguments, as the call text takes entry 0 for the result.
  MyDescribeProcParams(fn, "DECIMAL(10,2)", true, true, &fn.Params, entries);
  MyDescribeProcParams(fn, "x INT", false, true, &fn.Params, entries);
  ASSERT_EQ(fn.Params.Count(), 2);
  EXPECT_EQ(fn.Params.Items(0)->GetName(), "Result");
  EXPECT_EQ(fn.Params.Items(0)->GetParamType(), pdResult);
  EXPECT_EQ(fn.Params.Items(0)->GetDataType(), dtFloat);
  MyBuildProcCallText(fn, "f", true, entries, sql, user);
  // A function's value comes back as an ordinary result column, so no variables, SET or trailing
  // SELECT are needed.
  EXPECT_EQ(sql, "SELECT f(?)");
  EXPECT_EQ(user, "SELECT f(:x)");

  // Routine names are quoted where needed, so they cannot end the call.
  TMySQLCommand none;
  entries.clear();
  MyBuildProcCallText(none, "shop.my proc", false, entries, sql, user);
  // The dot separates two names, and each is quoted on its own if it needs it: shop stays bare, my
  // proc doesn't.
  EXPECT_EQ(sql, "CALL shop.`my proc`()");
  MyBuildProcCallText(none, "p(); DROP TABLE t; --", false, entries, sql, user);
  EXPECT_EQ(sql, "CALL `p(); DROP TABLE t; --`()");
}

}  // namespace
