// The session's sql_mode as the connection knows it: the flags that change
// how the server reads a statement text, whether they are the session's
// mode now, and the autocommit SET held to go with the first command.
//
// Invariants:
// - The mode's text is read in one place (TSqlModeFlags::Parse), by whole
//   flag names: a flag whose name merely holds another's is neither. An
//   answer that is not a mode as the server writes one is refused, never
//   read as the empty mode.
// - The flags are the session's mode only while no statement has gone
//   since the session answered the question on it (with the character set
//   it reads statements in, asked in the same question): a SET the session
//   did not report (MariaDB reports no SET @@sql_mode), one inside an
//   executable comment or behind a line comment, may have changed either
//   meanwhile. Reports of the mode are kept as the mode last seen, which
//   only a text that every mode reads alike is lexed in; the status word's
//   NO_BACKSLASH_ESCAPES bit, which a routine leaves set after the
//   session's mode is restored, is never taken for it.
// - Pure state: the connection sends the statements and hands their
//   answers and the session's counts here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zq {

struct TSqlModeFlags {
  bool AnsiQuotes = false;          // '"' quotes names
  bool NoBackslashEscapes = false;  // a backslash in a string is itself
  bool BracketNames = false;        // MSSQL: [name] quotes names
  // The flags of a mode as the server writes it ("A,B,C"), compared by
  // whole names in any ASCII case; combinations (ANSI, ORACLE...) show as
  // their flags in the server's list.
  static TSqlModeFlags Parse(std::string_view mode);
  // Whether a text is a mode as the server writes it: names of letters,
  // digits and '_' joined by commas (or nothing).
  static bool Wellformed(std::string_view mode);
  bool operator==(const TSqlModeFlags&) const = default;
};

class TMySqlMode {
 public:
  // The mode as last answered or reported.
  const TSqlModeFlags& Flags() const { return flags_; }
  // Whether the flags are the session's mode after its statement number
  // `statements` (the session's count of statements sent): the session
  // answered the question and nothing went since.
  bool Known(uint32_t statements) const { return answered_ && statements == answeredAt_; }
  // The character set the session read statements in when it answered.
  const std::string& AnsweredCharset() const { return charset_; }

  // Forgets everything (a new session).
  void Reset();
  // The session's report count: true when a report came since the last look.
  bool NewReport(uint32_t reports) const { return reports != seenReports_; }
  // A report of the mode (the session's count after it): the mode last
  // seen, which a later statement may have changed unreported.
  void TakeReport(std::string_view mode, uint32_t reports);
  // The session's answer to the question on its mode and the character set
  // it reads statements in, given as its statement number `statements`.
  void TakeAnswer(std::string_view mode, std::string_view charset, uint32_t statements);
  // A statement the connection sent itself ran, between the counts before
  // and after it, and changed no mode: what was answered stays answered.
  void OwnStatements(uint32_t before, uint32_t after);

  // The SET of the autocommit mode the connection chose, held to go in the
  // same write as the connection's first command (see
  // TMySQLConnection::SettleSqlMode).
  struct THeldSet {
    bool Pending = false;       // sent with a command, or still to be sent
    bool AutoCommitOn = false;  // the mode it sets
  };
  THeldSet Held;

 private:
  TSqlModeFlags flags_;
  bool answered_ = false;
  uint32_t answeredAt_ = 0;
  std::string charset_;
  uint32_t seenReports_ = 0;
};

}  // namespace zq
