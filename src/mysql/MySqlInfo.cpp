// The MySQL dialect object, its table info and its lexer.
#include "mysql/MySqlInfo.h"

#include <cstdio>

#include "support/SysUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// The keyword table starts as a copy of the general SQL keywords, so the MySQL words extend it
// without changing the table other dialects use. The clause codes are added in the order the
// clauses take in a SELECT, so a new one must go in at its place.
struct MyTables {
  TLexemList keywords;
  TClauseList clauses;
  MyTables() {
    keywords.Assign(SQLKeywordLexems());
    keywords.AddLexems({{"ALTER", lxALTER},
                        {"CHARSET", lxCHARSET},
                        {"COLUMNS", lxCOLUMNS},
                        {"CREATE", lxCREATE},
                        {"CROSS", lxCROSS},
                        {"DELIMITER", lxDELIMITER},
                        {"DESCRIBE", lxDESCRIBE},
                        {"DISTINCTROW", lxDISTINCTROW},
                        {"ENGINES", lxENGINES},
                        {"EXPLAIN", lxEXPLAIN},
                        {"FORCE", lxFORCE},
                        {"FUNCTION", lxFUNCTION},
                        {"HANDLER", lxHANDLER},
                        {"IGNORE", lxIGNORE},
                        {"NATURAL", lxNATURAL},
                        {"PRIVILEGES", lxPRIVILEGES},
                        {"PROCEDURE", lxPROCEDURE},
                        {"PROCESSLIST", lxPROCESSLIST},
                        {"REPLACE", lxREPLACE},
                        {"SHOW", lxSHOW},
                        {"SLAVE", lxSLAVE},
                        {"STATUS", lxSTATUS},
                        {"STRAIGHT_JOIN", lxSTRAIGHT_JOIN},
                        {"TRIGGER", lxTRIGGER},
                        {"USE", lxUSE},
                        {"LOOP", lxLOOP},
                        {"REPEAT", lxREPEAT},
                        {"WHILE", lxWHILE},
                        {"USING", lxUSING}});
    for (int32_t code : {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxLIMIT, lxPROCEDURE, lxFOR, lxLOCK})
      clauses.Add(code);
  }
};

const MyTables& Tables() {
  // Never freed: parsers of other process-wide objects may still use the
  // tables while those are torn down.
  static const MyTables* tables = new MyTables();
  return *tables;
}
ZQ_MAKE_AT_LOAD(kTablesMade, Tables());

TMySQLInfo* g_mySQLInfo = nullptr;

bool IsQuoteChar(char c) { return c == '`' || c == '"' || c == '\''; }

}  // namespace

const TLexemList& MyKeywordLexems() { return Tables().keywords; }
const TClauseList& MyClauseLexems() { return Tables().clauses; }

// --- TMyParser ---------------------------------------------------------------

TMyParser::TMyParser(std::string_view text, bool backslashEscapes) : TSQLParser(text) {
  // While the base constructor runs, a virtual call can't reach this class's InitParser, so each
  // constructor calls it itself. The escape mode is set afterwards, so the caller's choice has the
  // last word.
  TMyParser::InitParser();
  BackslashEscapes = backslashEscapes;
}

TMyParser::TMyParser(std::string_view text, const TMyLexMode& mode) : TSQLParser(text) {
  TMyParser::InitParser();
  SetMode(mode);
}

TMyParser::TMyParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize,
                     bool backslashEscapes)
    : TSQLParser(stream, encoding, size, blockSize) {
  TMyParser::InitParser();
  BackslashEscapes = backslashEscapes;
}

void TMyParser::InitParser() {
  TSQLParser::InitParser();
  // Set after the base InitParser, so that the MySQL tables and comment marks are the ones that
  // stand.
  SetKeywordLexems(&MyKeywordLexems());
  SetClauseLexems(&MyClauseLexems());
  CommentBegin = "/*";
  CommentEnd = "*/";
  LineCommentsEndAtLF = true;
}

bool TMyParser::IsAlphaChar(char c) const { return c != '#' && TSQLParser::IsAlphaChar(c); }
bool TMyParser::IsStringQuote(char c) const { return c == '\'' || (c == '"' && !mode_.AnsiQuotes); }
bool TMyParser::IsIdentQuote(char c) const {
  return c == '`' || (c == '"' && mode_.AnsiQuotes) || (c == '[' && mode_.BracketNames);
}

// Decides whether a comment starts at pos. Limit() is the last position of the text. In "5--1" the
// byte after the dashes is 0x31, which is no comment byte, so both dashes stay operators; in "5--
// 1" it is 0x20 and the rest of the line is a comment.
bool TMyParser::IsLineCommentStart(char c, int64_t pos) {
  if (c == '#') return true;
  if (c != '-' || Ch(pos + 1) != '-' || pos + 1 > Limit()) return false;
  if (pos + 2 > Limit()) return true;  // "--" ends the text
  const uint8_t next = SentByteAt(pos + 2);
  if (mode_.CommentBytes) return (*mode_.CommentBytes)[next];
  // The bytes from 0x01 to 0x20 are comment bytes in every set the
  // client knows, those from 0x21 to 0x7E and 0 in none; any other is
  // the set's own.
  if (next >= 0x01 && next <= 0x20) return true;
  // Zero also ends here as no comment byte. From 0x7F on the answer depends on the set, and a
  // wrong guess would hide or expose statement text, so the text is refused.
  if (next < 0x7F) return false;
  char byte[16];
  std::snprintf(byte, sizeof byte, "the byte 0x%02X", next);
  throw EMyCharsetError(Format(myconsts::SCharsetNoClasses, {std::string("a character set"), std::string(byte)}),
                        myconsts::kErrCharsetNoConversion);
}

// Gives the byte by which the server judges "--". U+00A0 is C2 A0 in the text; without a converter
// the result is 0xC2, with one to latin1 it is 0xA0.
uint8_t TMyParser::SentByteAt(int64_t pos) {
  const auto lead = static_cast<uint8_t>(Ch(pos));
  if (lead < 0x80 || !mode_.Converter) return lead;
  // ASCII goes as it is in every set that converts; another character
  // goes as its bytes in the session's set (one that has none is refused
  // there, as the whole text would be).
  std::string utf8(1, static_cast<char>(lead));
  // Gathers the continuation bytes (binary 10xxxxxx) of the character, at most four bytes in all
  // and never past the end of the text.
  for (int64_t k = pos + 1; k <= Limit() && utf8.size() < 4 && (static_cast<uint8_t>(Ch(k)) & 0xC0) == 0x80; ++k)
    utf8 += Ch(k);
  std::string bytes;
  mode_.Converter->FromUtf8(utf8, bytes);
  return bytes.empty() ? lead : static_cast<uint8_t>(bytes[0]);
}

bool TMyParser::ScanDialectComment(char c, int64_t pos) {
  if (c == '*') {
    if (DialectState == 0 || pos + 1 > Limit() || Ch(pos + 1) != '/') return false;
    SetPos(pos + 2);
    DialectState = 0;
    return true;
  }
  if (pos + 2 > Limit() || Ch(pos + 1) != '*') return false;
  int64_t at = pos + 2;
  const bool maria = Ch(at) == 'M' && Ch(at + 1) == '!' && at + 1 <= Limit();
  if (maria) {
    // Other servers read /*M! as a plain comment.
    if (!mode_.MariaDB) return false;
    at += 2;
  } else if (Ch(at) == '!') {
    at += 1;
  } else {
    return false;
  }
  // A version is five digits, or six; fewer digits are statement text.
  int digits = 0;
  uint32_t version = 0;
  while (digits < 6 && at + digits <= Limit() && IsDigitChar(Ch(at + digits))) {
    version = version * 10 + static_cast<uint32_t>(Ch(at + digits) - '0');
    ++digits;
  }
  if (digits < 5) {
    digits = 0;
    version = 0;
  }
  at += digits;
  bool runs = true;
  // A comment without a version runs on every server, and with the server's version unknown every
  // version runs.
  if (digits > 0 && mode_.ServerVersion != 0) {
    runs = version <= mode_.ServerVersion;
    // MariaDB skips the versions of MySQL's own syntax from 5.7 on unless
    // the comment is its own.
    if (mode_.MariaDB && !maria && version >= 50700 && version <= 99999) runs = false;
  }
  if (runs) {
    SetPos(at);
    DialectState = 1;
    return true;
  }
  // Skipped whole: a /* */ inside it (not nested further) does not end it.
  SetPos(at);
  int nested = 0;
  for (;;) {
    const char ch = Ch(Pos());
    // A comment that is never closed runs to the end of the text and still counts as consumed.
    if (Pos() > Limit()) return true;
    if (ch == '\r' || ch == '\n') {
      PassLineBreak();
    } else if (ch == '/' && nested == 0 && Ch(Pos() + 1) == '*' && Pos() + 1 <= Limit()) {
      ++nested;
      SetPos(Pos() + 2);
    } else if (ch == '*' && Ch(Pos() + 1) == '/' && Pos() + 1 <= Limit()) {
      SetPos(Pos() + 2);
      if (nested == 0) return true;
      --nested;
    } else {
      SetPos(Pos() + 1);
    }
  }
}

void TMyParser::ScanToQuote(char quote) {
  // A bracketed name ends at the closing bracket.
  if (quote == '[') quote = ']';
  // The base scan stops at a quote character. In 'it''s' it stops at the first inner quote, sees
  // another behind it, steps over both and scans on from the s. A quote at the last position has
  // nothing behind it and ends the search.
  for (;;) {
    TSQLParser::ScanToQuote(quote);
    if (Pos() >= Limit() || Ch(Pos() + 1) != quote) return;
    SetPos(Pos() + 2);
  }
}

// --- TMySQLInfo --------------------------------------------------------------

TMySQLInfo::TMySQLInfo()
    : TSQLInfo([this](const std::string& text) -> std::unique_ptr<TParser> { return CreateParser(text); }) {}

TMySQLInfo::TMySQLInfo(TParserFactory parserClass) : TSQLInfo(std::move(parserClass)) {}

bool TMySQLInfo::IsQuoted(const std::string& name) {
  if (name.size() < 2) return false;
  const char q = name.front();
  if (!IsQuoteChar(q) || name.back() != q) return false;
  // Inner quote characters come in pairs; the last character closes.
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] != q) continue;
    // The pair must lie wholly before the closing character. `a``b` passes, but in `a`` the last
    // quote would have to be both half of a pair and the closing one, so the name counts as
    // unquoted.
    if (i + 2 >= name.size() || name[i + 1] != q) return false;
    ++i;
  }
  return true;
}

// Always quotes with back quotes, whatever quote characters are passed. A name already quoted, in
// any of the three styles, comes back unchanged, so quoting twice does no harm; a`b becomes
// `a``b`.
std::string TMySQLInfo::InternalQuote(const std::string& name, char, char) {
  if (IsQuoted(name)) return name;
  std::string r;
  r.reserve(name.size() + 2);
  r += '`';
  for (char c : name) {
    if (c == '`') r += '`';
    r += c;
  }
  r += '`';
  return r;
}

std::string TMySQLInfo::Unquote(const std::string& name) {
  if (!IsQuoted(name)) return name;
  const char q = name.front();
  std::string r;
  r.reserve(name.size() - 2);
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    r += name[i];
    // IsQuoted has proved that inner quotes come in pairs, so the second of each can be skipped
    // unseen.
    if (name[i] == q) ++i;
  }
  return r;
}

TSQLObjectName TMySQLInfo::SplitObjectName(const std::string& name) {
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  // "db.t" ends with Catalog "db" and an empty Schema. The clear is needed because a moved-from
  // string has no defined content.
  parts.Catalog = std::move(parts.Schema);
  parts.Schema.clear();
  return parts;
}

std::string TMySQLInfo::JoinNames(const std::vector<std::string>& names, bool normalize, const std::string&) {
  // The caller's separator is ignored; the names are joined by a comma.
  return TSQLInfo::JoinNames(names, normalize, ",");
}

std::pair<std::string, std::string> TMySQLInfo::SplitDatabaseAndName(const std::string& name) {
  // Calls the base split directly, since this class's own override would leave Schema empty and
  // the database in Catalog.
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  return {std::move(parts.Schema), std::move(parts.Name)};
}

std::unique_ptr<TZqTableInfo> NewMyTableInfo(TZqTablesInfo* owner) { return std::make_unique<TMyTableInfo>(owner); }

// --- unit start-up ------------------------------------------------------------

void InitMySQLInfoUnit() {
  Tables();
  // A repeated call keeps the existing instance and the lexer mode set on it.
  if (!g_mySQLInfo) g_mySQLInfo = new TMySQLInfo();
}

void DoneMySQLInfoUnit() {
  // References obtained from MySQLInfo() dangle from here on; the keyword and clause tables stay
  // usable.
  delete g_mySQLInfo;
  g_mySQLInfo = nullptr;
}

TMySQLInfo& MySQLInfo() {
  if (!g_mySQLInfo) throw Exception("The MySQL SQL info is not initialized");
  return *g_mySQLInfo;
}

}  // namespace zq
