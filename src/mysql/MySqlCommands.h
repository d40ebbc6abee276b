// The commands of a connected session: COM_QUIT, COM_INIT_DB, COM_QUERY,
// COM_PROCESS_KILL, COM_PING and COM_SET_OPTION, the reply header of a statement (OK packet,
// LOCAL INFILE request or result-set header with its column definitions),
// LOAD DATA LOCAL INFILE and the draining of a result nobody reads.
//
// Invariants: a session runs one command at a time; while a result of it is
// pending (ResultState not 0) every command raises 2014. The server status
// word of every OK and EOF packet lands in ServerStatus. A LOCAL INFILE
// request is answered with a file only when the statement this command sent
// named exactly that file in a LOCAL INFILE clause; any other request gets
// an empty packet and the statement fails with a clear error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/MySqlSession.h"

namespace zq {

enum : uint8_t {
  COM_QUIT = 1,
  COM_INIT_DB = 2,
  COM_QUERY = 3,
  COM_PROCESS_KILL = 12,
  COM_PING = 14,
  COM_SET_OPTION = 27,
  COM_STMT_PREPARE = 22,
  COM_STMT_EXECUTE = 23,
  COM_STMT_SEND_LONG_DATA = 24,
  COM_STMT_CLOSE = 25,
};

// Server status bits.
enum : uint32_t {
  SERVER_STATUS_IN_TRANS = 0x1,
  SERVER_STATUS_AUTOCOMMIT = 0x2,
  SERVER_MORE_RESULTS_EXISTS = 0x8,
  SERVER_STATUS_NO_BACKSLASH_ESCAPES = 0x200,
  SERVER_SESSION_STATE_CHANGED = 0x4000,
};

// Client error of a refused LOCAL INFILE request (the number the MySQL
// client library gives it).
constexpr int32_t CR_LOAD_DATA_LOCAL_INFILE_REJECTED = 2068;

// The file names of the LOCAL INFILE clauses of a statement text, as the
// server reads the literals: quotes removed, doubled quotes joined, and
// backslash escapes resolved unless the session runs with
// NO_BACKSLASH_ESCAPES. Comments, quoted identifiers and other literals are
// skipped, so a name inside them does not count.
std::vector<std::string> LocalInfileFileNames(std::string_view sql, bool noBackslashEscapes);
// Reads the answer to the session's prelude if it was sent and not read
// yet (see TMySqlSession::Prelude); the connection is closed when the
// answer is an error or does not come, and the error raised.
void ReadPreludeAnswer(TMySqlSession& session);

// Starts the packet of a command (2014 while a result's rows or a further
// result announced are pending); the reply of an execution still pending
// behind its prepare is read and dropped first, and the statement closes
// owed (TMySqlSession::ClosesOwed) go ahead of it. A command the server
// answers (replies) leaves the session's ReplyUnread set until the head of
// that answer is read. Each command counts in the session's Exchanges.
void BeginCommand(TMySqlSession& session, uint8_t command, bool replies = true);
// Reads and drops the reply of the execution pending behind a prepare
// (session.PendingExecute), rows and further results included; an error
// the server reported for it is dropped too.
void DropPendingExecute(TMySqlSession& session);
// Sends a command with its data (streamed when long) and, unless noReply,
// reads the first reply packet. Without a transport it does nothing.
void SendCommand(TMySqlSession& session, uint8_t command, const void* data, size_t length, bool noReply);
void SelectDb(TMySqlSession& session, std::string_view name);
void Ping(TMySqlSession& session);
// Turns the server's reading of several statements in one COM_QUERY on or
// off for the session.
void SetMultiStatements(TMySqlSession& session, bool on);
void Kill(TMySqlSession& session, uint32_t threadId);
// Sends the statement; the caller reads the reply with ReadResultHeader.
// The state (when given) learns the files the statement may send.
void Query(TMySqlSession& session, std::string_view sql, TMySqlCommandState* state = nullptr);
// Reads the reply header of the statement sent. A LOCAL INFILE request is
// served only for a file named in state; without a state every request is
// refused.
void ReadResultHeader(TMySqlSession& session, const TMySqlCommandState* state = nullptr);
// Sends a file the server asked for in packets of 8192 bytes and an empty
// packet, then reads the server's next packet. allowed false (or a failure
// to read the file) sends only the empty packet; the error is raised once
// the server's reply has been read.
void SendLocalInfile(TMySqlSession& session, std::string_view fileName, bool allowed);
// Reads and drops the rest of the pending result (huge rows in pieces).
void SkipResult(TMySqlSession& session);
// Once a result has ended: reads and drops every further result the
// server announced (SERVER_MORE_RESULTS_EXISTS), such as the closing OK
// packet of a procedure call, so the session is ready for a new command.
// A further result that is an error raises it.
void SkipMoreResults(TMySqlSession& session);

}  // namespace zq
