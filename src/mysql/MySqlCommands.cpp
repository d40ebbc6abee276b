// Session commands, reply headers, LOCAL INFILE and result draining.
#include "mysql/MySqlCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "mysql/MyClasses.h"
#include "mysql/MySqlResultSet.h"
#include "support/ByteIO.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

constexpr size_t kInfileChunk = 8192;
// Packets up to this size are read whole while draining; longer ones are
// dropped in pieces of it.
constexpr size_t kDrainPiece = 65536;

bool Protocol41(const TMySqlSession& s) {
  return (s.ClientFlags & CLIENT_PROTOCOL_41) && (s.ServerCapabilities & CLIENT_PROTOCOL_41);
}

TMySqlNet& NetOf(TMySqlSession& s) {
  if (!s.Net || !s.Net->Vio()) throw EMySqlException(CR_SERVER_GONE_ERROR);
  return *s.Net;
}

// A file LOAD DATA LOCAL INFILE names that cannot be read: the system's
// error number is its code, as the MySQL client libraries give it.
class EMySqlFileError : public EMySqlException {
 public:
  EMySqlFileError(int error, std::string message) : EMySqlException(error) { SetMessage(std::move(message)); }
  const char* ClassName() const noexcept override { return "EMySqlFileError"; }
};

// The error of a file that could not be opened (doing: "not found") or
// read ("could not be read"), with the system's number and text.
EMySqlFileError FileError(const std::string& name, const char* doing, int error) {
  if (error == 0) error = EIO;
  return EMySqlFileError(error, Format("File '%s' %s (Errcode: %d \"%s\")",
                                       {name, std::string(doing), error, std::string(std::strerror(error))}));
}

// The session-state report of an OK packet: entries of a type byte and
// their data; system variables (type 0) are a name and a value, the
// default database (type 1) its name. Other kinds are skipped.
void ReadSessionState(TMySqlSession& s) {
  TMySqlNet& n = *s.Net;
  const auto size = static_cast<uint64_t>(n.ReadLengthEncodedInt());
  if (size > n.Remaining()) TMySqlNet::RaiseMalformed();
  const size_t end = n.Position() + static_cast<size_t>(size);
  while (n.Position() < end) {
    const uint8_t type = n.ReadByte();
    const auto length = static_cast<uint64_t>(n.ReadLengthEncodedInt());
    if (length > end - std::min(end, n.Position())) TMySqlNet::RaiseMalformed();
    const size_t next = n.Position() + static_cast<size_t>(length);
    if (type == 0) {
      const std::string name(n.ReadView(static_cast<size_t>(n.ReadLengthEncodedInt())));
      const std::string value(n.ReadView(static_cast<size_t>(n.ReadLengthEncodedInt())));
      if (n.Position() > next) TMySqlNet::RaiseMalformed();
      s.NoteSystemVariable(name, value);
    } else if (type == 1) {
      s.Database = std::string(n.ReadView(static_cast<size_t>(n.ReadLengthEncodedInt())));
      if (n.Position() > next) TMySqlNet::RaiseMalformed();
      ++s.SchemaReports;
    }
    n.SetPosition(next);
  }
}

// The rest of an OK packet whose field count (0) has been read.
void ReadOkPacket(TMySqlSession& s) {
  TMySqlNet& n = *s.Net;
  s.AffectedRows = static_cast<uint64_t>(n.ReadLengthEncodedInt());
  s.InsertId = static_cast<uint64_t>(n.ReadLengthEncodedInt());
  bool p41 = Protocol41(s);
  if ((p41 || (s.ServerCapabilities & CLIENT_TRANSACTIONS)) && n.Remaining() >= 2) s.ServerStatus = n.ReadUInt16();
  if (p41 && n.Remaining() >= 2) s.WarningCount = n.ReadUInt16();
  // Servers of protocol 4.1 send the message with a length prefix; older
  // ones leave it to the end of the packet.
  if (n.Remaining() == 0) s.Info.clear();
  else if (p41) s.Info = std::string(n.ReadView(static_cast<size_t>(n.ReadLengthEncodedInt())));
  else s.Info = std::string(n.ReadString());
  if (s.TracksSessionState() && (s.ServerStatus & SERVER_SESSION_STATE_CHANGED) && n.Remaining() > 0)
    ReadSessionState(s);
}

// The reply of a command that answers with an OK packet.
void ReadOkReply(TMySqlSession& s) {
  TMySqlNet& n = *s.Net;
  if (n.ClassifyPacket(false) != pkOK) TMySqlNet::RaiseMalformed();
  n.ReadLengthEncodedInt();
  ReadOkPacket(s);
  s.ReplyUnread = false;
}

// Serves one LOCAL INFILE request and reads the server's next packet. A
// refusal (its reason given) sends no file; its error, or that of an
// unreadable file, is handed back, to be raised once that packet has been
// dealt with.
std::exception_ptr ServeLocalInfile(TMySqlSession& s, std::string_view fileName, std::string_view refusal) {
  TMySqlNet& n = *s.Net;
  std::exception_ptr error;
  n.ResetPacket();  // the sequence goes on from the request
  if (!refusal.empty()) {
    error = std::make_exception_ptr(EMySqlException(
        CR_LOAD_DATA_LOCAL_INFILE_REJECTED,
        Format("LOAD DATA LOCAL INFILE request refused: the server asked for the file '%s', %s",
               {std::string(fileName), std::string(refusal)})));
  } else {
    std::FILE* f = nullptr;
    try {
      std::string name(fileName);
      f = std::fopen(name.c_str(), "rb");
      if (!f) throw FileError(name, "not found", errno);
      uint8_t chunk[kInfileChunk];
      for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, f);
        if (got == 0) {
          if (std::ferror(f)) throw FileError(name, "could not be read", errno);
          break;
        }
        n.WriteRaw(chunk, got);
        n.Send();
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (f) std::fclose(f);
    n.ResetPacket();
  }
  n.SendEmptyPacket();
  n.ReadPacket();  // a server error raises here, ahead of ours
  return error;
}

// Reads and drops count bytes of the current message.
void DropBytes(TMySqlNet& n, size_t count) {
  while (count > 0) {
    size_t piece = std::min(count, kDrainPiece);
    n.SetLength(piece);
    n.ReadExact(n.MutableData(), piece);
    count -= piece;
  }
}

// One message of a result being drained; true at the EOF packet.
bool DrainPacket(TMySqlSession& s, TMySqlNet& n) {
  uint32_t length = n.ReceiveHeader();
  if (length <= kDrainPiece) {
    n.SetLength(length);
    n.ReadExact(n.MutableData(), length);
    n.SetPosition(0);
    if (length > 0 && length <= 8 && n.Data()[0] == 0xFE) {
      ByteReader r(n.Data(), length);
      if (length >= 5) {
        r.Skip(1);
        s.WarningCount = r.U16LE();
        s.ServerStatus = r.U16LE();
      }
      return true;
    }
    if (n.ClassifyPacket(false) == pkError) n.RaiseErrorPacket();
  } else {
    DropBytes(n, length);
  }
  // The pieces of a message of 0xFFFFFF bytes or more follow unmarked. A
  // message dropped is held to the bound of one kept: one that never ends
  // would keep the drain going for as long as the server sends.
  size_t total = length;
  while (length == TMySqlNet::kMaxPacket) {
    length = n.ReceiveHeader();
    total += length;
    if (total > n.MaxMessage()) {
      n.Close();
      throw EMySqlNetException(CR_NET_PACKET_TOO_LARGE, std::string_view(), 0);
    }
    DropBytes(n, length);
  }
  n.SetLength(0);
  return false;
}

inline bool IsIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         c >= 0x80;
}

inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool SameWord(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// Skips the quoted literal at sql[i] (the opening quote); i ends after the
// closing quote. False when the literal is not closed.
bool SkipLiteral(std::string_view sql, size_t& i, bool noBackslashEscapes) {
  const char quote = sql[i++];
  const char stops[] = {quote, '\\', '\0'};
  const std::string_view stop(stops, noBackslashEscapes ? 1 : 2);
  while (i < sql.size()) {
    i = sql.find_first_of(stop, i);
    if (i == std::string_view::npos) break;
    if (sql[i++] == quote) {
      if (i < sql.size() && sql[i] == quote) {
        ++i;
        continue;
      }
      return true;
    }
    if (i < sql.size()) ++i;  // the escaped character
  }
  i = sql.size();
  return false;
}

// The value of the quoted literal at sql[i] (the opening quote); i ends
// after the closing quote. False when the literal is not closed.
bool ReadLiteral(std::string_view sql, size_t& i, bool noBackslashEscapes, std::string& value) {
  const char quote = sql[i++];
  value.clear();
  while (i < sql.size()) {
    char c = sql[i++];
    if (c == quote) {
      if (i < sql.size() && sql[i] == quote) {
        value += quote;
        ++i;
        continue;
      }
      return true;
    }
    if (c == '\\' && !noBackslashEscapes && i < sql.size()) {
      char e = sql[i++];
      switch (e) {
        case '0': value += '\0'; break;
        case 'b': value += '\b'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'Z': value += '\x1A'; break;
        case '%':
        case '_':
          value += '\\';
          value += e;
          break;
        default: value += e; break;
      }
      continue;
    }
    value += c;
  }
  return false;
}

}  // namespace

std::vector<std::string> LocalInfileFileNames(std::string_view sql, bool noBackslashEscapes) {
  std::vector<std::string> names;
  // Only a statement that spells INFILE somewhere can name a file: any
  // other text, however long, is not walked.
  if (!ContainsNoCase(sql, "infile")) return names;
  enum { kNone, kLocal, kInfile } state = kNone;
  bool inVersionComment = false;
  std::string literal;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    unsigned char next = i + 1 < n ? static_cast<unsigned char>(sql[i + 1]) : 0;
    if (IsBlank(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && next == '-' && (i + 2 == n || IsBlank(static_cast<unsigned char>(sql[i + 2])) ||
                                                        static_cast<unsigned char>(sql[i + 2]) < 0x20))) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && next == '*') {
      // "/*!" and MariaDB's "/*M!" comments hold statement text the server
      // runs; other comments are skipped whole.
      size_t j = i + 2;
      if (j < n && sql[j] == 'M' && j + 1 < n && sql[j + 1] == '!') ++j;
      if (j < n && sql[j] == '!') {
        ++j;
        while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
        inVersionComment = true;
        i = j;
      } else {
        size_t end = sql.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        state = kNone;
      }
    } else if (c == '*' && next == '/' && inVersionComment) {
      inVersionComment = false;
      i += 2;
    } else if (c == '\'' || c == '"') {
      // Only the literal after LOCAL INFILE is kept: others are stepped over.
      if (state == kInfile) {
        if (ReadLiteral(sql, i, noBackslashEscapes, literal)) names.push_back(literal);
      } else {
        SkipLiteral(sql, i, noBackslashEscapes);
      }
      state = kNone;
    } else if (c == '`') {
      ++i;
      while (i < n) {
        if (sql[i] == '`') {
          if (i + 1 < n && sql[i + 1] == '`') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      state = kNone;
    } else if (IsIdentChar(c)) {
      size_t start = i;
      while (i < n && IsIdentChar(static_cast<unsigned char>(sql[i]))) ++i;
      std::string_view word = sql.substr(start, i - start);
      if (SameWord(word, "LOCAL")) {
        state = kLocal;
      } else if (state == kLocal && SameWord(word, "INFILE")) {
        state = kInfile;
      } else if (state == kInfile && word[0] == '_' && i < n && (sql[i] == '\'' || sql[i] == '"')) {
        // a character-set introducer: the literal follows
      } else {
        state = kNone;
      }
    } else {
      ++i;
      state = kNone;
    }
  }
  return names;
}

void DropPendingExecute(TMySqlSession& session) {
  if (!session.PendingExecute) return;
  session.PendingExecute = nullptr;
  TMySqlNet& n = NetOf(session);
  session.ReplyUnread = true;
  // Its replies are numbered as those of a command of their own.
  n.SetSequence(1);
  try {
    ReadResultHeader(session);
    if (session.ResultState == 1) {
      session.FieldCount = 0;
      session.Fields.clear();
      session.ResultState = 2;
      SkipResult(session);
    }
    SkipMoreResults(session);
  } catch (const EMySqlException& e) {
    // The server's own error ends the reply; anything else leaves the
    // connection unusable and is raised.
    if (e.ServerError() != 1) throw;
    session.ResultState = 0;
    session.ReplyUnread = false;
  }
}

bool TMySqlSession::InAnswer() const {
  return ResultState != 0 || (ServerStatus & SERVER_MORE_RESULTS_EXISTS) != 0;
}

bool TMySqlSession::AnswerUnread() const {
  return ReplyUnread || ResultState != 0 || (ServerStatus & SERVER_MORE_RESULTS_EXISTS) != 0 ||
         PendingExecute != nullptr || PreludeUnread;
}

void ReadPreludeAnswer(TMySqlSession& session) {
  if (!session.PreludeUnread) return;
  session.PreludeUnread = false;
  TMySqlNet& n = NetOf(session);
  n.BeforeReceive = nullptr;
  // Its answer is numbered as that of a command of its own; the command
  // behind it keeps the numbering it has.
  const uint8_t sequence = n.Sequence();
  n.SetSequence(1);
  try {
    n.ReadPacket();
    ReadOkReply(session);
    // One statement, one answer: one announced beyond it is not read (the
    // server would be the judge of how many follow).
    if (session.ServerStatus & SERVER_MORE_RESULTS_EXISTS) {
      EMySqlException surplus(CR_UNKNOWN_ERROR);
      surplus.SetMessage(std::string(kAutoCommitSetFailed) +
                         ": the server announced more answers than the statement holds");
      throw surplus;
    }
  } catch (const EMySqlException& e) {
    // The transport closed first. The server's refusal is the prelude's,
    // not the command's behind it: said so.
    n.Close();
    if (e.ServerError() != 1) throw;
    throw EMySqlNetException(e.ErrorCode(), std::string(kAutoCommitSetFailed) + ": " + e.Message(), 1);
  } catch (...) {
    // No answer at all: raised as it is, the transport closed first.
    n.Close();
    throw;
  }
  n.SetSequence(sequence);
}

namespace {

// The statements closed while an answer was being read are closed on the
// server now, before the next command goes.
void SendOwedCloses(TMySqlSession& session) {
  TMySqlNet& n = *session.Net;
  std::vector<uint32_t> ids = std::move(session.ClosesOwed);
  session.ClosesOwed.clear();
  for (uint32_t id : ids) {
    n.StartPacket();
    n.WriteByte(COM_STMT_CLOSE);
    n.WriteInt32(static_cast<int32_t>(id));
    n.Send();
    session.PreparedIds.erase(id);
  }
}

// The prelude leaves held, to go in one write with the command that
// follows; its answer is read first, whoever reads next.
void SendPrelude(TMySqlSession& session) {
  TMySqlNet& n = NetOf(session);
  const std::string text = std::move(session.Prelude);
  session.Prelude.clear();
  n.StartPacket();
  n.WriteByte(COM_QUERY);
  n.WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  n.HoldNextSend();
  n.Send();
  session.PreludeUnread = true;
  n.BeforeReceive = [&session] { ReadPreludeAnswer(session); };
}

}  // namespace

void BeginCommand(TMySqlSession& session, uint8_t command, bool replies) {
  // A transport closed after a failure says so before anything else does.
  TMySqlNet& n = NetOf(session);
  DropPendingExecute(session);
  // A further result announced is as much the last command's answer as
  // its rows: a command sent before it is read would read it as its own.
  if (session.InAnswer()) throw EMySqlException(CR_COMMANDS_OUT_OF_SYNC);
  // Every command, and the reading of its answer, waits at most the
  // command time-out (0: no limit).
  const auto timeout = static_cast<int32_t>(session.CommandTimeout);
  n.Vio()->SetReceiveTimeout(timeout);
  n.Vio()->SetSendTimeout(timeout);
  if (!session.ClosesOwed.empty()) SendOwedCloses(session);
  ++session.Exchanges;
  if (!session.Prelude.empty()) SendPrelude(session);
  if (command == COM_QUERY || command == COM_STMT_EXECUTE) ++session.Statements;
  session.Info.clear();
  session.AffectedRows = 0;
  if (replies) session.ReplyUnread = true;
  n.StartPacket();
  n.WriteByte(command);
}

void SendCommand(TMySqlSession& session, uint8_t command, const void* data, size_t length, bool noReply) {
  TMySqlNet& n = NetOf(session);
  BeginCommand(session, command);
  n.WriteBytes(static_cast<const uint8_t*>(data), length);
  n.Send();
  if (!noReply) n.ReadPacket();
}

void SelectDb(TMySqlSession& session, std::string_view name) {
  SendCommand(session, COM_INIT_DB, name.data(), name.size(), false);
  ReadOkReply(session);
  session.Database = std::string(name);
}

void Ping(TMySqlSession& session) {
  SendCommand(session, COM_PING, nullptr, 0, false);
  ReadOkReply(session);
}

void SetMultiStatements(TMySqlSession& session, bool on) {
  const uint8_t option[2] = {static_cast<uint8_t>(on ? 0 : 1), 0};
  SendCommand(session, COM_SET_OPTION, option, sizeof option, false);
  TMySqlNet& n = NetOf(session);
  // The server answers with an EOF packet (an OK packet from some).
  if (n.ClassifyPacket(false) == pkEOF) {
    n.ReadByte();
    if (n.Remaining() >= 4) {
      session.WarningCount = n.ReadUInt16();
      session.ServerStatus = n.ReadUInt16();
    }
  } else {
    ReadOkReply(session);
  }
  session.ReplyUnread = false;
  if (on)
    session.ClientFlags |= CLIENT_MULTI_STATEMENTS;
  else
    session.ClientFlags &= ~static_cast<uint32_t>(CLIENT_MULTI_STATEMENTS);
}

void Kill(TMySqlSession& session, uint32_t threadId) {
  uint8_t id[4];
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(threadId >> (8 * i));
  SendCommand(session, COM_PROCESS_KILL, id, sizeof id, false);
  ReadOkReply(session);
}

void Query(TMySqlSession& session, std::string_view sql, TMySqlCommandState* state) {
  if (state)
    state->LocalInfileNames = LocalInfileFileNames(sql, session.NoBackslashEscapesForText());
  SendCommand(session, COM_QUERY, sql.data(), sql.size(), true);
}

void ReadResultHeader(TMySqlSession& session, const TMySqlCommandState* state) {
  TMySqlNet& n = NetOf(session);
  session.ServerStatus = SERVER_STATUS_AUTOCOMMIT;
  n.ReadPacket();
  std::exception_ptr infileError;
  // A statement reads one file, once: a server that asks again is refused,
  // and one that keeps asking after that is not followed any further.
  int infileRequests = 0;
  for (;;) {
    if (n.Length() > 0 && n.Data()[0] == 0xFB) {
      n.Skip(1);
      const std::string name(n.ReadView(n.Remaining()));
      if (++infileRequests > 2) {
        n.Close();
        std::rethrow_exception(infileError);
      }
      bool allowed = false;
      if (state && !name.empty() && infileRequests == 1)
        for (const std::string& s : state->LocalInfileNames) allowed = allowed || s == name;
      const char* refusal = allowed ? ""
                            : infileRequests > 1 ? "which it asked for already in this statement"
                                                 : "which the statement did not name";
      std::exception_ptr e = ServeLocalInfile(session, name, refusal);
      if (e && !infileError) infileError = e;
      continue;
    }
    int64_t count = n.ReadLengthEncodedInt();
    // Column counts travel in 2 bytes elsewhere in the protocol.
    if (count < 0 || count > 0xFFFF) TMySqlNet::RaiseMalformed();
    session.FieldCount = static_cast<uint32_t>(count);
    if (count == 0) {
      ReadOkPacket(session);
      break;
    }
    bool definitions = true;
    if (session.CachesMetadata()) {
      // A flag in place of the extra count: 0 when the definitions are
      // those sent before (the packet that ends them still comes).
      definitions = n.ReadByte() != 0;
    } else if (n.Remaining() > 0) {
      session.Extra = static_cast<uint64_t>(n.ReadLengthEncodedInt());
    }
    session.MetadataSkipped = !definitions;
    session.Fields = TMySqlResultSet::ReadColumnDefinitions(
        session, definitions ? session.FieldCount : 0, definitions ? session.KnownColumns : nullptr,
        session.KeepsColumnBytes ? &session.FieldsRaw : nullptr, &session.FieldsKnown);
    session.ResultState = 1;
    session.WarningCount = 0;
    break;
  }
  // The rows of a result, and any further result, are what is owed now.
  session.ReplyUnread = false;
  if (infileError) std::rethrow_exception(infileError);
}

void SkipResult(TMySqlSession& session) {
  if (session.ResultState == 0 || !session.LastError.empty()) return;
  try {
    TMySqlNet& n = NetOf(session);
    while (!DrainPacket(session, n)) {
    }
  } catch (...) {
    session.ResultState = 0;
    throw;
  }
  session.ResultState = 0;
}

void SkipMoreResults(TMySqlSession& session) {
  while (session.ResultState == 0 && (session.ServerStatus & SERVER_MORE_RESULTS_EXISTS)) {
    CheckInterrupt();
    ReadResultHeader(session);
    SkipResult(session);
  }
}

}  // namespace zq
