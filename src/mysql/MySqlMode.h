// The session's sql_mode as the connection knows it: the flags that change
// how the server reads a statement text, whether they are known to be the
// session's mode now, and how they are learned (the session's report of a
// change, its answer to a question, the held SET that asks it to report).
//
// Invariants:
// - The mode's text is read in one place (TSqlModeFlags::Parse), by whole
//   flag names: a flag whose name merely holds another's is neither.
// - The flags are known only while the session reports every change of
//   the mode (tracking known to cover sql_mode), or when no statement has
//   gone since the session answered a question: a SET the session did not
//   report, a routine or trigger may have changed the mode meanwhile, and
//   the status word's NO_BACKSLASH_ESCAPES bit, which a routine leaves set
//   after the session's mode is restored, is never taken for it.
// - A statement text that names the tracking settings puts the tracking in
//   doubt: it counts as off until the session says what it tracks.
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
  bool operator==(const TSqlModeFlags&) const = default;
};

class TMySqlMode {
 public:
  // Whether a session_track_system_variables list makes the session report
  // a variable (sql_mode, character_set_client): '*' or the name as one
  // item of the list.
  static bool ListTracks(std::string_view list, std::string_view upperName);

  const TSqlModeFlags& Flags() const { return flags_; }
  // Whether the flags are the session's mode after its statement number
  // `statements` (the session's count of statements sent).
  bool Known(uint32_t statements) const { return tracked_ ? learned_ : learned_ && statements == learnedAt_; }
  // Reports of the mode are known to come with every change.
  bool Tracked() const { return tracked_; }
  bool TrackingInDoubt() const { return trackingInDoubt_; }

  // Forgets everything (a new session).
  void Reset();
  // The session's report count: true when a report came since the last look.
  bool NewReport(uint32_t reports) const { return reports != seenReports_; }
  // A report of the mode (the session's count after it). Its first one
  // after the tracking SET shows that the session reports the mode.
  void TakeReport(std::string_view mode, uint32_t reports, uint32_t statements);
  // The session's answer to "SELECT @@session.sql_mode", given as its
  // statement number `statements`.
  void TakeAnswer(std::string_view mode, uint32_t statements);
  // The session's answer on what it tracks (after a text that named it):
  // whether its list names sql_mode; the reports are followed again only
  // where some have come through at all.
  void TakeTracking(bool tracksSqlMode);
  // A statement the connection sent itself ran, between the counts before
  // and after it, and changed no mode: what was known stays known.
  void OwnStatements(uint32_t before, uint32_t after);
  // A statement text about to go names the tracking settings.
  void DoubtTracking();
  // The flags as the connection sets them itself where the session cannot
  // say (an API without reports, a server before 4.1).
  void Assume(const TSqlModeFlags& flags, uint32_t statements);

  // The SET that asks the session to report the mode, while it is held
  // back to go with a later command (see TMySQLConnection::SettleSqlMode).
  struct THeldSet {
    bool Pending = false;   // sent with a command, or still to be sent
    std::string Text;       // the SET while it is held here
    uint32_t Reports = 0;   // the session's report count before it
    // The session's count of character-set reports before it, where it
    // asks for them too (UINT32_MAX: it does not).
    uint32_t CharsetReports = UINT32_MAX;
    bool AutoCommit = false;  // it carries the autocommit mode...
    bool AutoCommitOn = false;  // ...and which
  };
  THeldSet Held;

 private:
  TSqlModeFlags flags_;
  bool learned_ = false;
  uint32_t learnedAt_ = 0;
  bool tracked_ = false;
  bool trackingInDoubt_ = false;
  uint32_t seenReports_ = 0;
};

}  // namespace zq
