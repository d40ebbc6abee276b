// The MySQL dialect: TMySQLInfo (back-quote identifier quoting, dotted
// names as database.object, SHOW as a row-returning statement), TMyTableInfo
// (a table of a parsed query with the name generated SQL uses) and TMyParser
// (the MySQL lexer: its keyword table and clause order, string literals,
// back-quoted identifiers, '#', "-- " and /* */ comments, the comments whose
// text the server runs, backslash escapes).
//
// Invariants:
// - A quoted name is one that starts and ends with the same one of ` " '
//   and has every inner occurrence of that character doubled; quoting
//   doubles inner back quotes, so a quoted name always reads back as the
//   original text.
// - The lexer reads a text as the session it goes to reads it (TMyLexMode):
//   a server in NO_BACKSLASH_ESCAPES mode takes a backslash in a string
//   literally, any other as an escape; in ANSI_QUOTES mode a double-quoted
//   text is an identifier (no escapes, "" for a quote), otherwise a string;
//   in MSSQL mode [...] is an identifier too;
//   an executable comment (/*! */, /*!NNNNN */, /*M! */) holds statement
//   text when the server's version runs it; "--" is a comment where the
//   byte the server reads after it (the text's next character converted to
//   the session's set) is a blank or control character of the set the
//   session reads statements in, as that set classes it (U+00A0 is one in
//   latin1, not in UTF-8). So the lexer ends literals, comments and
//   statements exactly where the server does; a text whose reading rests
//   on a set whose classes it does not have is refused. A parser made
//   through a TMySQLInfo gets that info's mode.
// - The keyword table, the clause list and the process-wide TMySQLInfo
//   exist from InitMySQLInfoUnit to DoneMySQLInfoUnit (the tables are built
//   on first use as well and live until process exit).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/ZqSQLInfo.h"
#include "memdata/ZqParser.h"
#include "mysql/MyCharsets.h"

namespace zq {

// Keywords the MySQL lexer adds to the SQL table.
constexpr int32_t lxALTER = 1000, lxCHARSET = 1001, lxCOLUMNS = 1002, lxCREATE = 1003, lxCROSS = 1004,
                  lxDELIMITER = 1005, lxDESCRIBE = 1006, lxDISTINCTROW = 1007, lxENGINES = 1008,
                  lxEXPLAIN = 1009, lxFORCE = 1010, lxFUNCTION = 1011, lxHANDLER = 1012, lxIGNORE = 1013,
                  lxNATURAL = 1014, lxPRIVILEGES = 1015, lxPROCEDURE = 1016, lxPROCESSLIST = 1017,
                  lxREPLACE = 1018, lxSHOW = 1019, lxSLAVE = 1020, lxSTATUS = 1021, lxSTRAIGHT_JOIN = 1022,
                  lxTRIGGER = 1023, lxUSE = 1024, lxLOOP = 1025, lxREPEAT = 1026, lxWHILE = 1027,
                  lxUSING = 1028;

// The date-time value (0001-01-01 00:00:00, days from 1899-12-30) that
// stands for the MySQL zero date in record values and SQL literals.
inline constexpr double ZeroDateValue = -693593.0;

// The SQL keyword table plus the MySQL keywords, sorted; and the order of a
// SELECT's clauses: WHERE GROUP HAVING ORDER LIMIT PROCEDURE FOR LOCK.
const TLexemList& MyKeywordLexems();
const TClauseList& MyClauseLexems();

// How the session a text goes to reads it.
struct TMyLexMode {
  // Not in NO_BACKSLASH_ESCAPES mode.
  bool BackslashEscapes = true;
  // In ANSI_QUOTES mode.
  bool AnsiQuotes = false;
  // The server's version as major*10000 + minor*100 + release; 0 when not
  // known: every executable comment then holds statement text.
  uint32_t ServerVersion = 0;
  // A MariaDB server (/*M! comments run; /*!NNNNN for MySQL 5.7 to 9.x do
  // not). Assumed while the version is not known.
  bool MariaDB = true;
  // In MariaDB's MSSQL mode: [name] is a quoted identifier ("]]" stands
  // for one "]").
  bool BracketNames = false;
  // The byte after "--" as the server reads it: the converter the text
  // goes through (nullptr: UTF-8 as it is) and the bytes after which "--"
  // is a comment in the set the session reads statements in (nullptr: a
  // set the client has no classes of).
  const TMyTextConverter* Converter = nullptr;
  const std::bitset<256>* CommentBytes = Utf8LineCommentBytes();
  bool operator==(const TMyLexMode&) const = default;
};

class TMyParser : public TSQLParser {
 public:
  // backslashEscapes: the connection is not in NO_BACKSLASH_ESCAPES mode.
  explicit TMyParser(std::string_view text, bool backslashEscapes = true);
  explicit TMyParser(const char* text, bool backslashEscapes = true)
      : TMyParser(std::string_view(text), backslashEscapes) {}
  TMyParser(std::string_view text, const TMyLexMode& mode);
  TMyParser(const char* text, const TMyLexMode& mode) : TMyParser(std::string_view(text), mode) {}
  TMyParser(std::string&&, bool = true) = delete;
  TMyParser(std::string&&, const TMyLexMode&) = delete;
  TMyParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize = 65536,
            bool backslashEscapes = true);

  void SetBackslashEscapes(bool value) noexcept { BackslashEscapes = value; }
  bool GetBackslashEscapes() const noexcept { return BackslashEscapes; }
  void SetMode(const TMyLexMode& mode) noexcept {
    mode_ = mode;
    BackslashEscapes = mode.BackslashEscapes;
  }
  TMyLexMode Mode() const noexcept {
    TMyLexMode m = mode_;
    m.BackslashEscapes = BackslashEscapes;
    return m;
  }

 protected:
  void InitParser() override;
  // '#' starts a comment anywhere outside a literal, so it is no identifier
  // character here (the SQL form takes it as one).
  bool IsAlphaChar(char c) const override;
  // '\'' always; '"' unless in ANSI_QUOTES mode, where it quotes
  // identifiers as '`' does; '[' in MSSQL mode.
  bool IsStringQuote(char c) const override;
  bool IsIdentQuote(char c) const override;
  // '#', and "--" followed by a blank or control character of the
  // session's set (or the end of the text), as the server reads them;
  // either runs to the next line feed. A byte after "--" in a set whose
  // classes are not known raises EMyCharsetError.
  bool IsLineCommentStart(char c, int64_t pos) override;
  // The opening of an executable comment whose text the server runs (the
  // lexeme is the opening, "/*!", "/*!50000", "/*M!100000"; the text
  // after it is read as statement text) and its closing "*/"; one whose
  // version the server does not reach is one comment, which may hold one
  // level of /* */ inside, as the server reads it.
  bool ScanDialectComment(char c, int64_t pos) override;
  // A doubled quote character inside a literal or identifier does not end
  // it ('it''s', `a``b`, [a]]b]).
  void ScanToQuote(char quote) override;

 private:
  // The first byte the server reads of the character at pos.
  uint8_t SentByteAt(int64_t pos);

  TMyLexMode mode_;
};

class TMySQLInfo : public TSQLInfo {
 public:
  // Parsers made through ParserClass() are TMyParsers in this info's
  // backslash mode.
  TMySQLInfo();
  // For the process-wide instance and callers with a lexer of their own.
  explicit TMySQLInfo(TParserFactory parserClass);

  // The mode parsers made through this info get (the connection's
  // NO_BACKSLASH_ESCAPES state, inverted, and its ANSI_QUOTES state).
  // Backslash escapes on by default, as on the server.
  bool BackslashEscapes() const noexcept { return mode_.BackslashEscapes; }
  void SetBackslashEscapes(bool value) noexcept { mode_.BackslashEscapes = value; }
  const TMyLexMode& LexMode() const noexcept { return mode_; }
  void SetLexMode(const TMyLexMode& mode) noexcept { mode_ = mode; }
  std::unique_ptr<TMyParser> CreateParser(std::string_view text) const {
    return std::make_unique<TMyParser>(text, mode_);
  }

  char LeftQuote() override { return '`'; }
  char RightQuote() override { return '`'; }
  bool IsRowsKeyword(int code) override { return code == lxSHOW; }
  std::string InternalQuote(const std::string& name, char leftQuote, char rightQuote) override;
  std::string Unquote(const std::string& name) override;
  bool IsQuoted(const std::string& name) override;
  // A two-part name is database.object: the schema part goes to Catalog.
  TSQLObjectName SplitObjectName(const std::string& name) override;
  std::string JoinNames(const std::vector<std::string>& names, bool normalize,
                        const std::string& separator = ",") override;

  // Database (the part before the last dot, empty when none) and name, by
  // the base split.
  std::pair<std::string, std::string> SplitDatabaseAndName(const std::string& name);

 private:
  TMyLexMode mode_;
};

class TMyTableInfo : public TZqTableInfo {
 public:
  explicit TMyTableInfo(TZqTablesInfo* owner) : TZqTableInfo(owner) {}
  // The SQL name (empty until set).
  std::string GetTableName() const override { return sqlName_; }
  void SetTableNameFull(const std::string& name) override { sqlName_ = name; }

 private:
  std::string sqlName_;
};

// The table-info class of MySQL record sets.
std::unique_ptr<TZqTableInfo> NewMyTableInfo(TZqTablesInfo* owner);

// Start-up (after InitParserTables and InitSQLInfoUnit): the keyword table,
// the clause list and the process-wide TMySQLInfo; shut-down frees the
// instance. MySQLInfo() raises outside that span.
void InitMySQLInfoUnit();
void DoneMySQLInfoUnit();
TMySQLInfo& MySQLInfo();

}  // namespace zq
