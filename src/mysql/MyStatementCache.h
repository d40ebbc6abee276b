// The prepared statements one connection keeps for reuse, keyed by the
// statement text as it goes to the server. A command that unprepares gives
// its statement back here instead of closing it; the next prepare of the
// same text (by any command of the connection) takes it again and skips the
// server's prepare round trip.
//
// Invariants:
// - A kept statement is idle: no command holds it and its result is freed.
//   Each text is kept at most once; past the capacity the least recently
//   given back one is closed on the server.
// - Statements are kept only for the session state they were prepared in.
//   The server resolves a statement's tables in the default database of
//   its prepare and parses it in the sql_mode and connection character set
//   of then. Every statement that may have changed any of them starts a
//   new generation: kept statements are closed, and statements of an older
//   generation are closed when given back (and prepared again by a command
//   that finds its own one out of date). "May have changed" is not read
//   from what a text seems to say (a USE hides in an executable comment,
//   behind a "--" line, in EXECUTE IMMEDIATE or a routine): only statements
//   the server's grammar gives no way to change them keep the generation
//   (KeepsPrepareState), and a report of the session's database (the
//   server sends one for every USE, however written) starts a new one too.
// - Clear closes every kept statement; the connection calls it while its
//   link is still up, before it closes the handle the statements live on.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mysql/MySqlApi.h"

namespace zq {

// True when a statement text (one or more statements) may change how the
// server prepares later texts: a USE, or a SET of the character set, the
// collation or the sql_mode, written plainly. The cache follows it for the
// connection's own statements only: what a user's statement may change is
// judged by KeepsPrepareState.
bool ChangesPrepareState(std::string_view sql);
// True when the statement cannot change the session's default database,
// character set or sql_mode: its text opens, at its first byte after
// blanks, with the keyword of a query, a change of rows or the end of a
// transaction (SELECT, INSERT, UPDATE, DELETE, REPLACE, SHOW, DO, COMMIT,
// ROLLBACK, SAVEPOINT, RELEASE), and it is one statement: prepared (the
// server prepares one statement only), or a text without any ";". A
// comment or anything else first, and every other statement, may (USE,
// SET, CALL, EXECUTE, a compound statement, DDL). A transaction's start
// (BEGIN [WORK], START TRANSACTION and its characteristics, nothing else)
// changes none of them either.
bool KeepsPrepareState(std::string_view sql, bool prepared);

class TMyStatementCache {
 public:
  static constexpr size_t kCapacity = 16;
  // Longer texts are not kept (their commands prepare them each time).
  static constexpr size_t kMaxKeptText = 1u << 20;

  TMyStatementCache() = default;
  TMyStatementCache(const TMyStatementCache&) = delete;
  TMyStatementCache& operator=(const TMyStatementCache&) = delete;

  // The kept statement of this text, taken out of the cache (the caller
  // gives it back or closes it); nullptr when none is kept.
  PMYSQL_STMT Take(const std::string& text);
  // A statement whose command is done with it: kept when it was prepared in
  // this generation, else closed. Its result must be freed already.
  // The text is taken over (a long one is not copied).
  void GiveBack(TMySQLAPI& api, std::string text, PMYSQL_STMT stmt, uint64_t generation);
  // The generation statements prepared now belong to.
  uint64_t Generation() const {
    std::lock_guard<std::mutex> g(lock_);
    return generation_;
  }
  // Starts a new generation when the text may change how statements are
  // prepared (see ChangesPrepareState).
  void NoteStatement(TMySQLAPI& api, std::string_view sql) {
    if (ChangesPrepareState(sql)) NewGeneration(api);
  }
  // Closes every kept statement and starts a new generation.
  void NewGeneration(TMySQLAPI& api);
  // Closes every kept statement (statements in use stay valid).
  void CloseKept(TMySQLAPI& api);
  void Clear(TMySQLAPI& api) { NewGeneration(api); }
  size_t Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return lru_.size();
  }

 private:
  struct TEntry {
    std::string Text;
    PMYSQL_STMT Stmt;
  };
  using TList = std::list<TEntry>;

  mutable std::mutex lock_;
  uint64_t generation_ = 1;
  TList lru_;  // most recently given back first
  std::unordered_map<std::string_view, TList::iterator> byText_;  // views into the entries' texts
};

}  // namespace zq
