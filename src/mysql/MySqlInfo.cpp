// The MySQL dialect object, its table info and its lexer.
#include "mysql/MySqlInfo.h"

#include "support/SysUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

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
  TMyParser::InitParser();
  BackslashEscapes = backslashEscapes;
}

TMyParser::TMyParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize,
                     bool backslashEscapes)
    : TSQLParser(stream, encoding, size, blockSize) {
  TMyParser::InitParser();
  BackslashEscapes = backslashEscapes;
}

void TMyParser::InitParser() {
  TSQLParser::InitParser();
  SetKeywordLexems(&MyKeywordLexems());
  SetClauseLexems(&MyClauseLexems());
  CommentBegin = "/*";
  CommentEnd = "*/";
}

bool TMyParser::IsAlphaChar(char c) const { return c != '#' && TSQLParser::IsAlphaChar(c); }
bool TMyParser::IsStringQuote(char c) const { return c == '\'' || c == '"'; }
bool TMyParser::IsIdentQuote(char c) const { return c == '`'; }

bool TMyParser::IsLineCommentStart(char c, int64_t pos) {
  if (c == '#') return true;
  if (c != '-' || Ch(pos + 1) != '-' || pos + 1 > Limit()) return false;
  if (pos + 2 > Limit()) return true;
  const char next = Ch(pos + 2);
  return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\v' || next == '\f';
}

void TMyParser::ScanToQuote(char quote) {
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
    if (i + 2 >= name.size() || name[i + 1] != q) return false;
    ++i;
  }
  return true;
}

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
    if (name[i] == q) ++i;
  }
  return r;
}

TSQLObjectName TMySQLInfo::SplitObjectName(const std::string& name) {
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  parts.Catalog = std::move(parts.Schema);
  parts.Schema.clear();
  return parts;
}

std::string TMySQLInfo::JoinNames(const std::vector<std::string>& names, bool normalize, const std::string&) {
  return TSQLInfo::JoinNames(names, normalize, ",");
}

std::pair<std::string, std::string> TMySQLInfo::SplitDatabaseAndName(const std::string& name) {
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  return {std::move(parts.Schema), std::move(parts.Name)};
}

std::unique_ptr<TZqTableInfo> NewMyTableInfo(TZqTablesInfo* owner) { return std::make_unique<TMyTableInfo>(owner); }

// --- unit start-up ------------------------------------------------------------

void InitMySQLInfoUnit() {
  Tables();
  if (!g_mySQLInfo) g_mySQLInfo = new TMySQLInfo();
}

void DoneMySQLInfoUnit() {
  delete g_mySQLInfo;
  g_mySQLInfo = nullptr;
}

TMySQLInfo& MySQLInfo() {
  if (!g_mySQLInfo) throw Exception("The MySQL SQL info is not initialized");
  return *g_mySQLInfo;
}

}  // namespace zq
