// The MySQL statement generator, stored-procedure calls, metadata and the
// bulk loader against the test MariaDB server: record counts equal the rows
// the query returns, table and HANDLER statements run, procedures and
// functions called through the command give their output values back,
// metadata rows equal direct information_schema and SHOW INDEX answers
// (restriction values with quotes and backslashes stay values), and loads
// of 10^5 rows arrive whole in both chunking modes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/ZqLoader.h"
#include "common/TestServer.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyLoader.h"
#include "mysql/MyMetaData.h"
#include "mysql/MyProcCall.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySQLGenerator.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlInfo.h"
#include "support/DateTime.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The table statement's service: no filter.
class TableService : public TSQLGeneratorService {
 public:
  std::string GetFilterSQL() override { return {}; }
};
// Passed by address to the generator, which takes a factory for its service instead of a finished
// service object.
std::unique_ptr<TSQLGeneratorService> NewTableService() { return std::make_unique<TableService>(); }

// Shared helpers for the tests below. Each test opens its own connection and drops its tables and
// routines before creating them, so leftovers of an earlier run do no harm. Nothing is dropped at
// the end. The pc_ prefix keeps the names apart from those of other tests in the same database.
class MyProcServer : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the tables are filled before a
  // connection or record set is created.
  static void SetUpTestSuite() {
    InitParserTables();
    InitSQLInfoUnit();
    InitDataTypeMap();
    InitMyDataTypeMap();
    InitMySQLInfoUnit();
    InitMySqlApi();
  }

  // The properties are set before Connect, which reads them. The caller owns the connection.
  // Record sets and loaders keep a plain pointer to it, so they are declared after it and
  // destroyed before it.
  static std::unique_ptr<TMySQLConnection> Open(const zqtest::ServerSettings& s) {
    auto c = TZqConnection::Create<TMySQLConnection>();
    c->SetProp(propUserID, Variant::String(s.user));
    c->SetProp(propPassword, Variant::String(s.password));
    c->SetProp(propDataSource, Variant::String(s.host));
    c->SetProp(propPort, Variant::Integer(s.port));
    c->SetProp(propDatabase, Variant::String(s.database));
    c->Connect("");
    return c;
  }

  // Runs the text without a record set and so gives the independent answer the tests compare with.
  // A null becomes the text "NULL", the same as in ReadData, so rows from both can be compared; a
  // real string 'NULL' would look the same.
  static Rows Direct(TMySQLConnection& c, const std::string& sql) {
    Rows rows;
    for (const auto& r : c.QueryDirect(sql)) {
      std::vector<std::string> row;
      for (const auto& v : r) row.push_back(v ? *v : "NULL");
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Every row of a data set, each value as text ("NULL" for null).
  static Rows ReadData(TData& data) {
    Rows rows;
    TDataHelper h(&data);
    // Rewinding first makes the result cover the whole set, wherever an earlier reader left it.
    data.SetToBegin();
    while (h.NextRecord()) {
      std::vector<std::string> row;
      // Field numbers start at 1 but the vector index at 0, so field 4 of a metadata set is found
      // at [3] in the tests.
      for (int i = 1; i <= data.FieldDescs->Count(); ++i) {
        Variant v;
        h.GetFieldValue(i, v);
        row.push_back(v.IsEmptyOrNull() ? "NULL" : v.ToAnsiString());
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The tests read GetRecordCount right after Open and send other statements while a set is open.
  // That calls for fetching the whole result up front, since MySQL takes no new statement on a
  // connection with unread rows. The set does not own the connection.
  static std::unique_ptr<TMySQLRecordSet> RecordSet(TMySQLConnection& c, const std::string& sql) {
    auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
    rs->SetConnection(&c);
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->SetSQL(sql);
    return rs;
  }
};

TEST_F(MyProcServer, RecordCountEqualsTheRowsOfTheQuery) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_count");
  c->ExecuteDirect("CREATE TABLE pc_count (a INT, b INT)");
  // The nulls and the repeated (3, 3) make wrong counting visible. SELECT DISTINCT a gives 4 rows,
  // but COUNT(DISTINCT a) gives 3 because it skips null. For a and b together the figures are 7
  // rows and 4.
  c->ExecuteDirect(
      "INSERT INTO pc_count VALUES (1, 1), (1, 2), (2, 2), (2, NULL), (NULL, 3), (NULL, NULL), (3, 3), (3, 3)");
  // The forms in which putting COUNT(*) in place of the select list would miscount: grouping,
  // HAVING, DISTINCT, LIMIT and UNION. LIMIT 6, 10 leaves 2 of the 8 rows. The last query hides
  // the word FROM in a literal and in a comment, where a plain text search would find it.
  const char* queries[] = {
      "SELECT a, b FROM pc_count",
      "SELECT a FROM pc_count WHERE b = 3 ORDER BY a",
      "SELECT a, COUNT(*) FROM pc_count GROUP BY a",
      "SELECT a FROM pc_count GROUP BY a HAVING COUNT(*) > 1",
      "SELECT DISTINCT a FROM pc_count",
      "SELECT DISTINCT a, b FROM pc_count",
      "SELECT DISTINCT a AS x FROM pc_count",
      "SELECT * FROM pc_count LIMIT 3",
      "SELECT * FROM pc_count LIMIT 6, 10",
      "SELECT a FROM pc_count UNION SELECT b FROM pc_count",
      "SELECT a FROM pc_count WHERE 'it''s' <> 'FROM' /* FROM */",
  };
  for (const char* q : queries) {
    const std::string count = TCustomMySQLGenerator::RecCountSQL(q, c->LexMode());
    ASSERT_FALSE(count.empty()) << q;
    const Rows rows = Direct(*c, q);
    const Rows counted = Direct(*c, count);
    // A grouped query must also give one total: COUNT(*) put straight into the GROUP BY query
    // would return four rows of 2 instead of one row with 4.
    ASSERT_EQ(counted.size(), 1u) << count;
    EXPECT_EQ(counted[0][0], std::to_string(rows.size())) << q << " -> " << count;
  }
}

TEST_F(MyProcServer, TableAndHandlerStatementsRun) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS `pc tab`");
  c->ExecuteDirect("CREATE TABLE `pc tab` (id INT PRIMARY KEY, v VARCHAR(10), KEY k1 (v))");
  c->ExecuteDirect("INSERT INTO `pc tab` VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')");
  TCustomMySQLGenerator gen(&NewTableService);
  // The set starts without text. It gives the generator its connection and then runs each
  // generated statement in turn.
  auto rs = RecordSet(*c, "");
  gen.SetRecordSet(rs.get());

  // The paged SELECT prepares on the server and returns its page.
  gen.RowOffset = 1;
  gen.RowLimit = 2;
  const std::string select = gen.GenerateTableSQL("pc tab", "id");
  // MySQL's two-number LIMIT takes the offset first: LIMIT 1, 2 skips id 1 and returns ids 2 and
  // 3. The table name is quoted because of its space.
  EXPECT_EQ(select, "SELECT * FROM `pc tab` ORDER BY id LIMIT 1, 2");
  rs->SetSQL(select);
  rs->Prepare();
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 2);
  rs->Close();
  rs->Unprepare();

  // HANDLER: OPEN, READ, CLOSE in one text on a 4.1 connection.
  gen.UseHandler = true;
  gen.RowOffset = 0;
  gen.RowLimit = 3;
  gen.HandlerIndex = "k1";
  // No order list is passed here; the rows come in the order of index k1 on v, so the first three
  // are 'a', 'b' and 'c'.
  const std::string handler = gen.GenerateTableSQL("pc tab", "");
  EXPECT_EQ(handler, "HANDLER `pc tab` OPEN; HANDLER `pc tab` READ k1 FIRST LIMIT 0, 3; HANDLER `pc tab` CLOSE");
  // Opened without Prepare, because the server prepares one statement at a time and this text
  // holds three. OPEN and CLOSE return no rows, so the count of 3 must come from the READ in the
  // middle.
  rs->SetSQL(handler);
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 3);
  rs->Close();
  // A single HANDLER READ prepares like any statement.
  c->ExecuteDirect("HANDLER `pc tab` OPEN");
  // A HANDLER belongs to the session that opened it, so the OPEN above and this READ go through
  // the same connection. PRIMARY is quoted because it is a reserved word; it names the primary
  // key's index, and (4) looks up id 4.
  rs->SetSQL("HANDLER `pc tab` READ `PRIMARY` = (4)");
  rs->Prepare();
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 1);
  rs->Close();
  rs->Unprepare();
  c->ExecuteDirect("HANDLER `pc tab` CLOSE");

  // TRUNCATE with the quoted name empties the table.
  c->ExecuteDirect(gen.GenerateEmptyTableSQL("pc tab"));
  EXPECT_EQ(Direct(*c, "SELECT COUNT(*) FROM `pc tab`")[0][0], "0");
}

TEST_F(MyProcServer, ProceduresAndFunctionsThroughTheCommand) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP PROCEDURE IF EXISTS pc_p");
  c->ExecuteDirect(
      "CREATE PROCEDURE pc_p(IN a INT, INOUT b VARCHAR(20), OUT c DATETIME) "
      "BEGIN SET b = CONCAT(b, '-', a); SET c = '2021-02-03 04:05:06'; END");
  auto rs = RecordSet(*c, "");
  TMySQLCommand* cmd = rs->MyCommand();
  cmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  const std::string user = cmd->CreateProcCall("pc_p", true, false);
  // The IN parameter goes straight into the call. The INOUT one travels in a session variable that
  // is set before the call and selected after it, while the OUT one is just selected. User
  // variables have no date type, so @c would come back as a string without the CAST.
  EXPECT_EQ(user, "SET @b = :b; CALL pc_p(:a, @b, @c); SELECT @b AS '@b', CAST(@c AS DATETIME) AS '@c'");
  ASSERT_EQ(cmd->Params.Count(), 3);
  EXPECT_EQ(cmd->Params.Items(1)->GetSize(), 20);
  cmd->Params.FindParam("a")->SetValue(Variant::Integer(7));
  cmd->Params.FindParam("b")->SetValue(Variant::String("x'y"));
  rs->Open();
  // The procedure selects nothing itself, so the one row is that of the closing SELECT of @b and
  // @c.
  EXPECT_EQ(rs->GetRecordCount(), 1);
  EXPECT_EQ(cmd->Params.FindParam("b")->GetValue().ToAnsiString(), "x'y-7");
  const Variant when = cmd->Params.FindParam("c")->GetValue();
  EXPECT_DOUBLE_EQ(when.ToDateTime(), CombineDateTime(EncodeDate(2021, 2, 3), EncodeTime(4, 5, 6, 0)));
  rs->Close();

  // A function: SELECT f(?), the result is the first column.
  c->ExecuteDirect("DROP FUNCTION IF EXISTS pc_f");
  c->ExecuteDirect("CREATE FUNCTION pc_f(x INT, y INT) RETURNS DECIMAL(10,2) RETURN x * 1.5 + y");
  auto fs = RecordSet(*c, "");
  TMySQLCommand* fcmd = fs->MyCommand();
  fcmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  // The text names two parameters, but the list holds three: the function's result takes index 0,
  // ahead of x and y.
  EXPECT_EQ(fcmd->CreateProcCall("pc_f", true, false), "SELECT pc_f(:x, :y)");
  ASSERT_EQ(fcmd->Params.Count(), 3);
  EXPECT_EQ(fcmd->Params.Items(0)->GetParamType(), pdResult);
  fcmd->Params.FindParam("x")->SetValue(Variant::Integer(3));
  fcmd->Params.FindParam("y")->SetValue(Variant::Integer(1));
  fs->Open();
  // 3 * 1.5 + 1 = 5.5, read from the result parameter and not from the record set.
  EXPECT_DOUBLE_EQ(fcmd->Params.Items(0)->GetValue().ToDouble(), 5.5);
  fs->Close();

  // A name that needs quoting, in another database part of the name.
  c->ExecuteDirect("DROP PROCEDURE IF EXISTS `pc proc'x`");
  c->ExecuteDirect("CREATE PROCEDURE `pc proc'x`(OUT n INT UNSIGNED) SET n = 42");
  auto qs = RecordSet(*c, "");
  TMySQLCommand* qcmd = qs->MyCommand();
  qcmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  // Database and routine name are quoted separately, each when it needs it, so the expected text
  // depends on the configured database name. CAST has no INT UNSIGNED type, so the variable is
  // cast to UNSIGNED.
  EXPECT_EQ(qcmd->CreateProcCall(server.database + ".pc proc'x", true, false),
            "CALL " + c->MyInfo().QuoteIfNeed(server.database) +
                ".`pc proc'x`(@n); SELECT CAST(@n AS UNSIGNED) AS '@n'");
  qs->Open();
  EXPECT_EQ(qcmd->Params.FindParam("n")->GetValue().ToInt32(), 42);
  qs->Close();

  // A routine that does not exist fails with the server's error.
  auto ms = RecordSet(*c, "");
  try {
    ms->MyCommand()->CreateProcCall("pc_no_such_routine", true, false);
    ADD_FAILURE() << "a missing routine was described";
  } catch (const EMyError& e) {
    // 1305 is MySQL's code for a routine that does not exist. It already comes from
    // CreateProcCall, which has to ask the server for the parameters, so no Open is needed to see
    // it.
    EXPECT_EQ(e.ErrorCode(), 1305);
  }
}

TEST_F(MyProcServer, ProcedureReturningTwoResultSets) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP PROCEDURE IF EXISTS pc_two");
  c->ExecuteDirect("CREATE PROCEDURE pc_two(IN n INT) BEGIN SELECT n AS a; SELECT n + 1 AS b, n + 2 AS c; END");
  auto rs = RecordSet(*c, "");
  TMySQLCommand* cmd = rs->MyCommand();
  cmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  EXPECT_EQ(cmd->CreateProcCall("pc_two", true, false), "CALL pc_two(:n)");
  cmd->Params.FindParam("n")->SetValue(Variant::Integer(10));
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 1);
  // The record set shows the first result, the single column a. The second one waits in NextResult
  // and is recognised by its two columns, b and c.
  ASSERT_NE(cmd->NextResult, nullptr);
  EXPECT_EQ(c->API()->mysql_num_fields(cmd->NextResult), 2u);
  // The input parameter is untouched by the results.
  EXPECT_EQ(cmd->Params.FindParam("n")->GetValue().ToInt32(), 10);
  rs->Close();
  // Closing has to clear the pending second result and the status of the CALL. If anything stayed
  // unread, this statement would fail as out of sync.
  EXPECT_EQ(Direct(*c, "SELECT 1")[0][0], "1");
}

TEST_F(MyProcServer, MetadataEqualsDirectQueries) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS `O'Brien`");
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_meta");
  // After C++ escaping the column is named x\'y. Neither character is special between backquotes,
  // but both matter once the name becomes a value in a string literal.
  c->ExecuteDirect("CREATE TABLE `O'Brien` (id INT PRIMARY KEY, `x\\'y` INT)");
  // The unique key lists its columns in another order than the table does, so a result sorted by
  // table position would differ from the SHOW INDEX order checked below. The three indexes have 2,
  // 3 and 1 columns.
  c->ExecuteDirect(
      "CREATE TABLE pc_meta (id INT NOT NULL, part INT NOT NULL, code VARCHAR(10), d DECIMAL(8,3) DEFAULT 1.5, "
      "PRIMARY KEY (id, part), UNIQUE KEY uc (code, part, id), KEY kd (d))");
  std::unique_ptr<TZqMetaData> md = c->GetMetaDataClass()();
  const std::string db = server.database;

  // Each restriction is a NAME=value text. The rows are copied out as text, so later calls do not
  // depend on the returned set.
  auto get = [&](const std::string& kind, const TRestrictions& r) {
    return ReadData(*md->GetMetaData(c.get(), nullptr, kind, r));
  };
  // tables
  Rows tables = get("tables", {"TABLE_SCHEMA=" + db, "TABLE_NAME=O'Brien"});
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][2], "O'Brien");
  EXPECT_EQ(tables[0][3], "BASE TABLE");
  // If just the quote were doubled, the literal would read 'x\'' and end there, leaving OR 1=1 to
  // match every table. An empty answer shows that the backslash was escaped too and the whole text
  // was compared as a name.
  EXPECT_TRUE(get("tables", {"TABLE_NAME=x\\' OR 1=1 -- "}).empty());
  EXPECT_TRUE(get("tables", {"TABLE_NAME=x' OR 1=1 -- "}).empty());
  // Other tests create and drop tables in the same database meanwhile: the
  // counts are compared again until a round sees no such change.
  Rows all, direct, local;
  // Up to 20 rounds with 50 ms between them, about one second. The checks after the loop look at
  // the last round, so a lasting difference still fails.
  for (int round = 0; round < 20; ++round) {
    all = get("tables", {"TABLE_SCHEMA=" + db, "TABLE_TYPE=table, view"});
    direct = Direct(*c, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    local = get("tables", {"SCOPE=local"});
    if (all.size() == direct.size() && local.size() == direct.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(all.size(), direct.size());
  EXPECT_EQ(local.size(), direct.size());

  // columns
  Rows cols = get("columns", {"TABLE_SCHEMA=" + db, "TABLE_NAME=pc_meta"});
  Rows dcols = Direct(*c,
                      "SELECT COLUMN_NAME, ORDINAL_POSITION, DATA_TYPE, NUMERIC_SCALE, IS_NULLABLE FROM "
                      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'pc_meta' "
                      "ORDER BY ORDINAL_POSITION");
  ASSERT_EQ(cols.size(), dcols.size());
  // The sizes are asserted equal first, so both sides can be indexed together. A column without a
  // scale, such as code, reads "NULL" on both sides.
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i][3], dcols[i][0]);
    EXPECT_EQ(cols[i][4], dcols[i][1]);
    EXPECT_EQ(cols[i][5], dcols[i][2]);
    EXPECT_EQ(cols[i][8], dcols[i][3]);
    // The metadata set gives nullability as 1 or 0 where information_schema says YES or NO.
    EXPECT_EQ(cols[i][9], dcols[i][4] == "YES" ? "1" : "0");
  }
  Rows quoted = get("columns", {"TABLE_NAME=O'Brien", "COLUMN_NAME=x\\'y"});
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0][3], "x\\'y");

  // indexes and index columns against SHOW INDEX
  Rows show = Direct(*c, "SHOW INDEX FROM pc_meta");
  Rows idx = get("indexes", {"TABLE_NAME=pc_meta"});
  Rows idxCols = get("indexcolumns", {"TABLE_NAME=pc_meta"});
  ASSERT_EQ(idxCols.size(), show.size());
  std::vector<std::string> names;
  // Collapses the rows to one name per index: PRIMARY, uc, kd. Comparing with the last name is
  // enough because the rows of an index stand together; the empty check protects back() on the
  // first row.
  for (const auto& r : show)
    if (names.empty() || names.back() != r[2]) names.push_back(r[2]);
  ASSERT_EQ(idx.size(), names.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    EXPECT_EQ(idx[i][5], names[i]);
    EXPECT_EQ(idx[i][1], db);
    EXPECT_EQ(idx[i][6], names[i] == "kd" ? "0" : "1");
  }
  for (size_t i = 0; i < show.size(); ++i) {
    EXPECT_EQ(idxCols[i][5], show[i][2]);
    EXPECT_EQ(idxCols[i][6], show[i][4]);
    EXPECT_EQ(idxCols[i][7], show[i][3]);
    // A and D are spelled out as ASC and DESC; anything else, such as "NULL" for an unsorted
    // index, is expected unchanged.
    EXPECT_EQ(idxCols[i][8], show[i][5] == "A" ? "ASC" : show[i][5] == "D" ? "DESC" : show[i][5]);
  }
  Rows obrien = get("indexcolumns", {"TABLE_NAME=O'Brien"});
  ASSERT_EQ(obrien.size(), 1u);
  EXPECT_EQ(obrien[0][2], "O'Brien");
  // Index metadata cannot be read without restrictions; the call throws instead of returning an
  // empty set.
  EXPECT_THROW(get("indexes", {}), Exception);

  // constraints
  Rows cons = get("constraints", {"TABLE_NAME=pc_meta", "CONSTRAINT_TYPE=unique"});
  ASSERT_EQ(cons.size(), 1u);
  EXPECT_EQ(cons[0][3], "uc");
  Rows ccols = get("constraintcolumns", {"TABLE_NAME=pc_meta", "CONSTRAINT_NAME=uc"});
  EXPECT_EQ(ccols.size(), 3u);

  // procedures and their parameters
  c->ExecuteDirect("DROP FUNCTION IF EXISTS pc_mf");
  c->ExecuteDirect("CREATE FUNCTION pc_mf(a INT, b VARCHAR(5)) RETURNS VARCHAR(20) RETURN CONCAT(a, b)");
  Rows procs = get("procedures", {"PROCEDURE_NAME=pc_mf", "PROCEDURE_TYPE=function"});
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0][3], "FUNCTION");
  Rows params = get("procedureparameters", {"PROCEDURE_NAME=pc_mf"});
  // Three rows for two arguments: the return value comes first, at position 0 with direction OUT,
  // so b stands at index 2 with position 2.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0][3], "Result");
  EXPECT_EQ(params[0][4], "0");
  EXPECT_EQ(params[0][5], "OUT");
  EXPECT_EQ(params[0][6], "VARCHAR");
  EXPECT_EQ(params[0][7], "20");
  EXPECT_EQ(params[2][3], "b");
  EXPECT_EQ(params[2][4], "2");
  EXPECT_THROW(get("procedureparameters", {}), Exception);

  // databases
  Rows dbs = get("databases", {});
  EXPECT_EQ(dbs.size(), Direct(*c, "SHOW DATABASES").size());

  // With NO_BACKSLASH_ESCAPES the literals follow the server's mode.
  c->ExecuteDirect("SET SESSION sql_mode = CONCAT(@@session.sql_mode, ',NO_BACKSLASH_ESCAPES')");
  // The mode was changed by a plain statement, so the connection must notice it without
  // reconnecting. The calls below then have to build their literals by the new rule.
  EXPECT_FALSE(c->GetBackslashEscapes());
  EXPECT_EQ(get("tables", {"TABLE_NAME=O'Brien"}).size(), 1u);
  EXPECT_TRUE(get("tables", {"TABLE_NAME=x\\' OR 1=1 -- "}).empty());
  EXPECT_TRUE(get("tables", {"TABLE_NAME=x' OR 1=1 -- "}).empty());
  // A backslash is now an ordinary character. Doubling it as before would search for x\\'y and
  // miss the column.
  EXPECT_EQ(get("columns", {"TABLE_NAME=O'Brien", "COLUMN_NAME=x\\'y"}).size(), 1u);
}

TEST_F(MyProcServer, LoaderRowCountsInBothChunkingModes) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_load");
  c->ExecuteDirect("CREATE TABLE pc_load (id INT PRIMARY KEY, `the name` VARCHAR(40), f DOUBLE)");
  constexpr int kRows = 100000;
  // 0 leaves the chunking to the size of the text, while 777 fixes the rows per statement. 777
  // does not divide 100000, so the last statement is a short one.
  for (int rowsPerQuery : {0, 777}) {
    SCOPED_TRACE(rowsPerQuery);
    // Both rounds load the same ids, so the rows of the first would break the primary key in the
    // second.
    c->ExecuteDirect("TRUNCATE TABLE pc_load");
    std::unique_ptr<TZqLoader> base = c->GetLoaderClass()();
    // StatementsSent is called through the MySQL class. The pointer is a view; base keeps the
    // ownership.
    auto* loader = dynamic_cast<TMySQLLoader*>(base.get());
    ASSERT_NE(loader, nullptr);
    loader->SetConnection(c.get());
    loader->TableName = "pc_load";
    loader->SetProp(propRowsPerQuery, Variant::Integer(rowsPerQuery));
    loader->SetProp(propLock, Variant::Boolean(true));
    // Columns are added before Prepare, and their order gives the indexes 0, 1 and 2 used by
    // PutColumnData. The space in "the name" makes the loader quote it.
    for (auto [name, type] : {std::pair{"id", dtInt32}, {"the name", dtString}, {"f", dtFloat}}) {
      TZqLoaderColumn* col = loader->AddColumn();
      col->Name = name;
      col->SetDataType(type);
    }
    loader->Prepare();
    // Row numbers start at 1 and go up by one, while column indexes start at 0.
    for (int r = 1; r <= kRows; ++r) {
      loader->PutColumnData(0, r, Variant::Integer(r));
      // Every tenth row gets no name, and a value not put must arrive as null: 10000 of them. The
      // others carry a quote and a backslash to test the escaping.
      if (r % 10 != 0) loader->PutColumnData(1, r, Variant::String("O'Brien \\ " + std::to_string(r)));
      loader->PutColumnData(2, r, Variant::Double(r / 4.0));
    }
    loader->Flush();
    loader->Finish();
    // The sum of r / 4 is 100000 * 100001 / 2 / 4 = 1250012500. Quarters are exact in a DOUBLE, so
    // the sum can be compared as text.
    EXPECT_EQ(Direct(*c, "SELECT COUNT(*), SUM(`the name` IS NULL), SUM(f) FROM pc_load")[0],
              (std::vector<std::string>{"100000", "10000", "1250012500"}));
    EXPECT_EQ(Direct(*c, "SELECT `the name` FROM pc_load WHERE id = 7")[0][0], "O'Brien \\ 7");
    if (rowsPerQuery > 0) {
      // The division rounds up: (100000 + 776) / 777 = 129 inserts, 128 full ones and one of 544
      // rows. The 2 stands for the statements that propLock adds.
      EXPECT_EQ(loader->StatementsSent(), 2 + (kRows + rowsPerQuery - 1) / rowsPerQuery);
    } else {
      EXPECT_GT(loader->StatementsSent(), 2 + 10);  // chunks of at most 160 KB
    }
  }
}

TEST_F(MyProcServer, LoaderDelayedReplaceAndErrors) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_delayed");
  // MyISAM is named because INSERT DELAYED depends on the engine; the end of the test shows InnoDB
  // refusing it.
  c->ExecuteDirect("CREATE TABLE pc_delayed (id INT PRIMARY KEY, b INT) ENGINE=MyISAM");
  // Loads ids 1 to rows with b = id + offset, two rows per statement. For duplicates, 0 is a plain
  // insert, 1 is IGNORE and 2 is REPLACE.
  auto load = [&](uint8_t duplicates, bool delayed, int rows, int offset) {
    TMySQLLoader loader;
    loader.SetConnection(c.get());
    loader.TableName = "pc_delayed";
    loader.SetProp(propDelayed, Variant::Boolean(delayed));
    loader.SetProp(propDuplicateKeys, Variant::Integer(duplicates));
    loader.SetProp(propRowsPerQuery, Variant::Integer(2));
    for (const char* name : {"id", "b"}) {
      TZqLoaderColumn* col = loader.AddColumn();
      col->Name = name;
      col->SetDataType(dtInt32);
    }
    loader.Prepare();
    for (int r = 1; r <= rows; ++r) {
      loader.PutColumnData(0, r, Variant::Integer(r));
      loader.PutColumnData(1, r, Variant::Integer(r + offset));
    }
    loader.Flush();
    // Read before Finish, so the count covers what was sent up to and including Flush.
    const int sent = loader.StatementsSent();
    loader.Finish();
    return sent;
  };
  EXPECT_EQ(load(0, true, 5, 0), 3);  // rows 1-2, 3-4 and 5
  // Delayed rows arrive in the background.
  for (int i = 0; i < 200 && Direct(*c, "SELECT COUNT(*) FROM pc_delayed")[0][0] != "5"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(Direct(*c, "SELECT COUNT(*) FROM pc_delayed")[0][0], "5");
  // The new values 101 to 105 add up to 515. The wait below polls the sum because the row count is
  // 5 before and after the replacement.
  load(2, true, 5, 100);  // REPLACE DELAYED
  for (int i = 0; i < 200 && Direct(*c, "SELECT SUM(b) FROM pc_delayed")[0][0] != "515"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(Direct(*c, "SELECT SUM(b) FROM pc_delayed")[0][0], "515");
  // Ids 1 to 5 exist and keep their values; row 6 is added with b = 1006, so the sum is 515 + 1006
  // = 1521. This insert is not delayed and needs no waiting.
  load(1, false, 6, 1000);  // IGNORE keeps the old rows, adds row 6
  EXPECT_EQ(Direct(*c, "SELECT COUNT(*), SUM(b) FROM pc_delayed")[0], (std::vector<std::string>{"6", "1521"}));
  // A duplicate key without IGNORE is the server's error.
  try {
    // Not delayed on purpose: a delayed insert returns before the row is written, so the client
    // would not get the duplicate key error, 1062.
    load(0, false, 1, 0);
    ADD_FAILURE() << "a duplicate was inserted";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1062);
  }
  // InnoDB refuses DELAYED.
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_delayed");
  c->ExecuteDirect("CREATE TABLE pc_delayed (id INT PRIMARY KEY, b INT) ENGINE=InnoDB");
  try {
    load(0, true, 1, 0);
    ADD_FAILURE() << "InnoDB took INSERT DELAYED";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1616);
  }
  // Values outside Prepare and bad row numbers are refused.
  TMySQLLoader idle;
  idle.SetConnection(c.get());
  idle.AddColumn()->Name = "id";
  EXPECT_THROW(idle.PutColumnData(0, 1, Variant::Integer(1)), Exception);
  idle.TableName = "pc_delayed";
  idle.Prepare();
  idle.PutColumnData(0, 1, Variant::Integer(1));
  // After row 1 the next new row is 2, so jumping to 3 is refused.
  EXPECT_THROW(idle.PutColumnData(0, 3, Variant::Integer(3)), Exception);
  // The loader has one column, so 0 is its single valid index.
  EXPECT_THROW(idle.PutColumnData(1, 1, Variant::Integer(3)), Exception);
  idle.Reset();
}

// The old record of the generator's statements: the record set's first row.
TZqRecordSet* g_rowsOf = nullptr;
// The factory takes no argument, so the record set reaches the service through g_rowsOf. That
// pointer owns nothing: it must be set before the generator asks for a record, and the set must be
// open with at least one row.
class FirstRowService : public TSQLGeneratorService {
 public:
  // Old and new record are the same buffer, so no field looks changed between them.
  uint8_t* GetOldRecordBuffer() override { return g_rowsOf->GetItemRecord(g_rowsOf->FirstItem); }
  uint8_t* GetNewRecordBuffer() override { return g_rowsOf->GetItemRecord(g_rowsOf->FirstItem); }
  std::string GetUserSQL() override { return g_rowsOf->GetCommand()->UserSQL(); }
  std::string GetFinalSQL() override { return g_rowsOf->GetCommand()->SQL; }
  std::string GetFilterSQL() override { return {}; }
};
std::unique_ptr<TSQLGeneratorService> NewFirstRowService() { return std::make_unique<FirstRowService>(); }

std::vector<std::string> Names(const TFieldDescArray& list) {
  std::vector<std::string> names;
  for (TFieldDesc* f : list) names.push_back(f->Name);
  return names;
}

TEST_F(MyProcServer, KeyFieldsIdentityAndGeneratedStatements) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_keys");
  // ts accepts null and defaults to it, so the inserted rows start without a time, while ON UPDATE
  // makes it the auto-updated column the quick refresh looks for.
  c->ExecuteDirect(
      "CREATE TABLE pc_keys (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) UNIQUE, v INT, "
      "ts TIMESTAMP NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP)");
  c->ExecuteDirect("INSERT INTO pc_keys (code, v) VALUES ('a', 1), ('b', 2)");
  auto rs = RecordSet(*c, "SELECT id, code, v, ts, id AS id2, v + 1 AS e FROM pc_keys ORDER BY id");
  rs->Open();
  TFieldDescArray list;
  rs->GetTableKeyFields(list, false);
  // id2 is a second field on the same key column, so it is listed as well. The list is reused by
  // the calls below, and each result replaces the one before.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"id", "id2"}));
  ASSERT_NE(rs->IdentityField, nullptr);
  EXPECT_EQ(rs->IdentityField->Name, "id");  // selected twice, counted once
  // The identity is the whole primary key here. The flag is true when further key columns stand
  // beside it, as in pc_keys3 below.
  EXPECT_FALSE(rs->IdentityAmongKeys);
  rs->GetTableDataFields(list, false);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"id", "code", "v", "ts", "id2", "e"}));
  rs->SetProp(propTableFieldsOnly, Variant::Boolean(true));
  rs->GetTableDataFields(list, false);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"id", "code", "v", "ts", "id2"}));

  // The lock statement leaves the expression column out and prepares.
  g_rowsOf = rs.get();
  TCustomMySQLGenerator gen(&NewFirstRowService);
  gen.SetRecordSet(rs.get());
  TDAParamsInfo params;
  // The aliases _0 to _4 follow the fields in order, so id2 selects id once more as _4. The
  // expression e belongs to no column and gets none.
  const std::string lock = gen.GenerateSQL(params, _stLock, false);
  EXPECT_EQ(lock,
            "SELECT id AS _0, code AS _1, v AS _2, ts AS _3, id AS _4 FROM pc_keys\r\nWHERE\r\n  id = ?\r\nFOR UPDATE");
  gen.LockMode = 1;
  const std::string share = gen.GenerateSQL(params, _stLock, false);
  EXPECT_TRUE(share.ends_with("\r\nLOCK IN SHARE MODE")) << share;
  // Mode 1 gave a shared lock; mode 2 adds no lock clause, so the text ends after the condition
  // and its line break.
  gen.LockMode = 2;
  EXPECT_TRUE(gen.GenerateSQL(params, _stLock, false).ends_with("id = ?\r\n"));
  // Preparing lets the server check the syntax without running the statement, so the ? needs no
  // value and no row is locked.
  for (const std::string& sql : {lock, share}) {
    auto prep = RecordSet(*c, sql);
    prep->SetProp(propFetchAll, Variant::Boolean(false));
    EXPECT_NO_THROW(prep->Prepare()) << sql;
    prep->Unprepare();
  }
  // A null TIMESTAMP key in a refresh is compared with the zero value.
  TDAParamsInfo refresh;
  TMySQLFieldDesc* ts = dynamic_cast<TMySQLFieldDesc*>(rs->FindField("ts"));
  ASSERT_NE(ts, nullptr);
  AnsiStringBuilder cond(100);
  gen.AddFieldToCondition(refresh, cond, ts, _stRefresh, -1);
  EXPECT_EQ(cond.ToString(), "ts = '00000000'");
  // The expression column adds nothing.
  gen.AddFieldToCondition(refresh, cond, rs->FindField("e"), _stRefresh, -1);
  EXPECT_EQ(cond.ToString(), "ts = '00000000'");
  // Comparing all fields: key, then the non-BLOB data fields whose field
  // number is not a key's (id2 is another field of the same column).
  gen.CompareAllFields = true;
  const std::string del = gen.GenerateSQL(params, _stDelete, false);
  // The first row has a null ts, and ts = NULL would never match, so it is written as IS NULL and
  // takes no parameter. The id = ? at the end belongs to id2.
  EXPECT_EQ(del, "DELETE FROM pc_keys\r\nWHERE\r\n  id = ? AND code = ? AND v = ? AND ts IS NULL AND id = ?");
  // The quick refresh needs an auto-updated TIMESTAMP among the data
  // fields; with none seen yet it starts at the zero date.
  const std::string quick = gen.GenerateSQL(params, _stRefreshQuick, false);
  EXPECT_NE(quick.find("WHERE ts >= '0000-00-00 00:00:00'"), std::string::npos) << quick;
  // An explicit ts overrides ON UPDATE, which would put in the current time, so the expected text
  // stays fixed.
  c->ExecuteDirect("UPDATE pc_keys SET v = v + 10, ts = '2022-03-04 05:06:07' WHERE id = 2");
  rs->Close();
  rs->Open();
  const std::string later = gen.GenerateSQL(params, _stRefreshQuick, false);
  // The first row still has a null ts, so this time is taken from row 2 and not from the record
  // the service returns. The null row fails the comparison, which leaves one row to refresh.
  EXPECT_NE(later.find("WHERE ts >= '2022-03-04 05:06:07'"), std::string::npos) << later;
  auto fresh = RecordSet(*c, later);
  fresh->Open();
  EXPECT_EQ(fresh->GetRecordCount(), 1);
  fresh->Close();
  rs->Close();

  // No primary key: the unique column is the key.
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_keys2");
  c->ExecuteDirect("CREATE TABLE pc_keys2 (code VARCHAR(10) NOT NULL UNIQUE, v INT)");
  // The assignment destroys the previous record set. gen, g_rowsOf and ts still refer to it and
  // must not be used from here on.
  rs = RecordSet(*c, "SELECT v, code FROM pc_keys2");
  rs->Open();
  rs->GetTableKeyFields(list, false);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"code"}));
  EXPECT_EQ(rs->IdentityField, nullptr);
  rs->Close();

  // A composite primary key with an AUTO_INCREMENT part.
  c->ExecuteDirect("DROP TABLE IF EXISTS pc_keys3");
  c->ExecuteDirect(
      "CREATE TABLE pc_keys3 (id INT AUTO_INCREMENT, part INT NOT NULL, PRIMARY KEY (id, part)) ENGINE=MyISAM");
  rs = RecordSet(*c, "SELECT id, part FROM pc_keys3");
  rs->Open();
  ASSERT_NE(rs->IdentityField, nullptr);
  // id is the AUTO_INCREMENT column, but the key also needs part, so the identity alone does not
  // identify a row.
  EXPECT_TRUE(rs->IdentityAmongKeys);
  TKeyAndDataFields kd;
  rs->GetKeyAndDataFieldDescs(kd);
  EXPECT_EQ(Names(kd.KeyFieldDescs), (std::vector<std::string>{"id", "part"}));
  rs->Close();
}

TEST_F(MyProcServer, OutputValuesComeFromTheCallNotFromItsRows) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP PROCEDURE IF EXISTS pc_rows");
  // The column alias `@a` equals the name the generated closing SELECT gives the output value.
  // Finding the output by column name in the first result would therefore pick up 1 or 2 instead
  // of 5.
  c->ExecuteDirect("CREATE PROCEDURE pc_rows(OUT a INT) BEGIN SET a = 5; SELECT 1 AS `@a` UNION SELECT 2; END");
  auto rs = RecordSet(*c, "");
  TMySQLCommand* cmd = rs->MyCommand();
  cmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  cmd->CreateProcCall("pc_rows", true, false);
  // A value that neither the call nor its rows produce, so a parameter left untouched would show
  // up as 99.
  cmd->Params.FindParam("a")->SetValue(Variant::Integer(99));
  rs->Open();
  // The procedure's own two-row result comes first and stays the record
  // set's rows; the parameter takes the value the call left in it, not
  // a value of that result.
  EXPECT_EQ(rs->GetRecordCount(), 2);
  EXPECT_EQ(cmd->Params.FindParam("a")->GetValue().ToInt32(), 5);
  EXPECT_EQ(ReadData(*rs), (Rows{{"1"}, {"2"}}));
  rs->Close();

  // The same with a one-row result of the procedure's own whose column is
  // named like the output variable, and an unsigned BIGINT past 2^63.
  c->ExecuteDirect("DROP PROCEDURE IF EXISTS pc_row1");
  // The value is 2^64 - 1, which read as a signed 64-bit number would be -1. The second SELECT
  // puts one more result between the first rows and the output values, so the output is not simply
  // the next result.
  c->ExecuteDirect("CREATE PROCEDURE pc_row1(OUT a BIGINT UNSIGNED) "
                   "BEGIN SET a = 18446744073709551615; SELECT 1 AS `@a`; SELECT 'more'; END");
  auto one = RecordSet(*c, "");
  TMySQLCommand* ocmd = one->MyCommand();
  ocmd->SetProp(propStoredProcCall, Variant::Boolean(true));
  ocmd->CreateProcCall("pc_row1", true, false);
  EXPECT_EQ(ocmd->Params.FindParam("a")->GetDataType(), dtUInt64);
  one->Open();
  EXPECT_EQ(ReadData(*one), (Rows{{"1"}}));
  EXPECT_EQ(ocmd->Params.FindParam("a")->GetValue().ToUInt64(), 18446744073709551615ull);
  one->Close();
  // As with pc_two, a further statement shows that Close left no result pending on the connection.
  EXPECT_EQ(Direct(*c, "SELECT 1")[0][0], "1");
}

}  // namespace
