// Base dialect answers, name normalisation and splitting, the table list.
#include "access/ZqSQLInfo.h"

#include <algorithm>

#include "support/SysUtils.h"
#include "support/ZqTypes.h"

namespace zq {

namespace {

// Answers the base dialect's questions about identifiers and keeps the list of a statement's
// tables. Hooks such as IdentCase, LeftQuote and CharNeedsQuote decide in QuotesNeeded whether a
// name must be quoted, and NormalizeName applies that to each dotted part through NormalizePart.
// TZqTablesInfo owns its tables and searches them through two sorted indexes, by name and by
// alias, which the table setters rebuild. Between BeginUpdate and EndUpdate rebuilding is held
// back and lookups scan the list instead. InitSQLInfoUnit must run before DefaultSQLInfo is used.
bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// Letters of the other case count as not allowed: with icUpper, "EMP" can stand bare while "emp"
// needs quotes to keep its case.
bool LetterAllowed(char c, int identCase) {
  switch (identCase) {
    case icUpper: return IsUpperLetter(c);
    case icLower: return IsLowerLetter(c);
    default: return IsUpperLetter(c) || IsLowerLetter(c);
  }
}

TSQLInfo* g_defaultSQLInfo = nullptr;

}  // namespace

// Control characters are trimmed along with spaces. The unsigned cast keeps bytes from 0x80 up, as
// in UTF-8 text, from comparing as negative and being cut off.
std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// --- TSQLInfo ----------------------------------------------------------------

void TSQLInfo::SkipColumnExtras(TParser&, int&, std::string&) {}

bool TSQLInfo::FirstCharNeedsQuote(char c, int identCase) { return !LetterAllowed(c, identCase); }

bool TSQLInfo::CharNeedsQuote(char c, int identCase) {
  // Digits, '$' and '_' are accepted only after the first character, so "A1" stands bare and "1A"
  // is quoted.
  return !(c == '$' || c == '_' || (c >= '0' && c <= '9') || LetterAllowed(c, identCase));
}

bool TSQLInfo::DialectFlag3() { return true; }
bool TSQLInfo::DialectFlag4() { return false; }
std::string TSQLInfo::DialectValue5(const std::string& value) { return value; }
char TSQLInfo::LeftQuote() { return '"'; }
char TSQLInfo::RightQuote() { return '"'; }
int TSQLInfo::IdentCase() { return icMixed; }
bool TSQLInfo::ParamQuoteAllowed() { return true; }
char TSQLInfo::ParamPrefix() { return ':'; }
bool TSQLInfo::IsRowsKeyword(int) { return false; }
bool TSQLInfo::SupportsReturning() { return false; }

std::string TSQLInfo::InternalQuote(const std::string& name, char leftQuote, char rightQuote) {
  // An already quoted name is returned unchanged, so quoting twice does no harm. The test uses the
  // dialect's own quotes, not the two passed in.
  if (IsQuoted(name)) return name;
  std::string r;
  r.reserve(name.size() + 2);
  r += leftQuote;
  r += name;
  r += rightQuote;
  return r;
}

std::string TSQLInfo::Unquote(const std::string& name) {
  return IsQuoted(name) ? name.substr(1, name.size() - 2) : name;
}

bool TSQLInfo::IsQuoted(const std::string& name) {
  // The length check keeps a lone quote character, which is both front and back, from counting as
  // a quoted name.
  return name.size() >= 2 && name.front() == LeftQuote() && name.back() == RightQuote();
}

bool TSQLInfo::QuotesNeeded(const std::string& name) {
  if (name.empty()) return false;
  int identCase = IdentCase();
  if (FirstCharNeedsQuote(name[0], identCase)) return true;
  for (size_t i = 1; i < name.size(); ++i)
    if (CharNeedsQuote(name[i], identCase)) return true;
  return false;
}

std::string TSQLInfo::NormalizeName(const std::string& name, bool quoteNames, bool unquote) {
  // The two flags change places: this overload takes quoteNames before unquote, the longer one
  // unquote before quoteNames.
  return NormalizeName(name, LeftQuote(), RightQuote(), unquote, quoteNames);
}

std::string TSQLInfo::NormalizePart(std::string part, char leftQuote, char rightQuote, bool unquote,
                                    bool quoteNames) {
  // Unquoted parts are folded to the dialect's case before the quote test. With icUpper, emp
  // becomes EMP and needs no quotes; with quoteNames set it is not folded and comes out as "emp"
  // in quotes.
  if (!quoteNames) {
    int identCase = IdentCase();
    if (identCase == icUpper && !IsQuoted(part)) {
      for (char& c : part)
        if (IsLowerLetter(c)) c = static_cast<char>(c - 'a' + 'A');
    } else if (identCase == icLower && !IsQuoted(part)) {
      for (char& c : part)
        if (IsUpperLetter(c)) c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!unquote && (quoteNames || QuotesNeeded(part))) return InternalQuote(part, leftQuote, rightQuote);
  part = Unquote(part);
  // Reached with both flags set, this keeps only the quotes that matter: under icUpper a quoted
  // "EMP" loses them, while a quoted "emp" gets them back.
  if (quoteNames && QuotesNeeded(part)) return InternalQuote(part, leftQuote, rightQuote);
  return part;
}

std::string TSQLInfo::NormalizeName(const std::string& name, char leftQuote, char rightQuote, bool unquote,
                                    bool quoteNames) {
  // Parts are split off from the left, one at a time: a part that starts
  // with the left quote ends at right quote + "."; any other at the first ".".
  std::string result;
  std::string_view rest(name);
  while (!rest.empty()) {
    size_t dot;
    if (rest.front() == leftQuote) {
      // A dot inside quotes must not split the name. For "a.b".c the quote and dot are found at 4,
      // so dot is 5: the first part is "a.b" with its quotes and the rest is c.
      const char closing[2] = {rightQuote, '.'};
      size_t at = rest.find(std::string_view(closing, 2));
      dot = at == std::string_view::npos ? at : at + 1;
    } else {
      dot = rest.find('.');
    }
    // No separator is left, so the whole remainder is the last part, even if its opening quote has
    // no matching close.
    if (dot == std::string_view::npos) {
      result += NormalizePart(std::string(rest), leftQuote, rightQuote, unquote, quoteNames);
      break;
    }
    result += NormalizePart(std::string(rest.substr(0, dot)), leftQuote, rightQuote, unquote, quoteNames);
    result += '.';
    rest.remove_prefix(dot + 1);
  }
  return result;
}

TSQLObjectName TSQLInfo::SplitObjectName(const std::string& name) {
  TSQLObjectName parts;
  std::string* slots[3] = {&parts.Name, &parts.Schema, &parts.Catalog};
  const char left = LeftQuote(), right = RightQuote();
  size_t found = 0;
  size_t end = name.size();
  bool inQuote = false;
  // Scanning from the right fills Name first: a.b.c gives Name c, Schema b, Catalog a. Going
  // backwards, a right quote opens a quoted stretch and a left quote ends it. The parts keep their
  // quotes.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (inQuote) {
      if (c == left) inQuote = false;
    } else if (c == right) {
      inQuote = true;
    } else if (c == '.') {
      // Parts beyond the third are counted but not stored, so s.a.b.c drops s.
      if (found < 3) *slots[found] = name.substr(i + 1, end - i - 1);
      ++found;
      end = i;
    }
  }
  if (found < 3) *slots[found] = name.substr(0, end);
  return parts;
}

std::string TSQLInfo::JoinNames(const std::vector<std::string>& names, bool normalize, const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) result += separator;
    result += normalize ? NormalizeName(names[i], false, false) : names[i];
  }
  return result;
}

void TSQLInfo::NamesFromList(const std::string& text, std::vector<std::string>& names, bool normalize) {
  names.clear();
  std::string trimmed = TrimBlanks(text);
  size_t start = 0;
  for (;;) {
    size_t sep = trimmed.find_first_of(",;", start);
    // With no further separator, npos is passed as the length, which takes the rest of the text.
    std::string piece = TrimBlanks(std::string_view(trimmed).substr(start, sep == std::string::npos ? sep : sep - start));
    if (normalize) piece = NormalizeName(piece, false, true);
    // Empty pieces are dropped, so "a;;b," yields a and b, and a blank text yields no names.
    if (!piece.empty()) names.push_back(std::move(piece));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
}

void InitSQLInfoUnit() {
  if (!g_defaultSQLInfo) g_defaultSQLInfo = new TSQLInfo();
}

void DoneSQLInfoUnit() {
  delete g_defaultSQLInfo;
  // Reset to null so that DefaultSQLInfo throws from here on and InitSQLInfoUnit can create a new
  // object.
  g_defaultSQLInfo = nullptr;
}

TSQLInfo& DefaultSQLInfo() {
  if (!g_defaultSQLInfo) throw Exception("The default SQL info is not initialized");
  return *g_defaultSQLInfo;
}

// --- TZqTableInfo / TZqTablesInfo -------------------------------------------

void TZqTableInfo::SetTableName(const std::string& name) {
  tableName_ = name;
  // The index holds a copy of the name, so it would still find the old one without a rebuild. A
  // table without an owner has no index to refresh.
  if (owner_) owner_->RebuildNameIndex();
}

void TZqTableInfo::SetTableAlias(const std::string& alias) {
  tableAlias_ = alias;
  if (owner_) owner_->RebuildAliasIndex();
}

TZqTablesInfo::TZqTablesInfo(TTableInfoClass tableInfoClass) : tableInfoClass_(std::move(tableInfoClass)) {
  if (!tableInfoClass_)
    tableInfoClass_ = [](TZqTablesInfo* owner) { return std::make_unique<TZqTableInfo>(owner); };
}

TZqTablesInfo::~TZqTablesInfo() = default;

TZqTableInfo* TZqTablesInfo::Add() {
  std::unique_ptr<TZqTableInfo> info = tableInfoClass_(this);
  // Owner and position are set here whatever the factory did. The position is the count before the
  // push. The new table enters the sorted indexes at the next rebuild, such as the one
  // SetTableName starts.
  info->owner_ = this;
  info->index_ = GetCount();
  items_.push_back(std::move(info));
  return items_.back().get();
}

void TZqTablesInfo::Clear() {
  while (!items_.empty()) items_.pop_back();
  // The indexes hold plain pointers to the tables just destroyed, so they are rebuilt from the
  // empty list.
  RebuildNameIndex();
  RebuildAliasIndex();
}

TZqTableInfo* TZqTablesInfo::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw Exception(Format("List index (%d) out of bounds", {index}));
  return items_[static_cast<size_t>(index)].get();
}

int TZqTablesInfo::IndexOf(const TZqTableInfo* info) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == info) return static_cast<int>(i);
  return -1;
}

bool TZqTablesInfo::SameName(const std::string& a, const std::string& b) const {
  return CaseSensitive ? a == b : CompareKeys(a, b) == 0;
}

int TZqTablesInfo::Lookup(const TIndex& index, const std::string& text, bool byAlias) const {
  // During an update the indexes may be out of date, so the list itself is scanned in order.
  if (updateCount_ > 0) {
    for (size_t i = 0; i < items_.size(); ++i)
      if (SameName(byAlias ? items_[i]->tableAlias_ : items_[i]->tableName_, text)) return static_cast<int>(i);
    return -1;
  }
  // The search relies on RebuildIndex having sorted with the same CompareKeys. Among equal keys it
  // lands on the first, which the stable sort keeps as the table added earliest.
  auto it = std::lower_bound(index.begin(), index.end(), text,
                             [](const auto& entry, const std::string& key) { return CompareKeys(entry.first, key) < 0; });
  if (it == index.end() || CompareKeys(it->first, text) != 0) return -1;
  return it->second->index_;
}

int TZqTablesInfo::IndexByName(const std::string& name) const { return Lookup(nameIndex_, name, false); }

int TZqTablesInfo::IndexByAlias(const std::string& alias) const { return Lookup(aliasIndex_, alias, true); }

TZqTableInfo* TZqTablesInfo::FindByNameAndAlias(const std::string& name, const std::string& alias,
                                                bool strict) const {
  for (const auto& item : items_) {
    if (!SameName(item->tableName_, name)) continue;
    // When not strict, a table without an alias matches too, and list order decides: with EMP (no
    // alias) before EMP alias E, asking for EMP and E returns the first.
    if (SameName(item->tableAlias_, alias) || (!strict && item->tableAlias_.empty())) return item.get();
  }
  return nullptr;
}

void TZqTablesInfo::BeginUpdate() { ++updateCount_; }

void TZqTablesInfo::EndUpdate() {
  // Updates nest, and only the outermost EndUpdate rebuilds the indexes. The check keeps an extra
  // call from taking the count below zero.
  if (updateCount_ > 0) --updateCount_;
  if (updateCount_ == 0) {
    RebuildNameIndex();
    RebuildAliasIndex();
  }
}

void TZqTablesInfo::RebuildIndex(TIndex& index, bool byAlias) {
  if (updateCount_ > 0) return;
  index.clear();
  for (const auto& item : items_) index.emplace_back(byAlias ? item->tableAlias_ : item->tableName_, item.get());
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
}

void TZqTablesInfo::RebuildNameIndex() { RebuildIndex(nameIndex_, false); }
void TZqTablesInfo::RebuildAliasIndex() { RebuildIndex(aliasIndex_, true); }

}  // namespace zq
