// The session's sql_mode as the connection knows it; see MySqlMode.h.
#include "mysql/MySqlMode.h"

namespace zq {

namespace {

// Items of a comma-separated list, blanks around each dropped.
template <class F>
void ForEachItem(std::string_view list, F&& f) {
  // The callback runs at least once: an empty list gives one empty item, and "A,,B" gives an empty
  // one in the middle. Items are views into the list and last no longer than its text.
  while (true) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    f(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The item equals the upper-case name in any ASCII case.
bool IsName(std::string_view item, std::string_view upperName) {
  if (item.size() != upperName.size()) return false;
  for (size_t i = 0; i < item.size(); ++i) {
    // Folds ASCII letters only, independent of the locale; '_' and digits pass unchanged.
    const char c = item[i] >= 'a' && item[i] <= 'z' ? static_cast<char>(item[i] - 32) : item[i];
    if (c != upperName[i]) return false;
  }
  return true;
}

}  // namespace

TSqlModeFlags TSqlModeFlags::Parse(std::string_view mode) {
  TSqlModeFlags f;
  // Unknown flags and empty items are passed over, so an empty mode leaves every flag false.
  ForEachItem(mode, [&f](std::string_view flag) {
    if (IsName(flag, "ANSI_QUOTES"))
      f.AnsiQuotes = true;
    else if (IsName(flag, "NO_BACKSLASH_ESCAPES"))
      f.NoBackslashEscapes = true;
    else if (IsName(flag, "MSSQL"))
      f.BracketNames = true;
  });
  return f;
}

bool TSqlModeFlags::Wellformed(std::string_view mode) {
  // Stricter than Parse, which drops blanks around items: a blank anywhere fails here, while an
  // empty text passes.
  for (const char c : mode)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ','))
      return false;
  return true;
}

// Also drops a held autocommit SET and sets the seen report count to 0.
void TMySqlMode::Reset() { *this = TMySqlMode(); }

void TMySqlMode::TakeReport(std::string_view mode, uint32_t reports) {
  // The answer's statement number is left alone, so a report by itself never makes Known() true.
  seenReports_ = reports;
  flags_ = TSqlModeFlags::Parse(mode);
}

void TMySqlMode::TakeAnswer(std::string_view mode, std::string_view charset, uint32_t statements) {
  flags_ = TSqlModeFlags::Parse(mode);
  charset_ = std::string(charset);
  answered_ = true;
  // After an answer at statement 7, Known(7) holds and Known(8) does not.
  answeredAt_ = statements;
}

void TMySqlMode::OwnStatements(uint32_t before, uint32_t after) {
  // An answer at 7 with own statements from 7 to 9 moves to 9. If before is already 8, some other
  // statement went in between and the answer stays outdated.
  if (answered_ && answeredAt_ == before) answeredAt_ = after;
}

}  // namespace zq
