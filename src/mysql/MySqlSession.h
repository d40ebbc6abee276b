// One client connection of the native protocol: the handle the direct API
// hands out, its connect sequence (transport choice, server greeting,
// capability negotiation, optional in-band TLS switch, handshake response)
// and the authentication exchange that follows it.
//
// Invariants: every length the server sends is checked against its packet
// (client error 2027 otherwise); the 20-byte Scramble is never written past
// its end; a connection that asked for TLS never continues in clear (2026);
// a password leaves in clear text only over TLS, SSH or a local channel, or
// when AllowClearTextPassword is set; it is encrypted to an RSA key the
// server sent only when AllowPublicKeyRetrieval is set (else to the key of
// ServerPublicKeyFile, or not at all). The session owns Net (and through it
// the transport) and the I/O handler it created; the option objects belong
// to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mysql/MyCharsets.h"
#include "mysql/MySqlNet.h"
#include "mysql/MySqlTypes.h"
#include "transport/ZqIOHandler.h"
#include "transport/ZqSspi.h"
#include "transport/ZqVioOptions.h"

namespace zq {

// Capability flags of the protocol.
enum : uint32_t {
  CLIENT_LONG_PASSWORD = 0x1,
  CLIENT_LONG_FLAG = 0x4,
  CLIENT_CONNECT_WITH_DB = 0x8,
  CLIENT_COMPRESS = 0x20,
  CLIENT_LOCAL_FILES = 0x80,
  CLIENT_PROTOCOL_41 = 0x200,
  CLIENT_SSL = 0x800,
  CLIENT_TRANSACTIONS = 0x2000,
  CLIENT_SECURE_CONNECTION = 0x8000,
  CLIENT_MULTI_STATEMENTS = 0x10000,
  CLIENT_MULTI_RESULTS = 0x20000,
  CLIENT_PLUGIN_AUTH = 0x80000,
  // OK packets carry the changes of session state (system variables).
  CLIENT_SESSION_TRACK = 0x800000,
};

// MariaDB's capabilities beyond the 32 bits (bits 32 and up, as the 4 bytes
// of the greeting and of the handshake response hold them). A MariaDB
// server announces them by leaving CLIENT_LONG_PASSWORD (its CLIENT_MYSQL)
// out of its flags; a client takes them up by leaving it out of its own.
enum : uint32_t {
  // Results of prepared statements skip their column definitions while the
  // columns are those the client was last told.
  MARIADB_CLIENT_CACHE_METADATA = 0x10,
};

// Values of TMySqlSession::Protocol.
enum : uint8_t {
  MYSQL_PROTOCOL_DEFAULT = 0,
  MYSQL_PROTOCOL_TCP = 1,
  MYSQL_PROTOCOL_PIPE = 3,
  MYSQL_PROTOCOL_MEMORY = 4,
  MYSQL_PROTOCOL_SSL = 5,
};

// Authentication plugin kinds, by name.
enum TMySqlAuthPluginKind : uint8_t {
  apOld = 0,
  apNative = 1,
  apSha256 = 2,
  apCachingSha2 = 3,
  apWindows = 4,
  apGssapi = 5,
  apDialog = 6,
  apClear = 7,
  apUnknown = 8,
};

// The plugin kind of a plugin name, matched exactly (the server sends the
// names in lower case): "mysql_native_password", "mysql_old_password",
// "mysql_clear_password", "sha256_password", "caching_sha2_password",
// "authentication_windows_client", "auth_gssapi_client" and "dialog";
// any other name, or an empty one, is unknown.
TMySqlAuthPluginKind GetAuthPluginKind(std::string_view pluginName);

// Answers a dialog-plugin question; returns the answer.
using TMySqlDialogEvent = std::function<std::string(std::string_view question)>;

// Creates the I/O handler of a secure channel (TLS or SSH). The subsystems
// that supply those channels register their factory at start-up; while none
// is registered, asking for the channel fails with a clear error.
using TMySqlIOHandlerFactory = std::function<std::unique_ptr<TZqIOHandler>()>;

// Creates the HTTP tunnel transport (to host and port through the script
// the HTTP options name; ioHandler, possibly null, makes TLS connections to
// an https script). Registered like the handler factories.
using TMySqlHttpVioFactory = std::function<std::unique_ptr<TZqVio>(
    TZqIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
    const std::string& host, int32_t port, TIPVersion ipVersion)>;

// What a session remembers of the statement it sent last: the files its
// LOCAL INFILE clauses named (the only files a server may ask for).
class TMySqlResultSet;

struct TMySqlCommandState {
  std::vector<std::string> LocalInfileNames;
};

class TMySqlSession {
 public:
  static constexpr size_t kScrambleLength = 20;
  static constexpr uint32_t kMaxPacketSize = 0x40000000;
  static constexpr uint32_t kDefaultFlags = 0x3A285;
  static constexpr uint8_t kUtf8Id = 33;
  static constexpr uint8_t kUtf8mb4Id = 45;
  static constexpr uint8_t kLatin1Id = 8;

  TMySqlSession();
  virtual ~TMySqlSession();
  TMySqlSession(const TMySqlSession&) = delete;
  TMySqlSession& operator=(const TMySqlSession&) = delete;

  // Opens the connection and authenticates. Empty arguments (and port 0)
  // take the session's own values.
  void Connect(std::string_view host, std::string_view user, std::string_view password,
               std::string_view database, uint32_t port, std::string_view pipeName, uint32_t requestedFlags);
  void SendHandshakeResponse();
  void StartTls();
  void SetUtf8(bool value) { Net->Utf8 = value; }
  void Quit();

  // The character-set id sent in the handshake: an explicit CharsetName as
  // given (latin1 when unknown); without one, utf8mb4 for servers that know
  // it and utf8 otherwise.
  uint8_t HandshakeCharsetId() const;

  // Authentication (after the handshake response).
  void Authenticate(std::string_view password);
  int ReadAuthPacketKind();
  void WriteAuthData(std::string_view password);
  void WriteOldScramble(std::string_view password);
  void WriteNativeScramble(std::string_view password);
  void WriteSha2Scramble(std::string_view password);
  void WriteClearPassword(std::string_view password, bool withCount);
  void WriteSha256Response(std::string_view password);
  void WriteRsaPassword(std::string_view password, std::string_view keyText, bool oaep);
  void NativeSwitch(std::string_view password);
  void OldSwitch(std::string_view password, bool newSeed);
  void ClearSwitch(std::string_view password);
  void Sha256Switch(std::string_view password);
  void CachingSha2Switch(std::string_view password);
  void DialogAuth(std::string_view password);
  // The Windows (windows: true) and GSSAPI plugins: single sign-on over
  // the security-package layer, as many legs as its mechanism takes.
  void SspiAuth(bool windows);
  void CachingSha2MoreData(std::string_view password);
  void Sha256MoreData(std::string_view password);

  // True when the negotiated flags have SSL.
  bool TlsInEffect() const { return (ClientFlags & CLIENT_SSL) != 0; }
  // True when a password may leave in clear text on this connection.
  bool ClearTextAllowed() const;

  // Registration of the secure-channel handlers; each returns the factory it
  // replaces.
  static TMySqlIOHandlerFactory SetSSLIOHandlerFactory(TMySqlIOHandlerFactory factory);
  static TMySqlIOHandlerFactory SetSSHIOHandlerFactory(TMySqlIOHandlerFactory factory);
  static TMySqlHttpVioFactory SetHttpVioFactory(TMySqlHttpVioFactory factory);

  // Set by the direct API when a call fails.
  uint32_t LastErrno = 0;
  std::string LastError;
  uint8_t LastErrorFromServer = 0;

  uint32_t ClientFlags = 0;
  uint32_t ServerLanguage = 0;
  std::array<uint8_t, kScrambleLength> Scramble{};
  std::string AuthPluginName;
  uint8_t AuthPacketKind = 0;
  uint8_t Quitted = 0;
  // Set while the connection closes the statements it kept, just before
  // COM_QUIT: the server frees a session's statements when the session
  // ends, so they go without a COM_STMT_CLOSE each.
  bool Ending = false;
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  uint32_t ApiData = 0;  // stored by the direct API, not used here

  const THttpOptions* HttpOptions = nullptr;
  const TProxyOptions* ProxyOptions = nullptr;
  const TSSLOptions* SSLOptions = nullptr;
  const TSSHOptions* SSHOptions = nullptr;
  std::unique_ptr<TZqIOHandler> IOHandler;
  // The SSH handler inside which the TLS handler runs when both are
  // enabled; it goes after IOHandler.
  std::unique_ptr<TZqIOHandler> InternalIOHandler;
  TMySqlDialogEvent OnDialog;
  // The single-sign-on context of the Windows and GSSAPI plugins (made
  // when one of them is asked for).
  std::unique_ptr<TZqNTLMAuth> NtlmAuth;
  std::unique_ptr<TMySqlNet> Net;

  std::string Host;
  std::string User;
  std::string Password;
  std::string Database;
  std::string ServerVersion;
  std::string HostInfo;
  std::string Info;
  // Empty: the default utf8 (see HandshakeCharsetId).
  std::string CharsetName;

  uint32_t Port = 0;
  uint32_t ConnectTimeout = 0;
  uint32_t CommandTimeout = 0;
  uint32_t ThreadId = 0;
  uint32_t ServerStatus = 0;
  uint32_t WarningCount = 0;

  uint8_t ResultState = 0;
  // A statement execution sent right behind its prepare whose reply has
  // not been read (the statement it belongs to, compared only): the
  // statement's Execute takes the reply up, any other command first
  // drops it (DropPendingExecute).
  const void* PendingExecute = nullptr;
  // A statement of the connection's own (its settings after the handshake)
  // that goes in the same write as the next command, its answer read before
  // that command's (PreludeUnread until then). Its failure ends the
  // connection: the command's answer behind it cannot be taken as the
  // answer to a statement that ran as asked.
  std::string Prelude;
  bool PreludeUnread = false;
  // A command went and the head of its reply (the first packet; for a
  // result, its column definitions too) is not read through yet: set as a
  // command starts, cleared where that head ends and by an error packet,
  // which ends any reply.
  bool ReplyUnread = false;
  // Some answer of the server is still to be read (a reply, rows, further
  // results, a reply sent ahead): no other command may go until it is. A
  // failure that leaves the session so cannot be picked up again: the
  // connection then closes the transport (see
  // TMySQLConnection::AbandonPendingResults).
  bool AnswerUnread() const;
  // The ids of the statements this session holds prepared: a prepare
  // answer that names one of them again is refused, or two statements
  // would run and close each other's server statement.
  std::unordered_set<uint32_t> PreparedIds;
  // Commands begun on this session. A reader of an answer (a statement, a
  // result) notes the count of its command: while the count is the same,
  // what the session is reading is still that answer; once another command
  // began, nothing the session reads is that reader's to drain.
  uint64_t Exchanges = 0;
  // Statements closed while another command's answer was still being read:
  // their COM_STMT_CLOSE (which the server does not answer) goes ahead of
  // the next command. Their ids stay in PreparedIds until then.
  std::vector<uint32_t> ClosesOwed;
  // An answer is still coming in: the rows of a result, or the further
  // results the last status announced. No command may go before it ends.
  bool InAnswer() const;
  // MariaDB 10.2 and later run "the statement prepared last" (id
  // 0xFFFFFFFF), so an execution can follow its prepare without waiting.
  bool ExecutesLastPrepared() const;
  // The text statement sent last (COM_QUERY through the API), for the
  // LOCAL INFILE requests of its results.
  TMySqlCommandState LastQuery;
  // The statement sent is a stored-procedure call text (set by the MySQL
  // command before it runs a statement, cleared when its results are
  // discarded).
  bool IsProcCall = false;
  uint8_t Protocol = MYSQL_PROTOCOL_DEFAULT;

  uint32_t ServerCapabilities = 0;
  // MariaDB's further capabilities (see above): offered, and taken up.
  uint32_t ServerExtCapabilities = 0;
  uint32_t ClientExtCapabilities = 0;
  bool CachesMetadata() const { return (ClientExtCapabilities & MARIADB_CLIENT_CACHE_METADATA) != 0; }
  // The result header said the columns are those sent before (Fields is
  // empty then): only a prepared statement's result may say so.
  bool MetadataSkipped = false;
  std::vector<TMySqlFieldInfo> Fields;
  // Set by a prepared statement around the reading of its reply header:
  // its last result, whose columns stand for definitions that come as the
  // same bytes (FieldsKnown set, Fields empty then), and whether the bytes
  // of definitions that did not are kept (FieldsRaw) for the next time.
  const TMySqlResultSet* KnownColumns = nullptr;
  bool KeepsColumnBytes = false;
  bool FieldsKnown = false;
  std::string FieldsRaw;
  uint64_t AffectedRows = 0;
  uint64_t InsertId = 0;
  uint64_t Extra = 0;
  uint32_t FieldCount = 0;
  void* CurrentResult = nullptr;  // not owned

  // The session's character sets: set from the handshake, then followed
  // through the server's session-state reports (CLIENT_SESSION_TRACK) of
  // character_set_client and character_set_results; CharsetReports counts
  // the reports of character_set_client, ResultsReports those of
  // character_set_results. ClientConverter converts to the
  // client set (nullptr: text passes as it is, or, with ClientUnconvertible,
  // the set has no conversion).
  std::string ClientCharset;
  std::string ResultsCharset;
  uint32_t CharsetReports = 0;
  uint32_t ResultsReports = 0;
  const TMyTextConverter* ClientConverter = nullptr;
  bool ClientUnconvertible = false;
  void SetClientCharset(std::string_view name);
  // The session's sql_mode as last reported (the connection asks for its
  // reports); SqlModeReports counts them, SqlModeReportedAt is the count
  // of Statements when the last came.
  std::string SqlMode;
  uint32_t SqlModeReports = 0;
  uint32_t SqlModeReportedAt = 0;
  // The session's reports of its default database (Database then holds
  // the name reported; empty when none is selected).
  uint32_t SchemaReports = 0;
  // Statements sent (text and prepared executions): any of them may have
  // changed the sql_mode unreported (see TMySqlMode).
  uint32_t Statements = 0;
  // How the connection read the text it sends next (1: a backslash is
  // itself, 0: an escape; -1: not said, the status word's flag): the LOCAL
  // INFILE names are read from the text in that mode.
  int8_t TextNoBackslashEscapes = -1;
  bool NoBackslashEscapesForText() const;
  // A system variable's new value from a session-state report.
  void NoteSystemVariable(std::string_view name, std::string_view value);
  // True when the server reports the session's changes (negotiated).
  bool TracksSessionState() const { return (ClientFlags & CLIENT_SESSION_TRACK) != 0; }

  // Lets a password leave in clear text over a plain connection (the
  // connection option allowing clear-text passwords; off by default).
  bool AllowClearTextPassword = false;
  // Lets a password be encrypted to the RSA public key the server sends
  // (on a clear path anyone could send one); off by default.
  bool AllowPublicKeyRetrieval = false;
  // A PEM file with the server's RSA public key: passwords are encrypted
  // to it and a key the server sends is never used.
  std::string ServerPublicKeyFile;

 private:
  void OpenTransport(const std::string& host, uint32_t port, std::string_view pipeName);
  void ReadGreeting();
  uint32_t NegotiateFlags(uint32_t requested) const;
  bool ServerKnowsUtf8mb4() const;
  // TLS is wanted when asked for (the SSL flag or the TLS protocol) and
  // whenever a certificate, key or CA file is given: settings meant for
  // TLS never end in a clear connection.
  bool SSLEnabled() const {
    return SSLOptions && (SSLOptions->Enabled || Protocol == MYSQL_PROTOCOL_SSL || !SSLOptions->CA.empty() ||
                          !SSLOptions->Cert.empty() || !SSLOptions->Key.empty());
  }
  bool SSHEnabled() const { return SSHOptions && SSHOptions->Enabled; }
  bool HttpEnabled() const { return HttpOptions && HttpOptions->Enabled; }
  // The switch request's data after the plugin name, without its
  // terminating zero byte; must be exactly the 20-byte seed.
  void TakeSwitchSeed();
  void RequireClearText(std::string_view plugin) const;
  // Whether a password may go RSA-encrypted: the key file is given, or the
  // key the server sends may be used.
  bool RsaKeyAvailable() const;
  // Raises the refusal naming both ways to a key unless one is available.
  void RequireRsaKey() const;
  // The key to encrypt to: the key file's text when given, else the key
  // the server offered (after RequireRsaKey).
  std::string RsaKeyText(std::string_view offered) const;
  // Reads the server's next packet (an error packet raises).
  void ReadReply() { Net->ReadPacket(); }
};

}  // namespace zq
