// The connection's kept prepared statements; see MyStatementCache.h.
#include "mysql/MyStatementCache.h"

#include <cstring>
#include <vector>

namespace zq {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The text at i starts with the (lower-case) prefix, case aside.
bool StartsWithAt(std::string_view s, size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (LowerAscii(s[i + k]) != prefix[k]) return false;
  return true;
}

// The whole word at i is `word`.
bool WordAt(std::string_view s, size_t i, std::string_view word) {
  return StartsWithAt(s, i, word) && (i + word.size() == s.size() || !IsWordChar(s[i + word.size()]));
}

// Past blanks and comments before a statement's first word.
size_t SkipToWord(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' || (c == '-' && i + 2 < n && s[i + 1] == '-' && (s[i + 2] == ' ' || s[i + 2] == '\t'))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// A SET naming the character set, the collation or the sql_mode, from the
// word after SET to the end of the text or the next ";".
bool SetChangesPrepareState(std::string_view s, size_t from, size_t to) {
  static constexpr std::string_view kWords[] = {"names", "character", "charset", "collation", "sql_mode"};
  for (size_t i = from; i < to; ++i) {
    if (i > from && IsWordChar(s[i - 1])) continue;
    for (std::string_view w : kWords)
      if (StartsWithAt(s.substr(0, to), i, w)) return true;
  }
  return false;
}

}  // namespace

// Every ";" is taken as a statement's end, inside quotes and comments too:
// a false start can only flush the cache, never keep a stale statement.
bool ChangesPrepareState(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    i = SkipToWord(sql, i);
    if (i >= n) return false;
    const size_t semicolon = sql.find(';', i);
    const size_t end = semicolon == std::string_view::npos ? n : semicolon;
    if (WordAt(sql, i, "use")) return true;
    if (WordAt(sql, i, "set") && SetChangesPrepareState(sql, i + 3, end)) return true;
    if (semicolon == std::string_view::npos) return false;
    i = semicolon + 1;
  }
  return false;
}

namespace {

// The start of a transaction, and nothing else: BEGIN [WORK], or START
// TRANSACTION with its characteristics (words and commas). A BEGIN with
// anything else after it opens a compound statement, which may run
// anything.
bool StartsTransactionOnly(std::string_view sql, size_t i) {
  const auto blanks = [&](size_t k) {
    while (k < sql.size() && (sql[k] == ' ' || sql[k] == '\t' || sql[k] == '\r' || sql[k] == '\n')) ++k;
    return k;
  };
  if (WordAt(sql, i, "begin")) {
    i = blanks(i + 5);
    if (WordAt(sql, i, "work")) i = blanks(i + 4);
    return i == sql.size();
  }
  if (!WordAt(sql, i, "start")) return false;
  i = blanks(i + 5);
  if (!WordAt(sql, i, "transaction")) return false;
  for (i += 11; i < sql.size(); ++i) {
    const char c = sql[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != ',' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

bool KeepsPrepareState(std::string_view sql, bool prepared) {
  // Neither a function nor a trigger may run a USE or dynamic SQL, so a
  // query or a change of rows leaves the database as it was.
  static constexpr std::string_view kKeywords[] = {"select", "insert",   "update",    "delete",  "replace", "show",
                                                   "do",     "commit",   "rollback",  "savepoint", "release"};
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n')) ++i;
  if (StartsTransactionOnly(sql, i)) return true;
  bool known = false;
  for (std::string_view k : kKeywords)
    if (WordAt(sql, i, k)) {
      known = true;
      break;
    }
  return known && (prepared || sql.find(';') == std::string_view::npos);
}

PMYSQL_STMT TMyStatementCache::Take(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = byText_.find(text);
  if (it == byText_.end()) return nullptr;
  PMYSQL_STMT stmt = it->second->Stmt;
  TList::iterator entry = it->second;
  byText_.erase(it);
  lru_.erase(entry);
  return stmt;
}

void TMyStatementCache::GiveBack(TMySQLAPI& api, std::string text, PMYSQL_STMT stmt, uint64_t generation) {
  if (!stmt) return;
  std::vector<PMYSQL_STMT> close;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (generation != generation_) {
      close.push_back(stmt);
    } else {
      auto it = byText_.find(text);
      if (it != byText_.end()) {
        // Two commands prepared the same text: the newer statement stays.
        close.push_back(it->second->Stmt);
        lru_.erase(it->second);
        byText_.erase(it);
      }
      lru_.push_front(TEntry{std::move(text), stmt});
      byText_.emplace(std::string_view(lru_.front().Text), lru_.begin());
      while (lru_.size() > kCapacity) {
        TEntry& last = lru_.back();
        close.push_back(last.Stmt);
        byText_.erase(std::string_view(last.Text));
        lru_.pop_back();
      }
    }
  }
  for (PMYSQL_STMT s : close) api.mysql_stmt_close(s);
}

void TMyStatementCache::NewGeneration(TMySQLAPI& api) {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++generation_;
  }
  CloseKept(api);
}

void TMyStatementCache::CloseKept(TMySQLAPI& api) {
  TList kept;
  {
    std::lock_guard<std::mutex> g(lock_);
    byText_.clear();
    kept.swap(lru_);
  }
  for (TEntry& e : kept) api.mysql_stmt_close(e.Stmt);
}

}  // namespace zq
