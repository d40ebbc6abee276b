// The MySQL command's parameter scan against the server, through our own
// prepared statements: the rows that need the MySQL lexer ('#' and "-- "
// comments, back-quoted names holding ':' or '?', SHOW as statement type 3,
// string literals in both backslash modes of the session). Each rewritten
// text is prepared on the server; its placeholder count must equal the
// scan's and row-returning types must describe columns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ScanServerTable.h"
#include "common/TestServer.h"
#include "mysql/MyServerFixture.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;
using zqtest::ScanServerCase;

namespace {

// Rows whose reading is the same in both backslash modes.
const std::vector<ScanServerCase> kMyCases = {
    {"SHOW TABLES", 3},
    {"SHOW VARIABLES LIKE 'version%'", 3},
    {"show columns FROM my_scan_t", 3},
    {"# :c ?\nSELECT a FROM my_scan_t WHERE a = :a", 2},
    {"SELECT a FROM my_scan_t # :c ? 'x\nWHERE a = :a AND b = ?", 2},
    {"-- :c ?\nSELECT a FROM my_scan_t WHERE b = ?", 2},
    {"SELECT a FROM my_scan_t WHERE a = :a -- :c ?", 2},
    {"SELECT a--:x FROM my_scan_t", 2},  // "--" without a blank after it is two minus signs
    {"SELECT :a # trailing ? :b", 13},
    {"SELECT `x:y`, `p?q` FROM my_scan_t WHERE `x:y` = :v", 2},
    {"SELECT `a``:b?` FROM my_scan_t WHERE a = ?", 2},
    {"UPDATE my_scan_t SET `x:y` = :x WHERE `p?q` = ?", 5},
    {"INSERT INTO my_scan_t (`x:y`, c) VALUES (:v, '#:no -- ?')", 4},
    {"DELETE FROM my_scan_t WHERE c = \"a:b?\" AND a = :a", 6},
    {"SELECT @v := :a", 13},
};

// Backslashes escape (the default sql_mode).
const std::vector<ScanServerCase> kEscapeCases = {
    {"SELECT 'it\\'s :no ?', :yes", 13},
    {"SELECT a FROM my_scan_t WHERE c = 'x\\\\' AND a = :a", 2},
    {"SELECT \"q\\\":x?\", ?", 13},
    {"SELECT a FROM my_scan_t WHERE c = 'a\\'' -- ?\n AND a = :a", 2},
};

// NO_BACKSLASH_ESCAPES: a backslash in a literal is a plain character.
const std::vector<ScanServerCase> kLiteralBackslashCases = {
    {"SELECT 'C:\\', :a, '\\'", 13},
    {"SELECT a FROM my_scan_t WHERE c = 'x\\' AND a = :a", 2},
    {"SELECT 'it''s\\', ?", 13},
    {"SELECT \"q\\\", :x, \"?\\\"", 13},
};

class MyCommandServer : public zqtest::MyServerTest {
 protected:
  // The command scans on the connection (in its current backslash mode)
  // and prepares the result with the connection's own statement API.
  static void Check(TMySQLConnection& c, const std::vector<ScanServerCase>& cases) {
    auto scan = [&](const std::string& text) {
      TMySQLCommand cmd;
      cmd.SetConnection(&c);
      cmd.SetSQL(text);
      zqtest::ScanOutcome out{cmd.SQL, cmd.ParamsInfo.Count(), 0};
      cmd.DetectSQLType();
      out.type = cmd.SQLType;
      return out;
    };
    auto prepare = [&](const std::vector<std::string>& sqls) {
      std::vector<zqtest::ServerPrepare> answers;
      for (const std::string& sql : sqls) {
        zqtest::ServerPrepare a;
        TMySQLCommand cmd;
        cmd.SetConnection(&c);
        cmd.SetProp(propDisableParamScan, Variant::Boolean(true));
        cmd.SetSQL(sql);
        try {
          cmd.Prepare();
          a.ok = true;
          a.params = static_cast<int>(c.API()->mysql_stmt_param_count(cmd.GetStmt()));
          a.fields = static_cast<int>(c.API()->mysql_stmt_field_count(cmd.GetStmt()));
          cmd.Unprepare();
        } catch (const Exception& e) {
          a.error = e.Message();
        }
        answers.push_back(a);
      }
      return answers;
    };
    zqtest::CheckScansAgainstServer(cases, scan, prepare);
  }

  // Session-local: the tests of both modes may run at once.
  static void CreateTable(TMySQLConnection& c) {
    c.ExecuteDirect("DROP TEMPORARY TABLE IF EXISTS my_scan_t");
    c.ExecuteDirect("CREATE TEMPORARY TABLE my_scan_t (a INT, b INT, c VARCHAR(20), `x:y` INT, `p?q` INT, `a``:b?` INT)");
  }
};

TEST_F(MyCommandServer, ScanWithBackslashEscapes) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("SET SESSION sql_mode = ''");
  CreateTable(*c);
  ASSERT_TRUE(c->GetBackslashEscapes());
  Check(*c, kMyCases);
  Check(*c, kEscapeCases);
}

TEST_F(MyCommandServer, ScanWithNoBackslashEscapes) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  CreateTable(*c);
  ASSERT_FALSE(c->GetBackslashEscapes());
  Check(*c, kMyCases);
  Check(*c, kLiteralBackslashCases);
}

}  // namespace
