// The internal MySQL API: one contract of virtual operations through which
// the MySQL data-access classes talk to a server, whichever way the server
// is reached (the native protocol, the client library, the embedded server).
//
// Operations named after C API functions take and return what those
// functions do; handles are opaque pointers owned by the implementation.
// Texts are narrow strings: an empty string goes to a library as an empty C
// string, never as a null pointer. Status results follow the C API (0 is
// success; a null handle from mysql_init / mysql_real_connect is failure).
//
// Invariants: the API objects hold no per-connection state; every call names
// its handle. The client version and structure version are written by
// InitializeClient, once per loaded library, and do not change while it
// stays loaded. The three
// process-wide objects live from InitMySqlApi to FinalizeMySqlApi; a
// connection only refers to one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mysql/MySqlTypes.h"
#include "support/SysUtils.h"
#include "support/Variant.h"

namespace zq {

// Opaque handles: a connection, a result, a statement, and a row (for the
// client library an array of field pointers, null for SQL NULL).
using PMYSQL = void*;
using PMYSQL_RES = void*;
using PMYSQL_STMT = void*;
using PMYSQL_ROW = void*;
// Byte lengths of fields as the client library hands them out.
using TMyFieldLength = unsigned long;
using TMyFieldLengths = std::vector<TMyFieldLength>;

// The parameters of one execution of a prepared statement, as the
// client-library path reads them; the command layer supplies them.
class TMyTextConverter;

// One parameter value already in its wire form: its type and flag bytes
// and, unless NULL, the value bytes (length prefix included).
struct TMySqlEncodedValue {
  const uint8_t* Data = nullptr;
  uint32_t Length = 0;
  uint8_t Type = 0;
  uint8_t Flag = 0;
  bool IsNull = true;
};

class TMySqlParamSource {
 public:
  virtual ~TMySqlParamSource() = default;
  // Sources whose values are made in their wire form up front answer true
  // and give them through EncodedValue (the native protocol copies them);
  // DataType and Value need not serve then.
  virtual bool Encoded() const { return false; }
  virtual TMySqlEncodedValue EncodedValue(uint32_t i) const {
    (void)i;
    return {};
  }
  virtual uint32_t Count() const = 0;
  // Parameter 0 receives a function's result and is not bound.
  virtual bool FirstIsResult() const = 0;
  // Internal data-type code of parameter i.
  virtual uint16_t DataType(uint32_t i) const = 0;
  // Value of parameter i; Null or Empty is SQL NULL.
  virtual const Variant& Value(uint32_t i) const = 0;
  // The session's character set for text parameters, for the APIs that do
  // not follow the session themselves (nullptr: text goes as UTF-8, or,
  // with TextUnconvertible, the set TextCharset names takes no text).
  const TMyTextConverter* TextConverter = nullptr;
  bool TextUnconvertible = false;
  std::string TextCharset;
};

namespace myconsts {
inline constexpr const char* SInvalidClientVersion = "Invalid client version";
inline constexpr const char* SAbstractMethodCalled = "Abstract method called";
}  // namespace myconsts

// MYSQL_BIND as the MySQL data-access classes build it (the field set of
// client libraries before 5.0.3, in this platform's alignment).
struct MYSQL_BIND {
  TMyFieldLength* length = nullptr;
  uint8_t* is_null = nullptr;
  void* buffer = nullptr;
  int32_t buffer_type = 0;
  TMyFieldLength buffer_length = 0;
  uint8_t* row_ptr = nullptr;
  TMyFieldLength offset = 0;
  TMyFieldLength internal_length = 0;
  uint32_t param_number = 0;
  uint32_t pack_length = 0;
  uint8_t is_unsigned = 0;
  uint8_t long_data_used = 0;
  uint8_t internal_is_null = 0;
  void* store_param_func = nullptr;
  void* fetch_result = nullptr;
  void* skip_result = nullptr;
};

// MYSQL_BIND of the client libraries from 5.0.3 on, in the layout of the
// MariaDB client library of this platform (the library reads it in place).
struct MYSQL_BIND503 {
  TMyFieldLength* length = nullptr;
  uint8_t* is_null = nullptr;
  void* buffer = nullptr;
  uint8_t* error = nullptr;
  uint8_t* row_ptr = nullptr;
  void* store_param_func = nullptr;
  void* fetch_result = nullptr;
  void* skip_result = nullptr;
  TMyFieldLength buffer_length = 0;
  TMyFieldLength offset = 0;
  TMyFieldLength length_value = 0;
  uint32_t flags = 0;
  uint32_t pack_length = 0;
  int32_t buffer_type = 0;
  uint8_t error_value = 0;
  uint8_t is_unsigned = 0;
  uint8_t long_data_used = 0;
  uint8_t is_null_value = 0;
  void* extension = nullptr;
};

using TMYSQL_BINDS = std::vector<MYSQL_BIND>;
using TMYSQL_BINDS503 = std::vector<MYSQL_BIND503>;

// MYSQL_TIME of the client library of this platform (second_part is a C
// long), the form a bound date or time parameter takes.
struct TMySqlClientTime {
  uint32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  unsigned long SecondPart = 0;
  uint8_t Negative = 0;
  int32_t TimeType = 0;
};

// MYSQL_FIELD of the client generations (structure versions 1 to 4), in
// this platform's C layout; version 4 is the MariaDB client library's.
struct TMySqlField323 {
  char* name;
  char* table;
  char* def;
  int32_t type;
  uint32_t length;
  uint32_t max_length;
  uint32_t flags;
  uint32_t decimals;
};

struct TMySqlField40 {
  char* name;
  char* table;
  char* org_table;
  char* db;
  char* def;
  unsigned long length;
  unsigned long max_length;
  uint32_t flags;
  uint32_t decimals;
  int32_t type;
};

struct TMySqlField410 {
  char* name;
  char* org_name;
  char* table;
  char* org_table;
  char* db;
  char* def;
  unsigned long length;
  unsigned long max_length;
  uint32_t name_length;
  uint32_t org_name_length;
  uint32_t table_length;
  uint32_t org_table_length;
  uint32_t db_length;
  uint32_t def_length;
  uint32_t flags;
  uint32_t decimals;
  uint32_t charsetnr;
  int32_t type;
};

struct TMySqlField411 {
  char* name;
  char* org_name;
  char* table;
  char* org_table;
  char* db;
  char* catalog;
  char* def;
  unsigned long length;
  unsigned long max_length;
  uint32_t name_length;
  uint32_t org_name_length;
  uint32_t table_length;
  uint32_t org_table_length;
  uint32_t db_length;
  uint32_t catalog_length;
  uint32_t def_length;
  uint32_t flags;
  uint32_t decimals;
  uint32_t charsetnr;
  int32_t type;
  void* extension;
};

// Which MYSQL_FIELD layout a client uses: 1 = 3.23, 2 = 4.0, 3 = 4.1.0
// (no catalog), 4 = 4.1.1 and later; 0 = the native implementation. A
// MariaDB client library (Connector/C, versions 2.x and 3.x) is a modern
// client. Raises "Invalid client version" for other major numbers.
uint8_t ClientStructureVersion(const TServerVersion& version, bool mariadbClient);

class TMySQLAPI {
 public:
  TMySQLAPI();
  TMySQLAPI(const TMySQLAPI&) = delete;
  TMySQLAPI& operator=(const TMySQLAPI&) = delete;
  virtual ~TMySQLAPI();

  // ---- operations of the C API ----
  virtual uint32_t mysql_num_fields(PMYSQL_RES res);
  virtual void* mysql_fetch_field_direct(PMYSQL_RES res, uint32_t fieldnr);
  virtual uint32_t mysql_field_count(PMYSQL mysql);
  virtual uint64_t mysql_affected_rows(PMYSQL mysql);
  virtual uint64_t mysql_insert_id(PMYSQL mysql);
  virtual uint32_t GetWarningCount(PMYSQL mysql);
  virtual uint32_t mysql_errno(PMYSQL mysql);
  virtual std::string mysql_error(PMYSQL mysql);
  virtual uint8_t GetLastErrorFlag(PMYSQL mysql);
  virtual std::string mysql_info(PMYSQL mysql);
  virtual uint64_t mysql_thread_id(PMYSQL mysql);
  virtual std::string mysql_character_set_name(PMYSQL mysql);
  virtual PMYSQL mysql_init(PMYSQL mysql);
  virtual int32_t mysql_ssl_set(PMYSQL mysql, const std::string& key, const std::string& cert,
                                const std::string& ca, const std::string& capath, const std::string& cipher);
  virtual PMYSQL mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                                    const std::string& passwd, const std::string& db, uint32_t port,
                                    const std::string& unixSocket, uint64_t clientflag);
  virtual void mysql_close(PMYSQL mysql);
  virtual int32_t mysql_select_db(PMYSQL mysql, const std::string& db);
  virtual int32_t mysql_real_query(PMYSQL mysql, const char* query, TMyFieldLength length);
  virtual int32_t mysql_kill(PMYSQL mysql, uint64_t pid);
  virtual int32_t mysql_ping(PMYSQL mysql);
  // option: 0 lets one COM_QUERY hold several statements, 1 does not.
  virtual int32_t mysql_set_server_option(PMYSQL mysql, int32_t option);
  virtual std::string mysql_get_server_info(PMYSQL mysql);
  virtual std::string mysql_get_client_info();
  virtual std::string mysql_get_host_info(PMYSQL mysql);
  virtual PMYSQL_RES mysql_use_result(PMYSQL mysql);
  virtual int32_t mysql_options(PMYSQL mysql, uint8_t option, const void* arg);
  virtual int32_t mysql_options(PMYSQL mysql, uint8_t option, const std::string& arg);
  // A C string is a text value (not the pointer form).
  int32_t mysql_options(PMYSQL mysql, uint8_t option, const char* arg) {
    return mysql_options(mysql, option, std::string(arg ? arg : ""));
  }
  virtual void mysql_free_result(PMYSQL_RES res);
  virtual PMYSQL_ROW mysql_fetch_row(PMYSQL_RES res);
  virtual TMyFieldLength* mysql_fetch_lengths(PMYSQL_RES res);
  virtual int32_t mysql_server_init(int argc, char** argv, char** groups);
  virtual void mysql_server_end();
  virtual PMYSQL_STMT mysql_stmt_init(PMYSQL mysql);
  virtual int32_t mysql_stmt_prepare(PMYSQL_STMT stmt, const char* query, TMyFieldLength length);
  virtual int32_t mysql_stmt_execute(PMYSQL_STMT stmt);
  virtual uint32_t mysql_stmt_param_count(PMYSQL_STMT stmt);
  // binds: an array in the layout the loaded client reads.
  virtual bool mysql_stmt_bind_param(PMYSQL_STMT stmt, void* binds);
  virtual bool mysql_stmt_bind_result(PMYSQL_STMT stmt, void* binds);
  virtual uint32_t mysql_stmt_field_count(PMYSQL_STMT stmt);
  virtual bool mysql_stmt_close(PMYSQL_STMT stmt);
  virtual bool mysql_stmt_free_result(PMYSQL_STMT stmt);
  virtual uint32_t mysql_stmt_errno(PMYSQL_STMT stmt);
  virtual std::string mysql_stmt_error(PMYSQL_STMT stmt);
  virtual uint8_t GetStmtErrorFlag(PMYSQL_STMT stmt);
  virtual int32_t mysql_stmt_fetch(PMYSQL_STMT stmt);
  virtual int32_t mysql_stmt_fetch_column(PMYSQL_STMT stmt, void* bind, uint32_t column, TMyFieldLength offset);
  virtual bool mysql_stmt_send_long_data(PMYSQL_STMT stmt, uint32_t paramNumber, const char* data,
                                         TMyFieldLength length);
  virtual PMYSQL_RES mysql_stmt_result_metadata(PMYSQL_STMT stmt);
  virtual PMYSQL_RES mysql_stmt_param_metadata(PMYSQL_STMT stmt);
  virtual uint64_t mysql_stmt_affected_rows(PMYSQL_STMT stmt);
  virtual bool mysql_more_results(PMYSQL mysql);
  virtual int32_t mysql_next_result(PMYSQL mysql);

  // ---- library control ----
  virtual bool IsLibraryLoaded() { return true; }
  virtual void LoadClientLibrary() {}
  virtual void FreeClientLibrary() {}
  // Reads the client version and sets the structure version from it.
  virtual void InitializeClient();
  // The server status word of the connection's last OK or EOF packet
  // (NO_BACKSLASH_ESCAPES, IN_TRANS, ...); False when the implementation
  // cannot tell.
  virtual bool GetServerStatus(PMYSQL mysql, uint32_t& status) {
    (void)mysql;
    status = 0;
    return false;
  }

  // ---- rows, fields and binds ----
  virtual PMYSQL_ROW _mysql_read_row(PMYSQL_RES res, int32_t index);
  virtual int32_t SetRowBufferCount(PMYSQL_RES res, bool flag, int32_t count) {
    (void)res, (void)flag, (void)count;
    return 0;
  }
  virtual void GetFieldInfo(PMYSQL_RES res, uint32_t index, bool utf8, TMYSQL_FIELD& field);
  // A number for the result's set of columns, the same for results over
  // the same columns: descriptors made for one id describe every result
  // with it. 0 when the implementation cannot tell (compare the columns).
  virtual uint64_t ResultMetadataId(PMYSQL_RES res) {
    (void)res;
    return 0;
  }
  // lengths must hold mysql_num_fields entries; answers the library's array.
  virtual const TMyFieldLength* GetFieldLengths(PMYSQL_RES res, TMyFieldLengths& lengths);
  virtual bool IsFieldNull(PMYSQL_ROW row, uint32_t column);
  virtual const uint8_t* GetFieldBuf(PMYSQL_RES res, PMYSQL_ROW row, uint32_t column);
  virtual void ReadFieldDataAt(PMYSQL_ROW row, uint32_t column, void* dest, size_t destOffset, size_t count);
  virtual void ReadFieldData(PMYSQL_ROW row, uint32_t column, void* dest, size_t count);
  // At most count bytes up to the field's first zero byte, then a zero byte
  // (dest holds count + 1 bytes).
  virtual void ReadFieldText(PMYSQL_ROW row, uint32_t column, char* dest, size_t count);
  virtual const uint8_t* GetFieldBufAndOffset(PMYSQL_ROW row, uint32_t column, size_t& offset);
  virtual std::string GetFieldString(PMYSQL_ROW row, uint32_t column);
  virtual int32_t StmtFetchRow(PMYSQL_STMT stmt, PMYSQL_ROW& row);
  virtual int32_t StmtExecuteParams(PMYSQL_STMT stmt, TMySqlParamSource& params, bool utf8);
  // Prepares a statement that its caller executes next, once and without
  // parameters: where the server allows it the execution travels behind
  // the prepare and saves a round trip. By default a plain prepare.
  virtual int32_t StmtPrepareExecutingNext(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) {
    return mysql_stmt_prepare(stmt, query, length);
  }
  virtual bool StmtBindParams(PMYSQL_STMT stmt, TMYSQL_BINDS& binds);
  virtual bool StmtBindResults(PMYSQL_STMT stmt, TMYSQL_BINDS& binds);
  virtual int32_t _mysql_stmt_fetch_column(PMYSQL_STMT stmt, TMYSQL_BINDS& binds, uint32_t column,
                                           TMyFieldLength offset);
  virtual void StmtGetFieldLengths(PMYSQL_ROW row, TMyFieldLengths& lengths);
  virtual const uint8_t* StmtGetFieldBuf(PMYSQL_STMT stmt, uint32_t column);

  const std::string& ClientVersion() const { return clientVersion_; }
  uint8_t ClientStructVer() const { return clientStructVer_; }
  // True for the embedded-server implementation (its 4.0 records carry no
  // underlying table name).
  virtual bool IsEmbedded() const { return false; }
  // The number of statements the session was sent, for an API that
  // counts them itself (the embedded library's sessions); false for one
  // that does not (the native session keeps its own count).
  virtual bool StatementCount(PMYSQL mysql, uint32_t& count) {
    (void)mysql;
    count = 0;
    return false;
  }
  // Runs job(context), a piece of work on the session (any number of its
  // calls), where the session's calls run: on the embedded library's
  // session thread, in one hand-over; in place for every other API or when
  // the session cannot take it (none yet, the library closed).
  virtual void RunOnSession(PMYSQL mysql, void (*job)(void*), void* context) {
    (void)mysql;
    job(context);
  }
  // Whether mysql_set_server_option may be called (the embedded library
  // fails inside its answer to it).
  virtual bool ChangesServerOptions() const { return true; }
  // True when the library's server belongs to another process (this one is
  // a forked child of the process that started it): every call is refused,
  // and a session's end touches nothing, as over a link already gone.
  virtual bool ServerOfOtherProcess() const { return false; }
  // Counts the calling thread inside the library while it reads what a call
  // answered (a row's cells point into the library's memory), so that the
  // library is not ended under it at exit; nothing for an API without one.
  virtual void HoldLibrary() {}
  virtual void ReleaseLibrary() {}

 protected:
  // True when the loaded client is a MariaDB client library.
  virtual bool IsMariaDBClient() { return false; }
  // Address of element index of the binds to pass to the client: the
  // caller's own array for clients before 5.0.3, otherwise a converted copy
  // that stays until the calling thread's next conversion (per thread, as
  // connections of several threads share this object).
  void* ConvertBinds(TMYSQL_BINDS& binds, size_t index);

  std::string clientVersion_;
  uint8_t clientStructVer_ = 0;
  // The client reads MYSQL_BIND503 (5.0.3 and later, every MariaDB client).
  bool newBindLayout_ = false;
};

[[noreturn]] void RaiseAbstractMethod();
// "<what> (<unit>, line <n>)" as an EAssertionFailed.
[[noreturn]] void RaiseMySqlApiAssertion(const char* unit, int line);

// Sets the read and write time-outs (seconds, 0 = one year) of a connection
// handle on clients whose structure version knows them (0, 3, 4).
void MySQLSetTimeouts(TMySQLAPI& api, PMYSQL mysql, int32_t seconds);

// The process-wide API objects. InitMySqlApi creates the direct, the
// client-library and the embedded objects (no library is loaded yet);
// FinalizeMySqlApi frees them, unloading their libraries. Both are
// idempotent.
class TMySQLAPIDirect;
class TMySQLAPIClient;
class TMySQLAPIEmbedded;
void InitMySqlApi();
void FinalizeMySqlApi();
TMySQLAPIClient* MyAPIClient();
TMySQLAPIEmbedded* MyAPIEmbedded();

// The calling thread held inside an API's library for a scope (none for null).
class TLibraryHold {
 public:
  explicit TLibraryHold(TMySQLAPI* api) : api_(api) {
    if (api_) api_->HoldLibrary();
  }
  ~TLibraryHold() {
    if (api_) api_->ReleaseLibrary();
  }
  TLibraryHold(const TLibraryHold&) = delete;
  TLibraryHold& operator=(const TLibraryHold&) = delete;

 private:
  TMySQLAPI* api_;
};
// At process exit, last: ends the embedded server when it runs, whichever
// threads hold its sessions (TMySQLAPIEmbedded::EndAtExit).
void EndEmbeddedServerAtExit();

// Options of mysql_options used by the MySQL classes.
enum : uint8_t {
  MYSQL_OPT_CONNECT_TIMEOUT = 0,
  MYSQL_OPT_NAMED_PIPE = 2,
  MYSQL_SET_CHARSET_NAME = 7,
  MYSQL_OPT_PROTOCOL = 9,
  MYSQL_OPT_READ_TIMEOUT = 11,
  MYSQL_OPT_WRITE_TIMEOUT = 12,
};

}  // namespace zq
