// The session's connect sequence: transport, greeting, flags, TLS switch and
// the handshake response. Authentication lives in MySqlAuth.cpp.
#include "mysql/MySqlSession.h"

#include <algorithm>
#include <mutex>

#include "mysql/MySqlCommands.h"
#include "mysql/MySqlVioPipe.h"
#include "transport/ZqVioTcp.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

std::mutex gFactoryLock;
TMySqlIOHandlerFactory gSSLFactory;
TMySqlIOHandlerFactory gSSHFactory;
TMySqlHttpVioFactory gHttpFactory;
const TProcessLockEntry kFactoryLockEntry(gFactoryLock, TProcessLockRank::MySqlIOHandlerFactories);

template <class F>
F GetFactory(const F& f) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  return f;
}

template <class F>
F ReplaceFactory(F& slot, F factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  std::swap(slot, factory);
  return factory;
}

[[noreturn]] void RaiseNotAvailable(std::string_view what) {
  throw EMySqlException(CR_WRONG_PROTOCOL,
                        Format("%s connections are not available in this build", {std::string(what)}));
}

}  // namespace

TMySqlIOHandlerFactory TMySqlSession::SetSSLIOHandlerFactory(TMySqlIOHandlerFactory factory) {
  return ReplaceFactory(gSSLFactory, std::move(factory));
}

TMySqlIOHandlerFactory TMySqlSession::SetSSHIOHandlerFactory(TMySqlIOHandlerFactory factory) {
  return ReplaceFactory(gSSHFactory, std::move(factory));
}

TMySqlHttpVioFactory TMySqlSession::SetHttpVioFactory(TMySqlHttpVioFactory factory) {
  return ReplaceFactory(gHttpFactory, std::move(factory));
}

TMySqlSession::TMySqlSession() : Net(std::make_unique<TMySqlNet>()) {}

TMySqlSession::~TMySqlSession() {
  // The transport may forward to the I/O handler: release it first.
  Net.reset();
  IOHandler.reset();
  InternalIOHandler.reset();
}

void TMySqlSession::OpenTransport(const std::string& host, uint32_t port, std::string_view pipeName) {
  std::unique_ptr<TZqVio> vio;
  bool viaHandler = false;
  if (SSHEnabled() || SSLEnabled()) {
    if (IOHandler) throw Exception("Assertion failure: the session already has an I/O handler");
    if (SSLEnabled()) {
      TMySqlIOHandlerFactory ssl = GetFactory(gSSLFactory);
      if (!ssl) RaiseNotAvailable("TLS");
      TMySqlIOHandlerFactory ssh;
      if (SSHEnabled()) {
        ssh = GetFactory(gSSHFactory);
        if (!ssh) RaiseNotAvailable("SSH");
      }
      IOHandler = ssl();
      if (ssh) {
        // TLS runs inside the SSH tunnel: the TLS handler's connect opens
        // the tunnel first and its handshake goes through the channel.
        InternalIOHandler = ssh();
        IOHandler->SetInternalIOHandler(InternalIOHandler.get());
      }
      HostInfo = host + " via SSL";
      Protocol = MYSQL_PROTOCOL_SSL;
    } else {
      TMySqlIOHandlerFactory ssh = GetFactory(gSSHFactory);
      if (!ssh) RaiseNotAvailable("SSH");
      IOHandler = ssh();
      HostInfo = host + " via SSH";
    }
    vio = std::make_unique<TZqVioHandler>(host, static_cast<int32_t>(port), IOHandler.get(), HttpOptions,
                                          ProxyOptions, SSLOptions, SSHOptions, IPVersion);
    viaHandler = true;
  } else if (Protocol == MYSQL_PROTOCOL_SSL) {
    throw EMySqlException(CR_WRONG_PROTOCOL, "Can't create SSL connection");
  } else if (Protocol == MYSQL_PROTOCOL_PIPE) {
    // The local socket: pipeName is its path, empty for the server's usual one.
    vio = std::make_unique<TMySqlVioPipe>(host, static_cast<int32_t>(port), std::string(pipeName));
    HostInfo = host + " via pipes";
  } else if (HttpEnabled()) {
    if (IOHandler) throw Exception("Assertion failure: the session already has an I/O handler");
    TMySqlHttpVioFactory http = GetFactory(gHttpFactory);
    if (!http) RaiseNotAvailable("HTTP tunnel");
    // The TLS handler through which an https script is reached, when TLS
    // is built in.
    if (TMySqlIOHandlerFactory ssl = GetFactory(gSSLFactory)) IOHandler = ssl();
    vio = http(IOHandler.get(), HttpOptions, ProxyOptions, host, static_cast<int32_t>(port), IPVersion);
    HostInfo = host + " via HTTP";
  } else if (Protocol == MYSQL_PROTOCOL_DEFAULT || Protocol == MYSQL_PROTOCOL_TCP) {
    vio = std::make_unique<TZqVioTcp>(ProxyOptions, std::string(), host, static_cast<int32_t>(port), IPVersion);
    HostInfo = host + " via TCP/IP";
  } else if (!Net->Vio()) {
    throw EMySqlException(CR_WRONG_PROTOCOL);
  }
  if (vio) Net->SetVio(std::move(vio));

  TZqVio* v = Net->Vio();
  v->SetTimeout(static_cast<int32_t>(ConnectTimeout));
  if (viaHandler || Protocol == MYSQL_PROTOCOL_PIPE) {
    v->Connect();  // the handler's and the local socket's own errors pass unchanged
  } else {
    // Connect, not TryConnect: a proxy's tunnel is opened there.
    try {
      v->Connect();
    } catch (const SocketException&) {
      throw EMySqlException(CR_CONN_HOST_ERROR, {host, 10061}, v->LastError());
    } catch (const EMySqlException&) {
      throw;
    } catch (const Exception&) {
      // The tunnel's failures (HTTP, the script's own) say why in LastError.
      throw EMySqlException(CR_CONN_HOST_ERROR, {host, 10061}, v->LastError());
    }
  }
}

// Protocol version 10 greeting. Each optional block is read only when the
// packet holds it; within a block every read is bounds-checked (2027).
void TMySqlSession::ReadGreeting() {
  TMySqlNet& n = *Net;
  n.ReadPacket();
  uint8_t protocol = n.ReadByte();
  if (protocol != 10) throw EMySqlException(CR_VERSION_ERROR, {protocol, 10}, "");
  ServerVersion = std::string(n.ReadString());
  ThreadId = static_cast<uint32_t>(n.ReadInt32());
  Scramble.fill(0);
  n.ReadBytes(Scramble.data(), 8);
  n.Skip(1);
  ServerCapabilities = 0;
  ServerExtCapabilities = 0;
  if (n.Remaining() >= 2) ServerCapabilities = n.ReadUInt16();
  size_t authLength = 21;
  if (n.Remaining() >= 16) {
    ServerLanguage = n.ReadByte();
    ServerStatus = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(n.ReadUInt16())));
    ServerCapabilities |= static_cast<uint32_t>(n.ReadUInt16()) << 16;
    uint8_t len = n.ReadByte();
    if (ServerCapabilities & CLIENT_PLUGIN_AUTH) authLength = len;
    n.Skip(6);
    const uint32_t ext = static_cast<uint32_t>(n.ReadInt32());
    ServerExtCapabilities = (ServerCapabilities & CLIENT_LONG_PASSWORD) ? 0 : ext;
  }
  // The second part completes the 20-byte seed; a server announcing more
  // seed than that sends a packet this client cannot take apart safely.
  if (authLength > kScrambleLength + 1) TMySqlNet::RaiseMalformed();
  size_t part2 = std::max<size_t>(13, authLength > 8 ? authLength - 8 : 0) - 1;
  if (n.Remaining() >= part2) {
    n.ReadBytes(Scramble.data() + 8, part2);
    if (n.Remaining() > 0) n.Skip(1);
    AuthPluginName = "mysql_native_password";
    if (ServerCapabilities & CLIENT_PLUGIN_AUTH) AuthPluginName = std::string(n.ReadString());
  } else {
    AuthPluginName.clear();
  }
}

bool TMySqlSession::ExecutesLastPrepared() const {
  // MariaDB servers from 10.2 on leave CLIENT_LONG_PASSWORD out of their
  // flags to announce their own capabilities.
  return (ServerCapabilities & CLIENT_PROTOCOL_41) && !(ServerCapabilities & CLIENT_LONG_PASSWORD) &&
         ServerVersion.find("MariaDB") != std::string::npos;
}

bool TMySqlSession::ServerKnowsUtf8mb4() const {
  try {
    TServerVersion v = ParseServerVersion(ServerVersion);
    if (v.MariaDB || ServerVersion.find("MariaDB") != std::string::npos) return true;
    if (v.Major != 5) return v.Major > 5;
    if (v.Minor != 5) return v.Minor > 5;
    return v.Release >= 3;
  } catch (const Exception&) {
    return false;
  }
}

uint8_t TMySqlSession::HandshakeCharsetId() const {
  if (CharsetName.empty()) return ServerKnowsUtf8mb4() ? kUtf8mb4Id : kUtf8Id;
  uint16_t id = GetCharsetId(CharsetName);
  return id == 0 || id > 255 ? kLatin1Id : static_cast<uint8_t>(id);
}

void TMySqlSession::SetClientCharset(std::string_view name) {
  ClientCharset = std::string(name);
  for (char& c : ClientCharset)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  ClientConverter = nullptr;
  ClientUnconvertible = false;
  try {
    ClientConverter = MyTextConverter(ClientCharset);
  } catch (const EMyCharsetError&) {
    ClientUnconvertible = true;
  }
}

bool TMySqlSession::NoBackslashEscapesForText() const {
  if (TextNoBackslashEscapes >= 0) return TextNoBackslashEscapes == 1;
  return (ServerStatus & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

void TMySqlSession::NoteSystemVariable(std::string_view name, std::string_view value) {
  if (name == "character_set_client") {
    SetClientCharset(value);
    ++CharsetReports;
  } else if (name == "character_set_results") {
    ResultsCharset = std::string(value);
    for (char& c : ResultsCharset)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    ++ResultsReports;
  } else if (name == "sql_mode") {
    SqlMode = std::string(value);
    ++SqlModeReports;
    SqlModeReportedAt = Statements;
  }
}

uint32_t TMySqlSession::NegotiateFlags(uint32_t requested) const {
  uint32_t f = requested & ~CLIENT_COMPRESS;
  if (requested & CLIENT_MULTI_STATEMENTS) f |= CLIENT_MULTI_RESULTS;
  f |= ClientFlags | kDefaultFlags;
  if (Protocol == MYSQL_PROTOCOL_SSL) f |= CLIENT_SSL;
  f |= CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_WITH_DB;
  // The session's character set is followed through its state reports.
  if (ServerCapabilities & CLIENT_SESSION_TRACK) f |= CLIENT_SESSION_TRACK;
  const uint32_t offered = CLIENT_COMPRESS | CLIENT_PROTOCOL_41 | CLIENT_SSL;
  f = (f & ServerCapabilities) | (f & ~offered);
  f &= ~CLIENT_COMPRESS;
  // TLS is either negotiated or refused: a connection that asked for it never
  // continues in clear.
  bool askedTls = Protocol == MYSQL_PROTOCOL_SSL || (f & CLIENT_SSL) != 0 ||
                  (requested & CLIENT_SSL) != 0;
  if (askedTls && !(ServerCapabilities & CLIENT_SSL))
    throw EMySqlException(CR_SSL_CONNECTION_ERROR, "The server does not support SSL connections");
  if (askedTls) f |= CLIENT_SSL;
  return f;
}

void TMySqlSession::SendHandshakeResponse() {
  TMySqlNet& n = *Net;
  n.ResetPacket();
  if (ClientFlags & CLIENT_PROTOCOL_41) {
    n.WriteInt32(static_cast<int32_t>(ClientFlags));
    n.WriteInt32(static_cast<int32_t>(kMaxPacketSize));
    n.WriteByte(HandshakeCharsetId());
    n.WriteFill(0, 19);
    n.WriteInt32(static_cast<int32_t>(ClientExtCapabilities));
  } else {
    n.WriteUInt16(static_cast<uint16_t>(ClientFlags));
    n.WriteUInt24(kMaxPacketSize & 0xFFFF);
  }
}

void TMySqlSession::StartTls() {
  if (!TlsInEffect()) return;
  Net->Send();
  auto* handler = dynamic_cast<TZqVioHandler*>(Net->Vio());
  if (!handler) throw EMySqlException(CR_SSL_CONNECTION_ERROR, "The transport cannot switch to TLS");
  // A handshake that fails (the server's certificate refused, no common
  // suite, an alert) ends the connection: nothing goes on in clear.
  try {
    handler->SetIsSecure(true);
  } catch (const EMySqlException&) {
    throw;
  } catch (const std::exception& e) {
    Net->Close();
    throw EMySqlException(CR_SSL_CONNECTION_ERROR, e.what());
  }
  SendHandshakeResponse();
}

void TMySqlSession::Connect(std::string_view host, std::string_view user, std::string_view password,
                            std::string_view database, uint32_t port, std::string_view pipeName,
                            uint32_t requestedFlags) {
  std::string h(host.empty() ? std::string_view(Host) : host);
  std::string u(user.empty() ? std::string_view(User) : user);
  std::string p(password.empty() ? std::string_view(Password) : password);
  std::string db(database.empty() ? std::string_view(Database) : database);
  if (port == 0) port = Port;
  if (port == 0) port = 3306;
  if (h.empty()) h = "localhost";
  ServerStatus = 2;

  OpenTransport(h, port, pipeName);
  // The SSH handshake and login had an allowance of their own; the MySQL
  // part that follows gets the connection's time-out, as on every other
  // road, and not what is left of that allowance.
  if (SSHEnabled() && ConnectTimeout > 0)
    TightenThreadDeadline(TWaitClock::now() + std::chrono::seconds(ConnectTimeout));
  // Until the login ends the peer is nobody yet: its messages are short.
  Net->SetMaxMessage(TMySqlNet::kLoginMaxMessage);
  ReadGreeting();
  Host = h;
  Port = port;

  uint32_t f = NegotiateFlags(requestedFlags);
  // MariaDB's metadata cache (MARIADB_CLIENT_CACHE_METADATA) is not taken
  // up: the server then skips the column definitions of an execute whose
  // columns read as before, and it reads them without the session's
  // character_set_results. A function or trigger that moves the results
  // set (no report tells of it after a result set) would leave a kept
  // statement decoding rows by the set they no longer come in.
  ClientExtCapabilities = 0;
  ClientFlags = f;
  // The set the handshake names (see HandshakeCharsetId).
  std::string_view charset = CharsetName;
  if (charset.empty()) charset = ServerKnowsUtf8mb4() ? "utf8mb4" : "utf8";
  else if (GetCharsetId(charset) == 0 || GetCharsetId(charset) > 255) charset = "latin1";
  SetClientCharset(charset);
  ResultsCharset = ClientCharset;
  CharsetReports = 0;
  ResultsReports = 0;
  SendHandshakeResponse();
  StartTls();

  TMySqlNet& n = *Net;
  n.WriteString(u);
  WriteAuthData(p);
  if (ServerCapabilities & CLIENT_CONNECT_WITH_DB) {
    n.WriteString(db);
    Database = db;
  }
  if ((ServerCapabilities & CLIENT_PLUGIN_AUTH) && !AuthPluginName.empty()) n.WriteString(AuthPluginName);
  n.Send();
  Authenticate(p);
  n.SetMaxMessage(kMaxPacketSize);
}

void TMySqlSession::Quit() {
  if (Quitted) return;
  Quitted = 1;
  ResultState = 0;
  if (!Net->Vio()) return;
  try {
    Net->StartPacket();
    Net->WriteByte(0x01);  // COM_QUIT
    Net->Send();
  } catch (const Exception&) {
    // The connection is going away either way.
  }
  Net->Close();
}

}  // namespace zq
