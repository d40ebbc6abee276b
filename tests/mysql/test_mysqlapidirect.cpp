// The direct API against the test MariaDB server: return values and per-
// handle error fields in the client library's style, results read through
// the row operations, multiple results and prepared statements.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "common/TestServer.h"
#include "memdata/MemData.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"

using namespace zq;

namespace {

// Exercises the direct API against a live server, after two tests that need just a local handle.
// DirectConn opens one connection in its constructor and keeps the outcome in connected rather
// than throwing, so a test can also inspect a refused connect. Text statements go either through
// Rows, which reads to the end of the last result and throws on failure, or through the raw calls
// in the order query, use_result, fetch_row, free_result, next_result. Errors stay on the handle
// until a later call resets them, so they are read right after the call being checked.
struct DirectApiScope {
  DirectApiScope() { InitMySqlApi(); }
};

// One connection of the direct API, closed at the end of the test.
struct DirectConn {
  TMySQLAPIDirect& api;
  PMYSQL h = nullptr;

  // The comma expression in the initializer makes InitMySqlApi run before MyAPIDirect is
  // dereferenced; the reference member has to be bound there, so the body would be too late. An
  // empty password selects the configured one. CLIENT_MULTI_STATEMENTS is what lets tests send
  // several statements in one text.
  explicit DirectConn(const zqtest::ServerSettings& s, const std::string& password = {})
      : api(*(InitMySqlApi(), MyAPIDirect())) {
    h = api.mysql_init(nullptr);
    uint32_t timeout = 10;
    api.mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    connected = api.mysql_real_connect(h, s.host, s.user, password.empty() ? s.password : password, s.database,
                                       static_cast<uint32_t>(s.port), "", CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~DirectConn() { api.mysql_close(h); }

  using Row = std::vector<std::optional<std::string>>;

  // Rows of the statement's first result; further results are drained.
  std::vector<Row> Rows(const std::string& sql) {
    std::vector<Row> rows;
    int32_t rc = api.mysql_real_query(h, sql.data(), sql.size());
    if (rc != 0) throw std::runtime_error(api.mysql_error(h));
    bool first = true;
    // One pass per result. A statement without rows yields a null result and goes straight on to
    // mysql_more_results, so "SELECT 1; LOAD DATA ..." takes two passes: the first keeps the row
    // "1", the second has nothing to read.
    for (;;) {
      PMYSQL_RES res = api.mysql_use_result(h);
      if (res) {
        uint32_t n = api.mysql_num_fields(res);
        while (PMYSQL_ROW row = api.mysql_fetch_row(res)) {
          Row r;
          for (uint32_t i = 0; i < n; ++i)
            r.push_back(api.IsFieldNull(row, i) ? std::nullopt
                                                : std::optional<std::string>(api.GetFieldString(row, i)));
          if (first) rows.push_back(std::move(r));
        }
        // mysql_fetch_row returns null at the end of the rows and on a failure alike; the error
        // code tells the two apart.
        if (api.mysql_errno(h) != 0) throw std::runtime_error(api.mysql_error(h));
        api.mysql_free_result(res);
      }
      // Cleared even when the first statement had no rows, so for "SET ...; SELECT 1" the answer
      // is empty.
      first = false;
      // Asked before mysql_next_result because that call answers -1 when nothing is left, which
      // the check below would turn into an exception.
      if (!api.mysql_more_results(h)) break;
      if (api.mysql_next_result(h) != 0) throw std::runtime_error(api.mysql_error(h));
    }
    return rows;
  }

  bool connected = false;
};

TEST(MySqlApiDirect, ClientInfoAndStructureVersion) {
  DirectApiScope scope;
  TMySQLAPIDirect& api = *MyAPIDirect();
  EXPECT_EQ(api.mysql_get_client_info(), "8.0.0 Direct");
  api.InitializeClient();
  EXPECT_EQ(api.ClientStructVer(), 0);
  EXPECT_EQ(api.ClientVersion(), "8.0.0 Direct");
}

TEST(MySqlApiDirect, OptionsReachTheSession) {
  DirectApiScope scope;
  TMySQLAPIDirect& api = *MyAPIDirect();
  PMYSQL h = api.mysql_init(nullptr);
  // Handles from mysql_init are TMySqlSession objects, so the cast gives the test the fields the
  // options are meant to change.
  auto* s = static_cast<TMySqlSession*>(h);
  uint32_t v = 7;
  EXPECT_EQ(api.mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &v), 0);
  EXPECT_EQ(s->ConnectTimeout, 7u);
  EXPECT_EQ(api.mysql_options(h, MYSQL_OPT_NAMED_PIPE, static_cast<const void*>(nullptr)), 0);
  EXPECT_EQ(s->Protocol, MYSQL_PROTOCOL_PIPE);
  // Just the low byte of the value reaches Protocol: 0x101 is 257, and 257 modulo 256 is 1.
  v = 0x101;
  api.mysql_options(h, MYSQL_OPT_PROTOCOL, &v);
  EXPECT_EQ(s->Protocol, 1);
  v = 30;
  api.mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &v);
  EXPECT_EQ(s->CommandTimeout, 30u);
  api.mysql_options(h, MYSQL_SET_CHARSET_NAME, "gbk");
  EXPECT_EQ(s->CharsetName, "gbk");
  EXPECT_EQ(api.mysql_ssl_set(h, "k", "c", "ca", "", ""), 0);
  EXPECT_EQ(s->Protocol, MYSQL_PROTOCOL_SSL);
  // Nothing pending on a fresh handle.
  EXPECT_EQ(api.mysql_use_result(h), nullptr);
  // -1 means no further result, as distinct from 0 for one made ready and a positive value for a
  // failure.
  EXPECT_EQ(api.mysql_next_result(h), -1);
  // All ones is the client library's mark for no row count.
  EXPECT_EQ(api.mysql_affected_rows(h), UINT64_MAX);
  // Misuse comes out as an exception rather than as a stored code. A null handle has nowhere to
  // keep one, and the character set name is refused for a handle that has not connected.
  EXPECT_THROW(api.mysql_fetch_lengths(nullptr), Exception);
  EXPECT_THROW(api.mysql_character_set_name(h), Exception);
  EXPECT_THROW(api.mysql_errno(nullptr), EAssertionFailed);
  api.mysql_close(h);
  api.mysql_close(nullptr);
}

TEST(MySqlApiDirectServer, ErrorsAreStoredPerHandle) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server);
  ASSERT_TRUE(c.connected) << c.api.mysql_error(c.h);
  const std::string bad = "SELECT * FROM no_such_table_here";
  EXPECT_EQ(c.api.mysql_real_query(c.h, bad.data(), bad.size()), 1146);
  EXPECT_EQ(c.api.mysql_errno(c.h), 1146u);
  EXPECT_EQ(c.api.mysql_error(c.h).rfind("#42S02", 0), 0u) << c.api.mysql_error(c.h);
  // 1 marks an error reported by the server, 0 one raised by the client, as
  // LostConnectionIsAClientError shows.
  EXPECT_EQ(c.api.GetLastErrorFlag(c.h), 1);
  // The next call clears the fields.
  EXPECT_EQ(c.api.mysql_ping(c.h), 0);
  EXPECT_EQ(c.api.mysql_errno(c.h), 0u);
  EXPECT_EQ(c.api.mysql_error(c.h), "");
  EXPECT_EQ(c.api.mysql_select_db(c.h, "no_such_db_here"), 1049);
  EXPECT_EQ(c.api.mysql_select_db(c.h, server.database), 0);
}

TEST(MySqlApiDirectServer, WrongPasswordFailsConnect) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server, "wrong-password");
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.api.mysql_errno(c.h), 1045u);
  EXPECT_EQ(c.api.GetLastErrorFlag(c.h), 1);
}

TEST(MySqlApiDirectServer, ResultsAndMultipleResults) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server);
  ASSERT_TRUE(c.connected);
  auto rows = c.Rows("SELECT 1, NULL, 'abc' UNION ALL SELECT 2, 'x', ''");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], std::nullopt);
  EXPECT_EQ(rows[0][2], "abc");
  // An empty text comes back as a value, not as nullopt, so it stays distinct from the NULL in the
  // first row.
  EXPECT_EQ(rows[1][2], "");

  const std::string two = "SELECT 1; SELECT 2, 3";
  ASSERT_EQ(c.api.mysql_real_query(c.h, two.data(), two.size()), 0);
  PMYSQL_RES r1 = c.api.mysql_use_result(c.h);
  ASSERT_NE(r1, nullptr);
  // A second use_result while the first is open is out of sync.
  EXPECT_EQ(c.api.mysql_use_result(c.h), nullptr);
  EXPECT_EQ(c.api.mysql_errno(c.h), 2014u);
  EXPECT_NE(c.api.mysql_error(c.h).find("mysql.status = 2"), std::string::npos);
  // next_result while rows are pending is refused too: 1, read as a
  // failure by callers that take the answer as a signed byte (2014 would
  // read as "no more results"), the code in mysql_errno.
  EXPECT_EQ(c.api.mysql_next_result(c.h), 1);
  EXPECT_EQ(c.api.mysql_errno(c.h), 2014u);
  c.api.mysql_free_result(r1);  // skips the rest of the rows
  ASSERT_TRUE(c.api.mysql_more_results(c.h));
  ASSERT_EQ(c.api.mysql_next_result(c.h), 0);
  // mysql_next_result has already read the header of the second result, so its column count is
  // known before mysql_use_result.
  EXPECT_EQ(c.api.mysql_field_count(c.h), 2u);
  PMYSQL_RES r2 = c.api.mysql_use_result(c.h);
  ASSERT_NE(r2, nullptr);
  PMYSQL_ROW row = c.api.mysql_fetch_row(r2);
  ASSERT_NE(row, nullptr);
  TMYSQL_FIELD f;
  c.api.GetFieldInfo(r2, 1, true, f);
  EXPECT_EQ(f.Name, "3");
  EXPECT_EQ(f.OrgName, "3");
  TMyFieldLengths lengths(2);
  // The lengths are those of the row fetched last, so this has to follow mysql_fetch_row.
  c.api.GetFieldLengths(r2, lengths);
  EXPECT_EQ(lengths[0], 1u);
  char text[4];
  // Copies one character of column 1 and ends the text itself: the buffer is not initialised, yet
  // it compares as a C string.
  c.api.ReadFieldText(row, 1, text, 1);
  EXPECT_STREQ(text, "3");
  size_t offset = 0;
  const uint8_t* base = c.api.GetFieldBufAndOffset(row, 0, offset);
  EXPECT_EQ(base[offset], '2');
  EXPECT_EQ(c.api.mysql_fetch_row(r2), nullptr);
  c.api.mysql_free_result(r2);
  EXPECT_FALSE(c.api.mysql_more_results(c.h));
  EXPECT_EQ(c.api.mysql_next_result(c.h), -1);

  c.Rows("CREATE TEMPORARY TABLE t_direct (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  c.Rows("INSERT INTO t_direct (v) VALUES (1), (2), (3)");
  EXPECT_EQ(c.api.mysql_affected_rows(c.h), 3u);
  // For a multi-row insert the server reports the first id generated, so 1 and not 3.
  EXPECT_EQ(c.api.mysql_insert_id(c.h), 1u);
  EXPECT_NE(c.api.mysql_info(c.h).find("Records: 3"), std::string::npos);
  EXPECT_NE(c.api.mysql_thread_id(c.h), 0u);
  EXPECT_NE(c.api.mysql_get_server_info(c.h).find("MariaDB"), std::string::npos);
}

// A text statement's LOCAL INFILE clauses name the files its results may
// ask for, also for a statement after the first of a multi-statement text.
TEST(MySqlApiDirectServer, LocalInfileOfTheStatementSent) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server);
  ASSERT_TRUE(c.connected);
  const std::string path = "/tmp/zq_direct_infile_" + std::to_string(getpid()) + ".txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n2\n3\n", f);
    std::fclose(f);
  }
  c.Rows("CREATE TEMPORARY TABLE t_direct_infile (n INT)");
  const std::string load = "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE t_direct_infile";
  c.Rows(load);
  EXPECT_EQ(c.api.mysql_affected_rows(c.h), 3u);
  c.Rows("SELECT 1; " + load);
  // Two loads of 1, 2 and 3 give six rows with the sum 12.
  EXPECT_EQ(c.Rows("SELECT COUNT(*), SUM(n) FROM t_direct_infile"), (std::vector<DirectConn::Row>{{"6", "12"}}));
  // A named file that cannot be read fails the statement with the system's
  // error number as the API's error code; the handle stays usable.
  EXPECT_THROW(c.Rows("LOAD DATA LOCAL INFILE '" + path + ".missing' INTO TABLE t_direct_infile"),
               std::runtime_error);
  EXPECT_EQ(c.api.mysql_errno(c.h), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(c.api.mysql_error(c.h), "File '" + path + ".missing' not found (Errcode: 2 \"No such file or directory\")");
  EXPECT_EQ(c.Rows("SELECT COUNT(*) FROM t_direct_infile"), (std::vector<DirectConn::Row>{{"6"}}));
  std::remove(path.c_str());
}

TEST(MySqlApiDirectServer, StatusWordSurvivesAFailedStatement) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server);
  ASSERT_TRUE(c.connected);
  uint32_t status = 0;
  c.Rows("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  ASSERT_TRUE(c.api.GetServerStatus(c.h, status));
  EXPECT_TRUE(status & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
  const std::string bad = "SELECT * FROM no_such_table_here";
  EXPECT_NE(c.api.mysql_real_query(c.h, bad.data(), bad.size()), 0);
  // An error packet has no status word, so the one from the previous answer has to be kept;
  // clearing it would lose the bit.
  c.api.GetServerStatus(c.h, status);
  EXPECT_TRUE(status & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
  c.Rows("SET SESSION sql_mode = ''");
  c.api.GetServerStatus(c.h, status);
  EXPECT_FALSE(status & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
}

TEST(MySqlApiDirectServer, LostConnectionIsAClientError) {
  ZQ_REQUIRE_SERVER();
  DirectConn victim(server);
  DirectConn killer(server);
  ASSERT_TRUE(victim.connected && killer.connected);
  EXPECT_EQ(killer.api.mysql_kill(killer.h, victim.api.mysql_thread_id(victim.h)), 0);
  const std::string q = "SELECT 1";
  int32_t rc = victim.api.mysql_real_query(victim.h, q.data(), q.size());
  // Either code can come, depending on whether the loss shows while sending or while waiting for
  // the answer.
  EXPECT_TRUE(rc == 2013 || rc == 2006) << rc << " " << victim.api.mysql_error(victim.h);
  EXPECT_EQ(victim.api.GetLastErrorFlag(victim.h), 0);
}

TEST(MySqlApiDirectServer, PreparedStatements) {
  ZQ_REQUIRE_SERVER();
  DirectConn c(server);
  ASSERT_TRUE(c.connected);
  TMySQLAPIDirect& api = c.api;
  // The statement handle survives a failed prepare: the same one is prepared again below with a
  // valid text, and that clears its error fields.
  PMYSQL_STMT st = api.mysql_stmt_init(c.h);
  const std::string bad = "SELEKT ?";
  EXPECT_EQ(api.mysql_stmt_prepare(st, bad.data(), bad.size()), 1064);
  EXPECT_EQ(api.mysql_stmt_errno(st), 1064u);
  EXPECT_EQ(api.GetStmtErrorFlag(st), 1);
  const std::string sql = "SELECT ? + 1, ?";
  ASSERT_EQ(api.mysql_stmt_prepare(st, sql.data(), sql.size()), 0);
  EXPECT_EQ(api.mysql_stmt_errno(st), 0u);
  EXPECT_EQ(api.mysql_stmt_param_count(st), 2u);
  EXPECT_EQ(api.mysql_stmt_field_count(st), 2u);
  TMySqlParamList params({{dtInt32, Variant::Integer(41)}, {dtString, Variant::String("x")}});
  ASSERT_EQ(api.StmtExecuteParams(st, params, true), 0) << api.mysql_stmt_error(st);
  TMYSQL_BINDS binds;
  ASSERT_FALSE(api.StmtBindResults(st, binds));
  PMYSQL_ROW row = nullptr;
  ASSERT_EQ(api.StmtFetchRow(st, row), 0);
  ASSERT_NE(row, nullptr);
  TMyFieldLengths lengths(2);
  api.StmtGetFieldLengths(row, lengths);
  EXPECT_EQ(lengths[1], 1u);
  const uint8_t* p = api.StmtGetFieldBuf(st, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 'x');
  // 100 is the library's MYSQL_NO_DATA, the end of the rows and not an error.
  EXPECT_EQ(api.StmtFetchRow(st, row), 100);
  EXPECT_FALSE(api.mysql_stmt_free_result(st));
  EXPECT_FALSE(api.mysql_stmt_close(st));
  EXPECT_EQ(c.Rows("SELECT 5")[0][0], "5");
}

}  // namespace
