// The MySQL API contract: base bodies, the client-structure-version table,
// field records of the client libraries, time-outs and the process-wide API
// objects.
#include "mysql/MySqlApi.h"

#include <cstring>

#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlApiDirect.h"
#include "support/ConvertError.h"

namespace zq {

namespace {

constexpr const char* kUnit = "MySqlApi";

// Unlike assert, this check does not depend on NDEBUG, so it also runs in release builds and
// raises an exception callers can catch. The do/while wrapper makes it one statement, usable under
// an unbraced if, and __LINE__ expands where the check is written, so the message points there.
#define MYAPI_ASSERT(cond) \
  do {                     \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

// Constructing a std::string from a null pointer is undefined, so null becomes an empty string
// here. After this step SQL NULL and an empty value look the same.
std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

// Views a row handle as the client library's array of cell pointers. Nothing is checked: the row
// must be a fetched one and the column below the field count. An API whose rows have another form
// has to override each method that reads cells through this.
const char* const* RowFields(PMYSQL_ROW row) { return static_cast<const char* const*>(row); }

}  // namespace

// Declared noreturn, which is why the value-returning bodies below need no return statement. As
// they are not pure virtual, an operation that an implementation leaves out compiles and raises
// when it is called.
void RaiseAbstractMethod() { throw Exception(myconsts::SAbstractMethodCalled); }

void RaiseMySqlApiAssertion(const char* unit, int line) {
  throw EAssertionFailed(Format("Assertion failure (%s, line %d)", {unit, line}));
}

// The answer selects the record type GetFieldInfo casts to, so a wrong one would read members at
// wrong offsets. By number, 4.0.x gives 2, 4.1.0 gives 3, and 4.1.7 or 5.x give 4. The MariaDB
// test must come first: by number alone a 3.x connector would get layout 1 and a 2.x one would
// raise.
uint8_t ClientStructureVersion(const TServerVersion& v, bool mariadbClient) {
  // MariaDB Connector/C numbers itself 2.x / 3.x but lays its records out
  // as every client from 4.1.1 on.
  if (mariadbClient) return 4;
  switch (v.Major) {
    case 3:
      return 1;
    case 4:
      if (v.Minor == 0) return 2;
      if (v.Minor == 1 && v.Release == 0) return 3;
      return 4;
    case 5:
    case 6:
    case 10:
      return 4;
    default:
      throw Exception(myconsts::SInvalidClientVersion);
  }
}

TMySQLAPI::TMySQLAPI() = default;
TMySQLAPI::~TMySQLAPI() = default;

// ---- abstract operations ----

uint32_t TMySQLAPI::mysql_num_fields(PMYSQL_RES) { RaiseAbstractMethod(); }
void* TMySQLAPI::mysql_fetch_field_direct(PMYSQL_RES, uint32_t) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::mysql_field_count(PMYSQL) { RaiseAbstractMethod(); }
uint64_t TMySQLAPI::mysql_affected_rows(PMYSQL) { RaiseAbstractMethod(); }
uint64_t TMySQLAPI::mysql_insert_id(PMYSQL) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::GetWarningCount(PMYSQL) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::mysql_errno(PMYSQL) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_error(PMYSQL) { RaiseAbstractMethod(); }
uint8_t TMySQLAPI::GetLastErrorFlag(PMYSQL) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_info(PMYSQL) { RaiseAbstractMethod(); }
uint64_t TMySQLAPI::mysql_thread_id(PMYSQL) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_character_set_name(PMYSQL) { RaiseAbstractMethod(); }
PMYSQL TMySQLAPI::mysql_init(PMYSQL) { RaiseAbstractMethod(); }
// Answers 0, the C API's success, instead of raising like its neighbours, so connection set-up can
// call it on an API that does not override it. The arguments are not used.
int32_t TMySQLAPI::mysql_ssl_set(PMYSQL, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&) {
  return 0;
}
PMYSQL TMySQLAPI::mysql_real_connect(PMYSQL, const std::string&, const std::string&, const std::string&,
                                     const std::string&, uint32_t, const std::string&, uint64_t) {
  RaiseAbstractMethod();
}
void TMySQLAPI::mysql_close(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_select_db(PMYSQL, const std::string&) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_real_query(PMYSQL, const char*, TMyFieldLength) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_kill(PMYSQL, uint64_t) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_ping(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_set_server_option(PMYSQL, int32_t) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_get_server_info(PMYSQL) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_get_client_info() { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_get_host_info(PMYSQL) { RaiseAbstractMethod(); }
PMYSQL_RES TMySQLAPI::mysql_use_result(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_options(PMYSQL, uint8_t, const void*) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_options(PMYSQL, uint8_t, const std::string&) { RaiseAbstractMethod(); }
void TMySQLAPI::mysql_free_result(PMYSQL_RES) { RaiseAbstractMethod(); }
PMYSQL_ROW TMySQLAPI::mysql_fetch_row(PMYSQL_RES) { RaiseAbstractMethod(); }
TMyFieldLength* TMySQLAPI::mysql_fetch_lengths(PMYSQL_RES) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_server_init(int, char**, char**) { RaiseAbstractMethod(); }
void TMySQLAPI::mysql_server_end() { RaiseAbstractMethod(); }
PMYSQL_STMT TMySQLAPI::mysql_stmt_init(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_stmt_prepare(PMYSQL_STMT, const char*, TMyFieldLength) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_stmt_execute(PMYSQL_STMT) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::mysql_stmt_param_count(PMYSQL_STMT) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_stmt_bind_param(PMYSQL_STMT, void*) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_stmt_bind_result(PMYSQL_STMT, void*) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::mysql_stmt_field_count(PMYSQL_STMT) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_stmt_close(PMYSQL_STMT) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_stmt_free_result(PMYSQL_STMT) { RaiseAbstractMethod(); }
uint32_t TMySQLAPI::mysql_stmt_errno(PMYSQL_STMT) { RaiseAbstractMethod(); }
std::string TMySQLAPI::mysql_stmt_error(PMYSQL_STMT) { RaiseAbstractMethod(); }
uint8_t TMySQLAPI::GetStmtErrorFlag(PMYSQL_STMT) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_stmt_fetch(PMYSQL_STMT) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_stmt_fetch_column(PMYSQL_STMT, void*, uint32_t, TMyFieldLength) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_stmt_send_long_data(PMYSQL_STMT, uint32_t, const char*, TMyFieldLength) {
  RaiseAbstractMethod();
}
PMYSQL_RES TMySQLAPI::mysql_stmt_result_metadata(PMYSQL_STMT) { RaiseAbstractMethod(); }
PMYSQL_RES TMySQLAPI::mysql_stmt_param_metadata(PMYSQL_STMT) { RaiseAbstractMethod(); }
uint64_t TMySQLAPI::mysql_stmt_affected_rows(PMYSQL_STMT) { RaiseAbstractMethod(); }
bool TMySQLAPI::mysql_more_results(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::mysql_next_result(PMYSQL) { RaiseAbstractMethod(); }
int32_t TMySQLAPI::StmtExecuteParams(PMYSQL_STMT, TMySqlParamSource&, bool) { RaiseAbstractMethod(); }
void TMySQLAPI::StmtGetFieldLengths(PMYSQL_ROW, TMyFieldLengths&) { RaiseAbstractMethod(); }
const uint8_t* TMySQLAPI::StmtGetFieldBuf(PMYSQL_STMT, uint32_t) { RaiseAbstractMethod(); }

PMYSQL_ROW TMySQLAPI::_mysql_read_row(PMYSQL_RES, int32_t) {
  throw Exception(Format("The %s function must be overriden", {"TMySQLAPI._mysql_read_row"}));
}

// ---- library control ----

void TMySQLAPI::InitializeClient() {
  // Needs the library loaded, as the version text comes from the library itself. The text is
  // stored before the structure version is worked out, so it is already replaced if
  // ClientStructureVersion raises.
  clientVersion_ = mysql_get_client_info();
  TServerVersion v = ParseServerVersion(clientVersion_);
  bool mariadb = IsMariaDBClient();
  clientStructVer_ = ClientStructureVersion(v, mariadb);
  // The bind layout changed at another version than the field layout, so it has its own test:
  // 5.0.2 gives false although its field layout is 4, while 5.0.3 and 5.1.0 give true. A MariaDB
  // client counts as new whatever its number.
  newBindLayout_ = mariadb || v.Major > 5 || (v.Major == 5 && (v.Minor > 0 || v.Release >= 3));
}

// ---- fields and rows ----

void TMySQLAPI::GetFieldInfo(PMYSQL_RES res, uint32_t index, bool, TMYSQL_FIELD& field) {
  // The field record is the library's memory, as a row's cells are: it is
  // read while the library is held, so that an embedded server ending at
  // exit cannot free it under this thread.
  TLibraryHold held(this);
  const void* p = mysql_fetch_field_direct(res, index);
  // Stops a null answer before the casts below would dereference it.
  MYAPI_ASSERT(p != nullptr);
  switch (clientStructVer_) {
    // This layout has no original names and no character set, so the column name stands in and the
    // rest is cleared. Each layout's branch assigns the same nine members, so a record reused for
    // several columns keeps none of these from the previous one.
    case 1: {
      const auto* f = static_cast<const TMySqlField323*>(p);
      field.Name = Text(f->name);
      field.OrgName = field.Name;
      field.Table = Text(f->table);
      field.OrgTable.clear();
      field.Flags = f->flags;
      field.Type = static_cast<uint8_t>(f->type);
      field.Length = f->length;
      field.CharsetNr = 0;
      field.Decimals = f->decimals;
      return;
    }
    case 2: {
      const auto* f = static_cast<const TMySqlField40*>(p);
      field.Name = Text(f->name);
      field.OrgName = field.Name;
      field.Table = Text(f->table);
      field.OrgTable = IsEmbedded() ? std::string() : Text(f->org_table);
      field.Flags = f->flags;
      field.Type = static_cast<uint8_t>(f->type);
      // The library's length is an unsigned long, which can be 64 bits wide. Values up to
      // 4294967295 pass unchanged; a larger one would keep just its low 32 bits.
      field.Length = static_cast<uint32_t>(f->length);
      field.CharsetNr = 0;
      field.Decimals = f->decimals;
      return;
    }
    case 3:
    case 4: {
      // The two layouts differ only by the catalog; read each through its own
      // record.
      auto fill = [&field](const auto* f) {
        // The lambda is generic so that the compiler takes member offsets from the record type
        // passed in. The catalog pointer in the later layout shifts every member after db, so one
        // cast for both versions would misread length, flags and type.
        field.Name = Text(f->name);
        field.OrgName = Text(f->org_name);
        // A computed column has no original name, so its alias is used. OrgTable gets no such
        // fallback and stays empty when the library gives none.
        if (field.OrgName.empty()) field.OrgName = field.Name;
        field.Table = Text(f->table);
        field.OrgTable = Text(f->org_table);
        field.Flags = f->flags;
        field.Type = static_cast<uint8_t>(f->type);
        field.Length = static_cast<uint32_t>(f->length);
        field.CharsetNr = f->charsetnr;
        field.Decimals = f->decimals;
      };
      if (clientStructVer_ == 3)
        fill(static_cast<const TMySqlField410*>(p));
      else
        fill(static_cast<const TMySqlField411*>(p));
      return;
    }
    // Version 0, the native implementation and also the value before InitializeClient, lands here,
    // so an API that keeps it must override this method.
    default:
      throw Exception(myconsts::SInvalidClientVersion);
  }
}

// Copies the current row's lengths so that they outlast the library's array, which belongs to the
// result. A null answer leaves the vector as it was, so test the return value before using it.
// Entries past the field count are not touched.
const TMyFieldLength* TMySQLAPI::GetFieldLengths(PMYSQL_RES res, TMyFieldLengths& lengths) {
  uint32_t n = mysql_num_fields(res);
  MYAPI_ASSERT(lengths.size() >= n);
  const TMyFieldLength* source = mysql_fetch_lengths(res);
  if (source)
    for (uint32_t i = 0; i < n; ++i) lengths[i] = source[i];
  return source;
}

// An empty string has a non-null cell pointing at a zero byte, so it is not NULL here.
bool TMySQLAPI::IsFieldNull(PMYSQL_ROW row, uint32_t column) { return RowFields(row)[column] == nullptr; }

// The result handle is ignored, which lets ReadFieldData and ReadFieldText pass nullptr for it. An
// override must cope with that null as well.
const uint8_t* TMySQLAPI::GetFieldBuf(PMYSQL_RES, PMYSQL_ROW row, uint32_t column) {
  return reinterpret_cast<const uint8_t*>(RowFields(row)[column]);
}

void TMySQLAPI::ReadFieldDataAt(PMYSQL_ROW row, uint32_t column, void* dest, size_t destOffset, size_t count) {
  ReadFieldData(row, column, static_cast<uint8_t*>(dest) + destOffset, count);
}

// On SQL NULL dest keeps its old bytes, so check IsFieldNull first if that matters. The count is
// not compared with the cell's length: it must exceed neither that length nor the room in dest.
void TMySQLAPI::ReadFieldData(PMYSQL_ROW row, uint32_t column, void* dest, size_t count) {
  const uint8_t* src = GetFieldBuf(nullptr, row, column);
  if (src && count) std::memcpy(dest, src, count);
}

void TMySQLAPI::ReadFieldText(PMYSQL_ROW row, uint32_t column, char* dest, size_t count) {
  const char* src = reinterpret_cast<const char*>(GetFieldBuf(nullptr, row, column));
  // With count 5, "abcdefgh" copies five bytes and puts the zero at dest[5]; "ab" copies two and
  // ends at dest[2]. NULL gives n = 0, so dest still becomes an empty string.
  size_t n = src ? strnlen(src, count) : 0;
  if (n) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

const uint8_t* TMySQLAPI::GetFieldBufAndOffset(PMYSQL_ROW row, uint32_t column, size_t& offset) {
  offset = 0;
  return reinterpret_cast<const uint8_t*>(RowFields(row)[column]);
}

// Reads up to the first zero byte, so binary values that may contain one need ReadFieldData with a
// length from GetFieldLengths.
std::string TMySQLAPI::GetFieldString(PMYSQL_ROW row, uint32_t column) { return Text(RowFields(row)[column]); }

// ---- statements ----

int32_t TMySQLAPI::StmtFetchRow(PMYSQL_STMT stmt, PMYSQL_ROW& row) {
  // The client library fetches into the bound result buffers.
  row = nullptr;
  // The row stays null even on success; callers must go by the returned status and read the values
  // from their bound buffers.
  return mysql_stmt_fetch(stmt);
}

// The index must be below the size unless the array is empty, which gives null. The whole array is
// converted even for a later index, so the address returned is an element inside a complete array.
void* TMySQLAPI::ConvertBinds(TMYSQL_BINDS& binds, size_t index) {
  if (!newBindLayout_) return binds.empty() ? nullptr : &binds[index];
  thread_local TMYSQL_BINDS503 converted;
  // Resets every element first, so members without a source, such as error, flags and extension,
  // are null or zero rather than left from the last conversion. This may also move the storage,
  // which ends the life of addresses returned earlier on this thread.
  converted.assign(binds.size(), MYSQL_BIND503{});
  for (size_t i = 0; i < binds.size(); ++i) {
    const MYSQL_BIND& s = binds[i];
    MYSQL_BIND503& d = converted[i];
    // Pointers are copied, not what they point to: lengths, null flags and data that the library
    // writes through them land in the caller's own memory.
    d.length = s.length;
    d.is_null = s.is_null;
    d.buffer = s.buffer;
    d.buffer_type = s.buffer_type;
    d.buffer_length = s.buffer_length;
    d.row_ptr = s.row_ptr;
    d.offset = s.offset;
    d.length_value = s.internal_length;
    d.pack_length = s.pack_length;
    d.is_unsigned = s.is_unsigned;
    d.long_data_used = s.long_data_used;
    d.is_null_value = s.internal_is_null;
  }
  return converted.empty() ? nullptr : &converted[index];
}

bool TMySQLAPI::StmtBindParams(PMYSQL_STMT stmt, TMYSQL_BINDS& binds) {
  return mysql_stmt_bind_param(stmt, ConvertBinds(binds, 0));
}

bool TMySQLAPI::StmtBindResults(PMYSQL_STMT stmt, TMYSQL_BINDS& binds) {
  return mysql_stmt_bind_result(stmt, ConvertBinds(binds, 0));
}

// The column both selects the bind and tells the library which field to read; offset is where in
// the field to start. Converting anew on each call means a buffer or buffer length changed since
// the last call takes effect.
int32_t TMySQLAPI::_mysql_stmt_fetch_column(PMYSQL_STMT stmt, TMYSQL_BINDS& binds, uint32_t column,
                                            TMyFieldLength offset) {
  MYAPI_ASSERT(column < binds.size());
  return mysql_stmt_fetch_column(stmt, ConvertBinds(binds, column), column, offset);
}

// ---- unit routines ----

void MySQLSetTimeouts(TMySQLAPI& api, PMYSQL mysql, int32_t seconds) {
  uint8_t v = api.ClientStructVer();
  // Structure versions 1 and 2 return here silently, leaving the connection's time-outs as they
  // were.
  if (v != 0 && v != 3 && v != 4) return;
  // Zero cannot be passed on as "no limit", so it becomes 365 * 24 * 3600 = 31536000 seconds.
  uint32_t value = seconds == 0 ? 31536000u : static_cast<uint32_t>(seconds);
  api.mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &value);
  api.mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &value);
}

namespace {
// Sole owners of the API objects. The accessors below lend plain pointers, which are null before
// InitMySqlApi and dangle if kept past FinalizeMySqlApi.
std::unique_ptr<TMySQLAPIDirect> gDirect;
std::unique_ptr<TMySQLAPIClient> gClient;
std::unique_ptr<TMySQLAPIEmbedded> gEmbedded;
}  // namespace

void InitMySqlApi() {
  // An existing object is kept, so a repeated call does not invalidate pointers already handed
  // out.
  if (!gDirect) gDirect = std::make_unique<TMySQLAPIDirect>();
  if (!gClient) gClient = std::make_unique<TMySQLAPIClient>();
  if (!gEmbedded) gEmbedded = std::make_unique<TMySQLAPIEmbedded>();
}

void FinalizeMySqlApi() {
  // Connections must be finished with the objects by now, since they hold plain pointers to them.
  // The order is the reverse of creation.
  gEmbedded.reset();
  gClient.reset();
  gDirect.reset();
}

TMySQLAPIDirect* MyAPIDirect() { return gDirect.get(); }
TMySQLAPIClient* MyAPIClient() { return gClient.get(); }
TMySQLAPIEmbedded* MyAPIEmbedded() { return gEmbedded.get(); }

void EndEmbeddedServerAtExit() {
  // The object itself is kept, so pointers to it stay valid; after FinalizeMySqlApi, or without
  // InitMySqlApi, this does nothing.
  if (gEmbedded) gEmbedded->EndAtExit();
}

}  // namespace zq
