// The MySQL connection, transaction and error class; see MyClasses.h.
#include "mysql/MyClasses.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MyCommand.h"
#include "mysql/MyLoader.h"
#include "mysql/MyMetaData.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlCommands.h"
#include "typemap/MyDataTypeMap.h"
#include "support/ConvertError.h"
#include "support/NumText.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

constexpr const char* kUnit = "MyClasses";

// The SSH client's handshake and login wait (its documented 30 seconds).
constexpr int32_t kSshHandshakeSeconds = 30;

#define MY_ASSERT(cond) \
  do {                  \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string AsText(const Variant& v) { return v.ToAnsiString(); }


const char* IsolationText(uint8_t level) {
  switch (level) {
    case 0: return "READ COMMITTED";
    case 1: return "READ UNCOMMITTED";
    case 2: return "REPEATABLE READ";
    case 3: return "SERIALIZABLE";
    default: throw Exception(daconsts::SUnsupportedIsolationLevel);
  }
}

}  // namespace

void RaiseError(const std::string& message) { throw Exception(message); }

void RaiseErrorFmt(const char* format, std::initializer_list<FormatArg> args) {
  throw Exception(Format(format, args));
}

// ---- TMySQLConnection: life cycle --------------------------------------------

TMySQLConnection::TMySQLConnection() {
  // The SSH port a MySQL connection string starts from.
  SSHOptions().Port = 22;
  ChooseAPI();
}

TMySQLConnection::~TMySQLConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void TMySQLConnection::ChooseAPI() {
  InitMySqlApi();
  if (embedded_)
    api_ = MyAPIEmbedded();
  else if (direct_)
    api_ = MyAPIDirect();
  else
    api_ = MyAPIClient();
}

TZqCommandClass TMySQLConnection::GetCommandClass() { return &NewObjectOf<TZqCommand, TMySQLCommand>; }
TZqRecordSetClass TMySQLConnection::GetRecordSetClass() { return &TZqRecordSet::NewRecordSet<TMySQLRecordSet>; }
TZqTransactionClass TMySQLConnection::GetTransactionClass() {
  return &NewObjectOf<TZqTransaction, TMySQLTransaction>;
}
TZqLoaderClass TMySQLConnection::GetLoaderClass() { return &NewObjectOf<TZqLoader, TMySQLLoader>; }
TZqMetaDataClass TMySQLConnection::GetMetaDataClass() { return &NewObjectOf<TZqMetaData, TMySQLMetaData>; }
TZqMapRulesClass TMySQLConnection::GetMapRulesClass() { return &NewObjectOf<TZqMapRules, TMyMapRules>; }

// Quotes alone are not enough while backslashes escape: the literal is
// escaped for the server's mode at this moment.
std::string TMySQLConnection::EscapeQuoteText(const std::string& value) {
  std::string out;
  AppendTextLiteral(out, value);
  return out;
}

void TMySQLConnection::SetupCommand(TZqCommand* command) {
  // A new command starts with the connection time-out as its own (a
  // command made elsewhere follows the connection's until it is given one).
  if (auto* my = dynamic_cast<TMySQLCommand*>(command)) my->SetCommandTimeout(connectionTimeout_);
}

void TMySQLConnection::DoError(Exception& e, bool& fail) {
  if (IsOwnConnection) {
    if (OnError) {
      uint8_t retryMode = 0;
      bool raiseFailOver = false, reconnect = false;
      OnError(e, fail, retryMode, 0, raiseFailOver, reconnect);
    }
    return;
  }
  TZqConnection::DoError(e, fail);
}

// ---- errors ------------------------------------------------------------------

std::string TMySQLConnection::ServerMessage(std::string message, bool fromServer) const {
  // The server writes its messages in the connection's character set (its
  // character_set_results); the client's own are UTF-8 already.
  if (!fromServer || utf8_ || effectiveCharset_.empty()) return message;
  try {
    return DecodeText(message);
  } catch (const Exception&) {
    return message;  // left as it came; the Python layer shows what is valid of it
  }
}

void TMySQLConnection::RaiseApiError() {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  EMyError e(static_cast<int32_t>(api_->mysql_errno(handle_)),
             ServerMessage(api_->mysql_error(handle_), api_->GetLastErrorFlag(handle_) != 0));
  RaiseLinkError(std::move(e));
}

void TMySQLConnection::RaiseStmtError(PMYSQL_STMT stmt) {
  MY_ASSERT(api_ != nullptr && stmt != nullptr);
  EMyError e(static_cast<int32_t>(api_->mysql_stmt_errno(stmt)),
             ServerMessage(api_->mysql_stmt_error(stmt), api_->GetStmtErrorFlag(stmt) != 0));
  RaiseLinkError(std::move(e));
}

void TMySQLConnection::RaiseLinkError(EMyError e) {
  // A link the server dropped, or whose stream can no longer be followed
  // (packets out of order, a malformed packet), is no longer connected:
  // the connection says so until it connects again (a pool discards it);
  // the handle goes with the next Connect or Disconnect.
  switch (e.ErrorCode()) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_MALFORMED_PACKET:
    case ER_NET_PACKETS_OUT_OF_ORDER:
      // The rest of that reply may still come: the stream is closed, so the
      // next call says the server has gone instead of reading it.
      if (TMySqlSession* session = DirectSession(); session && session->Net) session->Net->Close();
      LinkClosed();
      break;
    default:
      // Whatever else ended the transport (a message past the bound, the
      // error a server sends as it drops the session) ended the link too.
      if (TMySqlSession* session = DirectSession(); session && session->Net && !session->Net->Vio()) LinkClosed();
      break;
  }
  TZqConnection::RaiseError(std::move(e));
}

void TMySQLConnection::CheckErrorIfFalse(bool ok, void*) {
  if (!ok) RaiseApiError();
}

void TMySQLConnection::CheckErrorIfTrue(int32_t status, void*) {
  if (status != 0) RaiseApiError();
}

void TMySQLConnection::CheckError(void*) {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  if (api_->mysql_errno(handle_) != 0) RaiseApiError();
}

void TMySQLConnection::CheckStmtError(PMYSQL_STMT stmt, int32_t status, void*) {
  if (status != 0) RaiseStmtError(stmt);
}

// ---- connect -----------------------------------------------------------------

bool TMySQLConnection::CharsetIsDefault() const {
  // UseUnicode asks for UTF-8 whatever the key says, unless the key names a
  // UTF-8 set itself.
  if (useUnicode_) return !IsUtf8Charset(charset_);
  return charset_.empty();
}

bool TMySQLConnection::ServerKnowsUtf8mb4() const {
  if (!serverKnown_) return true;  // asked before the greeting: the session decides
  const TServerVersion& v = serverVersion_;
  if (v.MariaDB) return true;
  return v.Major > 5 || (v.Major == 5 && (v.Minor > 5 || (v.Minor == 5 && v.Release >= 3)));
}

std::string TMySQLConnection::ChooseCharset() const {
  if (!CharsetIsDefault()) return charset_;
  return ServerKnowsUtf8mb4() ? "utf8mb4" : "utf8";
}

void TMySQLConnection::SetConnectOptions() {
  TMySQLAPI& api = *api_;
  int32_t timeout = connectionTimeout_;
  CheckErrorIfTrue(api.mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout));
  const std::string chosen = ChooseCharset();
  UseCharset(chosen, chosen);
  auto* direct = dynamic_cast<TMySQLAPIDirect*>(api_);
  if (!CharsetIsDefault()) {
    // An explicit set is used as given.
    CheckErrorIfTrue(api.mysql_options(handle_, MYSQL_SET_CHARSET_NAME, effectiveCharset_));
  } else if (!direct) {
    // The native session picks utf8mb4 or utf8 from the greeting itself.
    CheckErrorIfTrue(api.mysql_options(handle_, MYSQL_SET_CHARSET_NAME, std::string("utf8")));
  }
  if (direct) {
    direct->SetDialogCallback(handle_, OnDialog);
    direct->SetUtf8(handle_, utf8_);
    direct->SetOptionObjects(handle_, &HttpOptions(), &ProxyOptions(), &SSLOptions(), &SSHOptions());
    direct->SetIPVersion(handle_, ipVersion_);
    direct->SetAllowClearTextPassword(handle_, allowClearTextPassword_);
    direct->SetPublicKeyOptions(handle_, allowPublicKeyRetrieval_, serverPublicKeyFile_);
  }
  TSSLOptions& ssl = SSLOptions();
  auto passSSL = [&] {
    std::replace(ssl.CA.begin(), ssl.CA.end(), '\\', '/');
    std::replace(ssl.Cert.begin(), ssl.Cert.end(), '\\', '/');
    std::replace(ssl.Key.begin(), ssl.Key.end(), '\\', '/');
    api.mysql_ssl_set(handle_, ssl.Key, ssl.Cert, ssl.CA, "", ssl.Cipher);
  };
  // A certificate, key or CA file means TLS is wanted whatever the protocol
  // says; the native session reads that from the options itself.
  const bool tlsFiles = ssl.Enabled || !ssl.CA.empty() || !ssl.Cert.empty() || !ssl.Key.empty();
  if (tlsFiles && !direct && protocol_ != TMyProtocol::mpSSL && protocol_ != TMyProtocol::mpSSLHttp) passSSL();
  switch (protocol_) {
    case TMyProtocol::mpSSL:
    case TMyProtocol::mpSSLHttp: passSSL(); break;
    case TMyProtocol::mpHttp:
      if (!direct) zq::RaiseError(myconsts::SWrongProtocol);
      break;
    case TMyProtocol::mpTCP:
    case TMyProtocol::mpPipe:
    case TMyProtocol::mpMemory:
      if (IsClient41()) {
        uint32_t p = protocol_ == TMyProtocol::mpTCP ? 1 : protocol_ == TMyProtocol::mpPipe ? 3 : 4;
        CheckErrorIfTrue(api.mysql_options(handle_, MYSQL_OPT_PROTOCOL, &p));
        size_t comma = server_.find(',');
        if (protocol_ == TMyProtocol::mpMemory && comma != std::string::npos)
          CheckErrorIfTrue(api.mysql_options(handle_, 10, server_.substr(comma + 1)));
      } else if (protocol_ == TMyProtocol::mpPipe) {
        uint32_t zero = 0;
        CheckErrorIfTrue(api.mysql_options(handle_, MYSQL_OPT_NAMED_PIPE, &zero));
      }
      break;
    case TMyProtocol::mpDefault: break;
    default:
      throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                             {"TMySQLConnection.Connect", "FProtocol", std::to_string(static_cast<int>(protocol_))}));
  }
}

void TMySQLConnection::Connect(const std::string& connectString) {
  if (GetConnected()) return;
  serverVersionText_.clear();
  serverVersion_ = TServerVersion{};
  serverKnown_ = false;
  maxAllowedPacket_ = 0;
  seenCharsetReports_ = 0;
  seenResultsReports_ = 0;
  seenSchemaReports_ = 0;
  newGenerationDue_ = false;
  charsetFollowed_ = false;
  // Connects of other threads may start the embedded server at once: its
  // parameters and the start are one step.
  if (api_->IsEmbedded())
    static_cast<TMySQLAPIEmbedded*>(api_)->InitializeEmbedded(embeddedParams_);
  else
    api_->InitializeClient();
  // The whole connect (transport, proxy, TLS, the server's greeting, login
  // and the statements sent below) ends by one point counted from here, so
  // that a peer that keeps sending a little never holds it open. The SSH
  // handshake and login have a bound of their own (kSshHandshakeSeconds) on
  // top, which the SSH client keeps as its deadline.
  int32_t connectSeconds = connectionTimeout_;
  if (connectSeconds > 0 && SSHOptions().Enabled) connectSeconds += kSshHandshakeSeconds;
  TWaitDeadline connectDeadline(DeadlineAfter(connectSeconds));
  try {
    if (handle_) Disconnect();
    MY_ASSERT(handle_ == nullptr);
    handle_ = api_->mysql_init(nullptr);
    if (!handle_) {
      EMyError e(0, "The connection handle could not be created");
      TZqConnection::RaiseError(std::move(e));
    }
    SetConnectOptions();
    uint64_t flags = 2;  // found rows
    if (IsClient41()) flags |= CLIENT_MULTI_STATEMENTS;
    if (compress_) flags |= CLIENT_COMPRESS;
    if (interactive_) flags |= 1024;
    size_t comma = server_.find(',');
    std::string host = server_.substr(0, comma);
    if (host.empty()) host = "localhost";
    // As with shared memory's name, the local socket's path may follow the
    // host after a comma ("localhost,/run/mysqld/mysqld.sock"); none means
    // the server's usual socket.
    std::string socketPath;
    if (protocol_ == TMyProtocol::mpPipe && comma != std::string::npos) socketPath = server_.substr(comma + 1);
    // Narrow strings are UTF-8 already.
    CheckErrorIfFalse(api_->mysql_real_connect(handle_, host, username_, password_, GetDatabase(),
                                               static_cast<uint32_t>(port_), socketPath, flags) != nullptr);
    SetConnected(true);
    OwnsHandle = true;
    // The statements the connection sends itself wait no longer than a
    // command would.
    MySQLSetTimeouts(*api_, handle_, connectionTimeout_);
    TZqConnection::Connect(connectString);
    serverVersionText_ = api_->mysql_get_server_info(handle_);
    serverVersion_ = ParseServerVersion(serverVersionText_);
    serverVersion_.MariaDB = serverVersionText_.find("MariaDB") != std::string::npos;
    serverKnown_ = true;
    multiStatementsOff_ = false;
    ApplyCharset(true);
    // The sessions's reports of its set (which the servers' default lists
    // name) are followed until a text names the list.
    const TMySqlSession* session = DirectSession();
    charsetFollowed_ = session && session->TracksSessionState();
    CheckBackslashes();
    HoldAutoCommit();
    ApplyAnsiQuotesMode();
    if (GetIsolationLevel() != 0) SetIsolationLevel(GetIsolationLevel());
    ApplyAutoCommit();
  } catch (...) {
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
}

void TMySQLConnection::Disconnect() {
  // The kept statements live on the handle: they go first. The session's
  // end frees them on the server, so a direct session about to quit sends
  // no close for each. Dropping one does not throw (its close swallows
  // errors); should anything else, the session is open still and closes
  // the statements it drops from then on.
  if (api_) {
    TMySqlSession* session = handle_ && OwnsHandle ? DirectSession() : nullptr;
    if (session) session->Ending = true;
    try {
      stmtCache_.Clear(*api_);
    } catch (...) {
      if (session) session->Ending = false;
      throw;
    }
  }
  PMYSQL h = std::exchange(handle_, nullptr);
  if (h && OwnsHandle && api_) api_->mysql_close(h);
  mode_.Reset();
  LinkClosed();
}

bool TMySQLConnection::AbandonPendingResults() {
  TMySqlSession* s = DirectSession();
  if (!s || !s->Net) return false;
  if (!s->Net->Vio() || !s->AnswerUnread()) return s->Net->Abandoned();
  s->Net->Abandon();
  LinkClosed();
  return true;
}

void TMySQLConnection::Ping() {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  MySQLSetTimeouts(*api_, handle_, connectionTimeout_);
  if (api_->mysql_ping(handle_) != 0) RaiseApiError();
}

void TMySQLConnection::CheckIsValid() {
  bool valid = api_ && handle_ && api_->mysql_ping(handle_) == 0 && api_->mysql_ping(handle_) == 0;
  IsValid = valid;
}

bool TMySQLConnection::HandshakeSetNames(const std::string& charset) const {
  const TMySqlSession* session = DirectSession();
  if (!session || !(session->ClientFlags & CLIENT_PROTOCOL_41)) return false;
  // The handshake's collation sets character_set_client, _connection and
  // _results to its set and collation_connection to itself; SET NAMES sets
  // the same three and the set's default collation. The table's ids are
  // those defaults where the servers keep their compiled ones (MariaDB
  // before 11.2, MySQL before 8.0). Only the UTF-8 sets: without SET NAMES
  // the session's reports are not known to come, and literals then travel
  // as UTF-8 for the server to convert, which changes nothing only there.
  const TServerVersion& v = serverVersion_;
  const bool tableDefaults = v.MariaDB ? (v.Major < 11 || (v.Major == 11 && v.Minor < 2)) : v.Major < 8;
  if (!tableDefaults || !IsUtf8Charset(charset)) return false;
  const uint16_t id = GetCharsetId(charset);
  return id != 0 && session->ClientCharset == charset && session->HandshakeCharsetId() == id;
}

void TMySQLConnection::ApplyCharset(bool afterHandshake) {
  if (!IsServer41()) {
    useUnicode_ = false;
    utf8_ = false;
    maxBytesPerChar_ = 1;
    return;
  }
  std::string cs = ChooseCharset();
  if (cs.empty()) return;
  const TCharset* entry = FindCharset(cs);
  if (!entry && cs != "utf8mb3") throw Exception(Format(myconsts::SUnknownCharset, {cs}));
  TMySqlSession* session = DirectSession();
  const uint32_t reports = session ? session->CharsetReports : 0;
  bool reported = false;
  // Nothing to change after a handshake that set it: no round trip.
  if (!afterHandshake || !HandshakeSetNames(cs)) {
    // The name is one of the table's plain names: safe inside the quotes.
    ExecuteDirect("SET NAMES '" + cs + "'");
    reported = session && session->CharsetReports != reports;
  }
  // Without the server's report the session's set is the one asked for.
  if (!reported) {
    if (session) {
      session->SetClientCharset(cs);
      session->ResultsCharset = session->ClientCharset;
    }
    UseCharset(cs, cs);
  }
  FollowSessionCharset();
}

TMySqlSession* TMySQLConnection::DirectSession() const {
  if (!handle_ || !api_ || api_ != MyAPIDirect()) return nullptr;
  return static_cast<TMySqlSession*>(handle_);
}

void TMySQLConnection::UseCharset(std::string_view name, std::string_view results) const {
  effectiveCharset_ = std::string(name);
  utf8_ = IsUtf8Charset(effectiveCharset_);
  const TCharset* entry = FindCharset(effectiveCharset_);
  maxBytesPerChar_ = static_cast<uint16_t>(entry ? entry->MaxLen : (IsUtf8Charset(name) ? 3 : 1));
  converter_ = nullptr;
  unconvertible_ = false;
  try {
    converter_ = MyTextConverter(effectiveCharset_);
  } catch (const EMyCharsetError&) {
    unconvertible_ = true;  // only text that needs no conversion can be sent
  }
  resultsConverter_ = nullptr;
  // An empty or NULL result set means results come unconverted: metadata
  // in UTF-8, values in their columns' sets.
  if (!results.empty() && results != "null") {
    try {
      resultsConverter_ = MyTextReader(results);
    } catch (const EMyCharsetError&) {
    }
  }
}

void TMySQLConnection::FollowSessionCharset() const {
  TMySqlSession* session = DirectSession();
  if (!session || (session->CharsetReports == seenCharsetReports_ && session->ResultsReports == seenResultsReports_))
    return;
  seenCharsetReports_ = session->CharsetReports;
  seenResultsReports_ = session->ResultsReports;
  UseCharset(session->ClientCharset, session->ResultsCharset);
}

void TMySQLConnection::NewStatementGeneration() {
  newGenerationDue_ = true;
  FollowSchemaReports();
}

void TMySQLConnection::FollowSchemaReports() {
  const TMySqlSession* session = DirectSession();
  if (session && session->SchemaReports != seenSchemaReports_) {
    seenSchemaReports_ = session->SchemaReports;
    newGenerationDue_ = true;
  }
  if (!newGenerationDue_) return;
  // The kept statements' closes wait until the answer in hand is read: a
  // close sent between its packets would take their place. No command
  // prepares or runs meanwhile.
  if (session && session->AnswerUnread() && session->Net && session->Net->Vio()) return;
  newGenerationDue_ = false;
  stmtCache_.NewGeneration(*api_);
}

void TMySQLConnection::NoteStatementText(std::string_view sql) {
  // A text that may change what the session reports: text beyond ASCII
  // goes quoted only where the session answers that it reads the set
  // statements are converted to. (Quoted text is safe in any set; the
  // answer keeps it exact.)
  if (charsetFollowed_ && ContainsNoCase(sql, "session_track")) charsetFollowed_ = false;
}

const TMyTextConverter* TMySQLConnection::ColumnConverter(uint32_t collationId) const {
  const std::string_view name = CollationCharsetName(collationId);
  if (name == "binary") return nullptr;
  if (!name.empty()) return MyTextConverter(name);
  if (const std::string_view wide = WideCollationSet(collationId); !wide.empty()) return MyTextReader(wide);
  FollowSessionCharset();
  return resultsConverter_;
}

const TMyTextConverter* TMySQLConnection::WideResultsReader() const {
  FollowSessionCharset();
  return resultsConverter_ && IsWideCharset(resultsConverter_->Name()) ? resultsConverter_ : nullptr;
}

bool TMySQLConnection::ResultsMayBeBinary() const {
  const TMySqlSession* session = DirectSession();
  return !session || !charsetFollowed_ || session->ResultsCharset == "binary";
}

void TMySQLConnection::ApplyAutoCommit() {
  if (!autoCommitChosen_ || !api_ || !handle_) return;
  // The waiting SET carries it; a mode chosen since goes after it, once
  // the status word says what it left.
  if (mode_.Held.Pending) {
    if (mode_.Held.AutoCommitOn == GetAutoCommit()) return;
    SettleSqlMode();
  }
  uint32_t status = 0;
  if (api_->GetServerStatus(handle_, status) && ((status & SERVER_STATUS_AUTOCOMMIT) != 0) == GetAutoCommit()) return;
  ExecuteDirect(GetAutoCommit() ? "SET autocommit=1" : "SET autocommit=0");
}

void TMySQLConnection::CheckBackslashes() {
  bool knowsStatus = false;
  if (api_ && handle_) {
    uint32_t status = 0;
    knowsStatus = api_->GetServerStatus(handle_, status);
  }
  if (checkBackslashes_ && !IsServer41())
    RaiseErrorFmt(myconsts::SUnsupportedSQLMode, {"NO_BACKSLASH_ESCAPES server variable", "CheckBackslashes", "False"});
  // An API that cannot report the status word is asked for the mode once.
  if (checkBackslashes_ || (!knowsStatus && IsServer41())) ReadSqlMode();
}

void TMySQLConnection::HoldAutoCommit() {
  mode_.Reset();
  TMySqlSession* session = DirectSession();
  uint32_t status = 0;
  if (!session || !autoCommitChosen_ || !api_->GetServerStatus(handle_, status) ||
      ((status & SERVER_STATUS_AUTOCOMMIT) != 0) == GetAutoCommit())
    return;
  // Over a compressed link packets are not joined: ApplyAutoCommit sends it
  // at once. Otherwise it goes in the same write as the first command.
  if ((session->ClientFlags & CLIENT_COMPRESS) != 0) return;
  session->Prelude = GetAutoCommit() ? "SET @@session.autocommit = 1" : "SET @@session.autocommit = 0";
  mode_.Held.AutoCommitOn = GetAutoCommit();
  mode_.Held.Pending = true;
}

void TMySQLConnection::SettleSqlMode() const {
  if (!mode_.Held.Pending) return;
  TMySqlSession* session = DirectSession();
  mode_.Held = {};
  if (!session) return;
  // The connection's own state, settled from calls that only look at it.
  auto* self = const_cast<TMySQLConnection*>(this);
  const std::string text = std::exchange(session->Prelude, std::string());
  if (!text.empty())
    self->ExecuteAutoCommitSet(text);
  else
    ReadPreludeAnswer(*session);
}

uint32_t TMySQLConnection::StatementCount() const {
  if (const TMySqlSession* session = DirectSession()) return session->Statements;
  uint32_t count = 0;
  if (api_ && handle_) api_->StatementCount(handle_, count);
  return count;
}

bool TMySQLConnection::CountsStatements() const {
  if (DirectSession()) return true;
  uint32_t count = 0;
  return api_ && handle_ && api_->StatementCount(handle_, count);
}

void TMySQLConnection::ReadSqlMode() const {
  auto* self = const_cast<TMySQLConnection*>(this);
  TMySqlSession* session = DirectSession();
  // A link that is gone (a time-out in an earlier question) says so.
  if (session && session->Net && !session->Net->Vio())
    self->RaiseLinkError(EMyError(CR_SERVER_GONE_ERROR, std::string(GetClientErrorText(CR_SERVER_GONE_ERROR))));
  // A question cannot go while an answer is unread; the mode is not
  // guessed meanwhile. The refusal leaves that answer unread, so the link
  // goes, as for any command refused so.
  if (session && session->AnswerUnread()) {
    self->AbandonPendingResults();
    throw EMyError(CR_COMMANDS_OUT_OF_SYNC,
                   "The session's sql_mode is not known and cannot be asked while another statement's answer is "
                   "unread: the connection is closed");
  }
  // Binary strings: no character_set_results changes their bytes. The set
  // the session reads statements in comes with the mode, as of the same
  // moment.
  std::vector<TRow> rows;
  try {
    rows = self->QueryDirect(
        "SELECT CAST(@@session.sql_mode AS BINARY), CAST(@@session.character_set_client AS BINARY)", 1);
  } catch (const EMyError& e) {
    // The server's refusal is the question's, not the statement's (which
    // was never sent); the client's own errors stay as they are.
    if (e.ErrorCode() >= 2000 && e.ErrorCode() < 3000) throw;
    throw EMyError(e.ErrorCode(), std::string(kSqlModeAskFailed) + ": " + e.what(), e.Level);
  }
  // The reply may carry a report of its own: the answer is as recent.
  FollowSqlModeReports();
  FollowSessionCharset();
  const auto isName = [](const std::optional<std::string>& cell) {
    if (!cell || cell->empty()) return false;
    for (const char c : *cell)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  };
  if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0] || !TSqlModeFlags::Wellformed(*rows[0][0]) ||
      !isName(rows[0][1]))
    throw EMyError(CR_MALFORMED_PACKET,
                   "The session's answer on its sql_mode and character set could not be read: nothing that "
                   "depends on them was sent");
  mode_.TakeAnswer(*rows[0][0], *rows[0][1], StatementCount());
}

const TSqlModeFlags& TMySQLConnection::SessionMode() const {
  FollowSqlModeReports();
  if (!mode_.Known(StatementCount())) ReadSqlMode();
  return mode_.Flags();
}

void TMySQLConnection::FollowSqlModeReports() const {
  // A report is the session's own word, whoever asked for it: the mode
  // last seen (a later statement may have changed it unreported).
  TMySqlSession* session = DirectSession();
  if (session && mode_.NewReport(session->SqlModeReports)) mode_.TakeReport(session->SqlMode, session->SqlModeReports);
}

void TMySQLConnection::ApplyAnsiQuotesMode() {
  if (ansiQuotesMode_ != TAnsiQuotesMode::aqDefault && !IsServer41())
    RaiseErrorFmt(myconsts::SUnsupportedSQLMode, {"ANSI_QUOTES server variable", "AnsiQuotesMode", "aqDefault"});
  if (ansiQuotesMode_ == TAnsiQuotesMode::aqAllow)
    ExecuteDirect("SET @@session.sql_mode=(SELECT CONCAT(@@session.sql_mode, ',ANSI_QUOTES'))");
  else if (ansiQuotesMode_ == TAnsiQuotesMode::aqDenied)
    ExecuteDirect("SET @@session.sql_mode=(SELECT REPLACE(@@session.sql_mode, 'ANSI_QUOTES', ''))");
}

void TMySQLConnection::SetIsolationLevel(uint8_t value) {
  const char* text = IsolationText(value);
  if (GetConnected()) ExecuteDirect(std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + text);
  TZqConnection::SetIsolationLevel(value);
}

void TMySQLConnection::SetDatabaseProp(const std::string& name) {
  if (name == GetDatabase()) return;
  SetDatabase(name);
  if (GetConnected() && !name.empty()) {
    // Kept statements name the tables of the old database.
    stmtCache_.NewGeneration(*api_);
    CheckErrorIfTrue(api_->mysql_select_db(handle_, name));
  }
}

// ---- statements of the connection --------------------------------------------

void TMySQLConnection::RefuseSurplus(const std::string& sql, PMYSQL_RES res, const char* what, size_t owed) {
  // The link goes first: freeing the result must not read the rest.
  if (!AbandonPendingResults()) LinkClosed();
  if (res) api_->mysql_free_result(res);
  const std::string head = sql.size() <= 60 ? sql : sql.substr(0, 57) + "...";
  throw EMyError(CR_UNKNOWN_ERROR,
                 Format(myconsts::SOwnStatementSurplus, {head, static_cast<int64_t>(owed), std::string(what)}));
}

void TMySQLConnection::DrainResults(const std::string& sql, int32_t answers) {
  for (int32_t answered = 1;; ++answered) {
    CheckInterrupt();
    PMYSQL_RES res = api_->mysql_use_result(handle_);
    if (res) {
      // None of the connection's own statements gives rows.
      if (api_->mysql_fetch_row(res)) RefuseSurplus(sql, res, "rows", 0);
      uint32_t err = api_->mysql_errno(handle_);
      api_->mysql_free_result(res);
      if (err != 0) RaiseApiError();
    } else {
      CheckError();
    }
    if (!api_->mysql_more_results(handle_)) return;
    if (answered >= answers) RefuseSurplus(sql, nullptr, "answers", static_cast<size_t>(answers));
    CheckErrorIfTrue(api_->mysql_next_result(handle_) > 0 ? 1 : 0);
  }
}

void TMySQLConnection::ExecuteDirect(const std::string& sql, int32_t answers) {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  stmtCache_.NoteStatement(*api_, sql);
  std::string text = EncodeSQL(sql);
  // A statement run so may change the session's mode (a SET): an answer
  // before it does not hold after it. (The questions of QueryDirect do.)
  CheckErrorIfTrue(api_->mysql_real_query(handle_, text.data(), text.size()));
  DrainResults(sql, answers);
}

void TMySQLConnection::ExecuteAutoCommitSet(const std::string& sql) {
  try {
    ExecuteDirect(sql);
  } catch (const EMyError& e) {
    // The client's own errors (the link lost) stay as they are.
    if (e.ErrorCode() >= 2000 && e.ErrorCode() < 3000) throw;
    throw EMyError(e.ErrorCode(), std::string(kAutoCommitSetFailed) + ": " + e.what(), e.Level);
  }
}

uint64_t TMySQLConnection::MaxAllowedPacket() {
  if (maxAllowedPacket_ == 0) {
    const std::vector<TRow> rows = QueryDirect("SELECT @@max_allowed_packet", 1);
    uint64_t value = 0;
    if (!rows.empty() && !rows[0].empty() && rows[0][0]) value = std::strtoull(rows[0][0]->c_str(), nullptr, 10);
    // The protocol's own default when the server does not say.
    maxAllowedPacket_ = value > 0 ? value : 16u << 20;
  }
  return maxAllowedPacket_;
}

std::vector<TMySQLConnection::TRow> TMySQLConnection::QueryDirect(const std::string& sql, size_t maxRows,
                                                                   std::vector<uint32_t>* collations) {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  stmtCache_.NoteStatement(*api_, sql);
  std::string text = EncodeSQL(sql);
  const uint32_t before = StatementCount();
  CheckErrorIfTrue(api_->mysql_real_query(handle_, text.data(), text.size()));
  mode_.OwnStatements(before, StatementCount());
  std::vector<TRow> rows;
  if (collations) collations->clear();
  PMYSQL_RES res = api_->mysql_use_result(handle_);
  if (res) {
    uint32_t n = api_->mysql_num_fields(res);
    if (collations) {
      for (uint32_t i = 0; i < n; ++i) {
        TMYSQL_FIELD field;
        api_->GetFieldInfo(res, i, utf8_, field);
        collations->push_back(field.CharsetNr);
      }
    }
    while (PMYSQL_ROW row = api_->mysql_fetch_row(res)) {
      // A row beyond those the question is owed ends the reading at once.
      if (rows.size() >= maxRows) RefuseSurplus(sql, res, "rows", maxRows);
      TRow r;
      r.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        if (api_->IsFieldNull(row, i))
          r.emplace_back(std::nullopt);
        else
          r.emplace_back(api_->GetFieldString(row, i));
      }
      rows.push_back(std::move(r));
    }
    uint32_t err = api_->mysql_errno(handle_);
    api_->mysql_free_result(res);
    if (err != 0) RaiseApiError();
  } else {
    CheckError();
  }
  // A question is one statement: one answer.
  if (api_->mysql_more_results(handle_)) RefuseSurplus(sql, nullptr, "answers", 1);
  return rows;
}

std::vector<TMySQLConnection::TRow> TMySQLConnection::QueryText(const std::string& sql, size_t maxRows) {
  std::vector<uint32_t> collations;
  std::vector<TRow> rows = QueryDirect(sql, maxRows, &collations);
  for (TRow& row : rows) {
    for (size_t i = 0; i < row.size() && i < collations.size(); ++i) {
      if (!row[i]) continue;
      if (const std::string_view wide = WideCollationSet(collations[i]); !wide.empty()) {
        row[i] = WideToUtf8(*row[i], wide);
      } else if (const TMyTextConverter* converter = ColumnConverter(collations[i]);
                 converter && !(converter->AsciiReadsAsAscii() && IsAsciiText(*row[i]))) {
        std::string text;
        converter->ToUtf8(reinterpret_cast<const uint8_t*>(row[i]->data()), row[i]->size(), text);
        row[i] = std::move(text);
      }
    }
  }
  return rows;
}

std::unique_ptr<TMyErrors> TMySQLConnection::ReadWarnings() {
  std::unique_ptr<TMyErrors> list;
  // At most max_error_count rows, whose largest value is 65535.
  for (const TRow& row : QueryDirect("SHOW WARNINGS", 65535)) {
    if (row.size() < 3 || !row[2]) continue;
    std::string code = row[1] ? *row[1] : "0";
    std::string level = row[0] ? DecodeText(*row[0]) : "Warning";
    if (!list) list = std::make_unique<TMyErrors>();
    list->Add(std::make_unique<EMyError>(StrToInt(code), DecodeText(*row[2]), level));
  }
  return list;
}

// ---- questions -----------------------------------------------------------------

bool TMySQLConnection::IsClient41() const {
  MY_ASSERT(api_ != nullptr);
  uint8_t v = api_->ClientStructVer();
  return v == 0 || v == 3 || v == 4;
}

bool TMySQLConnection::IsServer41() const {
  MY_ASSERT(api_ != nullptr);
  const TServerVersion& v = serverVersion_;
  return v.Major >= 5 || (v.Major == 4 && v.Minor >= 1);
}

bool TMySQLConnection::SupportsFractionalSeconds() const {
  MY_ASSERT(api_ != nullptr);
  const TServerVersion& v = serverVersion_;
  return v.Major >= 6 || (v.Major == 5 && v.Minor >= 6) || (v.MariaDB && v.Major == 5 && v.Minor >= 3);
}

bool TMySQLConnection::SupportsReadOnlyTransactions() const {
  MY_ASSERT(api_ != nullptr);
  const TServerVersion& v = serverVersion_;
  return v.Major >= 6 || (v.Major == 5 && v.Minor >= 7) || (v.Major == 5 && v.Minor == 6 && v.Release >= 5);
}

uint32_t TMySQLConnection::GetWarningCount() {
  MY_ASSERT(api_ != nullptr && handle_ != nullptr);
  return api_->GetWarningCount(handle_);
}

bool TMySQLConnection::GetBackslashEscapes() const { return !SessionMode().NoBackslashEscapes; }

bool TMySQLConnection::GetAnsiQuotes() const { return SessionMode().AnsiQuotes; }

void TMySQLConnection::SetMultiStatements(bool on) {
  if (on != multiStatementsOff_ || !api_ || !handle_ || !IsClient41() || !IsServer41()) return;
  // The embedded library cannot change the option (it fails inside its
  // answer); its sessions count their statements, so a text with values
  // is read in the mode the session answered just before it, as it was
  // written.
  if (!api_->ChangesServerOptions()) return;
  CheckErrorIfTrue(api_->mysql_set_server_option(handle_, on ? 0 : 1));
  multiStatementsOff_ = !on;
}

TMyLexMode TMySQLConnection::LexMode() const {
  SessionMode();
  return KnownLexMode();
}

TMyLexMode TMySQLConnection::LexMode(std::string_view text) const {
  // Any mode reads such a text alike: the flags as last learned do.
  if (!ReadsByMode(text)) return KnownLexMode();
  TMyLexMode mode = LexMode();
  if (!mode.CommentBytes && ReadsBySet(text))
    throw EMyCharsetError(Format(myconsts::SCharsetNoClasses,
                                 {"the character set " + ReadingCharset(), std::string("DEL or a character beyond ASCII")}),
                          myconsts::kErrCharsetNoConversion);
  return mode;
}

bool TMySQLConnection::ReadsByMode(std::string_view text) {
  // One memchr a character: a statement text may be many megabytes.
  return text.find('\\') != std::string_view::npos || ReadsByQuoting(text) || ReadsBySet(text);
}

bool TMySQLConnection::ReadsBySet(std::string_view text) {
  // Bytes below 0x7F are classed alike in every set (UTF-8 text converts
  // them to themselves); a character beyond ASCII is a byte of the set's
  // own class.
  for (size_t at = text.find("--"); at != std::string_view::npos; at = text.find("--", at + 1))
    if (at + 2 < text.size() && static_cast<uint8_t>(text[at + 2]) >= 0x7F) return true;
  return false;
}

const std::string& TMySQLConnection::ReadingCharset() const {
  FollowSessionCharset();
  return mode_.Known(StatementCount()) ? mode_.AnsweredCharset() : effectiveCharset_;
}

bool TMySQLConnection::ReadsByQuoting(std::string_view text) {
  return text.find('"') != std::string_view::npos || text.find('[') != std::string_view::npos;
}

TMyLexMode TMySQLConnection::KnownLexMode() const {
  TMyLexMode mode;
  const TSqlModeFlags& flags = mode_.Flags();
  mode.BackslashEscapes = !flags.NoBackslashEscapes;
  mode.AnsiQuotes = flags.AnsiQuotes;
  mode.BracketNames = flags.BracketNames;
  // The bytes go in the set the connection converts to and are read in the
  // set the session answered it reads, where it did with nothing sent
  // since; else in the set last known (which only a text that reads alike
  // in every set is lexed in).
  const std::string& reading = ReadingCharset();
  if (reading != commentBytesSet_) {
    commentBytes_ = LineCommentBytes(reading);
    commentBytesSet_ = reading;
  }
  mode.Converter = converter_;
  mode.CommentBytes = commentBytes_;
  if (serverKnown_) {
    mode.ServerVersion = static_cast<uint32_t>(std::max(serverVersion_.Major, 0)) * 10000 +
                         static_cast<uint32_t>(std::clamp(serverVersion_.Minor, 0, 99)) * 100 +
                         static_cast<uint32_t>(std::clamp(serverVersion_.Release, 0, 99));
    mode.MariaDB = serverVersion_.MariaDB;
  }
  return mode;
}

std::string TMySQLConnection::GetServerVersion() {
  return std::to_string(serverVersion_.Major) + "." + std::to_string(serverVersion_.Minor) + "." +
         std::to_string(serverVersion_.Release);
}

std::string TMySQLConnection::GetServerVersionFull() { return serverVersionText_; }

std::string TMySQLConnection::GetClientVersion() {
  MY_ASSERT(api_ != nullptr);
  if (api_->IsLibraryLoaded()) {
    if (api_->ClientVersion().empty()) api_->InitializeClient();
    return api_->ClientVersion();
  }
  api_->InitializeClient();
  std::string v = api_->ClientVersion();
  api_->FreeClientLibrary();
  return v;
}

// ---- copying -------------------------------------------------------------------

void TMySQLConnection::Assign(const TZqConnection& source) {
  TZqConnection::Assign(source);
  const auto* s = dynamic_cast<const TMySQLConnection*>(&source);
  if (!s) return;
  SetDatabase(s->GetDatabase());
  port_ = s->port_;
  compress_ = s->compress_;
  useUnicode_ = s->useUnicode_;
  charset_ = s->charset_;
  UseCharset(s->effectiveCharset_, s->effectiveCharset_);
  connectionTimeout_ = s->connectionTimeout_;
  protocol_ = s->protocol_;
  smallBigIntAsInt32_ = s->smallBigIntAsInt32_;
  zeroDateAsNull_ = s->zeroDateAsNull_;
  embedded_ = s->embedded_;
  direct_ = s->direct_;
  ipVersion_ = s->ipVersion_;
  bcdByPrecision_ = s->bcdByPrecision_;
  checkBackslashes_ = s->checkBackslashes_;
  interactive_ = s->interactive_;
  embeddedParams_ = s->embeddedParams_;
  api_ = s->api_;
  ansiQuotesMode_ = s->ansiQuotesMode_;
  enableVectors_ = s->enableVectors_;
  allowClearTextPassword_ = s->allowClearTextPassword_;
  allowPublicKeyRetrieval_ = s->allowPublicKeyRetrieval_;
  serverPublicKeyFile_ = s->serverPublicKeyFile_;
  autoCommitChosen_ = s->autoCommitChosen_;
  OnDialog = s->OnDialog;
}

void TMySQLConnection::AssignConnect(TZqConnection* source) {
  if (source == this) return;
  Disconnect();
  if (!source) return;
  Assign(*source);
  auto* s = dynamic_cast<TMySQLConnection*>(source);
  if (!s) return;
  s->SettleSqlMode();
  handle_ = s->handle_;
  serverVersionText_ = s->serverVersionText_;
  serverVersion_ = s->serverVersion_;
  serverKnown_ = s->serverKnown_;
  // The session's mode as the owner knows it; a SET it still holds stays
  // with it.
  mode_ = s->mode_;
  mode_.Held = {};
  maxBytesPerChar_ = s->maxBytesPerChar_;
  charsetFollowed_ = s->charsetFollowed_;
  seenCharsetReports_ = 0;
  seenResultsReports_ = 0;
  GetInternalTransaction()->AssignConnect(*s->GetInternalTransaction());
  SetConnected(handle_ != nullptr);
  OwnsHandle = false;
}

// ---- properties ----------------------------------------------------------------

bool TMySQLConnection::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propAutoCommitMode:
      TZqConnection::SetProp(id, value);
      autoCommitChosen_ = true;
      if (GetConnected()) ApplyAutoCommit();
      return true;
    case propConnectionTimeout:
      connectionTimeout_ = value.ToInt32();
      if (GetConnected() && handle_) MySQLSetTimeouts(*api_, handle_, connectionTimeout_);
      return true;
    case propDatabase: SetDatabaseProp(AsText(value)); return true;
    case propPort: port_ = value.ToInt32(); return true;
    case propIPVersion: ipVersion_ = static_cast<TIPVersion>(value.ToInt32()); return true;
    case propUseUnicode: {
      bool v = value.ToBool();
      if (v != useUnicode_) {
        useUnicode_ = v;
        if (GetConnected()) ApplyCharset();
      }
      return true;
    }
    case propCompress: compress_ = value.ToBool(); return true;
    case propCharacterSet: {
      std::string v = Lower(Trim(AsText(value)));
      // Checked here, so that only names of the table reach SET NAMES.
      if (!v.empty() && !FindCharset(v) && v != "utf8mb3")
        throw Exception(Format(myconsts::SUnknownCharset, {v}));
      if (v != charset_) {
        charset_ = v;
        if (GetConnected() && !useUnicode_) ApplyCharset();
      }
      return true;
    }
    case propProtocol: {
      int32_t p = value.ToInt32();
      if (p < 0 || p > static_cast<int32_t>(TMyProtocol::mpSSLHttp))
        throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                               {"TMySQLConnection.SetProp", "Protocol", std::to_string(p)}));
      protocol_ = static_cast<TMyProtocol>(p);
      return true;
    }
    case propEmbeddedParams: {
      embeddedParams_.clear();
      std::string text = Trim(AsText(value));
      size_t start = 0;
      while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        std::string line = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty()) embeddedParams_.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return true;
    }
    case propEmbedded: embedded_ = value.ToBool(); ChooseAPI(); return true;
    case propDirect: direct_ = value.ToBool(); ChooseAPI(); return true;
    case propBCDByPrecision: bcdByPrecision_ = value.ToBool(); return true;
    case propSmallBigIntAsInt32: smallBigIntAsInt32_ = value.ToBool(); return true;
    case propCheckBackslashes: {
      bool v = value.ToBool();
      if (v != checkBackslashes_) {
        checkBackslashes_ = v;
        if (GetConnected()) CheckBackslashes();
      }
      return true;
    }
    case propZeroDateAsNull: zeroDateAsNull_ = value.ToBool(); return true;
    case propInteractive: interactive_ = value.ToBool(); return true;
    case propAnsiQuotesMode: {
      int32_t m = value.ToInt32();
      if (m < 0 || m > 2)
        throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                               {"TMySQLConnection.SetProp", "AnsiQuotesMode", std::to_string(m)}));
      auto mode = static_cast<TAnsiQuotesMode>(m);
      if (mode != ansiQuotesMode_) {
        ansiQuotesMode_ = mode;
        if (GetConnected()) ApplyAnsiQuotesMode();
      }
      return true;
    }
    case propEnableVectors: enableVectors_ = value.ToBool(); return true;
    case propAllowClearTextPassword: allowClearTextPassword_ = value.ToBool(); return true;
    case propAllowPublicKeyRetrieval: allowPublicKeyRetrieval_ = value.ToBool(); return true;
    case propServerPublicKeyFile: serverPublicKeyFile_ = AsText(value); return true;
    default: return TZqConnection::SetProp(id, value);
  }
}

bool TMySQLConnection::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propConnectionTimeout: value = Variant::Integer(connectionTimeout_); return true;
    case propDatabase: value = Variant::String(GetDatabase()); return true;
    case propPort: value = Variant::Integer(port_); return true;
    case propIPVersion: value = Variant::Integer(static_cast<int32_t>(ipVersion_)); return true;
    case propUseUnicode: value = Variant::Boolean(useUnicode_); return true;
    case propCompress: value = Variant::Boolean(compress_); return true;
    case propCharacterSet: value = Variant::String(charset_); return true;
    case propProtocol: value = Variant::Integer(static_cast<int32_t>(protocol_)); return true;
    case propEmbedded: value = Variant::Boolean(embedded_); return true;
    case propDirect: value = Variant::Boolean(direct_); return true;
    case propCheckBackslashes: value = Variant::Boolean(checkBackslashes_); return true;
    case propInteractive: value = Variant::Boolean(interactive_); return true;
    case propAnsiQuotesMode: value = Variant::Integer(static_cast<int32_t>(ansiQuotesMode_)); return true;
    case propEnableVectors: value = Variant::Boolean(enableVectors_); return true;
    case propAllowClearTextPassword: value = Variant::Boolean(allowClearTextPassword_); return true;
    case propAllowPublicKeyRetrieval: value = Variant::Boolean(allowPublicKeyRetrieval_); return true;
    case propServerPublicKeyFile: value = Variant::String(serverPublicKeyFile_); return true;
    case propBackslashEscapes: value = Variant::Boolean(GetBackslashEscapes()); return true;
    case propLastInsertId:
      MY_ASSERT(api_ != nullptr && handle_ != nullptr);
      value = Variant::Int64(static_cast<int64_t>(api_->mysql_insert_id(handle_)));
      return true;
    default: return TZqConnection::GetProp(id, value);
  }
}

// ---- literals ------------------------------------------------------------------

TMyLiteralContext TMySQLConnection::LiteralContext() const {
  FollowSessionCharset();
  TMyLiteralContext c;
  c.Utf8Session = IsPassThroughCharset(effectiveCharset_);
  c.BinarySession = effectiveCharset_ == "binary";
  c.Utf8mb4 = ServerKnowsUtf8mb4();
  c.ServerMajor = serverKnown_ ? serverVersion_.Major : 5;
  c.Converter = converter_;
  if (unconvertible_) c.NoConversion = effectiveCharset_;
  c.CharsetCertain = charsetFollowed_;
  // The session's answer, where no statement has gone since: a value with
  // a backslash or a control character then goes as a plain literal
  // escaped for its mode, which takes the session's collation as any
  // literal does (a hex form takes its set's default collation). Where it
  // reads another set than statements are converted to, only ASCII goes
  // quoted (no byte of it can join a multi-byte character). (An API
  // without a count of statements keeps the forms no mode reads
  // otherwise.)
  if (CountsStatements() && mode_.Known(StatementCount())) {
    c.AskedBackslashEscapes = mode_.Flags().NoBackslashEscapes ? 0 : 1;
    const std::string& set = mode_.AnsweredCharset();
    c.CharsetCertain = set == effectiveCharset_ || (IsUtf8Charset(set) && IsUtf8Charset(effectiveCharset_));
  }
  return c;
}

TMyLiteralContext TMySQLConnection::LiteralContextFor(bool changesBefore) const {
  TMyLiteralContext c = LiteralContext();
  // A statement of the text before a value may change the mode or the set:
  // the forms every mode and set read alike.
  if (changesBefore) {
    c.AskedBackslashEscapes = -1;
    c.CharsetCertain = false;
    return c;
  }
  if (c.AskedBackslashEscapes >= 0 || !CountsStatements()) return c;
  // Asked only where a value needs it, once: the text goes right after.
  auto* self = const_cast<TMySQLConnection*>(this);
  c.Learn = [self](const TMyLiteralContext& context) {
    self->ReadSqlMode();
    const TMyLiteralContext now = self->LiteralContext();
    context.AskedBackslashEscapes = now.AskedBackslashEscapes;
    context.CharsetCertain = now.CharsetCertain;
  };
  return c;
}

void TMySQLConnection::AppendTextLiteral(std::string& sql, std::string_view text) const {
  zq::AppendTextLiteral(sql, text, LiteralContext());
}

void TMySQLConnection::AppendValueToSQL(std::string& sql, uint16_t dataType, uint16_t subDataType,
                                        const Variant& value, bool isNull, bool utf8) const {
  zq::AppendValueToSQL(sql, LiteralContext(), dataType, subDataType, value, isNull, utf8);
}

bool TMySQLConnection::SendsAsIs(std::string_view sql) const {
  FollowSessionCharset();
  return (!converter_ && !unconvertible_) || IsAsciiText(sql);
}

std::string TMySQLConnection::EncodeSQL(const std::string& sql) const {
  if (SendsAsIs(sql)) return sql;
  if (unconvertible_) throw CharsetNoConversionError(effectiveCharset_);
  std::string out;
  converter_->FromUtf8(sql, out);
  return out;
}

std::string TMySQLConnection::EncodeSQL(std::string&& sql) const {
  if (SendsAsIs(sql)) return std::move(sql);
  return EncodeSQL(static_cast<const std::string&>(sql));
}

std::string TMySQLConnection::DecodeText(std::string_view bytes) const {
  FollowSessionCharset();
  if (!resultsConverter_ || (resultsConverter_->AsciiReadsAsAscii() && IsAsciiText(bytes))) return std::string(bytes);
  std::string out;
  resultsConverter_->ToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

std::string TMySQLConnection::QuoteTableName(const std::string& database, const std::string& table,
                                             const std::string& currentDatabase) {
  TMySQLInfo& info = MySQLInfo();
  if (!database.empty() && database != currentDatabase)
    return info.QuoteIfNeed(database) + "." + info.QuoteIfNeed(table);
  return info.QuoteIfNeed(table);
}

std::unique_ptr<TSQLInfo> TMySQLConnection::CreateSQLInfo() { return std::make_unique<TMySQLInfo>(); }

TMySQLInfo& TMySQLConnection::MyInfo() {
  auto& info = static_cast<TMySQLInfo&>(*GetSQLInfo());
  info.SetLexMode(LexMode());
  return info;
}

// ---- TMySQLTransaction -----------------------------------------------------------

TMySQLConnection* TMySQLTransaction::GetConnection() const {
  // A connection whose link was lost keeps its handle until it connects
  // again: a statement of the transaction says what a statement of its
  // own would say.
  if (Connections().Count() == 1) {
    auto* lost = dynamic_cast<TMySQLConnection*>(Connections()[0]);
    if (lost && !lost->GetConnected() && lost->Handle())
      throw EMyError(CR_SERVER_GONE_ERROR, std::string(GetClientErrorText(CR_SERVER_GONE_ERROR)));
  }
  TZqConnection* c = SingleConnection();
  auto* my = dynamic_cast<TMySQLConnection*>(c);
  if (!my) throw Exception("Invalid class typecast");
  return my;
}

void TMySQLTransaction::StartTransaction() {
  CheckInactive();
  TMySQLConnection* c = GetConnection();
  std::string setting;
  if (GetReadOnly()) {
    if (!c->SupportsReadOnlyTransactions()) zq::RaiseError(myconsts::SReadOnlyNotSupported);
    setting = "SET TRANSACTION READ ONLY";
  } else {
    setting = std::string("SET TRANSACTION ISOLATION LEVEL ") + IsolationText(GetIsolationLevel());
  }
  if (c->IsServer41()) {
    // The text holds two statements: a statement of the user's (values
    // written into a SHOW) may have left multi-statements off.
    c->SetMultiStatements(true);
    c->ExecuteDirect(setting + "; BEGIN", 2);
  } else {
    c->ExecuteDirect(setting);
    c->ExecuteDirect("BEGIN");
  }
  MarkStarted();
}

void TMySQLTransaction::Commit() {
  EndTransaction([this] { GetConnection()->ExecuteDirect("COMMIT"); });
}

void TMySQLTransaction::Rollback() {
  EndTransaction([this] { GetConnection()->ExecuteDirect("ROLLBACK"); });
}

void TMySQLTransaction::Savepoint(const std::string& name) {
  CheckActive();
  TMySQLConnection* c = GetConnection();
  c->ExecuteDirect("SAVEPOINT " + c->MyInfo().Quote(name));
}

void TMySQLTransaction::ReleaseSavepoint(const std::string& name) {
  CheckActive();
  TMySQLConnection* c = GetConnection();
  c->ExecuteDirect("RELEASE SAVEPOINT " + c->MyInfo().Quote(name));
}

void TMySQLTransaction::RollbackToSavepoint(const std::string& name) {
  CheckActive();
  TMySQLConnection* c = GetConnection();
  c->ExecuteDirect("ROLLBACK TO SAVEPOINT " + c->MyInfo().Quote(name));
}

}  // namespace zq
