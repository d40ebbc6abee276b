// The MySQL command and record set against the test MariaDB server: rows
// read through the text and the prepared path equal each other and the
// mariadb command-line client's values (parsed by Python), results around
// the block size, multiple results, description without rows, display
// lengths against information_schema, table references, the exact
// messages, the LIMIT 0 rewrite on the server, and batch INSERTs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/PythonOracle.h"
#include "common/TestServer.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyAllTypesFixture.h"
#include "mysql/MyDecodeFixture.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlValueDecode.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The suite works against a live server. Besides checking rows, many tests end with a small Query
// on the same connection, because a result left unread or a statement left half finished would
// show up there and not in the test's own rows.
class MyRecordSetServer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not per test, so the tests share what these
  // calls set up.
  static void SetUpTestSuite() {
    InitParserTables();
    InitDataTypeMap();
    InitMyDataTypeMap();
    InitMySQLInfoUnit();
    InitMySqlApi();
  }

  // The caller owns the connection, while record sets are handed only a raw pointer to it. Declare
  // the connection before any record set or command that uses it, so that it is destroyed after
  // them.
  std::unique_ptr<TMySQLConnection> Open(const zqtest::ServerSettings& s) {
    auto c = TZqConnection::Create<TMySQLConnection>();
    c->SetProp(propUserID, Variant::String(s.user));
    c->SetProp(propPassword, Variant::String(s.password));
    c->SetProp(propDataSource, Variant::String(s.host));
    c->SetProp(propPort, Variant::Integer(s.port));
    c->SetProp(propDatabase, Variant::String(s.database));
    c->Connect("");
    return c;
  }

  // Returns a configured record set that is not yet open. With prepared set, Prepare has already
  // run on return, so a test that must first set parameters or map rules passes false, or builds
  // the record set itself, and calls Prepare afterwards.
  static std::unique_ptr<TMySQLRecordSet> RecordSet(TMySQLConnection& c, const std::string& sql, bool prepared,
                                                    bool fetchAll = true, bool separate = true) {
    auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
    rs->SetConnection(&c);
    rs->SetProp(propFetchAll, Variant::Boolean(fetchAll));
    rs->SetProp(propSeparateConnection, Variant::Boolean(separate));
    rs->SetSQL(sql);
    rs->SetTrimFixedStrings(true);
    if (prepared) rs->Prepare();
    return rs;
  }

  // Every row of an open record set, each field rendered.
  static Rows ReadAll(TMySQLRecordSet& rs) {
    Rows rows;
    zqtest::RecBuf rec(rs, false);
    // SetToBegin stands before the first row, so the first GetNextRecord yields row one. The end
    // is known only after a step that finds no row, hence the GetEOF test between the step and the
    // rendering; testing earlier would add a bogus last row.
    rs.SetToBegin();
    for (;;) {
      rs.GetNextRecord(rec);
      if (rs.GetEOF()) break;
      std::vector<std::string> row;
      for (TFieldDesc* f : *rs.FieldDescs) row.push_back(zqtest::Render(rs, f, rec));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Opens, reads to the end and closes in one call. The rows are copied out as strings, so they
  // outlive the record set.
  static Rows Query(TMySQLConnection& c, const std::string& sql, bool prepared, bool fetchAll = true,
                    bool separate = true) {
    auto rs = RecordSet(c, sql, prepared, fetchAll, separate);
    rs->Open();
    Rows rows = ReadAll(*rs);
    rs->Close();
    return rows;
  }
};

// The tab-separated output of the mariadb client for a query.
Rows RecordsetClientRows(const zqtest::ServerSettings& server, const std::string& sql) {
  // The process id keeps test processes that run side by side from overwriting each other's query
  // file. Calls within one process reuse the name, which works because each call removes the file
  // before returning.
  const std::string path = "/tmp/zq_myfetch_query_" + std::to_string(getpid()) + ".sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell redirects it into the client.
  std::ofstream(path, std::ios::binary) << sql;
  // The client inherits the environment when popen starts it, so the password must be set before
  // that and can be cleared once pclose has waited for the client to end.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  // With --raw the client prints values unescaped, so a tab or newline inside a value would be
  // taken for a column or row border below. Queries passed here must not return such values. The
  // client accepts --no-defaults only as its first option.
  const std::string cmd = "mariadb --no-defaults --batch --raw --skip-column-names -h " + server.host + " -P " +
                          std::to_string(server.port) + " -u " + server.user + " " + server.database + " < " + path;
  std::string out;
  // If the client cannot be started, out stays empty and no rows are returned; the caller's check
  // of the row count then fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unsetenv("MYSQL_PWD");
  std::remove(path.c_str());
  Rows rows;
  // The newline that ends the output gives no extra row, since start then equals out.size(). A
  // last line without a newline is still taken, up to the end of the output.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    std::vector<std::string> row;
    // Empty fields are kept so that column positions hold. For "1<tab><tab>x" the first tab is at
    // 1 and gives "1", the next search starts at 2 and finds a tab there, giving "", and the
    // search from 3 finds none, giving "x" and ending the row.
    for (size_t a = 0;;) {
      const size_t tab = line.find('\t', a);
      row.push_back(line.substr(a, tab == std::string::npos ? std::string::npos : tab - a));
      if (tab == std::string::npos) break;
      a = tab + 1;
    }
    rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
}

// The stored form the record set should hold for a value the client
// printed: input lines "datatype<TAB>value", one output line each.
const char* kRecordsetOracle = R"(import sys, datetime, struct
INTS = {7: (8, True), 8: (16, True), 9: (32, True), 10: (64, True), 11: (8, False), 12: (16, False),
        13: (32, False), 14: (64, False)}
for line in sys.stdin:
    dt, v = line.rstrip('\n').split('\t')
    dt = int(dt)
    if v == 'NULL' or v.startswith('0000-00-00'):
        print('NULL')
    elif dt in INTS:
        bits, signed = INTS[dt]
        n = int(v) & ((1 << bits) - 1)
        if signed and n >= 1 << (bits - 1):
            n -= 1 << bits
        print(n)
    elif dt == 26:
        print(-1 if int(v) & 0xFF else 0)
    elif dt == 16:
        print('%.17g' % float(v))
    elif dt == 252:
        neg = v.startswith('-')
        h, m, s = v.lstrip('-').split(':')
        sec, _, frac = s.partition('.')
        print('0000-00-00 %02d:%02d:%02d.%06d' % (int(h), int(m), int(sec), int((frac + '000000')[:6])))
    elif dt in (21, 22, 23, 24):
        d = datetime.datetime.fromisoformat(v)
        frac = '%06d' % d.microsecond if dt == 24 else '%03d' % (d.microsecond // 1000)
        print('%s %02d:%02d:%02d.%s' % (d.strftime('%Y-%m-%d'), d.hour, d.minute, d.second, frac))
    else:
        print(v)
)";

const auto Fill = zqtest::FillAllTypes;

// The text rows are compared with the prepared rows as a whole, and then only the text rows with
// the client's; the first comparison carries the result over to the prepared path.
TEST_F(MyRecordSetServer, TextAndPreparedRowsEqualTheCommandLineClient) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  Fill(*c);
  const std::string sql = "SELECT * FROM rs_types ORDER BY id";
  const Rows text = Query(*c, sql, false);
  const Rows prepared = Query(*c, sql, true);
  EXPECT_EQ(text, prepared);

  // A further pass just to learn each field's DataType number, which tells the Python script how
  // to convert the value the client printed.
  auto rs = RecordSet(*c, sql, false);
  rs->Open();
  std::vector<uint16_t> types;
  for (TFieldDesc* f : *rs->FieldDescs) types.push_back(f->DataType);
  rs->Close();
  // The columns are spelled out so that BIT can be read as c_bit + 0, a printable number instead
  // of raw bytes. Their order must match that of SELECT *, because types and values are paired by
  // position.
  const Rows client = RecordsetClientRows(server,
                                          "SELECT id, c_tiny, c_bool, c_usmall, c_int, c_uint, c_big, c_ubig, "
                                          "c_double, c_dec, c_date, c_dt, c_dt0, c_ts, c_time, c_year, c_vc, c_char, "
                                          "c_bit + 0 FROM rs_types ORDER BY id");
  ASSERT_EQ(client.size(), text.size());
  std::string input;
  for (const auto& row : client) {
    ASSERT_EQ(row.size(), types.size());
    // One input line per field, row after row. The script answers line for line, so the comparison
    // below can walk the answers with the single counter k.
    for (size_t i = 0; i < row.size(); ++i) input += std::to_string(types[i]) + "\t" + row[i] + "\n";
  }
  // The script brings printed values into their stored form. For a 64-bit signed type,
  // 18446744073709551615 is masked to 64 bits, found to be at least 2^63 and lowered by 2^64,
  // giving -1; a date starting with 0000-00-00 becomes NULL.
  const std::vector<std::string> expected = zqtest::RunPythonOracle(kRecordsetOracle, input);
  // An assertion rather than an expectation, because expected[k] is indexed without a bounds check
  // below.
  ASSERT_EQ(expected.size(), client.size() * types.size());
  size_t k = 0;
  for (size_t r = 0; r < text.size(); ++r)
    for (size_t i = 0; i < types.size(); ++i, ++k)
      EXPECT_EQ(text[r][i], expected[k]) << "row " << r << " column " << rs->FieldDescs->Items(static_cast<int>(i))->Name;
  // BIGINT UNSIGNED keeps all 64 bits; the zero DATETIME is NULL.
  EXPECT_EQ(text[1][7], "-1");
  // Rows and columns count from 0 with id as column 0, so column 7 is c_ubig and column 11 is
  // c_dt.
  EXPECT_EQ(text[2][11], "NULL");
}

// TIME holds durations, so 25:00:00 and negative values are legal on the server but are no time of
// day. The expected text for -00:00:01 keeps the clock part positive and shows the sign through
// 65535 in the day place.
TEST_F(MyRecordSetServer, TimeOutsideADayIsKeptOrAClearErrorAndTheConnectionStaysUsable) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  for (bool prepared : {false, true}) {
    // As the default time-stamp-time field: a duration.
    EXPECT_EQ(Query(*c, "SELECT CAST('25:00:00' AS TIME) AS t_col, CAST('-00:00:01' AS TIME)", prepared),
              (Rows{{"0000-00-00 25:00:00.000000", "0000-00-65535 00:00:01.000000"}}));
    // As a time of day (a type map asks for one): a clear error.
    for (const char* value : {"25:00:00", "-00:00:01"}) {
      // The alias is there for the check below that the error message names the column.
      const std::string sql = std::string("SELECT CAST('") + value + "' AS TIME) AS t_col";
      auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
      rs->SetConnection(c.get());
      rs->SetProp(propFetchAll, Variant::Boolean(true));
      // The rule gives no field name and selects by the server type myTime, so it applies to the
      // TIME column whatever its alias.
      rs->GetMapRules()->AddRule("", myTime, -1, -1, -1, -1, dtDateTime, -1, -1, false, "");
      rs->SetSQL(sql);
      // The error may come from Prepare or from Open, so both stand inside the try. An exception
      // of another type is not caught here and fails the test.
      try {
        if (prepared) rs->Prepare();
        rs->Open();
        ADD_FAILURE() << value << " decoded";
      } catch (const EMyDataError& e) {
        EXPECT_NE(std::string(e.Message()).find("t_col"), std::string::npos) << e.Message();
      }
      // The record set is closed after its failed Open, and the query that follows must then get
      // its own row and nothing left over from the failed statement.
      rs->Close();
      EXPECT_EQ(Query(*c, "SELECT 7", prepared), (Rows{{"7"}}));
    }
  }
}

TEST_F(MyRecordSetServer, ResultsAroundTheBlockSize) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  // The flags are in the order prepared, fetchAll, separate. The last two modes read on demand
  // over the caller's own connection, where rows left pending would block the next statement.
  const struct {
    bool prepared, fetchAll, separate;
  } modes[] = {{false, true, true}, {true, true, true}, {false, false, true}, {false, false, false}, {true, false, false}};
  for (const auto& m : modes) {
    // With 25 rows to a block these give no row, a short block, exactly one full block, one row in
    // a second block, and a long run of blocks.
    for (int n : {0, 24, 25, 26, 100000}) {
      const std::string sql =
          n == 0 ? "SELECT seq FROM seq_1_to_10 WHERE FALSE" : "SELECT seq FROM seq_1_to_" + std::to_string(n);
      const Rows rows = Query(*c, sql, m.prepared, m.fetchAll, m.separate);
      // Has to stop the test on a mismatch, because front() and back() on an empty result would be
      // undefined.
      ASSERT_EQ(rows.size(), static_cast<size_t>(n)) << sql << " prepared " << m.prepared;
      if (n > 0) {
        EXPECT_EQ(rows.front()[0], "1");
        EXPECT_EQ(rows.back()[0], std::to_string(n));
      }
    }
    // The connection is ready for the next statement.
    EXPECT_EQ(Query(*c, "SELECT 1", m.prepared), (Rows{{"1"}}));
  }
}

// Only 10 of 1000 rows are read before Close. MySQL refuses a new command on a connection that
// still has unread rows, so the closing query works only if Close has disposed of them or they
// came over another connection.
TEST_F(MyRecordSetServer, UnreadRowsOfAnUnbufferedReaderAreReleased) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  for (bool separate : {false, true}) {
    auto rs = RecordSet(*c, "SELECT seq FROM seq_1_to_1000", false, false, separate);
    rs->Open();
    zqtest::RecBuf rec(*rs, false);
    rs->SetToBegin();
    for (int i = 0; i < 10; ++i) rs->GetNextRecord(rec);
    EXPECT_FALSE(rs->GetEOF());
    // Read on demand with propSeparateConnection set, the command runs on a connection of its own;
    // without it, on the caller's. After Close it must no longer hold one in either case.
    EXPECT_EQ(rs->MyCommand()->UsesOwnConnection(), separate);
    rs->Close();
    EXPECT_FALSE(rs->MyCommand()->UsesOwnConnection());
    EXPECT_EQ(Query(*c, "SELECT 2", false), (Rows{{"2"}}));
  }
}

TEST_F(MyRecordSetServer, ParametersInlinedAndBoundGiveTheSameRow) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  Rows results[2];
  for (bool prepared : {false, true}) {
    // Passes false for prepared, since the types and values are to be set before Prepare. The
    // quoted ':x' is a string literal and no marker, which leaves i, s and n as the three
    // parameters.
    auto rs = RecordSet(*c, "SELECT :i AS i, :s AS s, HEX(:s) AS h, :n IS NULL AS n, ':x' AS lit", false);
    TZqCommand* cmd = rs->GetCommand();
    // :s written twice is one parameter whose value both markers take.
    ASSERT_EQ(cmd->Params.Count(), 3);
    cmd->Params.Items(0)->SetDataType(dtInt64);
    // This is -(2^53 + 1), which a double cannot hold; a detour through floating point would come
    // back as -9007199254740992.
    cmd->Params.Items(0)->SetValue(Variant::Int64(-9007199254740993));
    cmd->Params.Items(1)->SetDataType(dtString);
    // The quote and the backslash need escaping when the value is inlined, and the ? and :s inside
    // it must not be taken for markers.
    cmd->Params.Items(1)->SetValue(Variant::String("it's \\ caf\xC3\xA9 ? :s"));
    cmd->Params.Items(2)->SetDataType(dtInt32);
    cmd->Params.Items(2)->SetNull(true);
    if (prepared) rs->Prepare();
    rs->Open();
    // Indexed by the flag: 0 holds the row with inlined values, 1 the row with bound ones.
    results[prepared] = ReadAll(*rs);
    rs->Close();
  }
  ASSERT_EQ(results[0].size(), 1u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0][0][0], "-9007199254740993");
  // HEX shows the bytes the server received: 27 is the quote, 5C the single backslash, C3A9 the
  // two bytes of the accented letter, and 3F and 3A73 the untouched ? and :s.
  EXPECT_EQ(results[0][0][2], "69742773205C20636166C3A9203F203A73");
  EXPECT_EQ(results[0][0][3], "1");
  EXPECT_EQ(results[0][0][4], ":x");
}

TEST_F(MyRecordSetServer, ExecuteWhileAResultIsOpenSendsNothing) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  // Reading on demand over the shared connection leaves most of the 100 rows pending after Open,
  // the condition this test needs.
  auto rs = RecordSet(*c, "SELECT seq FROM seq_1_to_100", false, false, false);
  rs->Open();
  TMySQLCommand* cmd = rs->MyCommand();
  const uint8_t state = cmd->GetCursorState();
  EXPECT_GE(state, curExecuted);
  cmd->Execute();  // would break the pending rows if it sent anything
  EXPECT_EQ(cmd->GetCursorState(), state);
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  // Getting all 100 rows shows that the second Execute left the pending result untouched, and that
  // fetch all can be switched on while the cursor is open.
  EXPECT_EQ(ReadAll(*rs).size(), 100u);
}

TEST_F(MyRecordSetServer, CancelStopsARunningStatementSilently) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  TMySQLCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("SELECT SLEEP(30)");
  std::thread canceller([&] {
    // Cancel only once the statement runs; a Cancel before it would be
    // cleared by the execution.
    for (int i = 0; i < 3000; ++i) {
      bool executing;
      {
        // Executing belongs to the thread inside Execute, so this thread reads it under the
        // command's lock. The lock is dropped before sleeping, so that polling does not hold up
        // the execution.
        std::lock_guard<std::mutex> g(cmd.CancelLock());
        executing = cmd.Executing;
      }
      if (executing) break;
      // 3000 polls of 10 ms limit the wait to about 30 seconds, so the join below returns even if
      // the statement never starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Executing tells that the command has begun, not that the server is already sleeping; the
    // pause gives the statement time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cmd.Cancel();
  });
  // EAbort is the expected outcome and passes without a message. A normal return or any other
  // Exception is reported as a failure.
  try {
    cmd.Execute();
    ADD_FAILURE() << "the statement was not stopped";
  } catch (const EAbort&) {
  } catch (const Exception& e) {
    ADD_FAILURE() << e.ClassName() << ": " << e.Message();
  }
  // The thread uses cmd by reference, and destroying a std::thread that is still joinable ends the
  // process, so the join must come before either leaves scope.
  canceller.join();
}

TEST_F(MyRecordSetServer, MultipleResults) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS rs_multi");
  c->ExecuteDirect("CREATE TABLE rs_multi (a INT)");
  // Statements without columns first: their rows are counted, the first
  // result set is the one read.
  auto rs = RecordSet(*c, "INSERT INTO rs_multi VALUES (1), (2); SELECT a * 10 AS x FROM rs_multi ORDER BY a", false);
  rs->Open();
  // The factor of 10 tells the SELECT's values from the inserted ones, and finding both rows shows
  // that the INSERT ran first.
  EXPECT_EQ(ReadAll(*rs), (Rows{{"10"}, {"20"}}));
  rs->Close();
  // A second result set waits as the command's next result.
  rs = RecordSet(*c, "SELECT 1 AS a; SELECT 2 AS b, 3 AS c", false);
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}}));
  TMySQLCommand* cmd = rs->MyCommand();
  ASSERT_NE(cmd->NextResult, nullptr);
  // Two columns identify the waiting result as that of the second SELECT; the first has one.
  EXPECT_EQ(c->API()->mysql_num_fields(cmd->NextResult), 2u);
  rs->Close();
  EXPECT_EQ(cmd->NextResult, nullptr);
  // An error in a later statement surfaces when the record set moves on.
  rs = RecordSet(*c, "SELECT 1 AS a; SELECT * FROM no_such_table_here", false);
  EXPECT_THROW(
      {
        rs->Open();
        ReadAll(*rs);
        rs->Close();
      },
      EMyError);
  // The failed second statement must not leave the connection in a state that rejects the next
  // query.
  EXPECT_EQ(Query(*c, "SELECT 3", false), (Rows{{"3"}}));
}

TEST_F(MyRecordSetServer, DescribeWithoutRowsAndDisplayLengths) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  Fill(*c);
  auto rs = RecordSet(*c, "SELECT * FROM rs_types", false);
  // InitFields describes the query without opening it, so the fields are there while the record
  // count stays 0.
  rs->InitFields();
  ASSERT_EQ(rs->FieldDescs->Count(), 19);
  EXPECT_EQ(rs->GetRecordCount(), 0);
  // Lengths of the character and decimal columns as information_schema
  // gives them.
  const auto rows = c->QueryDirect(
      "SELECT COLUMN_NAME, COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION), NUMERIC_SCALE FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'rs_types' AND "
      "DATA_TYPE IN ('varchar', 'char', 'decimal')");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    TFieldDesc* f = rs->FindField(*r[0]);
    ASSERT_NE(f, nullptr) << *r[0];
    EXPECT_EQ(std::to_string(static_cast<TZqFieldDesc*>(f)->DBLength), *r[1]) << *r[0];
    // NUMERIC_SCALE is NULL for the character columns, so the scale is compared for the decimal
    // column alone.
    if (r[2]) {
      EXPECT_EQ(std::to_string(f->Scale), *r[2]) << *r[0];
    }
  }
  // Prepared: the statement's metadata describes it.
  auto prepared = RecordSet(*c, "SELECT id, c_vc FROM rs_types WHERE id = 1", true);
  prepared->InitFields();
  ASSERT_EQ(prepared->FieldDescs->Count(), 2);
  EXPECT_EQ(prepared->FieldDescs->Items(1)->Name, "c_vc");
}

TEST_F(MyRecordSetServer, TableReferencesWithAliasesAndJoins) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS rs_t1, rs_t2");
  c->ExecuteDirect("CREATE TABLE rs_t1 (id INT PRIMARY KEY, v INT)");
  c->ExecuteDirect("CREATE TABLE rs_t2 (id INT PRIMARY KEY, w INT)");
  auto rs = RecordSet(*c, "SELECT a.id, a.v, b.w, 1 AS k FROM rs_t1 a JOIN rs_t2 b ON a.id = b.id", false);
  rs->Open();
  TZqTablesInfo* tables = rs->GetTablesInfo();
  ASSERT_EQ(tables->GetCount(), 2);
  // Looked up by alias, so the test does not depend on the order in which the tables are listed.
  const int a = tables->IndexByAlias("a");
  const int b = tables->IndexByAlias("b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(tables->GetItem(a)->TableName(), "rs_t1");
  EXPECT_EQ(tables->GetItem(b)->TableName(), "rs_t2");
  auto field = [&](int i) { return static_cast<TMySQLFieldDesc*>(rs->FieldDescs->Items(i)); };
  // Compares pointers: a field must refer to the very entry of the table list, not to an equal
  // copy. The constant k comes from no table and has none.
  EXPECT_EQ(field(0)->TableInfo, tables->GetItem(a));
  EXPECT_EQ(field(2)->TableInfo, tables->GetItem(b));
  EXPECT_EQ(field(3)->TableInfo, nullptr);
  EXPECT_TRUE(field(0)->IsPrimaryKey);
  rs->Close();

  rs = RecordSet(*c, "SELECT 1", false);
  rs->Open();
  EXPECT_EQ(rs->GetTablesInfo()->GetCount(), 0);
}

TEST_F(MyRecordSetServer, LargestAutoUpdatedTimestampOfATable) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS rs_ts");
  c->ExecuteDirect("CREATE TABLE rs_ts (id INT PRIMARY KEY, t TIMESTAMP DEFAULT CURRENT_TIMESTAMP "
                   "ON UPDATE CURRENT_TIMESTAMP)");
  // The latest time is in the middle row, so taking the first or the last row's value would give a
  // wrong answer.
  c->ExecuteDirect("INSERT INTO rs_ts VALUES (1, '2020-05-06 07:08:09'), (2, '2031-01-02 03:04:05'), "
                   "(3, '2001-01-01 00:00:00')");
  const double expected = CombineDateTime(EncodeDate(2031, 1, 2), EncodeTime(3, 4, 5, 0));
  auto rs = RecordSet(*c, "SELECT id, t FROM rs_ts", false);
  rs->Open();
  auto* t = static_cast<TMySQLFieldDesc*>(rs->FieldDescs->Items(1));
  ASSERT_TRUE(t->IsAutoUpdatedTimestamp);
  ASSERT_NE(t->TableInfo, nullptr);
  double largest = 0;
  zqtest::RecBuf rec(*rs, false);
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    // A TIMESTAMP is held as a time stamp record, microseconds and all.
    const auto ts = LoadAt<TSQLTimeStamp>(static_cast<uint8_t*>(rec) + t->DataOffset);
    largest = std::max(largest, SQLTimeStampToDateTime(ts));
  }
  // Compared without tolerance: the stored time stamp must convert to exactly the double that the
  // date and time encoders give.
  EXPECT_EQ(largest, expected);
  EXPECT_EQ(rs->LatestTimestamp(t->TableInfo), largest);
  EXPECT_EQ(rs->LatestTimestamp(nullptr), 0);
}

TEST_F(MyRecordSetServer, ExactMessages) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  for (bool prepared : {false, true}) {
    try {
      // DO evaluates its expression and returns no result set, which makes it a valid statement
      // that a record set cannot open.
      Query(*c, "DO 1", prepared);
      ADD_FAILURE() << "DO returned rows";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "SQL statement doesn't return rows");
    }
    EXPECT_EQ(Query(*c, "SELECT 4", prepared), (Rows{{"4"}}));
  }
  TMySQLCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("SELECT :a, :b");
  cmd.Params.Items(0)->SetValue(Variant::Integer(1));
  // The reference is cleared before the parameter it points to is deleted, so the marker is not
  // left dangling. Two markers then face one parameter, which gives the 2 and 1 of the message.
  cmd.ParamsInfo.Items(1)->ParamRef = nullptr;
  cmd.Params.Delete(1);
  try {
    cmd.Execute();
    ADD_FAILURE() << "executed with a missing parameter";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Incorrect parameter count. Expected: 2; Actual: 1");
  }
}

TEST_F(MyRecordSetServer, LimitZeroPreparesWithTheSameColumnsAndNoRows) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  Fill(*c);
  TMySQLAPI* api = c->API();
  // The shapes cover no LIMIT, an existing LIMIT, a trailing FOR UPDATE, and the offset form,
  // where LIMIT 2, 2 on the numbers 1 to 5 returns 3 and 4.
  for (const char* sql : {"SELECT * FROM rs_types", "SELECT id, c_vc FROM rs_types WHERE id > 1 ORDER BY id LIMIT 3",
                          "SELECT id FROM rs_types FOR UPDATE", "SELECT seq FROM seq_1_to_5 LIMIT 2, 2"}) {
    // Runs one statement and returns the name and type of each column; the number of rows comes
    // back through the reference. Without a current result the column list stays empty.
    auto columns = [&](const std::string& text, int& rows) {
      TMySQLCommand cmd;
      cmd.SetConnection(c.get());
      cmd.OpensResults = true;
      cmd.SetSQL(text);
      cmd.Prepare();
      cmd.Execute();
      std::vector<std::pair<std::string, int>> cols;
      for (uint32_t i = 0; cmd.CurrentResult && i < api->mysql_num_fields(cmd.CurrentResult); ++i) {
        TMYSQL_FIELD f;
        api->GetFieldInfo(cmd.CurrentResult, i, false, f);
        cols.emplace_back(f.Name, f.Type);
      }
      rows = 0;
      PMYSQL_ROW row = nullptr;
      TMYSQL_BINDS none;
      // Bound without buffers, because the rows are only counted and their values are not needed.
      EXPECT_FALSE(api->StmtBindResults(cmd.GetStmt(), none));
      while (api->StmtFetchRow(cmd.GetStmt(), row) == 0) ++rows;
      cmd.Unprepare();
      return cols;
    };
    int rows = 0, zero = 0;
    const auto original = columns(sql, rows);
    const auto limited = columns(MySetLimit0(sql), zero);
    EXPECT_EQ(original, limited) << sql;
    // The unlimited query has to return rows, or a count of zero after the rewrite would prove
    // nothing.
    EXPECT_GT(rows, 0) << sql;
    EXPECT_EQ(zero, 0) << MySetLimit0(sql);
  }
}

// A prepared query opened again after its table changed: the record set
// takes the columns the server now describes, as a newly prepared one does.
TEST_F(MyRecordSetServer, PreparedQueryReopenedAfterItsTableChanges) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS rs_reopen");
  c->ExecuteDirect("CREATE TABLE rs_reopen (id INT PRIMARY KEY, name VARCHAR(10), n INT)");
  c->ExecuteDirect("INSERT INTO rs_reopen VALUES (1, 'a', 10), (2, 'b', 20)");
  const std::string sql = "SELECT * FROM rs_reopen ORDER BY id";
  // Each entry joins name and type number, so a column that keeps its name but changes its type
  // still makes a difference.
  auto names = [](TMySQLRecordSet& rs) {
    std::vector<std::string> out;
    for (TFieldDesc* f : *rs.FieldDescs) out.push_back(f->Name + ":" + std::to_string(f->DataType));
    return out;
  };
  // Prepared once and kept through all the steps; the test itself never prepares it again.
  auto kept = RecordSet(*c, sql, true);
  // (change, the rows after it)
  const std::vector<std::pair<std::string, Rows>> steps = {
      {"", {{"1", "a", "10"}, {"2", "b", "20"}}},
      {"ALTER TABLE rs_reopen ADD COLUMN extra INT NOT NULL DEFAULT 7", {{"1", "a", "10", "7"}, {"2", "b", "20", "7"}}},
      {"ALTER TABLE rs_reopen DROP COLUMN name, MODIFY COLUMN n VARCHAR(5)", {{"1", "10", "7"}, {"2", "20", "7"}}},
      {"ALTER TABLE rs_reopen MODIFY COLUMN n BIGINT", {{"1", "10", "7"}, {"2", "20", "7"}}},
  };
  for (const auto& [change, rows] : steps) {
    // The first step has no change and sets the baseline. In later steps the table is altered
    // while kept is still open from the step before, with its rows already read to the end.
    if (!change.empty()) c->ExecuteDirect(change);
    kept->Close();
    kept->Open();
    EXPECT_EQ(ReadAll(*kept), rows) << change;
    auto fresh = RecordSet(*c, sql, true);
    fresh->Open();
    // Needed beside the row check: going from VARCHAR to BIGINT leaves the rendered rows the same,
    // and only the types tell whether the new description was taken.
    EXPECT_EQ(names(*kept), names(*fresh)) << change;
    EXPECT_EQ(ReadAll(*fresh), rows) << change;
    fresh->Close();
  }
  kept->Close();
  kept->Unprepare();
  c->ExecuteDirect("DROP TABLE rs_reopen");
}

TEST_F(MyRecordSetServer, BatchInserts) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS rs_batch");
  c->ExecuteDirect("CREATE TABLE rs_batch (a INT PRIMARY KEY, b VARCHAR(20), n INT DEFAULT 0)");
  // Fills the first parameter with first, first + 1 and so on, and any other with v0, v1 and so
  // on, then returns the affected rows. With rows 3 and first 11, a takes 11 to 13 and b takes v0
  // to v2.
  auto batch = [&](const std::string& sql, int rows, int first) {
    TMySQLCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(sql);
    for (int p = 0; p < cmd.Params.Count(); ++p) {
      TParamDesc* param = cmd.Params.Items(p);
      param->SetParamType(pdInput);
      param->SetDataType(p == 0 ? dtInt32 : dtString);
      param->SetArraySize(rows);
      for (int i = 0; i < rows; ++i)
        param->SetItemValue(i, p == 0 ? Variant::Integer(first + i) : Variant::String("v" + std::to_string(i)));
    }
    cmd.ExecuteBatch(rows, 0);
    Variant affected;
    cmd.GetProp(propRowsAffected, affected);
    return affected.ToInt64();
  };
  auto count = [&](const std::string& where) {
    return std::stoi(*c->QueryDirect("SELECT COUNT(*) FROM rs_batch WHERE " + where)[0][0]);
  };
  EXPECT_EQ(batch("INSERT INTO rs_batch (a, b) VALUES (:a, :b)", 3, 1), 3);
  EXPECT_EQ(batch("INSERT INTO rs_batch (a, b) VALUES (:a, UPPER(:b))", 3, 11), 3);
  // BINARY makes LIKE case-sensitive, so a plain v0 would not be counted and UPPER must have been
  // applied to every row.
  EXPECT_EQ(count("a >= 11 AND a <= 13 AND BINARY b LIKE 'V%'"), 3);
  EXPECT_EQ(batch("INSERT INTO rs_batch (a, n) VALUES (:a, LENGTH(NOW()))", 3, 21), 3);
  // NOW() as text, such as 2031-01-02 03:04:05, is 19 characters long. The nested parentheses also
  // test that the row group is taken up to its own closing bracket.
  EXPECT_EQ(count("a >= 21 AND a <= 23 AND n = 19"), 3);
  // No single row group: the rows run one by one (a row that updates
  // counts 2, as the server reports it).
  EXPECT_EQ(batch("INSERT INTO rs_batch (a, b) VALUES (:a, 'new') ON DUPLICATE KEY UPDATE b = CONCAT(:b, 'x')", 3,
                  1),
            6);
  // The underscore matches one character, so v0x, v1x and v2x count. All three rows must have
  // taken the update branch, each with its own value of b.
  EXPECT_EQ(count("a <= 3 AND b LIKE 'v_x'"), 3);
  // 40000 rows of two parameters: chunks of 20000 share one statement.
  EXPECT_EQ(batch("INSERT INTO rs_batch (a, b) VALUES (:a, :b)", 40000, 1000), 40000);
  // The keys run from 1000 to 40999, above those of the earlier batches, so a row lost where two
  // chunks meet would lower this count.
  EXPECT_EQ(count("a >= 1000"), 40000);
  EXPECT_EQ(batch("UPDATE rs_batch SET n = 5 WHERE a = :a;", 4, 1000), 4);
  // No earlier batch leaves n at 5: it is 0 by default or 19 from LENGTH(NOW()), so just the
  // updated rows 1000 to 1003 count.
  EXPECT_EQ(count("n = 5"), 4);
}

}  // namespace
