// The MySQL dialect: TMySQLInfo (back-quote identifier quoting, dotted
// names as database.object, SHOW as a row-returning statement), TMyTableInfo
// (a table of a parsed query with the name generated SQL uses) and TMyParser
// (the MySQL lexer: its keyword table and clause order, single- and
// double-quoted strings, back-quoted identifiers, '#', "-- " and /* */
// comments, backslash escapes).
//
// Invariants:
// - A quoted name is one that starts and ends with the same one of ` " '
//   and has every inner occurrence of that character doubled; quoting
//   doubles inner back quotes, so a quoted name always reads back as the
//   original text.
// - The lexer's backslash mode follows the connection: a server in
//   NO_BACKSLASH_ESCAPES mode takes a backslash in a string literally, any
//   other as an escape. A parser made through a TMySQLInfo gets that info's
//   mode, so the lexer ends a literal exactly where the server does.
// - The keyword table, the clause list and the process-wide TMySQLInfo
//   exist from InitMySQLInfoUnit to DoneMySQLInfoUnit (the tables are built
//   on first use as well and live until process exit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/ZqSQLInfo.h"
#include "memdata/ZqParser.h"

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

class TMyParser : public TSQLParser {
 public:
  // backslashEscapes: the connection is not in NO_BACKSLASH_ESCAPES mode.
  explicit TMyParser(std::string_view text, bool backslashEscapes = true);
  explicit TMyParser(const char* text, bool backslashEscapes = true)
      : TMyParser(std::string_view(text), backslashEscapes) {}
  TMyParser(std::string&&, bool = true) = delete;
  TMyParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize = 65536,
            bool backslashEscapes = true);

  void SetBackslashEscapes(bool value) noexcept { BackslashEscapes = value; }
  bool GetBackslashEscapes() const noexcept { return BackslashEscapes; }

 protected:
  void InitParser() override;
  // '#' starts a comment anywhere outside a literal, so it is no identifier
  // character here (the SQL form takes it as one).
  bool IsAlphaChar(char c) const override;
  bool IsStringQuote(char c) const override;
  bool IsIdentQuote(char c) const override;
  // '#', and "--" followed by a blank or control character (or the end of
  // the text), as the server reads them.
  bool IsLineCommentStart(char c, int64_t pos) override;
  // A doubled quote character inside a literal or identifier does not end
  // it ('it''s', `a``b`).
  void ScanToQuote(char quote) override;
};

class TMySQLInfo : public TSQLInfo {
 public:
  // Parsers made through ParserClass() are TMyParsers in this info's
  // backslash mode.
  TMySQLInfo();
  // For the process-wide instance and callers with a lexer of their own.
  explicit TMySQLInfo(TParserFactory parserClass);

  // The mode parsers made through this info get (the connection's
  // NO_BACKSLASH_ESCAPES state, inverted). On by default, as on the server.
  bool BackslashEscapes() const noexcept { return backslashEscapes_; }
  void SetBackslashEscapes(bool value) noexcept { backslashEscapes_ = value; }
  std::unique_ptr<TMyParser> CreateParser(std::string_view text) const {
    return std::make_unique<TMyParser>(text, backslashEscapes_);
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
  bool backslashEscapes_ = true;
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
