// The text rules of the MySQL command and the typing rules of MySQL result
// columns, without a server: the LIMIT 0 rewrite, the row group of a batch
// INSERT, placeholder cutting, stored-program labels, display lengths,
// data types and the table references of FROM clauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memdata/ZqParser.h"
#include "mysql/MyCommand.h"
#include "mysql/MyFieldDesc.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

class MyCommandText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitParserTables();
    InitMySQLInfoUnit();
  }
};

TEST_F(MyCommandText, SetLimit0) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM t", "SELECT * FROM t LIMIT 0"},
      {"SELECT a FROM t FOR UPDATE", "SELECT a FROM t  LIMIT 0 FOR UPDATE"},
      {"SELECT a FROM t LIMIT 10", "SELECT a FROM t LIMIT 0"},
      {"SELECT a FROM t LIMIT 5, 10", "SELECT a FROM t LIMIT 5, 0"},
      {"SELECT a FROM t LIMIT 5,10", "SELECT a FROM t LIMIT 5,0"},
      {"SELECT a FROM t LIMIT 10 OFFSET 5", "SELECT a FROM t LIMIT 0 OFFSET 5"},
      {"SELECT a FROM t LIMIT ?", "SELECT a FROM t LIMIT ?"},
      {"SELECT a FROM t LOCK IN SHARE MODE", "SELECT a FROM t  LIMIT 0 LOCK IN SHARE MODE"},
      {"SELECT a FROM t; SELECT 2", "SELECT a FROM t LIMIT 0 ; SELECT 2"},
      {"SELECT (SELECT b FROM u LIMIT 1) FROM t", "SELECT (SELECT b FROM u LIMIT 1) FROM t LIMIT 0"},
      {"SELECT 'LIMIT 5' FROM t /* FOR */", "SELECT 'LIMIT 5' FROM t /* FOR */ LIMIT 0"},
      {"SET autocommit = 1", "SET autocommit = 1"},
      {"CALL p()", "CALL p()"},
  };
  for (const auto& c : cases) EXPECT_EQ(MySetLimit0(c.in), c.out) << c.in;
}

TEST_F(MyCommandText, BatchRowGroupMatchesParentheses) {
  const struct {
    const char* sql;
    const char* row;  // nullptr: no single group, the batch runs row by row
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", "(?, ?)"},
      {"INSERT INTO t (a, b) VALUES (?, NOW())", "(?, NOW())"},
      {"INSERT INTO t (a, b) VALUES (UPPER(?), ?)", "(UPPER(?), ?)"},
      {"INSERT INTO t (a) VALUES ((? + 1) * 2)", "((? + 1) * 2)"},
      {"INSERT INTO t (a) VALUES ('(?', ?)", "('(?', ?)"},
      {"INSERT INTO t (a) VALUES (?) ON DUPLICATE KEY UPDATE b = ?", nullptr},
      {"INSERT INTO t (a) VALUES (?), (?)", nullptr},
      {"INSERT INTO t SET a = ?", nullptr},
      {"INSERT INTO t (a) VALUES (1)", nullptr},
  };
  for (const auto& c : cases) {
    const std::string sql = c.sql;
    size_t open = 0, close = 0;
    const bool found = FindBatchRowGroup(sql, open, close);
    EXPECT_EQ(found, c.row != nullptr) << sql;
    if (found && c.row) {
      EXPECT_EQ(sql.substr(open, close - open + 1), c.row) << sql;
    }
  }
}

TEST_F(MyCommandText, PlaceholdersInLiteralsAndCommentsDoNotCut) {
  EXPECT_EQ(SplitAtPlaceholders("SELECT ?, '?', `a?`, \"?\" /* ? */ FROM t WHERE a = ?"),
            (std::vector<std::string>{"SELECT ", ", '?', `a?`, \"?\" /* ? */ FROM t WHERE a = ", ""}));
  EXPECT_EQ(SplitAtPlaceholders("SELECT 'a?b'"), (std::vector<std::string>{"SELECT 'a?b'"}));
  EXPECT_EQ(SplitAtPlaceholders("?"), (std::vector<std::string>{"", ""}));
}

TEST_F(MyCommandText, LabelsOfStoredProgramsAreNoParameters) {
  TMySQLCommand cmd;
  EXPECT_TRUE(cmd.IsLabelColon(lxBEGIN, LexIdentifier));
  EXPECT_TRUE(cmd.IsLabelColon(lxLOOP, LexIdentifier));
  EXPECT_TRUE(cmd.IsLabelColon(lxREPEAT, LexIdentifier));
  EXPECT_TRUE(cmd.IsLabelColon(lxWHILE, LexIdentifier));
  EXPECT_FALSE(cmd.IsLabelColon(lxSELECT, LexIdentifier));
  EXPECT_FALSE(cmd.IsLabelColon(lxBEGIN, LexNumber));

  // Through the parameter scan: "l1: BEGIN" keeps its colon, ":a" is one.
  cmd.SetSQL("CREATE PROCEDURE p() l1: BEGIN SELECT :a; END");
  ASSERT_EQ(cmd.Params.Count(), 1);
  EXPECT_EQ(cmd.Params.Items(0)->GetName(), "a");
  EXPECT_NE(cmd.SQL.find("l1: BEGIN"), std::string::npos) << cmd.SQL;
}

TEST_F(MyCommandText, ShowStatementsWithMarkersInlineTheirValues) {
  // By the statement's first keyword, past comments, blanks and case; a
  // SHOW without markers prepares as any statement.
  const struct {
    const char* sql;
    bool inlines;
  } cases[] = {
      {"SHOW TABLES LIKE :p", true},
      {"SHOW VARIABLES LIKE ?", true},
      {"  show full columns from t like :c", true},
      {"/* ? */ SHOW DATABASES LIKE :d", true},
      {"-- note\nSHOW INDEX FROM t WHERE Key_name = ?", true},
      {"# note\nSHOW TABLES WHERE x = :a OR y = :b", true},
      {"SHOW TABLES LIKE 'a?'", false},
      {"SHOW TABLES", false},
      {"SELECT 'SHOW', :p", false},
      {"SELECT a FROM t WHERE b = ? /* SHOW */", false},
      {"UPDATE t SET a = :show", false},
      {"CALL show_it(:p)", false},
  };
  for (const auto& c : cases) {
    TMySQLCommand cmd;
    cmd.SetSQL(c.sql);
    EXPECT_EQ(cmd.InlinesParams(), c.inlines) << c.sql;
  }
}

TEST_F(MyCommandText, RowsAffectedOfANewCommandReadsZero) {
  TMySQLCommand cmd;
  Variant v;
  ASSERT_TRUE(cmd.GetProp(propRowsAffected, v));
  EXPECT_EQ(v.ToInt64(), 0);
}

// ---- column typing ----------------------------------------------------------------

TMYSQL_FIELD Column(uint8_t type, uint32_t length, uint32_t charset, const char* table = "t") {
  TMYSQL_FIELD c;
  c.Name = "c";
  c.OrgName = "c";
  c.Table = table;
  c.OrgTable = table;
  c.Type = type;
  c.Length = length;
  c.CharsetNr = charset;
  return c;
}

TEST(MyFieldTyping, DisplayLengths) {
  TMyStatementFacts f;
  f.MaxBytesPerChar = 4;
  uint32_t display = 0, chars = 0;
  // VARCHAR(20) over utf8mb4: 80 bytes.
  f.UseUnicode = true;
  GetColumnDisplayLength(Column(MYSQL_TYPE_VAR_STRING, 80, 45), f, display, chars);
  EXPECT_EQ(display, 20u);
  EXPECT_EQ(chars, 20u);
  f.UseUnicode = false;
  GetColumnDisplayLength(Column(MYSQL_TYPE_VAR_STRING, 80, 45), f, display, chars);
  EXPECT_EQ(display, 80u);
  EXPECT_EQ(chars, 20u);
  // LONGTEXT keeps its byte length unless UseUnicode is on.
  GetColumnDisplayLength(Column(MYSQL_TYPE_BLOB, 4294967295u, 45), f, display, chars);
  EXPECT_EQ(display, 4294967295u);
  EXPECT_EQ(chars, 4294967295u);
  // Binary columns count bytes.
  GetColumnDisplayLength(Column(MYSQL_TYPE_VAR_STRING, 80, 63), f, display, chars);
  EXPECT_EQ(chars, 80u);
  // SHOW STATUS: the short "Status" column gets room.
  f.IsShow = true;
  f.HasStatus = true;
  TMYSQL_FIELD status = Column(MYSQL_TYPE_VAR_STRING, 10, 45, "");
  status.Name = "Status";
  GetColumnDisplayLength(status, f, display, chars);
  EXPECT_EQ(display, 65535u);
}

TEST(MyFieldTyping, DataTypes) {
  TMyTypeOptions o;
  o.Switches.TinyIntAsBoolean = true;
  TMyFieldType t = DetectFieldType(myTiny, 1, 0, true, 0, o);
  EXPECT_EQ(t.DataType, dtBool);
  o.AllFieldsAsText = true;
  t = DetectFieldType(myTiny, 1, 0, true, 0, o);
  EXPECT_EQ(t.DataType, dtString);
  EXPECT_EQ(t.Length, 4);
  o.AllFieldsAsText = false;
  // CAST(x AS CHAR(65535)) has no table: a memo.
  t = DetectFieldType(myVarchar, 65535, 0, false, 0, o);
  EXPECT_EQ(t.DataType, dtMemo);
  EXPECT_EQ(t.Length, 0);
  // Long strings off: VARCHAR(300) becomes a memo; flat buffers off:
  // VARCHAR(40) goes to the string heap.
  o.LongStrings = false;
  EXPECT_EQ(DetectFieldType(myVarchar, 300, 0, true, 0, o).DataType, dtMemo);
  o.FlatBuffers = false;
  t = DetectFieldType(myVarchar, 40, 0, true, 0, o);
  EXPECT_EQ(t.DataType, dtExtString);
  EXPECT_EQ(t.Length, 40);
  // A mapping rule decides the type; TIME mapped to a date-time is a time.
  t = DetectFieldType(myTime, 10, 0, true, dtDateTime, o);
  EXPECT_EQ(t.DataType, dtDateTime);
  EXPECT_EQ(t.SubDataType, dtTime);
  // BIGINT UNSIGNED keeps its sub type.
  EXPECT_EQ(DetectFieldType(myBigintUnsigned, 20, 0, true, 0, o).SubDataType, dtUInt64);
  // Fractions of seconds only where the server keeps them.
  o.FractionalSeconds = false;
  EXPECT_EQ(DetectFieldType(myDateTime, 26, 6, true, 0, o).Scale, 0);
}

TEST(MyFieldTyping, TableReferences) {
  InitParserTables();
  InitMySQLInfoUnit();
  struct Ref {
    std::string name, alias;
  };
  const struct {
    const char* sql;
    std::vector<Ref> refs;
  } cases[] = {
      {"SELECT 1", {}},
      {"SELECT * FROM t", {{"t", ""}}},
      {"SELECT a.x FROM t1 a JOIN t2 b ON a.id = b.id", {{"t1", "a"}, {"t2", "b"}}},
      {"SELECT * FROM db.t1 AS x, t2 LEFT OUTER JOIN `t 3` c USING (id) WHERE 1",
       {{"db.t1", "x"}, {"t2", ""}, {"`t 3`", "c"}}},
      {"SELECT * FROM t1 WHERE id IN (SELECT id FROM t9)", {{"t1", ""}}},
      {"SELECT * FROM (SELECT * FROM t1) d JOIN t2 ON d.a = t2.a", {{"t1", ""}, {"", "d"}, {"t2", ""}}},
      {"SELECT a FROM t1 UNION SELECT a FROM t2 ORDER BY 1", {{"t1", ""}, {"t2", ""}}},
      {"SELECT * FROM (t1 JOIN t2 ON t1.a = t2.a)", {{"t1", ""}, {"t2", ""}}},
      {"SHOW TABLES", {}},
      {"SELECT 'FROM t8', LENGTH('x JOIN t9') FROM t1 AS x", {{"t1", "x"}}},
      {"SELECT * FROM db.", {{"db", ""}}},
      {"SELECT * FROM db.'t' x", {{"db", ""}}},
  };
  for (const auto& c : cases) {
    const std::vector<TMyTableRef> refs = ParseTableRefs(c.sql);
    ASSERT_EQ(refs.size(), c.refs.size()) << c.sql;
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].Name, c.refs[i].name) << c.sql;
      EXPECT_EQ(refs[i].Alias, c.refs[i].alias) << c.sql;
    }
  }
  // A HANDLER statement names its table; a qualifier whose next part is not
  // a name (a text cut short or malformed) ends the name before the dot.
  const struct {
    const char* sql;
    const char* name;  // nullptr: no reference
  } handlers[] = {
      {"HANDLER db.t READ FIRST", "db.t"},
      {"HANDLER `d b`.`t` OPEN", "`d b`.`t`"},
      {"HANDLER t CLOSE", "t"},
      {"HANDLER a.'x' READ FIRST", "a"},
      {"HANDLER a.", "a"},
      {"HANDLER a.(1)", "a"},
      {"HANDLER a.b.", "a.b"},
      {"HANDLER", nullptr},
      {"HANDLER 'x' OPEN", nullptr},
  };
  for (const auto& c : handlers) {
    const std::vector<TMyTableRef> h = ParseTableRefs(c.sql, true);
    if (!c.name) {
      EXPECT_TRUE(h.empty()) << c.sql;
      continue;
    }
    ASSERT_EQ(h.size(), 1u) << c.sql;
    EXPECT_EQ(h[0].Name, c.name) << c.sql;
  }
}

}  // namespace
