// The MySQL data-access connection and transaction, the MySQL error class
// with the list of server warnings, and the SQL literals the connection
// writes for inlined values.
//
// TMySQLConnection owns one server handle of one of the three process-wide
// API objects (never the API object itself), fixes the session after
// connecting (character set, sql_mode, isolation level) and answers the
// MySQL property ids. Its own session statements go straight through the
// API as text statements.
//
// Invariants:
// - A statement text that some mode reads otherwise is lexed only in the
//   mode the session answered with no statement sent since (TMySqlMode
//   owns that knowledge): the session is asked first, once, whatever it
//   reported. The status word's NO_BACKSLASH_ESCAPES bit is not the mode.
// - Inlined values take the forms of MyLiterals.cpp: a value with a
//   backslash or a control character is a plain literal escaped for the
//   mode only where the session answered the mode and its character set
//   just before the text goes (so it takes the session's collation as any
//   literal does); otherwise a form every mode and set read alike.
// - A statement goes to the server converted as a whole to the connection
//   character set (EncodeSQL); a text literal in it is escaped on the bytes
//   of that set, as the server's lexer reads them, so no conversion can
//   make a value close or escape its literal. Byte values on a connection whose
//   character set is neither UTF-8 nor binary are written as X'..' so that
//   neither the conversion nor the server's lexer can touch them.
// - The character-set key reaches SET NAMES only when the character-set
//   table knows it; names reach SQL only through identifier quoting.
// - A transaction whose link is lost is not active any more (Disconnect and
//   a COMMIT/ROLLBACK failing with 2006/2013 reset it).
// - Once the autocommit mode is chosen (propAutoCommitMode), the server
//   session runs in it from connect on: with it off the server itself
//   holds every statement in a transaction, so a statement that commits
//   implicitly (DDL) never leaves later ones outside one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "mysql/MyCharsets.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlMode.h"
#include "mysql/MySqlSession.h"
#include "mysql/MyStatementCache.h"
#include "support/ProcessLocks.h"
#include "support/Variant.h"
#include "support/ZqTypes.h"

namespace zq {

class TMySQLAPIDirect;

// MySQL property ids (one numbering space with the data-access ids).
enum : int32_t {
  propLastInsertId = 35,
  propIPVersion = 83,
  propUseUnicode = 93,
  propCompress = 1002,
  propCharacterSet = 1003,
  propProtocol = 1005,
  propEmbeddedParams = 1013,
  propEmbedded = 1017,
  propDirect = 1018,
  propBCDByPrecision = 1019,
  propSmallBigIntAsInt32 = 1020,
  propCheckBackslashes = 1022,
  propBackslashEscapes = 1023,
  propZeroDateAsNull = 1028,
  propInteractive = 1029,
  propAnsiQuotesMode = 1033,
  propEnableVectors = 1034,
  // Lets a password leave in clear text over a plain connection.
  propAllowClearTextPassword = 1040,
  // Lets a password be encrypted to the RSA key the server sends.
  propAllowPublicKeyRetrieval = 1041,
  // A PEM file with the server's RSA public key.
  propServerPublicKeyFile = 1042,
};

enum class TMyProtocol : uint8_t { mpDefault, mpTCP, mpPipe, mpMemory, mpSSL, mpHttp, mpSSLHttp };
enum class TAnsiQuotesMode : uint8_t { aqDefault, aqAllow, aqDenied };

namespace myconsts {
inline constexpr const char* SUnsupportedSQLMode =
    "%s is not supported in MySQL versions 4.0 and earlier.\r\nPlease set %s property to %s";
inline constexpr const char* SWrongProtocol = "Wrong protocol";
inline constexpr const char* SReadOnlyNotSupported =
    "Readonly transactions are not supported in MySQL versions 5.6.5 and earlier";
inline constexpr const char* SUnknownCharset = "Unknown character set: %s";
inline constexpr const char* SClassNotAvailable = "%s is not available in this build of the MySQL client";
inline constexpr const char* SBatchMisread =
    "The batch text held %d statements and the server answered %d: it read the text otherwise than the client "
    "did (an sql_mode the connection did not follow)";
inline constexpr const char* SOwnStatementSurplus =
    "The server answered the client's own statement \"%s\" with more than %d %s: the link was closed and nothing "
    "further read";
inline constexpr const char* SBatchMisreadSets =
    "; up to %d parameter sets may have been applied, none after them was sent";
inline constexpr const char* SBatchMisreadBefore = " (the first %d were applied)";
}  // namespace myconsts

// ZeroDateValue (the date-time that stands for MySQL's zero date) comes
// from MySqlInfo.h.

// ---------------------------------------------------------------------------

// An error of the MySQL data-access classes, or a server warning.
class EMyError : public EZqError {
 public:
  EMyError(int32_t code, std::string message) : EZqError(code, std::move(message)), Level("Error") {}
  EMyError(int32_t code, std::string message, std::string level)
      : EZqError(code, std::move(message)), Level(std::move(level)) {}
  static EMyError CreateWithLevel(int32_t code, std::string message, std::string level) {
    return EMyError(code, std::move(message), std::move(level));
  }
  const char* ClassName() const noexcept override { return "EMyError"; }

  std::string Level;
};

// The warnings of a statement, in the server's order.
class TMyErrors : public TZqObjectList<EMyError> {};

[[noreturn]] void RaiseError(const std::string& message);
[[noreturn]] void RaiseErrorFmt(const char* format, std::initializer_list<FormatArg> args);

// ---------------------------------------------------------------------------
// Character sets of the connection.

// The table entry of a character-set name (lower case; the table's
// trailing blanks do not count); nullptr when unknown.
const TCharset* FindCharset(std::string_view name);
// True for "utf8", "utf8mb3" and "utf8mb4".
bool IsUtf8Charset(std::string_view name);
// UTF-8 text in the character set (identity for UTF-8 sets, binary and
// empty names); raises when a character has no form there.
std::string Utf8ToCharset(std::string_view text, std::string_view charset);
// Text of the character set as UTF-8; raises on bytes invalid there.
std::string CharsetToUtf8(std::string_view bytes, std::string_view charset);

// ---------------------------------------------------------------------------
// Literals.

// "'" + the bytes escaped for the mode + "'": "'" is doubled in every mode;
// with backslash escapes each of NUL, LF, CR, ^Z, '"' and "\" becomes a
// backslash pair. The whole value is written, NUL bytes included.
void EscapeQuoteBytes(std::string& out, std::string_view bytes, bool backslashEscapes);
std::string EscapeQuoteBytes(std::string_view bytes, bool backslashEscapes);
// The same for UTF-16 text.
std::u16string EscapeQuoteWide(std::u16string_view text, bool backslashEscapes);
// X'..' with two upper-case hex digits per byte.
void HexLiteral(std::string& out, std::string_view bytes);
// Decimal text of a number with "." as the separator.
std::string FormatFloatLiteral(const Variant& value);

// What a literal depends on in the connection.
struct TMyLiteralContext {
  // The session reads statements as UTF-8 (or binary).
  bool Utf8Session = true;
  // The session's set is binary: a text's hex form needs no introducer
  // (one naming UTF-8 would refuse bytes that are no UTF-8).
  bool BinarySession = false;
  // The session reads statements in the set they are converted to, as far
  // as the connection knows: its reports of the set are followed, or it
  // answered so; false where it answered another set, where its reports
  // are not known to come, or where a statement before the value may
  // change it. Text goes quoted (on its bytes in the set it is converted
  // to) while true, and as _<set> X'..' (bytes as X'..') otherwise. This
  // keeps text exact; safety does not rest on it: quoting alone is safe
  // whatever the set, for no set has a quote as a byte of a multi-byte
  // character, and a value holding a backslash or a control character is
  // quoted only where the session answered (AskedBackslashEscapes).
  mutable bool CharsetCertain = true;
  bool Utf8mb4 = true;  // the server knows utf8mb4 (else the introducer is _utf8)
  int ServerMajor = 5;
  // The session's set as the connection knows it, when it is not UTF-8:
  // text is quoted on its bytes in that set, as the server's lexer reads
  // them, or, where the set is not certain, written as _<set> X'..' of
  // those bytes (refused where the set has no form for a character).
  const TMyTextConverter* Converter = nullptr;
  // The session's backslash mode as it answered with no statement sent
  // since (-1: not so answered): a value holding a backslash or a control
  // character then goes in quotes escaped for that mode (text beyond ASCII
  // only while CharsetCertain), the one form SHOW ... LIKE takes and the
  // one that keeps the session's collation; else as hex.
  mutable int8_t AskedBackslashEscapes = -1;
  // Asks the session, once, the first time a value needs the backslash
  // mode, and fills in AskedBackslashEscapes and CharsetCertain as far as
  // the answer allows.
  mutable std::function<void(const TMyLiteralContext&)> Learn = {};
  // The name of the session's set when it has no conversion (swe7, whose
  // bytes below 0x80 are not all ASCII): every text value is refused, as
  // even ASCII text would be read as other characters.
  std::string NoConversion = {};
};

// True when the text holds the word (given in lower case) in any ASCII case.
bool ContainsNoCase(std::string_view text, std::string_view lowerWord);
// True when a text may hold more than one statement (a ";" before its end;
// one inside a literal counts too).
bool HoldsSeveralStatements(std::string_view sql);
// A text (UTF-8) or bytes literal in the form the context allows.
void AppendTextLiteral(std::string& sql, std::string_view text, const TMyLiteralContext& context);
void AppendBytesLiteral(std::string& sql, std::string_view bytes, const TMyLiteralContext& context);

// Appends the literal of one value (see the .cpp for the forms).
void AppendValueToSQL(std::string& sql, const TMyLiteralContext& context, uint16_t dataType, uint16_t subDataType,
                      const Variant& value, bool isNull, bool utf8);

// ---------------------------------------------------------------------------

class TMySQLConnection;

class TMySQLTransaction : public TZqTransaction {
 public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  // Savepoint names are written as quoted identifiers (the connection's
  // dialect quoting).
  void Savepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;

  // The single member connection, connected, as a MySQL connection.
  TMySQLConnection* GetConnection() const;
};

class TMySQLConnection : public TZqConnection {
 public:
  using TWarningEvent = std::function<void(TMyErrors& warnings)>;

  ~TMySQLConnection() override;

  // ---- class answers ----
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
  TZqCommandClass GetCommandClass() override;
  TZqRecordSetClass GetRecordSetClass() override;
  TZqTransactionClass GetTransactionClass() override;
  TZqLoaderClass GetLoaderClass() override;
  TZqMetaDataClass GetMetaDataClass() override;
  // The command's: type casts on the connection convert with the MySQL
  // converters, as the command's own do.
  TZqMapRulesClass GetMapRulesClass() override;
  void SetupCommand(TZqCommand* command) override;
  // A string literal escaped for the server's current backslash mode.
  std::string EscapeQuoteText(const std::string& value) override;

  // ---- link ----
  void DoError(Exception& e, bool& fail) override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  // Ends the link at once when the server still owes the session an
  // answer (a reply not read through, a result not read to its end, more
  // results announced, an execute not answered): a closing connection
  // never reads them, however many the server has to send, and a failure
  // that left them unread leaves no stream a later command would take for
  // its own; the server ends the session and rolls back. True when the
  // link was ended so, now or by an earlier call.
  bool AbandonPendingResults();
  void Ping() override;
  void Assign(const TZqConnection& source) override;
  void AssignConnect(TZqConnection* source) override;
  void SetIsolationLevel(uint8_t value) override;
  void CheckIsValid() override;
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  bool SetProp(int32_t id, const Variant& value) override;
  bool GetProp(int32_t id, Variant& value) override;

  // ---- API errors into EMyError (through the error event) ----
  virtual void CheckErrorIfFalse(bool ok, void* owner = nullptr);
  virtual void CheckErrorIfTrue(int32_t status, void* owner = nullptr);
  virtual void CheckError(void* owner = nullptr);
  virtual void CheckStmtError(PMYSQL_STMT stmt, int32_t status, void* owner = nullptr);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // ---- statements the connection sends itself ----
  // Runs a statement of `answers` statements, none of which gives rows
  // (results drained): an answer announced beyond them, or a row, ends the
  // link at once and raises (2000), whatever more the server would send.
  // An answer on the mode before it does not hold after it.
  void ExecuteDirect(const std::string& sql, int32_t answers = 1);
  // ExecuteDirect of the held SET of the chosen autocommit mode:
  // a refusal says that it failed, with the server's code and text.
  void ExecuteAutoCommitSet(const std::string& sql);
  using TRow = std::vector<std::optional<std::string>>;
  // Rows of the statement's result, values as the server sent them (and
  // the collation ids of its columns where asked). A question is one
  // statement, owed one answer of at most maxRows rows: a row or an answer
  // beyond them ends the link at once and raises (2000). It changes no
  // mode, so an answer before it holds after.
  std::vector<TRow> QueryDirect(const std::string& sql, size_t maxRows = SIZE_MAX,
                                std::vector<uint32_t>* collations = nullptr);
  // QueryDirect with every value read as UTF-8 from its column's set, as
  // the server names it in the column (a wide character_set_results too).
  std::vector<TRow> QueryText(const std::string& sql, size_t maxRows = SIZE_MAX);
  // The warnings of the last statement, nullptr when there are none.
  std::unique_ptr<TMyErrors> ReadWarnings();

  // ---- what the other MySQL classes ask ----
  TMySQLAPI* API() const { return api_; }
  PMYSQL Handle() const { return handle_; }
  // The prepared statements kept for reuse on this connection's handle; a
  // report of the session's database since the last look starts a new
  // generation first (the server reports every USE, however written), as
  // does a statement that may have changed what statements are prepared in
  // (NewStatementGeneration), once no answer is left unread.
  TMyStatementCache& StatementCache() {
    FollowSchemaReports();
    return stmtCache_;
  }
  // A statement that may have changed the session's database, character
  // set or sql_mode ran: kept statements go, now or once the answer in hand
  // is read.
  void NewStatementGeneration();
  bool IsClient41() const;
  bool IsServer41() const;
  bool SupportsFractionalSeconds() const;
  bool SupportsReadOnlyTransactions() const;
  uint32_t GetWarningCount();
  // The largest packet the server takes from this session (its
  // max_allowed_packet, asked once per connect).
  uint64_t MaxAllowedPacket();
  // The SET of the autocommit mode chosen before connect goes in the same
  // write as the connection's first command, its answer read before that
  // command's; where it must be done with first, it goes (or its answer is
  // read) here.
  void SettleSqlMode() const;
  // The session's sql_mode flags now: as it answered with no statement
  // sent since, else asked for (an error while an answer of the session is
  // unread: the mode is never guessed).
  const TSqlModeFlags& SessionMode() const;
  // Whether some sql_mode or character set reads the text otherwise than
  // another: only a backslash (NO_BACKSLASH_ESCAPES), '"' (ANSI_QUOTES),
  // '[' (MSSQL) are read by mode, and "--" before a byte from 0x7F on
  // (whose class, blank or not, is the set's) by set; a text without them
  // lexes alike in every mode and set.
  static bool ReadsByMode(std::string_view text);
  // The part of that the set decides.
  static bool ReadsBySet(std::string_view text);
  // The part of that ANSI_QUOTES and MSSQL decide ('"' or '[').
  static bool ReadsByQuoting(std::string_view text);
  // Whether the session reads a backslash in a string as an escape now
  // (see the file comment).
  bool GetBackslashEscapes() const;
  // Whether the session is in ANSI_QUOTES mode ('"' quotes identifiers):
  // read at connect, then followed through the server's reports of
  // sql_mode, which the connection asks it for.
  bool GetAnsiQuotes() const;
  // How the session reads statement text now (both modes and the server's
  // version): every lexer of text for this session is made in it.
  TMyLexMode LexMode() const;
  // The same for one text: a text no mode reads otherwise is lexed in the
  // mode as known, without settling it.
  TMyLexMode LexMode(std::string_view text) const;
  // The lexing mode of the flags as last answered or reported, without
  // asking: for a text that reads alike in every mode, or a look that
  // sends nothing.
  TMyLexMode KnownLexMode() const;
  // Asks the session for its sql_mode and the character set it reads
  // statements in (as binary strings, which no character_set_results
  // changes); an answer that is not a mode and a set's name is refused.
  void ReadSqlMode() const;
  // The session's count of statements sent (0 for an API without one).
  uint32_t StatementCount() const;
  // Whether the session's statements are counted (the native session, the
  // embedded library's): only then does an answer on the mode hold until
  // the next statement.
  bool CountsStatements() const;
  // The statements sent since the count `before` changed neither the mode
  // nor the set (a batch's own): an answer given just before them holds.
  void KeepAnswer(uint32_t before) const { mode_.OwnStatements(before, StatementCount()); }
  // Lets the server read several statements in one text, or makes it
  // refuse them (a round trip only when the state changes).
  void SetMultiStatements(bool on);
  // The session's character set, as the server last reported it (with
  // session-state tracking) or as the connection set it.
  const std::string& EffectiveCharset() const {
    FollowSessionCharset();
    return effectiveCharset_;
  }
  bool IsUtf8Connection() const {
    FollowSessionCharset();
    return utf8_;
  }
  uint16_t MaxBytesPerChar() const {
    FollowSessionCharset();
    return maxBytesPerChar_;
  }
  // The converter statement text goes through (nullptr: UTF-8 as it is).
  const TMyTextConverter* ClientConverter() const {
    FollowSessionCharset();
    return converter_;
  }
  // The session's set has no conversion (swe7): no text goes out in it.
  bool ClientUnconvertible() const {
    FollowSessionCharset();
    return unconvertible_;
  }
  // A statement text about to be sent: one that names session-state
  // tracking ends the trust in the set's reports.
  void NoteStatementText(std::string_view sql);
  // The converter of a result column's text (nullptr: as it is), from the
  // column's collation, else the session's result character set.
  const TMyTextConverter* ColumnConverter(uint32_t collationId) const;
  // The reader of the session's results set when it is a wide one (ucs2,
  // utf16, utf16le, utf32), else nullptr.
  const TMyTextConverter* WideResultsReader() const;
  // Unless the session's reports say otherwise, its character_set_results
  // may be binary: text columns then come unconverted, described as binary.
  bool ResultsMayBeBinary() const;
  int ServerMajor() const { return serverVersion_.Major; }
  int ServerMinor() const { return serverVersion_.Minor; }
  int ServerRelease() const { return serverVersion_.Release; }
  bool IsMariaDB() const { return serverVersion_.MariaDB; }
  bool GetUseUnicode() const { return useUnicode_; }
  bool GetZeroDateAsNull() const { return zeroDateAsNull_; }
  bool GetSmallBigIntAsInt32() const { return smallBigIntAsInt32_; }
  bool GetBCDByPrecision() const { return bcdByPrecision_; }
  bool GetEnableVectors() const { return enableVectors_; }
  int32_t GetConnectionTimeout() const { return connectionTimeout_; }

  // The context of literals for the session as last answered (see
  // TMyLiteralContext); it asks nothing.
  TMyLiteralContext LiteralContext() const;
  // The context for values inlined into a text that goes next: a value
  // that needs the session's mode and set (a backslash, a control
  // character) has them asked for, once, unless they were answered with
  // no statement since. Where a statement of the text before a value may
  // change either (changesBefore), values take the forms every mode and
  // set read alike.
  TMyLiteralContext LiteralContextFor(bool changesBefore) const;
  // A text literal (UTF-8 text) in the form of the context.
  void AppendTextLiteral(std::string& sql, std::string_view text) const;
  void AppendValueToSQL(std::string& sql, uint16_t dataType, uint16_t subDataType, const Variant& value,
                        bool isNull, bool utf8) const;
  // A statement text (UTF-8) in the connection character set, as it goes
  // to the server; the one place where statements are converted.
  std::string EncodeSQL(const std::string& sql) const;
  // The same, handing a text sent as is back without a copy.
  std::string EncodeSQL(std::string&& sql) const;
  // True when EncodeSQL would hand the text back unchanged.
  bool SendsAsIs(std::string_view sql) const;
  // Text the server sent, as UTF-8.
  std::string DecodeText(std::string_view bytes) const;
  // "db.table" (each quoted where the dialect needs it) when db is set and
  // differs from the current database, else the table alone.
  static std::string QuoteTableName(const std::string& database, const std::string& table,
                                    const std::string& currentDatabase);
  // The connection's dialect, in the backslash mode the server is in now
  // (its parsers end literals where the server does).
  TMySQLInfo& MyInfo();

  TMySqlDialogEvent OnDialog;
  TWarningEvent OnWarning;

 protected:
  friend class TZqConnection;
  TMySQLConnection();

 private:
  void ChooseAPI();
  // The character set to use: the explicit key, or the UTF-8 default
  // (utf8mb4 where the server knows it, once it is known).
  std::string ChooseCharset() const;
  bool CharsetIsDefault() const;
  bool ServerKnowsUtf8mb4() const;
  void SetConnectOptions();
  // Sets the session's character set (SET NAMES), unless, right after the
  // handshake, the handshake's collation left it as SET NAMES would.
  void ApplyCharset(bool afterHandshake = false);
  bool HandshakeSetNames(const std::string& charset) const;
  // Takes a session character set as the one statements are converted to.
  void UseCharset(std::string_view name, std::string_view results) const;
  void FollowSessionCharset() const;
  // The set the session reads statements in: as it answered with nothing
  // sent since, else the one last known.
  const std::string& ReadingCharset() const;
  void FollowSchemaReports();
  TMySqlSession* DirectSession() const;
  void CheckBackslashes();
  void ApplyAnsiQuotesMode();
  // Holds the SET of the chosen autocommit mode to go with the first
  // command, where the session is not in it yet.
  void HoldAutoCommit();
  // Takes a report of the sql_mode the session sent since the last look.
  void FollowSqlModeReports() const;
  void SetDatabaseProp(const std::string& name);
  // Puts the session into the chosen autocommit mode (a SET only when the
  // status word of the last reply shows the other one).
  void ApplyAutoCommit();
  // A message of the API as UTF-8 (a server's is in the connection's
  // character set).
  std::string ServerMessage(std::string message, bool fromServer) const;
  [[noreturn]] void RaiseApiError();
  [[noreturn]] void RaiseStmtError(PMYSQL_STMT stmt);
  [[noreturn]] void RaiseLinkError(EMyError e);
  // Reads the answers of a statement of the connection's own (see
  // ExecuteDirect).
  void DrainResults(const std::string& sql, int32_t answers);
  // Ends the link (res freed after it) and raises: the server answered the
  // connection's own statement with more rows or answers than it owes.
  [[noreturn]] void RefuseSurplus(const std::string& sql, PMYSQL_RES res, const char* what, size_t owed);

  // A child forked while a thread held it (a fork from a signal handler in
  // a wait) never waits for that hold.
  TObjectLock lock_;
  TMySQLAPI* api_ = nullptr;  // not owned
  PMYSQL handle_ = nullptr;
  TMyStatementCache stmtCache_;
  int32_t port_ = 3306;
  bool compress_ = false;
  bool useUnicode_ = false;
  std::string charset_;
  // What the connection knows of the session's character set; followed
  // from the session's reports, hence mutable.
  mutable std::string effectiveCharset_;
  mutable bool utf8_ = false;
  mutable const TMyTextConverter* converter_ = nullptr;
  mutable bool unconvertible_ = false;
  mutable const TMyTextConverter* resultsConverter_ = nullptr;
  mutable uint32_t seenCharsetReports_ = 0;
  mutable uint32_t seenResultsReports_ = 0;
  // The classes of the byte after "--" of the set last looked up.
  mutable std::string commentBytesSet_ = "utf8mb4";
  mutable const std::bitset<256>* commentBytes_ = Utf8LineCommentBytes();
  uint32_t seenSchemaReports_ = 0;
  bool newGenerationDue_ = false;
  // The session's reports of its character set are taken to come (see
  // NoteStatementText).
  bool charsetFollowed_ = false;
  int32_t connectionTimeout_ = 15;
  TMyProtocol protocol_ = TMyProtocol::mpDefault;
  bool smallBigIntAsInt32_ = false;
  bool zeroDateAsNull_ = false;
  bool embedded_ = false;
  bool direct_ = true;
  TIPVersion ipVersion_ = TIPVersion::ivIPv4;
  bool bcdByPrecision_ = false;
  bool checkBackslashes_ = false;
  // The session's sql_mode as answered and reported (from calls that only
  // look at it, hence mutable).
  mutable TMySqlMode mode_;
  bool multiStatementsOff_ = false;
  bool interactive_ = false;
  std::vector<std::string> embeddedParams_;
  mutable uint16_t maxBytesPerChar_ = 1;
  TAnsiQuotesMode ansiQuotesMode_ = TAnsiQuotesMode::aqDefault;
  bool enableVectors_ = false;
  bool allowClearTextPassword_ = false;
  bool allowPublicKeyRetrieval_ = false;
  std::string serverPublicKeyFile_;
  bool autoCommitChosen_ = false;
  uint64_t maxAllowedPacket_ = 0;  // 0: not asked yet
  std::string serverVersionText_;
  TServerVersion serverVersion_;
  bool serverKnown_ = false;
};

}  // namespace zq
