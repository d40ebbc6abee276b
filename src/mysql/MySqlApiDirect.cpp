// The MySQL API over the native protocol; see MySqlApiDirect.h.
#include "mysql/MySqlApiDirect.h"

#include <cstring>
#include <limits>
#include <memory>

#include "mysql/MySqlCommands.h"
#include "mysql/MySqlErrors.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlStmt.h"
#include "support/CLRClasses.h"
#include "support/SysUtils.h"

namespace zq {

namespace {

// Unit name that goes with the line number into each assertion raised here, by DIRECT_ASSERT and
// by SetRowBufferCount.
constexpr const char* kUnit = "MySqlApiDirect";

// Active in every build, since no debug switch surrounds it. The do/while wrapper makes the macro
// a single statement, so it can stand in an unbraced if. __LINE__ is the line where the macro is
// used: a null handle is therefore reported with the line inside Session, Result, Stmt or Row, not
// that of the API method that was called.
#define DIRECT_ASSERT(cond) \
  do {                      \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

// Turns the opaque handle into the session behind it. Only null is caught: the static_cast does no
// check at run time, so a handle of another kind, or one already closed, passes through unnoticed.
// Result, Stmt and Row work the same way.
TMySqlSession* Session(PMYSQL mysql) {
  DIRECT_ASSERT(mysql != nullptr);
  return static_cast<TMySqlSession*>(mysql);
}

TMySqlResultSet* Result(PMYSQL_RES res) {
  DIRECT_ASSERT(res != nullptr);
  return static_cast<TMySqlResultSet*>(res);
}

TMySqlStmt* Stmt(PMYSQL_STMT stmt) {
  DIRECT_ASSERT(stmt != nullptr);
  return static_cast<TMySqlStmt*>(stmt);
}

TMySqlBinds* Row(PMYSQL_ROW row) {
  DIRECT_ASSERT(row != nullptr);
  return static_cast<TMySqlBinds*>(row);
}

// Bounds-checked access to one column of a row, counted from 0: a row of 3 items accepts 0 to 2.
// The reference points into the row's own Items, so it describes another value once the next row
// is decoded into the same object.
const TMySqlBind& Column(PMYSQL_ROW row, uint32_t column) {
  TMySqlBinds* r = Row(row);
  DIRECT_ASSERT(column < r->Items.size());
  return r->Items[column];
}

// Marked noreturn so that the methods which must return a value can consist of this call alone,
// without a dummy return.
[[noreturn]] void MustBeOverriden(const char* form, const char* name) { throw Exception(Format(form, {name})); }

constexpr const char* kFunctionForm = "The %s function must be overriden";
constexpr const char* kProcedureForm = "The %s procedure must be overriden";

void ClearErrors(TMySqlSession& s) {
  s.LastErrno = 0;
  s.LastError.clear();
  s.LastErrorFromServer = 0;
}

// Copies the failure into the session, where mysql_errno, mysql_error and GetLastErrorFlag read it
// until the next ClearErrors.
void StoreError(TMySqlSession& s, const EMySqlException& e) {
  s.LastErrno = static_cast<uint32_t>(e.ErrorCode());
  s.LastError = e.Message();
  s.LastErrorFromServer = e.ServerError();
}

// What a failure ends: an error packet of the server the reply it stands
// in and every result after it (nothing follows an error), a transport
// that is gone whatever was still to come. An error packet carries no
// status word: the status of the last OK or EOF stays, less the "more
// results" bit. Any other failure leaves the session's account of what is
// unread as it was: the stream is still there, in the middle of an answer.
void NoteFailure(TMySqlSession& s, const EMySqlException& e, uint32_t status) {
  // Flag 1 marks an error packet from the server. A failure without it, on a session that still
  // has its transport, returns here, so unread rows stay accounted for.
  if (e.ServerError() != 1 && s.Net && s.Net->Vio()) return;
  // The status passed in is the one from before the call, because the work may have overwritten
  // ServerStatus before it threw. The "more results" bit is 8, so a saved 10 becomes 2, and
  // mysql_more_results then answers false.
  s.ServerStatus = status & ~SERVER_MORE_RESULTS_EXISTS;
  s.ReplyUnread = false;
}

// The common pattern of a call on a session: errors cleared, the work, an
// EMySqlException stored in the session and its code returned.
template <class F>
int32_t OnSession(TMySqlSession& s, F&& work) {
  ClearErrors(s);
  // Taken before the work runs, which may replace ServerStatus with that of a newer packet.
  const uint32_t status = s.ServerStatus;
  try {
    work();
    return 0;
  } catch (const EMySqlException& e) {
    StoreError(s, e);
    NoteFailure(s, e, status);
    // Code 0 would read as success, so a failure without a code answers -1.
    return e.ErrorCode() != 0 ? e.ErrorCode() : -1;
  }
}

void ClearErrors(TMySqlStmt& st) {
  st.LastErrno = 0;
  st.LastError.clear();
  st.LastErrorFromServer = 0;
}

// The same pattern for a statement: errors go to the statement.
template <class F>
int32_t OnStmt(TMySqlStmt& st, F&& work) {
  ClearErrors(st);
  TMySqlSession* s = st.Session;
  // A statement command is a new command on the session too: the error of
  // an earlier plain query must not be read as this one's.
  if (s) ClearErrors(*s);
  // The 0 is a filler: without a session, NoteFailure is not called.
  const uint32_t status = s ? s->ServerStatus : 0;
  try {
    work();
    return 0;
  } catch (const EMySqlException& e) {
    st.LastErrno = static_cast<uint32_t>(e.ErrorCode());
    st.LastError = e.Message();
    st.LastErrorFromServer = e.ServerError();
    if (s) NoteFailure(*s, e, status);
    return e.ErrorCode() != 0 ? e.ErrorCode() : -1;
  }
}

// Reads a 32-bit option value through an untyped pointer. The memcpy works for an address of any
// alignment; the caller must supply at least 4 readable bytes.
uint32_t IntOption(const void* arg) {
  DIRECT_ASSERT(arg != nullptr);
  uint32_t v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}

}  // namespace

TMySQLAPIDirect::TMySQLAPIDirect() = default;
TMySQLAPIDirect::~TMySQLAPIDirect() = default;

// Counts the columns of the given result, while mysql_field_count below gives the session's count
// for its current reply.
uint32_t TMySQLAPIDirect::mysql_num_fields(PMYSQL_RES res) { return Result(res)->ColumnCount; }
uint32_t TMySQLAPIDirect::mysql_field_count(PMYSQL mysql) { return Session(mysql)->FieldCount; }
uint64_t TMySQLAPIDirect::mysql_affected_rows(PMYSQL mysql) { return Session(mysql)->AffectedRows; }
uint64_t TMySQLAPIDirect::mysql_insert_id(PMYSQL mysql) { return Session(mysql)->InsertId; }
uint32_t TMySQLAPIDirect::GetWarningCount(PMYSQL mysql) { return Session(mysql)->WarningCount; }
// The error getters clear nothing, so code, text and server flag can be read one after the other,
// in any order, before the next call on the session.
uint32_t TMySQLAPIDirect::mysql_errno(PMYSQL mysql) { return Session(mysql)->LastErrno; }
std::string TMySQLAPIDirect::mysql_error(PMYSQL mysql) { return Session(mysql)->LastError; }
uint8_t TMySQLAPIDirect::GetLastErrorFlag(PMYSQL mysql) { return Session(mysql)->LastErrorFromServer; }
std::string TMySQLAPIDirect::mysql_info(PMYSQL mysql) { return Session(mysql)->Info; }
uint64_t TMySQLAPIDirect::mysql_thread_id(PMYSQL mysql) { return Session(mysql)->ThreadId; }

std::string TMySQLAPIDirect::mysql_character_set_name(PMYSQL) {
  throw NotSupportedException("TMySQLAPIDirect.mysql_character_set_name");
}

// The argument is ignored and a new session is allocated each time. The caller owns it and must
// hand it to mysql_close, also when connecting fails.
PMYSQL TMySQLAPIDirect::mysql_init(PMYSQL) { return new TMySqlSession(); }

int32_t TMySQLAPIDirect::mysql_ssl_set(PMYSQL mysql, const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) {
  // The TLS settings come from the SSL options object.
  Session(mysql)->Protocol = MYSQL_PROTOCOL_SSL;
  return 0;
}

// Answers the same handle on success and null on failure. After a failure the session still
// exists, so the caller can read mysql_errno and mysql_error from it before closing it.
PMYSQL TMySQLAPIDirect::mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                                           const std::string& passwd, const std::string& db, uint32_t port,
                                           const std::string& unixSocket, uint64_t clientflag) {
  TMySqlSession* s = Session(mysql);
  int32_t rc = OnSession(*s, [&] {
    s->Connect(host, user, passwd, db, port, unixSocket, static_cast<uint32_t>(clientflag));
  });
  return rc == 0 ? mysql : nullptr;
}

// Accepts null. The unique_ptr takes ownership first, so the session is deleted on return whatever
// Quit does.
void TMySQLAPIDirect::mysql_close(PMYSQL mysql) {
  if (!mysql) return;
  std::unique_ptr<TMySqlSession> s(static_cast<TMySqlSession*>(mysql));
  try {
    s->Quit();
  } catch (...) {
    // Closing never fails: the session goes away whatever happened.
  }
  // A result may outlive its session, because the caller owns it. Cutting its back pointer keeps a
  // later mysql_free_result from touching the deleted session, and makes mysql_fetch_row stop at
  // its assertion.
  if (s->CurrentResult) static_cast<TMySqlResultSet*>(s->CurrentResult)->Session = nullptr;
  s->CurrentResult = nullptr;
}

int32_t TMySQLAPIDirect::mysql_select_db(PMYSQL mysql, const std::string& db) {
  TMySqlSession* s = Session(mysql);
  return OnSession(*s, [&] { SelectDb(*s, db); });
}

// Sends the query and reads the start of the reply in one call, so an error from either step is
// this call's return value. The text is taken by length: it needs no terminator and may contain
// zero bytes. A null pointer is accepted only with length 0.
int32_t TMySQLAPIDirect::mysql_real_query(PMYSQL mysql, const char* query, TMyFieldLength length) {
  TMySqlSession* s = Session(mysql);
  DIRECT_ASSERT(query != nullptr || length == 0);
  return OnSession(*s, [&] {
    Query(*s, std::string_view(query ? query : "", length), &s->LastQuery);
    ReadResultHeader(*s, &s->LastQuery);
  });
}

int32_t TMySQLAPIDirect::mysql_kill(PMYSQL mysql, uint64_t pid) {
  TMySqlSession* s = Session(mysql);
  return OnSession(*s, [&] { Kill(*s, static_cast<uint32_t>(pid)); });
}

int32_t TMySQLAPIDirect::mysql_ping(PMYSQL mysql) {
  TMySqlSession* s = Session(mysql);
  return OnSession(*s, [&] { Ping(*s); });
}

int32_t TMySQLAPIDirect::mysql_set_server_option(PMYSQL mysql, int32_t option) {
  TMySqlSession* s = Session(mysql);
  // Option 0 switches multiple statements on, and any other value switches them off, following the
  // numbering of the client library.
  return OnSession(*s, [&] { SetMultiStatements(*s, option == 0); });
}

std::string TMySQLAPIDirect::mysql_get_server_info(PMYSQL mysql) { return Session(mysql)->ServerVersion; }
std::string TMySQLAPIDirect::mysql_get_client_info() { return kClientInfo; }
std::string TMySQLAPIDirect::mysql_get_host_info(PMYSQL mysql) { return Session(mysql)->HostInfo; }

// Null has two meanings here, told apart by mysql_errno: 0 says the reply has no columns,
// CR_COMMANDS_OUT_OF_SYNC says the session is not at the point where a result can be taken. A
// successful call moves ResultState from 1 to 2, so a second call for the same reply is refused.
PMYSQL_RES TMySQLAPIDirect::mysql_use_result(PMYSQL mysql) {
  TMySqlSession* s = Session(mysql);
  ClearErrors(*s);
  if (s->FieldCount == 0) return nullptr;
  if (s->ResultState != 1) {
    EMySqlException e(CR_COMMANDS_OUT_OF_SYNC, "mysql.status = " + std::to_string(s->ResultState));
    StoreError(*s, e);
    return nullptr;
  }
  auto result = TMySqlResultSet::CreateForSession(*s);
  // The session keeps a plain pointer only; ownership goes to the caller through release() and
  // ends in mysql_free_result.
  s->CurrentResult = result.get();
  s->Fields.clear();
  s->ResultState = 2;
  return result.release();
}

// Options not listed are ignored and still answer 0. The argument is read only by the cases that
// need it, so the named pipe option may come with null.
int32_t TMySQLAPIDirect::mysql_options(PMYSQL mysql, uint8_t option, const void* arg) {
  TMySqlSession* s = Session(mysql);
  switch (option) {
    case MYSQL_OPT_CONNECT_TIMEOUT: s->ConnectTimeout = IntOption(arg); break;
    case MYSQL_OPT_NAMED_PIPE: s->Protocol = MYSQL_PROTOCOL_PIPE; break;
    case MYSQL_OPT_PROTOCOL: s->Protocol = static_cast<uint8_t>(IntOption(arg) & 0xFF); break;
    case MYSQL_OPT_READ_TIMEOUT:
    // Read and write timeouts share one field, so the one set last applies to both.
    case MYSQL_OPT_WRITE_TIMEOUT: s->CommandTimeout = IntOption(arg); break;
    default: break;
  }
  return 0;
}

int32_t TMySQLAPIDirect::mysql_options(PMYSQL mysql, uint8_t option, const std::string& arg) {
  TMySqlSession* s = Session(mysql);
  if (option == MYSQL_SET_CHARSET_NAME) s->CharsetName = arg;
  return 0;
}

// Accepts null, deletes the result on return and lets no EMySqlException out. It does not go
// through OnSession, which would clear an earlier error before Close runs and so hide that the
// stream was already broken.
void TMySQLAPIDirect::mysql_free_result(PMYSQL_RES res) {
  if (!res) return;
  std::unique_ptr<TMySqlResultSet> r(static_cast<TMySqlResultSet*>(res));
  // The comparison matters when the session has moved on to another result: freeing an old one
  // must not make it forget the current one.
  if (r->Session && r->Session->CurrentResult == res) r->Session->CurrentResult = nullptr;
  // The rest of the rows is skipped unless the session's last call broke
  // the stream; a refused out-of-sync call left it intact.
  TMySqlSession* s = r->Session;
  if (s && s->LastErrno == static_cast<uint32_t>(CR_COMMANDS_OUT_OF_SYNC)) ClearErrors(*s);
  // Saved before Close, which may change ServerStatus while it skips rows.
  const uint32_t status = s ? s->ServerStatus : 0;
  try {
    r->Close();
  } catch (const EMySqlException& e) {
    // The result goes away; what ended the rows skipped (the server's
    // error for the statement, a lost link) stays in the session, as the
    // client library leaves it, for the caller to raise.
    if (s) {
      StoreError(*s, e);
      NoteFailure(*s, e, status);
    }
  }
}

// Null stands both for the end of the rows and for a failure; mysql_errno is 0 in the first case.
// The row returned is the result's own Record, which the next fetch overwrites, so values to be
// kept must be copied before.
PMYSQL_ROW TMySQLAPIDirect::mysql_fetch_row(PMYSQL_RES res) {
  TMySqlResultSet* r = Result(res);
  DIRECT_ASSERT(r->Session != nullptr);
  TMySqlSession& s = *r->Session;
  s.LastErrno = 0;
  bool got = false;
  // The return code is dropped on purpose: if FetchRow throws, got is still false and the error is
  // already in the session.
  OnSession(s, [&] { got = r->FetchRow(r->Record); });
  return got ? &r->Record : nullptr;
}

TMyFieldLength* TMySQLAPIDirect::mysql_fetch_lengths(PMYSQL_RES) {
  MustBeOverriden(kFunctionForm, "TMySQLAPIDirect.mysql_fetch_lengths");
}

int32_t TMySQLAPIDirect::mysql_server_init(int, char**, char**) {
  MustBeOverriden(kFunctionForm, "TMySQLAPIDirect.mysql_server_init");
}

void TMySQLAPIDirect::mysql_server_end() { MustBeOverriden(kProcedureForm, "TMySQLAPIDirect.mysql_server_end"); }

// The caller owns the statement and ends it with mysql_stmt_close. The session must not be null.
PMYSQL_STMT TMySQLAPIDirect::mysql_stmt_init(PMYSQL mysql) { return new TMySqlStmt(Session(mysql)); }

int32_t TMySQLAPIDirect::mysql_stmt_prepare(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) {
  TMySqlStmt* st = Stmt(stmt);
  DIRECT_ASSERT(query != nullptr || length == 0);
  // No process-wide lock around the exchange: each handle has its own
  // session, and the connection's lock serialises the calls on one handle.
  return OnStmt(*st, [&] { st->Prepare(std::string_view(query ? query : "", length)); });
}

// Differs from mysql_stmt_prepare only in the true passed to Prepare; errors are reported the same
// way.
int32_t TMySQLAPIDirect::StmtPrepareExecutingNext(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) {
  TMySqlStmt* st = Stmt(stmt);
  DIRECT_ASSERT(query != nullptr || length == 0);
  return OnStmt(*st, [&] { st->Prepare(std::string_view(query ? query : "", length), true); });
}

uint32_t TMySQLAPIDirect::mysql_stmt_param_count(PMYSQL_STMT stmt) { return Stmt(stmt)->ParamCount; }
uint32_t TMySQLAPIDirect::mysql_stmt_field_count(PMYSQL_STMT stmt) { return Stmt(stmt)->ColumnCount; }

// Unlike mysql_close and mysql_free_result, this does not accept null: Stmt asserts. The answer is
// false in every case, so it tells nothing about the close on the server.
bool TMySQLAPIDirect::mysql_stmt_close(PMYSQL_STMT stmt) {
  delete Stmt(stmt);  // closes it on the server
  return false;
}

bool TMySQLAPIDirect::mysql_stmt_free_result(PMYSQL_STMT stmt) {
  TMySqlStmt* st = Stmt(stmt);
  // The answer is false even when this fails; the error can then be read with mysql_stmt_errno.
  OnStmt(*st, [&] { st->FreeResult(); });
  return false;
}

uint32_t TMySQLAPIDirect::mysql_stmt_errno(PMYSQL_STMT stmt) { return Stmt(stmt)->LastErrno; }
std::string TMySQLAPIDirect::mysql_stmt_error(PMYSQL_STMT stmt) { return Stmt(stmt)->LastError; }
uint8_t TMySQLAPIDirect::GetStmtErrorFlag(PMYSQL_STMT stmt) { return Stmt(stmt)->LastErrorFromServer; }

int32_t TMySQLAPIDirect::mysql_stmt_fetch(PMYSQL_STMT) {
  MustBeOverriden(kFunctionForm, "TMySQLAPIDirect.mysql_stmt_fetch");
}

int32_t TMySQLAPIDirect::mysql_stmt_fetch_column(PMYSQL_STMT, void*, uint32_t, TMyFieldLength) {
  MustBeOverriden(kFunctionForm, "TMySQLAPIDirect._mysql_stmt_fetch_column");
}

bool TMySQLAPIDirect::mysql_stmt_send_long_data(PMYSQL_STMT stmt, uint32_t paramNumber, const char* data,
                                                TMyFieldLength length) {
  TMySqlStmt* st = Stmt(stmt);
  DIRECT_ASSERT(data != nullptr || length == 0);
  // True means failure, as in the client library. The parameter number is narrowed to 16 bits, the
  // width it has in the protocol.
  return OnStmt(*st, [&] { st->SendLongData(static_cast<uint16_t>(paramNumber), data, length); }) != 0;
}

// The statement keeps ownership of this result, so it must not be given to mysql_free_result,
// which would delete it a second time. Null if the statement holds no result.
PMYSQL_RES TMySQLAPIDirect::mysql_stmt_result_metadata(PMYSQL_STMT stmt) { return Stmt(stmt)->Result.get(); }

PMYSQL_RES TMySQLAPIDirect::mysql_stmt_param_metadata(PMYSQL_STMT) {
  MustBeOverriden(kFunctionForm, "TMySQLAPIDirect.mysql_stmt_param_metadata");
}

uint64_t TMySQLAPIDirect::mysql_stmt_affected_rows(PMYSQL_STMT stmt) { return Stmt(stmt)->AffectedRows; }

bool TMySQLAPIDirect::mysql_more_results(PMYSQL mysql) {
  return (Session(mysql)->ServerStatus & SERVER_MORE_RESULTS_EXISTS) != 0;
}

// A failure answers 1, as the client library does, the code staying in the
// session: callers take the answer as a signed byte, where an error code
// such as 2013 would read as "no more results" and the error be lost.
int32_t TMySQLAPIDirect::mysql_next_result(PMYSQL mysql) {
  TMySqlSession* s = Session(mysql);
  ClearErrors(*s);
  if (s->ResultState != 0) {
    EMySqlException e(CR_COMMANDS_OUT_OF_SYNC, "mysql.status = " + std::to_string(s->ResultState));
    StoreError(*s, e);
    return 1;
  }
  // The largest 64-bit value is the client library's (my_ulonglong)-1, its mark for "no row
  // count". It is set before the check for more results, so it also stands after an answer of -1.
  s->AffectedRows = std::numeric_limits<uint64_t>::max();
  if (!(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS)) return -1;
  return OnSession(*s, [&] { ReadResultHeader(*s, &s->LastQuery); }) != 0 ? 1 : 0;
}

void TMySQLAPIDirect::InitializeClient() {
  clientVersion_ = kClientInfo;
  clientStructVer_ = 0;
}

bool TMySQLAPIDirect::GetServerStatus(PMYSQL mysql, uint32_t& status) {
  status = Session(mysql)->ServerStatus;
  return true;
}

// ---- rows and fields ----

PMYSQL_ROW TMySQLAPIDirect::_mysql_read_row(PMYSQL_RES res, int32_t index) {
  TMySqlResultSet* r = Result(res);
  DIRECT_ASSERT(index >= 0);
  r->DecodeRowFromBuffer(r->Record, static_cast<size_t>(index));
  return &r->Record;
}

int32_t TMySQLAPIDirect::SetRowBufferCount(PMYSQL_RES res, bool flag, int32_t count) {
  TMySqlResultSet* r = Result(res);
  // Only the form with flag false is supported; true raises an assertion before anything is
  // changed.
  if (flag) {
    RaiseMySqlApiAssertion(kUnit, __LINE__);
  }
  // The count is checked as a signed number first, since a negative one would turn into a huge
  // size_t in the casts below.
  DIRECT_ASSERT(r->Session != nullptr && r->Session->Net && count > 0);
  if (static_cast<size_t>(count) != r->Session->Net->BufferCount())
    r->Session->Net->SetBufferCount(static_cast<size_t>(count));
  return 0;
}

void TMySQLAPIDirect::GetFieldInfo(PMYSQL_RES res, uint32_t index, bool utf8, TMYSQL_FIELD& field) {
  TMySqlResultSet* r = Result(res);
  // Both bounds are needed: ColumnCount is kept apart from the Columns vector, and the index has
  // to be valid for each.
  DIRECT_ASSERT(index < r->ColumnCount && index < r->Columns.size());
  const TMySqlFieldInfo& c = r->Columns[index];
  field.Name = c.Name;
  // A column without an original name falls back to its visible name, so OrgName is empty only
  // when Name is.
  field.OrgName = c.OrgName.empty() ? c.Name : c.OrgName;
  field.Table = c.Table;
  field.OrgTable = c.OrgTable;
  field.Flags = c.Flags;
  field.Type = c.Type;
  field.Length = c.Length;
  field.CharsetNr = c.Charset;
  field.Decimals = c.Decimals;
  // Servers before protocol 4.1 give string lengths in characters.
  const bool protocol41 = r->Session && (r->Session->ClientFlags & CLIENT_PROTOCOL_41);
  // MySQL's utf8 takes up to 3 bytes per character, so a length of 20 characters becomes 60 bytes.
  // Columns without a table, such as expressions, and types outside the list keep the length as
  // received.
  if (utf8 && !c.Table.empty() && !protocol41) {
    switch (c.Type) {
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_VECTOR:
      case MYSQL_TYPE_JSON:
      case MYSQL_TYPE_ENUM:
      case MYSQL_TYPE_SET:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_STRING: field.Length *= 3; break;
      default: break;
    }
  }
}

// The caller sizes the vector beforehand; it is not grown here. The lengths belong to the row now
// in Record, and the returned pointer is valid only until the vector is resized or destroyed.
const TMyFieldLength* TMySQLAPIDirect::GetFieldLengths(PMYSQL_RES res, TMyFieldLengths& lengths) {
  TMySqlResultSet* r = Result(res);
  DIRECT_ASSERT(lengths.size() >= r->ColumnCount && r->Record.Items.size() >= r->ColumnCount);
  for (uint32_t i = 0; i < r->ColumnCount; ++i) lengths[i] = r->Record.Items[i].Length;
  return lengths.data();
}

bool TMySQLAPIDirect::IsFieldNull(PMYSQL_ROW row, uint32_t column) { return Column(row, column).IsNull != 0; }

// The row must belong to the given result, because the column's offset is added to that result's
// row base. Null marks an SQL NULL; an empty value still gives an address, with length 0.
const uint8_t* TMySQLAPIDirect::GetFieldBuf(PMYSQL_RES res, PMYSQL_ROW row, uint32_t column) {
  const TMySqlBind& b = Column(row, column);
  if (b.IsNull) return nullptr;
  return Result(res)->GetRowBase() + b.Offset;
}

// Copies from the start of the column to destOffset in the target. With a column at offset 5 of
// length 3, count 3 and destOffset 2, bytes 5 to 7 of the row land in dest[2] to dest[4]. For an
// SQL NULL or a count of 0 the target is left untouched, so the caller has to ask IsFieldNull
// where that matters.
void TMySQLAPIDirect::ReadFieldDataAt(PMYSQL_ROW row, uint32_t column, void* dest, size_t destOffset,
                                      size_t count) {
  const TMySqlBind& b = Column(row, column);
  if (b.IsNull || count == 0) return;
  // Fewer bytes than the column holds may be asked for, but not more: the copy would run on into
  // the data that follows the column.
  DIRECT_ASSERT(count <= b.Length);
  std::memcpy(static_cast<uint8_t*>(dest) + destOffset, Row(row)->Data + b.Offset, count);
}

void TMySQLAPIDirect::ReadFieldData(PMYSQL_ROW row, uint32_t column, void* dest, size_t count) {
  ReadFieldDataAt(row, column, dest, 0, count);
}

void TMySQLAPIDirect::ReadFieldText(PMYSQL_ROW row, uint32_t column, char* dest, size_t count) {
  ReadFieldDataAt(row, column, dest, 0, count);
  // The target needs room for count + 1 bytes, as the terminator goes behind the copied text.
  dest[count] = '\0';
}

// Gives the row's buffer and the column's place in it instead of a finished address. IsNull is not
// looked at, so the caller must check IsFieldNull itself.
const uint8_t* TMySQLAPIDirect::GetFieldBufAndOffset(PMYSQL_ROW row, uint32_t column, size_t& offset) {
  const TMySqlBind& b = Column(row, column);
  offset = b.Offset;
  return Row(row)->Data;
}

// Copies by length, so zero bytes inside the value survive. SQL NULL and an empty value both give
// an empty string; IsFieldNull tells them apart.
std::string TMySQLAPIDirect::GetFieldString(PMYSQL_ROW row, uint32_t column) {
  const TMySqlBind& b = Column(row, column);
  if (b.IsNull) return {};
  return std::string(reinterpret_cast<const char*>(Row(row)->Data) + b.Offset, b.Length);
}

// ---- prepared statements ----

int32_t TMySQLAPIDirect::StmtFetchRow(PMYSQL_STMT stmt, PMYSQL_ROW& row) {
  TMySqlStmt* st = Stmt(stmt);
  row = nullptr;
  int status = 0;
  TMySqlBinds* binds = nullptr;
  int32_t rc = OnStmt(*st, [&] { status = st->Fetch(binds); });
  if (rc != 0) {
    // The server's error, or the transport's end, ends the rows; any other
    // failure leaves them unread, and the session says so.
    TMySqlSession* s = st->Session;
    // OnStmt has already run NoteFailure, which drops the "more results" bit after an error packet
    // or a lost transport. The state then returns to 0, and mysql_next_result answers -1 instead
    // of an out-of-sync error.
    if (s && (st->LastErrorFromServer || !s->Net || !s->Net->Vio()) && !(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS))
      s->ResultState = 0;
    return rc;
  }
  row = binds;
  return status;
}

int32_t TMySQLAPIDirect::StmtExecuteParams(PMYSQL_STMT stmt, TMySqlParamSource& params, bool utf8) {
  TMySqlStmt* st = Stmt(stmt);
  return OnStmt(*st, [&] { st->Execute(params, utf8); });
}

// The caller's binds are not used: the statement binds its own result columns. True means failure.
bool TMySQLAPIDirect::StmtBindResults(PMYSQL_STMT stmt, TMYSQL_BINDS&) {
  TMySqlStmt* st = Stmt(stmt);
  return OnStmt(*st, [&] { st->BindResults(); }) != 0;
}

void TMySQLAPIDirect::StmtGetFieldLengths(PMYSQL_ROW row, TMyFieldLengths& lengths) {
  TMySqlBinds* r = Row(row);
  // Sized by the row's own items, since no result is passed in; a longer vector keeps its extra
  // entries as they were.
  DIRECT_ASSERT(lengths.size() >= r->Items.size());
  for (size_t i = 0; i < r->Items.size(); ++i) lengths[i] = r->Items[i].Length;
}

uint64_t TMySQLAPIDirect::ResultMetadataId(PMYSQL_RES res) { return Result(res)->MetadataId; }

// Reads the statement's current row, so the address is good only until the next fetch. The
// statement must hold a result; null is returned for an SQL NULL.
const uint8_t* TMySQLAPIDirect::StmtGetFieldBuf(PMYSQL_STMT stmt, uint32_t column) {
  TMySqlStmt* st = Stmt(stmt);
  DIRECT_ASSERT(st->Result != nullptr);
  const TMySqlBinds& r = st->Result->Record;
  DIRECT_ASSERT(column < r.Items.size());
  if (r.Items[column].IsNull) return nullptr;
  return r.Data + r.Items[column].Offset;
}

// ---- settings of the native session ----

void TMySQLAPIDirect::SetOptionObjects(PMYSQL mysql, const THttpOptions* http, const TProxyOptions* proxy,
                                       const TSSLOptions* ssl, const TSSHOptions* ssh) {
  TMySqlSession* s = Session(mysql);
  s->HttpOptions = http;
  s->ProxyOptions = proxy;
  s->SSLOptions = ssl;
  s->SSHOptions = ssh;
}

void TMySQLAPIDirect::SetIPVersion(PMYSQL mysql, TIPVersion version) { Session(mysql)->IPVersion = version; }

void TMySQLAPIDirect::SetDialogCallback(PMYSQL mysql, TMySqlDialogEvent callback) {
  Session(mysql)->OnDialog = std::move(callback);
}

void TMySQLAPIDirect::SetUtf8(PMYSQL mysql, bool value) { Session(mysql)->SetUtf8(value); }

void TMySQLAPIDirect::SetConnectionData(PMYSQL mysql, uint32_t value) { Session(mysql)->ApiData = value; }

void TMySQLAPIDirect::SetAllowClearTextPassword(PMYSQL mysql, bool value) {
  Session(mysql)->AllowClearTextPassword = value;
}

void TMySQLAPIDirect::SetPublicKeyOptions(PMYSQL mysql, bool allowRetrieval, const std::string& keyFile) {
  TMySqlSession* s = Session(mysql);
  s->AllowPublicKeyRetrieval = allowRetrieval;
  s->ServerPublicKeyFile = keyFile;
}

}  // namespace zq
