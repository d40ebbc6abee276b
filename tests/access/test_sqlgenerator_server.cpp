// Generated INSERT, UPDATE and DELETE statements run on the test MariaDB
// server as prepared statements (through the C client library, a small
// oracle program), each bound with the values its parameter list names;
// an independent SELECT then shows that exactly the intended row changed.
// The base dialect quotes with double quotes, so the session runs with
// ANSI_QUOTES.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "GenTestKit.h"
#include "TestPaths.h"
#include "common/TestServer.h"

namespace zqtest {
namespace {

std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> RunOracle(const ServerSettings& server, const std::vector<std::string>& args) {
#ifndef ZQ_GEN_ORACLE
  (void)server;
  (void)args;
  ADD_FAILURE() << "the generator oracle was not built: libmariadb-dev is missing (scripts/setup.sh installs it)";
  return {};
#else
  std::string command = "ASAN_OPTIONS=detect_leaks=0 " + ShellWord(ZQ_GEN_ORACLE) + " " + ShellWord(server.host) +
                        " " + std::to_string(server.port) + " " + ShellWord(server.user) + " " +
                        ShellWord(server.password) + " " + ShellWord(server.database);
  for (const std::string& a : args) command += " " + ShellWord(a);
  command += " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  } else {
    ADD_FAILURE() << "popen failed";
  }
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
#endif
}

// The oracle's execute argument: the text, then each parameter's value
// (old or new record as the parameter says), "\N" for null.
std::string Bound(GenFixture& fx, const std::string& sql) {
  std::string arg = "=" + sql;
  for (int i = 0; i < fx.params.Count(); ++i) {
    const TDAParamInfo* p = fx.params.Items(i);
    uint8_t* rec = p->Old ? fx.oldRec : fx.newRec;
    Variant v;
    fx.rs->GetFieldAsVariant(p->Field, rec, v);
    arg += "\t" + (v.IsNull() ? std::string("\\N") : v.ToAnsiString());
  }
  return arg;
}

const std::vector<FieldSpec> kServerFields = {
    {"id", dtInt32}, {"name", dtString, 20}, {"my col", dtString, 20}, {"val", dtInt32}};

TEST(SQLGeneratorServer, WritesChangeExactlyTheIntendedRow) {
  ZQ_REQUIRE_SERVER();
  GenFixture fx(kServerFields, {{"gen_t", ""}});
  fx.rs->SetProp(propKeyFields, Variant::String("id"));
  std::vector<std::string> args = {
      "!SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')",
      "!DROP TABLE IF EXISTS gen_t",
      "!CREATE TABLE gen_t (id INT PRIMARY KEY, name VARCHAR(20), \"my col\" VARCHAR(20) NULL, val INT)",
      "!INSERT INTO gen_t VALUES (1, 'a', NULL, 10), (2, 'b', 'q', 20), (3, 'c', NULL, 30), (4, 'c', 'r', 40)"};

  // INSERT of a new row, a null among its values.
  fx.SetNew({Variant::Integer(5), Variant::String("it's"), Variant::Null(), Variant::Integer(50)});
  std::string sql = fx.Generate(_stInsert);
  ASSERT_EQ(sql, "INSERT INTO gen_t\r\n  (id, name, \"my col\", val)\r\nVALUES\r\n  (?, ?, ?, ?)");
  args.push_back(Bound(fx, sql));

  // UPDATE of the changed fields of row 2.
  fx.SetOld({Variant::Integer(2), Variant::String("b"), Variant::String("q"), Variant::Integer(20)});
  fx.SetNew({Variant::Integer(2), Variant::String("B2"), Variant::String("q"), Variant::Integer(21)});
  sql = fx.Generate(_stUpdate, true);
  ASSERT_EQ(sql, "UPDATE gen_t\r\nSET\r\n  name = ?, val = ?\r\nWHERE\r\n  id = ?");
  args.push_back(Bound(fx, sql));

  // DELETE by two key columns, one of them null: row 3, not row 4 (same
  // name) nor row 1 (same null).
  fx.rs->SetProp(propKeyFields, Variant::String("name;my col"));
  fx.SetOld({Variant::Integer(3), Variant::String("c"), Variant::Null(), Variant::Integer(30)});
  sql = fx.Generate(_stDelete);
  ASSERT_EQ(sql, "DELETE FROM gen_t\r\nWHERE\r\n  name = ? AND \"my col\" IS NULL");
  args.push_back(Bound(fx, sql));

  // Every name quoted (property 21): UPDATE of row 4 by its old key.
  fx.rs->SetProp(propKeyFields, Variant::String("id"));
  fx.rs->GetCommand()->SetProp(propQuoteNames, Variant::Boolean(true));
  fx.SetOld({Variant::Integer(4), Variant::String("c"), Variant::String("r"), Variant::Integer(40)});
  fx.SetNew({Variant::Integer(4), Variant::String("d"), Variant::Null(), Variant::Integer(40)});
  sql = fx.Generate(_stUpdate, true);
  ASSERT_EQ(sql, "UPDATE \"gen_t\"\r\nSET\r\n  \"name\" = ?, \"my col\" = ?\r\nWHERE\r\n  \"id\" = ?");
  args.push_back(Bound(fx, sql));

  args.push_back("!SELECT id, name, COALESCE(\"my col\", 'NULL'), val FROM gen_t ORDER BY id");
  args.push_back("!DROP TABLE gen_t");
  const std::vector<std::string> lines = RunOracle(server, args);
  const std::vector<std::string> expected = {
      "OK", "OK", "OK", "OK",
      "EXEC\t1", "EXEC\t1", "EXEC\t1", "EXEC\t1",
      "ROW\t1\ta\tNULL\t10", "ROW\t2\tB2\tq\t21", "ROW\t4\td\tNULL\t40", "ROW\t5\tit's\tNULL\t50",
      "OK"};
  EXPECT_EQ(lines, expected);
}

TEST(SQLGeneratorServer, RefreshStatementsReadTheRowsByKey) {
  ZQ_REQUIRE_SERVER();
  GenFixture fx(kServerFields, {{"gen_r", "x"}},
                {{Variant::Integer(1), Variant::String("a"), Variant::Null(), Variant::Integer(10)},
                 {Variant::Integer(2), Variant::String("b"), Variant::String("q"), Variant::Integer(20)},
                 {Variant::Integer(3), Variant::String("c"), Variant::Null(), Variant::Integer(30)},
                 {Variant::Integer(4), Variant::String("d"), Variant::Null(), Variant::Integer(40)}});
  fx.rs->SetProp(propKeyFields, Variant::String("id"));
  std::vector<std::string> args = {
      "!SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')",
      "!DROP TABLE IF EXISTS gen_r",
      "!CREATE TABLE gen_r (id INT PRIMARY KEY, name VARCHAR(20), \"my col\" VARCHAR(20) NULL, val INT)",
      "!INSERT INTO gen_r VALUES (1, 'a', NULL, 10), (2, 'b', 'q', 20), (3, 'c', NULL, 30), (4, 'd', NULL, 40)"};

  // Refresh of one row by its current key.
  fx.SetNew({Variant::Integer(2)});
  std::string sql = fx.Generate(_stRefresh);
  ASSERT_EQ(sql, "SELECT id AS _0, name AS _1, \"my col\" AS _2, val AS _3 FROM gen_r x\r\nWHERE\r\n  id = ?");
  args.push_back(Bound(fx, sql));

  // Refresh of three rows by two keys, one of them null, inside a query
  // with a parameter of its own.
  TRowsInfo rows;
  rows.KeyFields = {fx.rs->Field("id"), fx.rs->Field("my col")};
  const std::string query = "SELECT id, name FROM gen_r WHERE val > ? ORDER BY id";
  TZqCommand* cmd = fx.rs->GetCommand();
  cmd->Params.Clear();
  TParamDesc* own = cmd->AddParam();
  own->SetName("v");
  own->SetValue(Variant::Integer(15));
  TDAParamInfo* recorded = rows.Params.AddItem();
  recorded->ParamRef = own;
  recorded->StartPos = static_cast<int32_t>(query.find('?') + 1);
  recorded->EndPos = recorded->StartPos + 1;
  fx.gen->PrepareRefreshRowsSQL(query, rows);
  TDAParamsInfo params;
  sql = fx.gen->GenerateRefreshRowsSQL(rows, params, 3, Item::Next(fx.rs->FirstItem));
  ASSERT_EQ(sql,
            "SELECT id, name FROM gen_r WHERE (val > ?) AND "
            "(((id=?) AND (\"my col\"=?)) OR ((id=?) AND (\"my col\" IS NULL)) OR ((id=?) AND (\"my col\" IS NULL)))  "
            "ORDER BY id");
  std::string arg = "=" + sql;
  for (int i = 0; i < params.Count(); ++i) arg += "\t" + params.Items(i)->ParamRef->GetValue().ToAnsiString();
  args.push_back(arg);
  args.push_back("!DROP TABLE gen_r");

  const std::vector<std::string> lines = RunOracle(server, args);
  const std::vector<std::string> expected = {"OK", "OK", "OK", "OK", "ROW\t2\tb\tq\t20",
                                             "ROW\t2\tb", "ROW\t3\tc", "ROW\t4\td", "OK"};
  EXPECT_EQ(lines, expected);
}

TEST(SQLGeneratorServer, RecordCountTextOfTheBase) {
  ZQ_REQUIRE_SERVER();
  // The base wrapper has no derived-table alias, which MariaDB requires;
  // the MySQL generator writes its own form. The base text is checked as
  // written, and the server refuses it while the aliased form runs.
  GenFixture fx(kServerFields, {{"gen_t", ""}});
  fx.Service().userSQL = "SELECT 1";
  const std::string sql = fx.gen->GenerateRecCountSQL(true);
  EXPECT_EQ(sql, "SELECT COUNT(*) FROM (SELECT 1)");
  const std::vector<std::string> lines = RunOracle(server, {"!" + sql, "!" + sql + " q"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERR\t", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ROW\t1");
}

}  // namespace
}  // namespace zqtest
