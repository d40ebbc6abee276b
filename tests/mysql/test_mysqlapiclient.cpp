// The MySQL API contract and its client-library and embedded-server
// implementations, checked against the real MariaDB client library, the
// test server and the embedded server library.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "common/TestServer.h"
#include "mysql/MySqlApiClient.h"
#include "mysql/MyChildProcess.h"
#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/DateTime.h"

using namespace zq;

namespace {

// Runs f and hands back the text of the std::exception it threw. When f returns normally the
// result is a fixed marker, so a comparison with an expected message fails with readable output.
// An exception not derived from std::exception passes through to the caller.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// An API whose client version and option calls are under the test's control.
class ScriptedApi : public TMySQLAPI {
 public:
  using TMySQLAPI::mysql_options;
  // InitializeClient derives the structure version from this text, so it has to be set before that
  // call. Changing it later takes effect only with another InitializeClient.
  std::string clientInfo;
  // Records each option call as (option, value) in call order, so a test can check both the values
  // and their sequence.
  std::vector<std::pair<uint8_t, uint32_t>> options;
  // The record GetFieldInfo decodes. It must have the layout that belongs to clientInfo, because
  // the pointer itself carries no type.
  void* field = nullptr;
  bool embedded = false;

  std::string mysql_get_client_info() override { return clientInfo; }
  void* mysql_fetch_field_direct(PMYSQL_RES, uint32_t) override { return field; }
  bool IsEmbedded() const override { return embedded; }
  // Reads the argument as a 32-bit number, which holds for the timeout options these tests send.
  // An option with a text argument would be misread here. The using declaration above keeps the
  // base's other overloads of this name reachable, which this override would otherwise hide.
  int32_t mysql_options(PMYSQL, uint8_t option, const void* arg) override {
    options.emplace_back(option, *static_cast<const uint32_t*>(arg));
    return 0;
  }
};

// Ties the process-wide API objects to a scope, so they are finalized even when a failed ASSERT
// leaves the test early.
struct ApiScope {
  ApiScope() { InitMySqlApi(); }
  ~ApiScope() { FinalizeMySqlApi(); }
};

// Connects the client library to the test server; null (with the reason in
// error) on failure.
PMYSQL ConnectClient(TMySQLAPIClient& api, const zqtest::ServerSettings& s, std::string& error,
                     const std::string& host, const std::string& socket, uint64_t flags = 0) {
  // The handle is allocated here and belongs to the caller once it is returned. On a failed
  // connection it is closed below, so the caller has nothing to release.
  PMYSQL h = api.mysql_init(nullptr);
  if (!h) {
    error = "mysql_init failed";
    return nullptr;
  }
  if (!api.mysql_real_connect(h, host, s.user, s.password, s.database, static_cast<uint32_t>(s.port), socket,
                              flags)) {
    // The message lives in the handle, so it has to be copied out before mysql_close frees it.
    error = api.mysql_error(h);
    api.mysql_close(h);
    return nullptr;
  }
  return h;
}

// A client-library connection to the test server over TCP, closed at the
// end of the scope.
struct ClientSession {
  TMySQLAPIClient api;
  PMYSQL h = nullptr;
  std::string error;
  // A refused connection does not throw: h stays null and error holds the reason, so a test has to
  // check h before using it. A library that cannot be loaded does throw, out of InitializeClient.
  // The empty socket argument leaves host and port to choose the route.
  explicit ClientSession(const zqtest::ServerSettings& s, uint64_t flags = 0) {
    api.InitializeClient();
    h = ConnectClient(api, s, error, s.host, "", flags);
  }
  // The body runs before the members are destroyed, so api is still alive when the handle is
  // closed through it.
  ~ClientSession() {
    if (h) api.mysql_close(h);
  }
};

// Serves statement parameters from a plain list. Count includes a leading result parameter if
// there is one; the API, not this class, leaves it out of the binding.
class ListParams : public TMySqlParamSource {
 public:
  // Pairs of internal data type and value, in placeholder order. Value returns references into
  // this vector, so it must not be changed while an execute call is using it.
  std::vector<std::pair<uint16_t, Variant>> items;
  bool firstIsResult = false;
  uint32_t Count() const override { return static_cast<uint32_t>(items.size()); }
  bool FirstIsResult() const override { return firstIsResult; }
  uint16_t DataType(uint32_t i) const override { return items[i].first; }
  const Variant& Value(uint32_t i) const override { return items[i].second; }
};

// Passes the length explicitly, so the text need not end at its first zero byte. Returns the
// library's code, where 0 means success.
int32_t Query(TMySQLAPI& api, PMYSQL h, const std::string& sql) {
  return api.mysql_real_query(h, sql.data(), sql.size());
}

}  // namespace

// The result depends on more than the major version: 4.1.0 gives 3 while 4.1.22 gives 4. The
// mariadb flag separates two numbering schemes that overlap, so 3.3.20 with the flag gives 4
// whereas 3.23.58 without it gives 1. Versions outside the known ranges are refused, not mapped to
// the nearest layout.
TEST(MySqlApi, ClientStructureVersionTable) {
  struct Case {
    const char* version;
    bool mariadb;
    int expected;  // -1: Invalid client version
  } cases[] = {
      {"3.23.58", false, 1}, {"4.0.20", false, 2}, {"4.1.0", false, 3},     {"4.1.22", false, 4},
      {"5.0.96", false, 4},  {"6.0.11", false, 4}, {"10.3.1", false, 4},    {"8.0.33", false, -1},
      {"2.0.0", false, -1},  {"11.4.2", false, -1}, {"3.3.20", true, 4},    {"10.11.19-MariaDB", false, 4},
  };
  for (const auto& c : cases) {
    TServerVersion v = ParseServerVersion(c.version);
    // A negative expectation stands for a refusal, which is checked by its message because no
    // value is returned.
    if (c.expected < 0) {
      EXPECT_EQ(MessageOf([&] { ClientStructureVersion(v, c.mariadb); }), "Invalid client version") << c.version;
    } else {
      EXPECT_EQ(ClientStructureVersion(v, c.mariadb), c.expected) << c.version;
    }
  }
}

// A timeout of 0 is replaced by 31536000, while 45 is passed on unchanged. Each call sets option
// 11 and then option 12 to the same value, so two calls leave four entries. Structure version 4
// gets these options; the 4.0.20 client gets none.
TEST(MySqlApi, TimeoutsOnlyForClientsThatKnowThem) {
  ScriptedApi api;
  api.clientInfo = "5.1.73";
  api.InitializeClient();
  EXPECT_EQ(api.ClientStructVer(), 4);
  MySQLSetTimeouts(api, nullptr, 0);
  MySQLSetTimeouts(api, nullptr, 45);
  std::vector<std::pair<uint8_t, uint32_t>> expected{{11, 31536000}, {12, 31536000}, {11, 45}, {12, 45}};
  EXPECT_EQ(api.options, expected);

  // Without clearing, the four entries recorded above would still be there and the check for an
  // empty list could not succeed.
  api.options.clear();
  api.clientInfo = "4.0.20";
  api.InitializeClient();
  MySQLSetTimeouts(api, nullptr, 0);
  EXPECT_TRUE(api.options.empty());

  // The same object is initialized again with a version that has no known layout, so the refusal
  // must also work after earlier successful calls.
  api.clientInfo = "8.0.33";
  EXPECT_EQ(MessageOf([&] { api.InitializeClient(); }), "Invalid client version");
}

TEST(MySqlApi, FieldInfoFromEachClientGeneration) {
  // Writable arrays, because the records hold plain char pointers. The records only point at them,
  // so the arrays have to live as long as the records do.
  char name[] = "n", orgName[] = "", table[] = "t", orgTable[] = "ot", db[] = "d", def[] = "";
  // Each record carries its own numbers (lengths 20 to 23, distinct flags and decimals), so
  // decoding with the wrong layout gives a visible mismatch instead of an accidental pass.
  TMySqlField323 f1{name, table, def, 253, 20, 0, 1, 2};
  // In this layout the type is the last member, 254, whereas the 3.23 record above has it right
  // after the strings.
  TMySqlField40 f2{name, table, orgTable, db, def, 21, 0, 3, 4, 254};
  // The run 1, 0, 1, 2, 1, 0 holds the lengths of the six strings in their order: "n", "", "t",
  // "ot", "d" and "". The original name is empty, so the decoded OrgName has to fall back to Name.
  TMySqlField410 f3{name, orgName, table, orgTable, db, def, 22, 0, 1, 0, 1, 2, 1, 0, 5, 6, 33, 252};
  char realOrg[] = "col";
  // The only record with an original column name of its own, so "col" must come through instead of
  // the fallback to "n". It has one more string than the previous layout, and so one more length.
  TMySqlField411 f4{name, realOrg, table, orgTable, db, def, def, 23, 0, 1, 3, 1, 2, 1, 0, 0, 7, 8, 45, 15, nullptr};
  // Expected values follow the order Name, OrgName, Table, OrgTable, Flags, Type, Length,
  // CharsetNr, Decimals. The two 4.0.20 rows share one record and differ only in embedded: the
  // embedded client reports an empty OrgTable although the record holds "ot". Layouts without a
  // character set report 0.
  struct Case {
    const char* version;
    void* record;
    bool embedded;
    TMYSQL_FIELD expected;
  } cases[] = {
      {"3.23.58", &f1, false, {"n", "n", "t", "", 1, 253, 20, 0, 2}},
      {"4.0.20", &f2, false, {"n", "n", "t", "ot", 3, 254, 21, 0, 4}},
      {"4.0.20", &f2, true, {"n", "n", "t", "", 3, 254, 21, 0, 4}},
      {"4.1.0", &f3, false, {"n", "n", "t", "ot", 5, 252, 22, 33, 6}},
      {"5.0.96", &f4, false, {"n", "col", "t", "ot", 7, 15, 23, 45, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ScriptedApi api;
    api.clientInfo = c.version;
    api.embedded = c.embedded;
    // Fixes the layout from c.version; GetFieldInfo then reads c.record in that layout. Both must
    // come from the same row, or the pointer would be read as the wrong structure.
    api.InitializeClient();
    api.field = c.record;
    TMYSQL_FIELD got;
    api.GetFieldInfo(nullptr, 0, false, got);
    const TMYSQL_FIELD& e = c.expected;
    // Comparing tuples of references checks the whole decoded record in one assertion without
    // needing an equality operator on the structure.
    EXPECT_EQ(std::tie(got.Name, got.OrgName, got.Table, got.OrgTable, got.Flags, got.Type, got.Length,
                       got.CharsetNr, got.Decimals),
              std::tie(e.Name, e.OrgName, e.Table, e.OrgTable, e.Flags, e.Type, e.Length, e.CharsetNr, e.Decimals));
  }
  // A fresh object still has a null field pointer. The library's answer of "no such field" must
  // end in an assertion failure, not in a read through null.
  ScriptedApi api;
  api.clientInfo = "5.0.96";
  api.InitializeClient();
  TMYSQL_FIELD got;
  EXPECT_THROW(api.GetFieldInfo(nullptr, 0, false, got), EAssertionFailed);
}

// The base class treats unimplemented calls in two ways. Operations that need a real library
// raise, while optional ones have neutral defaults: mysql_ssl_set and SetRowBufferCount return 0,
// and the library counts as loaded.
TEST(MySqlApi, UnansweredOperationsRaise) {
  ScriptedApi api;
  EXPECT_EQ(MessageOf([&] { api.mysql_ping(nullptr); }), "Abstract method called");
  EXPECT_EQ(MessageOf([&] { api.StmtGetFieldBuf(nullptr, 0); }), "Abstract method called");
  EXPECT_EQ(MessageOf([&] { api._mysql_read_row(nullptr, 0); }),
            "The TMySQLAPI._mysql_read_row function must be overriden");
  EXPECT_EQ(api.mysql_ssl_set(nullptr, "", "", "", "", ""), 0);
  EXPECT_TRUE(api.IsLibraryLoaded());
  EXPECT_EQ(api.SetRowBufferCount(nullptr, false, 4), 0);
}

TEST(MySqlApi, RowOperationsReadTheLibraryRowArray) {
  ScriptedApi api;
  // Has one ordinary value, one SQL NULL as a null pointer, and one value with a zero byte inside,
  // to show which operations stop at that byte.
  const char* fields[] = {"12345", nullptr, "ab\0cd"};
  PMYSQL_ROW row = fields;
  EXPECT_FALSE(api.IsFieldNull(row, 0));
  EXPECT_TRUE(api.IsFieldNull(row, 1));
  EXPECT_EQ(api.GetFieldString(row, 0), "12345");
  // Room for the limit of 3 characters plus the terminator that ReadFieldText adds: "12345" is cut
  // to "123".
  char text[4];
  api.ReadFieldText(row, 0, text, 3);
  EXPECT_STREQ(text, "123");
  api.ReadFieldText(row, 2, text, 3);
  EXPECT_STREQ(text, "ab");
  // The buffer still holds "ab" from the previous read, so this also shows that a NULL field
  // overwrites it with empty text.
  api.ReadFieldText(row, 1, text, 3);
  EXPECT_STREQ(text, "");
  // Seven dashes and a terminator. Copying 4 bytes to offset 2 gives "--1234-": the last dash
  // survives, which shows that no terminator is written after the data.
  char data[8] = "-------";
  api.ReadFieldDataAt(row, 0, data, 2, 4);
  EXPECT_STREQ(data, "--1234-");
  // Starts at a value that cannot be the answer, so the check below proves that the call stores 0.
  size_t offset = 99;
  EXPECT_EQ(api.GetFieldBufAndOffset(row, 0, offset), reinterpret_cast<const uint8_t*>(fields[0]));
  EXPECT_EQ(offset, 0u);
}

TEST(MySqlApi, ProcessWideObjectsAreCreatedWithoutLoading) {
  // Finalizing first gives a known starting state whatever ran earlier in the process, and shows
  // that the call is accepted with no objects in place.
  FinalizeMySqlApi();
  EXPECT_EQ(MyAPIClient(), nullptr);
  InitMySqlApi();
  // These are ASSERTs because the lines below dereference both pointers.
  ASSERT_NE(MyAPIClient(), nullptr);
  ASSERT_NE(MyAPIEmbedded(), nullptr);
  EXPECT_FALSE(MyAPIClient()->IsLibraryLoaded());
  EXPECT_FALSE(MyAPIEmbedded()->IsLibraryLoaded());
  EXPECT_EQ(MyAPIClient()->GetLibraryName(), "libmariadb.so.3");
  EXPECT_EQ(MyAPIEmbedded()->GetLibraryName(), "libmariadbd.so.19");
  FinalizeMySqlApi();
}

TEST(MySqlApiClient, MissingLibraryNamesItAndTheLoaderError) {
  TMySQLAPIClient api;
  // The name has to be set before InitializeClient, which is where the library is loaded.
  api.SetLibraryName("libzq-no-such-client.so.7");
  try {
    api.InitializeClient();
    FAIL() << "loaded a missing library";
  } catch (const EMySqlLibraryError& e) {
    // The reported class name differs from the C++ type that is caught, so both are part of what
    // callers can rely on.
    EXPECT_STREQ(e.ClassName(), "EOSError");
    // The text after the line break is the dynamic loader's own message, so the expectation
    // depends on the wording of the platform's C library.
    EXPECT_EQ(e.Message(),
              "MySQL client library couldn't be loaded. Please place libzq-no-such-client.so.7 file to system "
              "folder (included to PATH) or to the folder with executable unit of main program.\r\n"
              "libzq-no-such-client.so.7: cannot open shared object file: No such file or directory");
  }
  EXPECT_FALSE(api.IsLibraryLoaded());
}

TEST(MySqlApiClient, MissingFunctionsAreBoundToTheStub) {
  // The C library has none of the client's functions.
  TMySQLAPIClient api;
  // Loading succeeds, but looking up the client functions does not. Missing names are recorded and
  // bound to a stub, so failure is put off until one of them is called.
  api.SetLibraryName("libc.so.6");
  api.LoadClientLibrary();
  ASSERT_TRUE(api.IsLibraryLoaded());
  // Every bound function is missing (mysql_options in both forms).
  EXPECT_EQ(api.MissingFunctions().size(), 52u);
  // Initialization calls into the library and so hits the stub. The message names the default
  // library, not the one set above.
  EXPECT_EQ(MessageOf([&] { api.InitializeClient(); }),
            "MySQL API function is not linked. You should update MySQL client library (libmariadb.so.3)");
  EXPECT_EQ(MessageOf([&] { api.mysql_ping(nullptr); }),
            "MySQL API function is not linked. You should update MySQL client library (libmariadb.so.3)");
  api.FreeClientLibrary();
  EXPECT_FALSE(api.IsLibraryLoaded());

  TMySQLAPIEmbedded embedded;
  embedded.SetLibraryName("libc.so.6");
  // The embedded variant puts its own line in front of the stub's message. Unlike the client case
  // above, the failure leaves nothing loaded and no user counted, so a later attempt starts from
  // scratch.
  EXPECT_EQ(MessageOf([&] { embedded.InitializeClient(); }),
            "A call to an mysql_server_init failed\r\nMySQL API function is not linked. You should update MySQL "
            "Embedded Server library (libmariadbd.so.19)");
  EXPECT_FALSE(embedded.IsLibraryLoaded());
  EXPECT_EQ(embedded.Users(), 0);
}

TEST(MySqlApiClient, RealLibraryBindsEveryNameItHas) {
  TMySQLAPIClient api;
  api.InitializeClient();
  // Connector/C has no mysql_stmt_prepare_result; nothing calls it.
  EXPECT_EQ(api.MissingFunctions(), std::vector<std::string>{"mysql_stmt_prepare_result"});
  // rfind with position 0 looks only at the start of the text, so this is a prefix test.
  EXPECT_EQ(api.ClientVersion().rfind("3.", 0), 0u) << api.ClientVersion();
  EXPECT_EQ(api.ClientStructVer(), 4);
}

TEST(MySqlApiClient, QueryOverTcpAndLocalSocket) {
  // Besides requiring the test server, the macro provides the server settings used below.
  ZQ_REQUIRE_SERVER();
  ApiScope scope;
  // Refers to the process-wide object that scope owns, so it must not be used after scope ends.
  TMySQLAPIClient& api = *MyAPIClient();
  api.InitializeClient();

  struct Route {
    std::string host, socket;
  };
  std::vector<Route> routes{{server.host, ""}};
  // The socket route is tried only when the settings name one. It uses "localhost", the host name
  // for which the client library takes a local socket on Unix.
  if (!server.socket.empty()) routes.push_back({"localhost", server.socket});
  for (const auto& route : routes) {
    SCOPED_TRACE(route.host);
    std::string error;
    PMYSQL h = ConnectClient(api, server, error, route.host, route.socket);
    ASSERT_NE(h, nullptr) << error;
    MySQLSetTimeouts(api, h, 0);
    EXPECT_NE(api.mysql_get_server_info(h).find("MariaDB"), std::string::npos);
    EXPECT_GT(api.mysql_thread_id(h), 0u);

    ASSERT_EQ(Query(api, h, "SELECT 1, 'x', NULL, 'abc' AS named FROM DUAL"), 0) << api.mysql_error(h);
    EXPECT_EQ(api.mysql_field_count(h), 4u);
    // mysql_use_result streams rows from the connection, so a result has to be read to its end and
    // freed before the next query is sent on the same handle.
    PMYSQL_RES res = api.mysql_use_result(h);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(api.mysql_num_fields(res), 4u);
    TMYSQL_FIELD f;
    api.GetFieldInfo(res, 3, false, f);
    EXPECT_EQ(f.Name, "named");
    EXPECT_EQ(f.OrgName, "named");  // an expression has no underlying column name
    EXPECT_EQ(f.Type, 253);
    EXPECT_EQ(f.CharsetNr, 45u);
    api.GetFieldInfo(res, 0, false, f);
    EXPECT_EQ(f.Name, "1");
    EXPECT_EQ(f.Type, 3);
    EXPECT_NE(f.Flags & 1u, 0u);  // NOT NULL

    PMYSQL_ROW row = api.mysql_fetch_row(res);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(api.GetFieldString(row, 0), "1");
    EXPECT_EQ(api.GetFieldString(row, 1), "x");
    EXPECT_TRUE(api.IsFieldNull(row, 2));
    // The caller sizes the vector to the number of columns. The result 1, 1, 0, 3 belongs to "1",
    // "x", NULL and "abc"; NULL reports 0, so a length alone cannot tell it from empty text.
    TMyFieldLengths lengths(4);
    EXPECT_NE(api.GetFieldLengths(res, lengths), nullptr);
    EXPECT_EQ(lengths, (TMyFieldLengths{1, 1, 0, 3}));
    // One entry too few for four columns must be rejected rather than written past the end.
    TMyFieldLengths tooShort(3);
    EXPECT_THROW(api.GetFieldLengths(res, tooShort), EAssertionFailed);
    // Shows that there was one row, and also reads the stream to its end so that the connection is
    // free again.
    EXPECT_EQ(api.mysql_fetch_row(res), nullptr);
    api.mysql_free_result(res);

    // A table column: the underlying names come through.
    ASSERT_EQ(Query(api, h, "SELECT TABLE_NAME AS t FROM information_schema.TABLES AS x LIMIT 1"), 0);
    res = api.mysql_use_result(h);
    ASSERT_NE(res, nullptr);
    api.GetFieldInfo(res, 0, false, f);
    EXPECT_EQ(f.Name, "t");
    EXPECT_EQ(f.OrgName, "TABLE_NAME");
    EXPECT_EQ(f.Table, "x");
    EXPECT_EQ(f.OrgTable, "TABLES");
    // Reads off what is left of the stream; the next query would otherwise fail as out of
    // sequence.
    while (api.mysql_fetch_row(res)) {
    }
    api.mysql_free_result(res);

    // Errors come back the C API's way.
    EXPECT_EQ(Query(api, h, "SELEC 1"), 1);
    EXPECT_EQ(api.mysql_errno(h), 1064u);
    EXPECT_NE(api.mysql_error(h).find("SQL syntax"), std::string::npos);
    EXPECT_EQ(api.GetLastErrorFlag(h), 1);

    // A rejected statement must not cost the connection, so it still has to answer after the error
    // above.
    EXPECT_EQ(api.mysql_ping(h), 0);
    api.mysql_close(h);
  }
}

TEST(MySqlApiClient, SeveralResultsAndStatementCounts) {
  ZQ_REQUIRE_SERVER();
  // The client flag that allows several statements in one query text. Without it the server
  // rejects "SELECT 1; SELECT 2" as a syntax error.
  constexpr uint64_t kMultiStatements = 1u << 16;
  ClientSession session(server, kMultiStatements);
  ASSERT_NE(session.h, nullptr) << session.error;
  TMySQLAPIClient& api = session.api;
  PMYSQL h = session.h;
  // A temporary table is private to this connection and disappears with it, so the test needs no
  // cleanup and repeated runs do not collide.
  ASSERT_EQ(Query(api, h, "CREATE TEMPORARY TABLE zq_multi (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"), 0);
  ASSERT_EQ(Query(api, h, "INSERT INTO zq_multi (v) VALUES (1), (2), (3)"), 0) << api.mysql_error(h);
  EXPECT_EQ(api.mysql_affected_rows(h), 3u);
  // For an insert of several rows the server reports the first generated id, so this is 1 although
  // ids 1 to 3 were assigned.
  EXPECT_EQ(api.mysql_insert_id(h), 1u);
  EXPECT_NE(api.mysql_info(h).find("Records: 3"), std::string::npos) << api.mysql_info(h);

  ASSERT_EQ(Query(api, h, "SELECT 1; SELECT 2"), 0) << api.mysql_error(h);
  std::vector<std::string> values;
  // Each result is read to its end and freed before moving to the next. The first pass collects
  // "1" and finds more results; the second collects "2", finds none and leaves the loop.
  for (;;) {
    PMYSQL_RES res = api.mysql_use_result(h);
    ASSERT_NE(res, nullptr);
    while (PMYSQL_ROW row = api.mysql_fetch_row(res)) values.push_back(api.GetFieldString(row, 0));
    api.mysql_free_result(res);
    if (!api.mysql_more_results(h)) break;
    ASSERT_EQ(api.mysql_next_result(h), 0);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  // -1 means there are no further results; 0 would announce another one and a positive value an
  // error.
  EXPECT_EQ(api.mysql_next_result(h), -1);

  // A statement error is kept by the statement.
  PMYSQL_STMT stmt = api.mysql_stmt_init(h);
  std::string sql = "INSERT INTO zq_multi (id, v) VALUES (?, 0)";
  ASSERT_EQ(api.mysql_stmt_prepare(stmt, sql.data(), sql.size()), 0);
  ListParams params;
  // Id 2 already exists from the three rows inserted above, so the server refuses the execution
  // with a duplicate key.
  params.items = {{9, Variant::Integer(2)}};
  EXPECT_NE(api.StmtExecuteParams(stmt, params, false), 0);
  EXPECT_EQ(api.mysql_stmt_errno(stmt), 1062u);  // duplicate key
  EXPECT_NE(api.mysql_stmt_error(stmt).find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(api.GetStmtErrorFlag(stmt), 1);
  api.mysql_stmt_close(stmt);
}

TEST(MySqlApiClient, PreparedStatementThroughConvertedBinds) {
  ZQ_REQUIRE_SERVER();
  ClientSession session(server);
  ASSERT_NE(session.h, nullptr) << session.error;
  TMySQLAPIClient& api = session.api;
  PMYSQL h = session.h;
  PMYSQL_STMT stmt = api.mysql_stmt_init(h);
  ASSERT_NE(stmt, nullptr);
  std::string sql = "SELECT ? + 1, CONCAT(?, '!'), ?";
  ASSERT_EQ(api.mysql_stmt_prepare(stmt, sql.data(), sql.size()), 0) << api.mysql_stmt_error(stmt);
  EXPECT_EQ(api.mysql_stmt_param_count(stmt), 3u);
  EXPECT_EQ(api.mysql_stmt_field_count(stmt), 3u);

  // The binds hold pointers to these variables, not copies, so the variables must stay alive and
  // in place until the statement has been executed.
  int64_t number = 41;
  char text[] = "hello";
  TMyFieldLength textLength = 5;
  uint8_t isNull = 1, notNull = 0;
  TMYSQL_BINDS params(3);
  params[0].buffer_type = 8;  // LONGLONG
  params[0].buffer = &number;
  params[0].is_null = &notNull;
  params[1].buffer_type = 253;  // VAR_STRING
  params[1].buffer = text;
  params[1].buffer_length = 5;
  params[1].length = &textLength;
  params[1].is_null = &notNull;
  // No buffer is set for this parameter: the null indicator is 1, so no value is read.
  params[2].buffer_type = 8;
  params[2].is_null = &isNull;
  // The bind calls return true on failure, unlike execute and fetch, where 0 is success. Hence
  // ASSERT_FALSE here.
  ASSERT_FALSE(api.StmtBindParams(stmt, params)) << api.mysql_stmt_error(stmt);
  ASSERT_EQ(api.mysql_stmt_execute(stmt), 0) << api.mysql_stmt_error(stmt);

  // Targets for the fetched row. The library writes through the pointers in the result binds, so
  // these must outlive each fetch.
  int64_t outNumber = 0;
  char outText[32] = {};
  TMyFieldLength outLengths[3] = {};
  uint8_t outNull[3] = {};
  int64_t outThird = 0;
  TMYSQL_BINDS results(3);
  results[0].buffer_type = 8;
  results[0].buffer = &outNumber;
  results[0].length = &outLengths[0];
  results[0].is_null = &outNull[0];
  results[1].buffer_type = 253;
  results[1].buffer = outText;
  results[1].buffer_length = sizeof outText;
  results[1].length = &outLengths[1];
  results[1].is_null = &outNull[1];
  results[2].buffer_type = 8;
  results[2].buffer = &outThird;
  results[2].length = &outLengths[2];
  results[2].is_null = &outNull[2];
  ASSERT_FALSE(api.StmtBindResults(stmt, results)) << api.mysql_stmt_error(stmt);
  PMYSQL_ROW row = nullptr;
  ASSERT_EQ(api.StmtFetchRow(stmt, row), 0) << api.mysql_stmt_error(stmt);
  EXPECT_EQ(outNumber, 42);
  // Built from the reported length, 6, instead of relying on a terminator in the buffer.
  EXPECT_EQ(std::string(outText, outLengths[1]), "hello!");
  EXPECT_EQ(outNull[2], 1);
  char part[4] = {};
  // Column 1 of the current row is read again into a smaller buffer, starting at byte 2: "hello!"
  // from there with room for 3 bytes gives "llo". This has to come before the next fetch, which
  // moves off the row.
  results[1].buffer = part;
  results[1].buffer_length = 3;
  EXPECT_EQ(api._mysql_stmt_fetch_column(stmt, results, 1, 2), 0);
  EXPECT_EQ(std::string(part, 3), "llo");
  // 100 is the library's code for no more rows, distinct from 0 for a row and 1 for an error.
  EXPECT_EQ(api.StmtFetchRow(stmt, row), 100);
  EXPECT_FALSE(api.mysql_stmt_close(stmt));
}


TEST(MySqlApiClient, ParametersOfEveryKindReachTheServer) {
  ZQ_REQUIRE_SERVER();
  ClientSession session(server);
  ASSERT_NE(session.h, nullptr) << session.error;
  TMySQLAPIClient& api = session.api;
  PMYSQL h = session.h;
  // Makes the connection use the same character set as the text column, so the four-byte character
  // travels in both directions without conversion.
  ASSERT_EQ(Query(api, h, "SET NAMES utf8mb4"), 0);

  // Column, internal data type, value, and the text the server then holds.
  struct Case {
    const char* column;
    uint16_t dataType;
    Variant value;
    std::string text;
  };
  TFormatSettings dot;
  // The values sit at awkward points of their types: the largest unsigned 64-bit number, a decimal
  // with more digits than a double can hold, and text and bytes with a zero inside. CurrencyScaled
  // takes ten-thousandths, so 123456 is stored as 12.3456. The empty text of the NULL row is not
  // compared.
  const std::vector<Case> cases{
      {"TINYINT", 7, Variant::Integer(-5), "-5"},
      {"SMALLINT", 8, Variant::Integer(-300), "-300"},
      {"SMALLINT UNSIGNED", 11, Variant::Integer(200), "200"},
      {"INT", 9, Variant::Integer(-70000), "-70000"},
      {"INT UNSIGNED", 12, Variant::Integer(65535), "65535"},
      {"BIGINT", 10, Variant::Int64(-9000000000000000LL), "-9000000000000000"},
      {"BIGINT UNSIGNED", 13, Variant::Int64(4294967295LL), "4294967295"},
      {"BIGINT UNSIGNED", 14, Variant::QWord(18446744073709551615ULL), "18446744073709551615"},
      {"DOUBLE", 16, Variant::Double(1.5), "1.5"},
      {"TINYINT UNSIGNED", 26, Variant::Boolean(true), "1"},
      {"TINYINT", 26, Variant::Boolean(false), "0"},
      {"DECIMAL(30,10)", 20, Variant::FMTBcd(StrToBcd("-12345678901234567890.0123456789", dot)),
       "-12345678901234567890.0123456789"},
      {"DECIMAL(10,4)", 19, Variant::CurrencyScaled(123456), "12.3456"},
      {"DATE", 21, Variant::Date(EncodeDate(2024, 1, 2)), "2024-01-02"},
      {"TIME(3)", 22, Variant::Date(EncodeTime(3, 4, 5, 678)), "03:04:05.678"},
      {"DATETIME(3)", 23, Variant::Date(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 678)),
       "2024-01-02 03:04:05.678"},
      {"VARCHAR(20) CHARACTER SET utf8mb4", 1, Variant::String(std::string("a\0b\xF0\x9F\x98\x80", 7)),
       std::string("a\0b\xF0\x9F\x98\x80", 7)},
      {"VARBINARY(8)", 27, Variant::ByteArray(TBytes{0, 255, 65}), std::string("\0\xFF" "A", 3)},
      {"INT", 9, Variant::Null(), ""},
  };
  std::string create = "CREATE TEMPORARY TABLE zq_params (";
  std::string insert = "INSERT INTO zq_params VALUES (";
  ListParams params;
  // Builds the table, the insert and the parameter list in step, so that parameter i lands in
  // column ci. The first two passes give "c0 TINYINT, c1 SMALLINT" and "?, ?".
  for (size_t i = 0; i < cases.size(); ++i) {
    create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].column;
    insert += i ? ", ?" : "?";
    params.items.emplace_back(cases[i].dataType, cases[i].value);
  }
  ASSERT_EQ(Query(api, h, create + ")"), 0) << api.mysql_error(h);
  PMYSQL_STMT stmt = api.mysql_stmt_init(h);
  insert += ")";
  ASSERT_EQ(api.mysql_stmt_prepare(stmt, insert.data(), insert.size()), 0) << api.mysql_stmt_error(stmt);
  ASSERT_EQ(api.StmtExecuteParams(stmt, params, true), 0) << api.mysql_stmt_error(stmt);
  EXPECT_EQ(api.mysql_stmt_affected_rows(stmt), 1u);

  // A leading result parameter is not bound.
  ListParams withResult;
  // Two items face a statement with one placeholder. The first is skipped as the result parameter,
  // so the value 1 goes to the placeholder and the counts agree.
  withResult.firstIsResult = true;
  withResult.items = {{9, Variant::Null()}, {9, Variant::Integer(1)}};
  std::string one = "SELECT ?";
  PMYSQL_STMT single = api.mysql_stmt_init(h);
  ASSERT_EQ(api.mysql_stmt_prepare(single, one.data(), one.size()), 0);
  EXPECT_EQ(api.StmtExecuteParams(single, withResult, true), 0) << api.mysql_stmt_error(single);
  api.mysql_stmt_close(single);
  // A count that does not match the statement is an internal error.
  EXPECT_THROW(api.StmtExecuteParams(stmt, withResult, true), EAssertionFailed);
  ListParams bad;
  // The list is as long as the statement's parameters, so the count check passes and the data type
  // is what gets refused. The message gives the type in hexadecimal and decimal: $11 is 17.
  bad.items.resize(cases.size(), {17, Variant::Double(1)});  // extended floats have no buffer type
  EXPECT_EQ(MessageOf([&] { api.StmtExecuteParams(stmt, bad, true); }), "Invalid internal field type $11 (17)");
  api.mysql_stmt_close(stmt);

  ASSERT_EQ(Query(api, h, "SELECT * FROM zq_params"), 0) << api.mysql_error(h);
  PMYSQL_RES res = api.mysql_use_result(h);
  ASSERT_NE(res, nullptr);
  PMYSQL_ROW row = api.mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  TMyFieldLengths lengths(cases.size());
  api.GetFieldLengths(res, lengths);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column);
    // The null test comes before any use of the buffer, since a NULL field has no data to build a
    // string from.
    if (cases[i].value.IsNull()) {
      EXPECT_TRUE(api.IsFieldNull(row, static_cast<uint32_t>(i)));
      continue;
    }
    // Uses the reported length, because the text and binary values contain zero bytes and would
    // otherwise be cut short.
    std::string got(reinterpret_cast<const char*>(api.GetFieldBuf(res, row, static_cast<uint32_t>(i))),
                    lengths[i]);
    EXPECT_EQ(got, cases[i].text);
  }
  while (api.mysql_fetch_row(res)) {
  }
  api.mysql_free_result(res);
}

TEST(MySqlApiEmbedded, PathOptionsKeepTheirRoot) {
  // Covers a rooted path with backslashes, one already in slash form, a drive path with
  // surrounding blanks, an option that is no path, and an empty value. Separators become slashes
  // and outer blanks go, but the leading slash or drive must stay, or the path would turn
  // relative.
  std::vector<std::string> params{"--datadir=\\data\\db", "--basedir=/usr", "  --tmpdir=C:\\tmp  ", "--port=3306",
                                  "--log-bin="};
  FixEmbeddedPathOptions(params);
  EXPECT_EQ(params, (std::vector<std::string>{"--datadir=/data/db", "--basedir=/usr", "--tmpdir=C:/tmp",
                                               "--port=3306", "--log-bin="}));
}

namespace {

using zqtest::RunInChild;

}  // namespace

TEST(MySqlApiEmbedded, ServerOnTemporaryDataFolder) {
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libmariadbd.so.19"))
    GTEST_SKIP() << "libmariadbd19 is not installed";
  std::string failure;
  const std::string dir = zqtest::EmbeddedDataFolder(&failure);
  ASSERT_FALSE(dir.empty()) << failure;

  // The server runs in a child process, so its state in the library does not stay behind in the
  // test process. The function reports by its return value: empty text is success, anything else
  // says which step failed.
  std::string result = RunInChild([&]() -> std::string {
    TMySQLAPIEmbedded api;
    // The comment line and the empty entry are there on purpose: the server must start even though
    // the list contains them.
    std::vector<std::string> params{"--datadir=" + dir + "/data", "--tmpdir=" + dir + "/tmp",
                                    "   # a comment line", "", "--innodb-buffer-pool-size=16M",
                                    "--skip-grant-tables"};
    api.SetParams(params);
    api.InitializeClient();
    // InitializeClient itself counts a user, before any handle is connected. Each mysql_close of a
    // connected handle below gives one back.
    if (api.Users() != 1 || !api.ServerInitialized()) return "server not started";
    if (api.ClientStructVer() != 4) return "structure version " + std::to_string(api.ClientStructVer());
    PMYSQL h = api.mysql_init(nullptr);
    // The character set has to be chosen between mysql_init and the connection, because it is
    // applied while connecting.
    if (api.mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0) return "charset option refused";
    if (!api.mysql_real_connect(h, "", "root", "", "", 0, "", 0)) return "connect: " + api.mysql_error(h);
    if (api.mysql_character_set_name(h) != "utf8mb4") return "charset " + api.mysql_character_set_name(h);
    std::string sql = "SELECT VERSION()";
    if (api.mysql_real_query(h, sql.data(), sql.size()) != 0) return "query: " + api.mysql_error(h);
    PMYSQL_RES res = api.mysql_use_result(h);
    PMYSQL_ROW row = res ? api.mysql_fetch_row(res) : nullptr;
    if (!row) return "no row";
    std::string version = api.GetFieldString(row, 0);
    api.mysql_free_result(res);
    if (version.find("MariaDB") == std::string::npos) return "version " + version;

    // Values of several column types come back as the server's text.
    for (const char* stmt :
         {"CREATE DATABASE zq", "CREATE TABLE zq.t (i INT, u BIGINT UNSIGNED, d DECIMAL(30,10), "
                                "dt DATETIME(6), s VARCHAR(20) CHARACTER SET utf8mb4, b VARBINARY(8), n INT) ENGINE=Aria",
          "INSERT INTO zq.t VALUES (-7, 18446744073709551615, -12345678901234567890.0123456789, "
          "'2024-01-02 03:04:05.678000', 'a\xF0\x9F\x98\x80z', x'00ff41', NULL)"}) {
      // strlen is enough here: the binary value is written as a hexadecimal literal, so the
      // statements themselves contain no zero byte.
      if (api.mysql_real_query(h, stmt, std::strlen(stmt)) != 0) return std::string(stmt) + ": " + api.mysql_error(h);
    }
    sql = "SELECT * FROM zq.t";
    if (api.mysql_real_query(h, sql.data(), sql.size()) != 0) return "select: " + api.mysql_error(h);
    res = api.mysql_use_result(h);
    row = res ? api.mysql_fetch_row(res) : nullptr;
    if (!row) return "no table row";
    // Covers the first six columns; the seventh is NULL and is checked separately after the loop.
    const std::vector<std::string> expected{"-7", "18446744073709551615", "-12345678901234567890.0123456789",
                                            "2024-01-02 03:04:05.678000", "a\xF0\x9F\x98\x80z",
                                            std::string("\x00\xff\x41", 3)};
    TMyFieldLengths lengths(7);
    api.GetFieldLengths(res, lengths);
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string got(reinterpret_cast<const char*>(api.GetFieldBuf(res, row, static_cast<uint32_t>(i))),
                      lengths[i]);
      if (got != expected[i]) return "column " + std::to_string(i) + ": " + got;
    }
    if (!api.IsFieldNull(row, 6)) return "column 6 not NULL";
    api.mysql_free_result(res);

    // Other parameters while a connection uses the server.
    std::vector<std::string> other = params;
    // One additional option is enough to make the list count as different from the one the server
    // was started with.
    other.push_back("--innodb-log-file-size=8M");
    api.SetParams(other);
    std::string second;
    try {
      api.InitializeClient();
      second = "(no exception)";
    } catch (const std::exception& e) {
      second = e.what();
    }
    // SetParams accepts the new list, and the refusal comes from InitializeClient.
    if (second != myconsts::STwoEmbServer) return "second instance: " + second;

    // The same parameters share the running server.
    api.SetParams(params);
    api.InitializeClient();
    // The count goes from 1 to 2, which also shows that the refused attempt above did not leave a
    // user behind.
    if (api.Users() != 2) return "users " + std::to_string(api.Users());
    PMYSQL h2 = api.mysql_init(nullptr);
    if (!api.mysql_real_connect(h2, "", "root", "", "", 0, "", 0)) return "connect 2: " + api.mysql_error(h2);
    api.mysql_close(h2);
    // Closing the second connection gives back only its own user, so the first handle h must still
    // have a running server.
    if (api.Users() != 1 || !api.IsLibraryLoaded()) return "first close ended the server";
    api.mysql_close(h);
    // The server runs on without connections, and a new one uses it: the
    // library cannot start it twice in one process.
    if (api.Users() != 0 || !api.IsLibraryLoaded() || !api.ServerInitialized()) return "last close ended the server";
    api.InitializeClient();
    if (api.Users() != 1) return "users after reconnect " + std::to_string(api.Users());
    PMYSQL h3 = api.mysql_init(nullptr);
    if (!api.mysql_real_connect(h3, "", "root", "", "", 0, "", 0)) return "connect 3: " + api.mysql_error(h3);
    sql = "SELECT COUNT(*) FROM zq.t";
    if (api.mysql_real_query(h3, sql.data(), sql.size()) != 0) return "count: " + api.mysql_error(h3);
    res = api.mysql_use_result(h3);
    row = res ? api.mysql_fetch_row(res) : nullptr;
    // The row inserted before the last close is still found, so the new connection reached the
    // same server and data.
    if (!row || api.GetFieldString(row, 0) != "1") return "count after reconnect";
    api.mysql_free_result(res);
    api.mysql_close(h3);
    // Other parameters once no connection uses it: still the same server.
    api.SetParams(other);
    try {
      api.InitializeClient();
      second = "(no exception)";
    } catch (const std::exception& e) {
      second = e.what();
    }
    if (second != myconsts::STwoEmbServer) return "other parameters after the last close: " + second;
    return "";
  });
  // Runs after the child has finished with the folder and before the skip below, which returns
  // from the test and would otherwise leave the folder behind.
  std::filesystem::remove_all(dir);
  // A result that begins with "SKIP:" marks the test as skipped instead of failed; rfind with
  // position 0 tests only the beginning.
  if (result.rfind("SKIP:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}
