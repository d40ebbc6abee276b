// The MySQL API over the native protocol: the C-API-shaped operations of
// TMySQLAPI answered by TMySqlSession, TMySqlResultSet and TMySqlStmt, which
// are the handles it hands out.
//
// Every operation that talks to the server clears the handle's error fields
// first and turns an EMySqlException into the client library's style: the
// code, text and server flag stored in the handle and the failure value
// returned. Other exceptions (transport, TLS, SSH, files, keys) reach the
// caller.
//
// Invariants: the object holds no per-connection state and takes no lock:
// a connection serialises the statements on its own handle, and different
// handles share nothing here. The server status word of a session is the one
// of its last OK or EOF packet; a failed call keeps the status it had
// before (an error packet carries none), so the escaping mode a caller reads
// from it never flips because a statement failed.
#pragma once

#include <cstdint>
#include <string>

#include "mysql/MySqlApi.h"
#include "mysql/MySqlSession.h"

namespace zq {

class TMySqlResultSet;
class TMySqlStmt;

class TMySQLAPIDirect : public TMySQLAPI {
 public:
  static constexpr const char* kClientInfo = "8.0.0 Direct";

  TMySQLAPIDirect();
  ~TMySQLAPIDirect() override;

  uint32_t mysql_num_fields(PMYSQL_RES res) override;
  uint32_t mysql_field_count(PMYSQL mysql) override;
  uint64_t mysql_affected_rows(PMYSQL mysql) override;
  uint64_t mysql_insert_id(PMYSQL mysql) override;
  uint32_t GetWarningCount(PMYSQL mysql) override;
  uint32_t mysql_errno(PMYSQL mysql) override;
  std::string mysql_error(PMYSQL mysql) override;
  uint8_t GetLastErrorFlag(PMYSQL mysql) override;
  std::string mysql_info(PMYSQL mysql) override;
  uint64_t mysql_thread_id(PMYSQL mysql) override;
  std::string mysql_character_set_name(PMYSQL mysql) override;
  PMYSQL mysql_init(PMYSQL mysql) override;
  int32_t mysql_ssl_set(PMYSQL mysql, const std::string& key, const std::string& cert, const std::string& ca,
                        const std::string& capath, const std::string& cipher) override;
  PMYSQL mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                            const std::string& passwd, const std::string& db, uint32_t port,
                            const std::string& unixSocket, uint64_t clientflag) override;
  void mysql_close(PMYSQL mysql) override;
  int32_t mysql_select_db(PMYSQL mysql, const std::string& db) override;
  int32_t mysql_real_query(PMYSQL mysql, const char* query, TMyFieldLength length) override;
  int32_t mysql_kill(PMYSQL mysql, uint64_t pid) override;
  int32_t mysql_ping(PMYSQL mysql) override;
  int32_t mysql_set_server_option(PMYSQL mysql, int32_t option) override;
  std::string mysql_get_server_info(PMYSQL mysql) override;
  std::string mysql_get_client_info() override;
  std::string mysql_get_host_info(PMYSQL mysql) override;
  PMYSQL_RES mysql_use_result(PMYSQL mysql) override;
  int32_t mysql_options(PMYSQL mysql, uint8_t option, const void* arg) override;
  int32_t mysql_options(PMYSQL mysql, uint8_t option, const std::string& arg) override;
  using TMySQLAPI::mysql_options;
  void mysql_free_result(PMYSQL_RES res) override;
  PMYSQL_ROW mysql_fetch_row(PMYSQL_RES res) override;
  TMyFieldLength* mysql_fetch_lengths(PMYSQL_RES res) override;
  int32_t mysql_server_init(int argc, char** argv, char** groups) override;
  void mysql_server_end() override;
  PMYSQL_STMT mysql_stmt_init(PMYSQL mysql) override;
  int32_t mysql_stmt_prepare(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) override;
  int32_t StmtPrepareExecutingNext(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) override;
  uint32_t mysql_stmt_param_count(PMYSQL_STMT stmt) override;
  uint32_t mysql_stmt_field_count(PMYSQL_STMT stmt) override;
  bool mysql_stmt_close(PMYSQL_STMT stmt) override;
  bool mysql_stmt_free_result(PMYSQL_STMT stmt) override;
  uint32_t mysql_stmt_errno(PMYSQL_STMT stmt) override;
  std::string mysql_stmt_error(PMYSQL_STMT stmt) override;
  uint8_t GetStmtErrorFlag(PMYSQL_STMT stmt) override;
  int32_t mysql_stmt_fetch(PMYSQL_STMT stmt) override;
  int32_t mysql_stmt_fetch_column(PMYSQL_STMT stmt, void* bind, uint32_t column, TMyFieldLength offset) override;
  bool mysql_stmt_send_long_data(PMYSQL_STMT stmt, uint32_t paramNumber, const char* data,
                                 TMyFieldLength length) override;
  PMYSQL_RES mysql_stmt_result_metadata(PMYSQL_STMT stmt) override;
  PMYSQL_RES mysql_stmt_param_metadata(PMYSQL_STMT stmt) override;
  uint64_t mysql_stmt_affected_rows(PMYSQL_STMT stmt) override;
  bool mysql_more_results(PMYSQL mysql) override;
  int32_t mysql_next_result(PMYSQL mysql) override;

  void InitializeClient() override;
  bool GetServerStatus(PMYSQL mysql, uint32_t& status) override;

  PMYSQL_ROW _mysql_read_row(PMYSQL_RES res, int32_t index) override;
  int32_t SetRowBufferCount(PMYSQL_RES res, bool flag, int32_t count) override;
  void GetFieldInfo(PMYSQL_RES res, uint32_t index, bool utf8, TMYSQL_FIELD& field) override;
  const TMyFieldLength* GetFieldLengths(PMYSQL_RES res, TMyFieldLengths& lengths) override;
  bool IsFieldNull(PMYSQL_ROW row, uint32_t column) override;
  const uint8_t* GetFieldBuf(PMYSQL_RES res, PMYSQL_ROW row, uint32_t column) override;
  void ReadFieldDataAt(PMYSQL_ROW row, uint32_t column, void* dest, size_t destOffset, size_t count) override;
  void ReadFieldData(PMYSQL_ROW row, uint32_t column, void* dest, size_t count) override;
  // Copies count bytes and always stores a zero byte at dest[count].
  void ReadFieldText(PMYSQL_ROW row, uint32_t column, char* dest, size_t count) override;
  const uint8_t* GetFieldBufAndOffset(PMYSQL_ROW row, uint32_t column, size_t& offset) override;
  std::string GetFieldString(PMYSQL_ROW row, uint32_t column) override;
  int32_t StmtFetchRow(PMYSQL_STMT stmt, PMYSQL_ROW& row) override;
  int32_t StmtExecuteParams(PMYSQL_STMT stmt, TMySqlParamSource& params, bool utf8) override;
  bool StmtBindResults(PMYSQL_STMT stmt, TMYSQL_BINDS& binds) override;
  void StmtGetFieldLengths(PMYSQL_ROW row, TMyFieldLengths& lengths) override;
  const uint8_t* StmtGetFieldBuf(PMYSQL_STMT stmt, uint32_t column) override;
  uint64_t ResultMetadataId(PMYSQL_RES res) override;

  // ---- set before mysql_real_connect by the MySQL connection ----
  void SetOptionObjects(PMYSQL mysql, const THttpOptions* http, const TProxyOptions* proxy, const TSSLOptions* ssl,
                        const TSSHOptions* ssh);
  void SetIPVersion(PMYSQL mysql, TIPVersion version);
  void SetDialogCallback(PMYSQL mysql, TMySqlDialogEvent callback);
  void SetUtf8(PMYSQL mysql, bool value);
  // Stored in the session; the native protocol does not use it.
  void SetConnectionData(PMYSQL mysql, uint32_t value);
  // Lets a password leave in clear text over a plain connection.
  void SetAllowClearTextPassword(PMYSQL mysql, bool value);
  void SetPublicKeyOptions(PMYSQL mysql, bool allowRetrieval, const std::string& keyFile);
};

// The process-wide direct API object (created by InitMySqlApi).
TMySQLAPIDirect* MyAPIDirect();

}  // namespace zq
