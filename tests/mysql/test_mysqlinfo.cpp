// The MySQL dialect: quoting, unquoting and the quoted test as tables,
// dotted names, name normalisation, the row-returning first keyword, the
// table info's SQL name, the keyword table and clause order, and the lexer
// (both quote kinds, back-quoted identifiers, doubled quotes, the three
// comment forms, backslash escapes on and off, double quotes under
// ANSI_QUOTES, executable comments by server version, stream mode against
// text mode).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/Lexemes.h"
#include "mysql/MySqlInfo.h"
#include "support/CLRClasses.h"

using namespace zq;

namespace {

using zq::testing::Lexeme;
using zq::testing::ReadAll;

class MySQLInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitParserTables();
    InitMySQLInfoUnit();
  }
  TMySQLInfo info;
};

TEST_F(MySQLInfoTest, QuoteUnquoteAndIsQuoted) {
  struct Case {
    std::string name, quoted, unquoted;
    bool isQuoted;
  };
  const std::vector<Case> cases = {
      {"a`b", "`a``b`", "a`b", false},
      {"`t`", "`t`", "t", true},
      {"'x'", "'x'", "x", true},
      {"\"c\"", "\"c\"", "c", true},
      {"`a``b`", "`a``b`", "a`b", true},
      {"`a`b`", "```a``b```", "`a`b`", false},
      {"`", "````", "`", false},
      {"``", "``", "", true},
      {"```", "````````", "```", false},
      {"x", "`x`", "x", false},
      {"", "``", "", false},
      {"`a'", "```a'`", "`a'", false},
      {"'it''s'", "'it''s'", "it's", true},
      {"my table", "`my table`", "my table", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.IsQuoted(c.name), c.isQuoted);
    EXPECT_EQ(info.Quote(c.name), c.quoted);
    EXPECT_EQ(info.Unquote(c.name), c.unquoted);
    // Quoting is undone by unquoting.
    if (!c.isQuoted) {
      EXPECT_EQ(info.Unquote(info.Quote(c.name)), c.name);
    }
  }
  EXPECT_EQ(info.InternalQuote("a", '"', '"'), "`a`");
  EXPECT_EQ(info.LeftQuote(), '`');
  EXPECT_EQ(info.RightQuote(), '`');
}

TEST_F(MySQLInfoTest, QuoteIfNeedAndNormalizeName) {
  struct Case {
    std::string name, ifNeed, normalized, normalizedQuoted, normalizedUnquoted;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", "abc", "`abc`", "abc"},
      {"a$b_1", "a$b_1", "a$b_1", "`a$b_1`", "a$b_1"},
      {"1abc", "`1abc`", "`1abc`", "`1abc`", "1abc"},
      {"a b", "`a b`", "`a b`", "`a b`", "a b"},
      {"Ärger", "`Ärger`", "`Ärger`", "`Ärger`", "Ärger"},
      {"db.t", "`db.t`", "db.t", "`db`.`t`", "db.t"},
      {"`my db`.t", "```my db``.t`", "`my db`.t", "`my db`.`t`", "my db.t"},
      {"`a``b`", "`a``b`", "`a``b`", "`a``b`", "a`b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.QuoteIfNeed(c.name), c.ifNeed);
    EXPECT_EQ(info.NormalizeName(c.name), c.normalized);
    EXPECT_EQ(info.NormalizeName(c.name, true, false), c.normalizedQuoted);
    EXPECT_EQ(info.NormalizeName(c.name, false, true), c.normalizedUnquoted);
  }
}

TEST_F(MySQLInfoTest, DottedNames) {
  struct Case {
    std::string name, catalog, schema, object, database, dbName;
  };
  const std::vector<Case> cases = {
      {"db.`my.table`", "db", "", "`my.table`", "db", "`my.table`"},
      {"db.t", "db", "", "t", "db", "t"},
      {"t", "", "", "t", "", "t"},
      {"`a.b`", "", "", "`a.b`", "", "`a.b`"},
      {".t", "", "", "t", "", "t"},
      {"db.", "db", "", "", "db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSQLObjectName parts = info.SplitObjectName(c.name);
    EXPECT_EQ(parts.Catalog, c.catalog);
    EXPECT_EQ(parts.Schema, c.schema);
    EXPECT_EQ(parts.Name, c.object);
    auto [database, name] = info.SplitDatabaseAndName(c.name);
    EXPECT_EQ(database, c.database);
    EXPECT_EQ(name, c.dbName);
  }
  EXPECT_EQ(info.JoinNames({"a", "b c", "`d`"}, true, ";"), "a,`b c`,`d`");
  EXPECT_EQ(info.JoinNames({"a", "b c"}, false), "a,b c");
}

TEST_F(MySQLInfoTest, ShowIsARowsKeyword) {
  struct Case {
    const char* sql;
    bool rows;
  };
  for (const Case& c : {Case{"SHOW TABLES", true}, Case{"show columns from t", true}, Case{"SET x = 1", false},
                        Case{"SELECT 1", false}, Case{"DESCRIBE t", false}}) {
    SCOPED_TRACE(c.sql);
    const std::string sql = c.sql;  // the parser keeps a view of it
    std::unique_ptr<TParser> p = info.ParserClass()(sql);
    EXPECT_EQ(info.IsRowsKeyword(p->GetNextCode()), c.rows);
  }
}

TEST_F(MySQLInfoTest, ProcessWideInstanceAndTableInfo) {
  EXPECT_EQ(MySQLInfo().Quote("x"), "`x`");
  TZqTablesInfo tables(&NewMyTableInfo);
  TZqTableInfo* t = tables.Add();
  t->SetTableName("orders");
  EXPECT_EQ(t->GetTableName(), "");
  t->SetTableNameFull("`shop`.orders");
  EXPECT_EQ(t->GetTableName(), "`shop`.orders");
  EXPECT_EQ(t->TableName(), "orders");
  EXPECT_EQ(ZeroDateValue, -693593.0);
}

TEST_F(MySQLInfoTest, KeywordTableAndClauses) {
  const std::vector<std::pair<const char*, int32_t>> mine = {
      {"ALTER", 1000},       {"CHARSET", 1001},  {"COLUMNS", 1002},       {"CREATE", 1003},
      {"CROSS", 1004},       {"DELIMITER", 1005}, {"DESCRIBE", 1006},     {"DISTINCTROW", 1007},
      {"ENGINES", 1008},     {"EXPLAIN", 1009},  {"FORCE", 1010},         {"FUNCTION", 1011},
      {"HANDLER", 1012},     {"IGNORE", 1013},   {"NATURAL", 1014},       {"PRIVILEGES", 1015},
      {"PROCEDURE", 1016},   {"PROCESSLIST", 1017}, {"REPLACE", 1018},    {"SHOW", 1019},
      {"SLAVE", 1020},       {"STATUS", 1021},   {"STRAIGHT_JOIN", 1022}, {"TRIGGER", 1023},
      {"USE", 1024},         {"LOOP", 1025},     {"REPEAT", 1026},        {"WHILE", 1027},
      {"USING", 1028},       {"SELECT", 148},    {"BEGIN", 104},          {"LIMIT", 128},
      {"LOCK", 129},         {"SET", 149},
  };
  const TLexemList& table = MyKeywordLexems();
  EXPECT_EQ(table.GetCount(), SQLKeywordLexems().GetCount() + 29);
  for (auto [key, code] : mine) {
    SCOPED_TRACE(key);
    int i = table.FindLexem(key);
    ASSERT_GE(i, 0);
    EXPECT_EQ(table.GetValue(i), code);
    TMyParser p(key);
    EXPECT_EQ(p.GetNextCode(), code);
  }
  for (int i = 1; i < table.GetCount(); ++i) EXPECT_LE(CompareKeys(table.GetKey(i - 1), table.GetKey(i)), 0);

  const TClauseList& clauses = MyClauseLexems();
  const std::vector<int32_t> order = {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxLIMIT, lxPROCEDURE, lxFOR, lxLOCK};
  ASSERT_EQ(clauses.Count(), static_cast<int>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(clauses.Items(static_cast<int>(i)), order[i]);
  TMyParser p("");
  EXPECT_EQ(p.CompareClauses(lxLIMIT, lxPROCEDURE), -1);
  EXPECT_EQ(p.CompareClauses(lxLOCK, lxWHERE), 1);
  EXPECT_EQ(p.CompareClauses(lxUNION, lxWHERE), -2);
}

// Lexemes with comments returned and quotes kept, so every boundary shows.
std::vector<Lexeme> Lex(std::string_view sql, bool backslashEscapes) {
  TMyParser p(sql, backslashEscapes);
  p.KeepQuotes = true;
  return ReadAll(p);
}

TEST_F(MySQLInfoTest, LexerQuotesCommentsAndEscapes) {
  constexpr int32_t S = LexString, I = LexIdentifier, C = LexComment, N = LexNumber;
  struct Case {
    const char* sql;
    std::vector<Lexeme> escapes;    // backslash escapes on
    std::vector<Lexeme> noEscapes;  // NO_BACKSLASH_ESCAPES (empty: the same)
  };
  const std::vector<Case> cases = {
      {"SELECT 'it''s', 'a\\'b' -- note",
       {{148, "SELECT"}, {S, "'it''s'"}, {12, ","}, {S, "'a\\'b'"}, {C, "-- note"}},
       {{148, "SELECT"}, {S, "'it''s'"}, {12, ","}, {S, "'a\\'"}, {I, "b"}, {S, "' -- note"}}},
      {"SELECT 1 --x", {{148, "SELECT"}, {N, "1"}, {LexSymbol, "-"}, {LexSymbol, "-"}, {I, "x"}}, {}},
      {"#x", {{C, "#x"}}, {}},
      {"a#x\nb", {{I, "a"}, {C, "#x"}, {I, "b"}}, {}},
      {"a --\tx\nb", {{I, "a"}, {C, "--\tx"}, {I, "b"}}, {}},
      {"a --", {{I, "a"}, {C, "--"}}, {}},
      {"a /* :p */ b", {{I, "a"}, {C, "/* :p */"}, {I, "b"}}, {}},
      {"\"dq\"\"x\" `id``x` `a\\`", {{S, "\"dq\"\"x\""}, {I, "`id``x`"}, {I, "`a\\`"}}, {}},
      // The placeholder after a literal ending in a backslash: hidden in a
      // literal when backslashes escape, a placeholder when they do not.
      {"'a\\' :p '", {{S, "'a\\' :p '"}}, {{S, "'a\\'"}, {16, ":"}, {I, "p"}, {S, "'"}}},
      {"'a\\\\' :p", {{S, "'a\\\\'"}, {16, ":"}, {I, "p"}}, {}},
      {"\"x\\\"y\" z", {{S, "\"x\\\"y\""}, {I, "z"}}, {{S, "\"x\\\""}, {I, "y"}, {S, "\" z"}}},
      {"$a1 `b`", {{I, "$a1"}, {I, "`b`"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Lex(c.sql, true), c.escapes);
    EXPECT_EQ(Lex(c.sql, false), c.noEscapes.empty() ? c.escapes : c.noEscapes);
  }
}

TEST_F(MySQLInfoTest, LexerModeFollowsTheInfo) {
  const std::string sql = "SELECT 'a\\' , :p";
  TMySQLInfo local;
  auto count = [&](TSQLInfo& i) {
    std::unique_ptr<TParser> p = i.ParserClass()(sql);
    int colons = 0;
    std::string text;
    for (int32_t code; (code = p->GetNext(text)) != LexEnd;) colons += code == lxColon;
    return colons;
  };
  EXPECT_EQ(count(local), 0);
  local.SetBackslashEscapes(false);
  EXPECT_EQ(count(local), 1);
  TMyParser p(sql);
  p.SetBackslashEscapes(false);
  EXPECT_FALSE(p.GetBackslashEscapes());
}

std::vector<Lexeme> Lex(std::string_view sql, const TMyLexMode& mode) {
  TMyParser p(sql, mode);
  p.KeepQuotes = true;
  return ReadAll(p);
}

// The four readings of quotes a session can ask for: '' and "" strings
// with backslash escapes (the default), the same without escapes
// (NO_BACKSLASH_ESCAPES), "" as identifiers (ANSI_QUOTES), and both.
TEST_F(MySQLInfoTest, LexerQuotesFollowTheSessionModes) {
  constexpr int32_t S = LexString, I = LexIdentifier, C = LexComment, IS = 125;
  const TMyLexMode modes[4] = {{true, false}, {false, false}, {true, true}, {false, true}};
  struct Case {
    const char* sql;
    std::vector<Lexeme> expected[4];  // in the order of modes; empty: as the one before
  };
  const std::vector<Case> cases = {
      {"\"x\\\" IS NULL -- \"",
       {{{S, "\"x\\\" IS NULL -- \""}},
        {{S, "\"x\\\""}, {IS, "IS"}, {I, "NULL"}, {C, "-- \""}},
        {{I, "\"x\\\""}, {IS, "IS"}, {I, "NULL"}, {C, "-- \""}},
        {}}},
      {"\"a\"\"b\" 'c\\'d'",
       {{{S, "\"a\"\"b\""}, {S, "'c\\'d'"}},
        {{S, "\"a\"\"b\""}, {S, "'c\\'"}, {I, "d"}, {S, "'"}},
        {{I, "\"a\"\"b\""}, {S, "'c\\'d'"}},
        {{I, "\"a\"\"b\""}, {S, "'c\\'"}, {I, "d"}, {S, "'"}}}},
      {"'x\\\"' \"y'z\" `w\"`",
       {{{S, "'x\\\"'"}, {S, "\"y'z\""}, {I, "`w\"`"}},
        {},
        {{S, "'x\\\"'"}, {I, "\"y'z\""}, {I, "`w\"`"}},
        {}}},
      // A double-quoted name hides a placeholder; a string does too.
      {"\":p\" = :q",
       {{{S, "\":p\""}, {19, "="}, {16, ":"}, {I, "q"}},
        {},
        {{I, "\":p\""}, {19, "="}, {16, ":"}, {I, "q"}},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<Lexeme>* expected = nullptr;
    for (int m = 0; m < 4; ++m) {
      if (!c.expected[m].empty()) expected = &c.expected[m];
      SCOPED_TRACE(m);
      EXPECT_EQ(Lex(c.sql, modes[m]), *expected);
    }
  }
  // Where a statement ends: the semicolons each reading sees outside
  // literals and comments.
  const std::string show =
      "SHOW TABLES WHERE t = :p OR t IN (SELECT 1 AS \"a\\\"); DROP TABLE victim; -- \"";
  const int semicolons[4] = {0, 2, 2, 2};
  for (int m = 0; m < 4; ++m) {
    int n = 0;
    for (const Lexeme& l : Lex(show, modes[m])) n += l.code == lxSemicolon;
    EXPECT_EQ(n, semicolons[m]) << m;
  }
}

// MariaDB's MSSQL mode: [...] is a name, "]]" one "]", with no escapes;
// outside that mode "[" is a symbol.
TEST_F(MySQLInfoTest, LexerBracketedNamesInMssqlMode) {
  constexpr int32_t S = LexString, I = LexIdentifier, C = LexComment, IS = 125;
  TMyLexMode mssql{true, true};
  mssql.BracketNames = true;
  EXPECT_EQ(Lex("[x'] IS NULL -- ']", mssql), (std::vector<Lexeme>{{I, "[x']"}, {IS, "IS"}, {I, "NULL"}, {C, "-- ']"}}));
  EXPECT_EQ(Lex("[a:b] [c]]:d] [e\\] 'f'", mssql),
            (std::vector<Lexeme>{{I, "[a:b]"}, {I, "[c]]:d]"}, {I, "[e\\]"}, {S, "'f'"}}));
  EXPECT_EQ(Lex("'[' [\"]", mssql), (std::vector<Lexeme>{{S, "'['"}, {I, "[\"]"}}));
  const TMyLexMode ansi{true, true};
  EXPECT_EQ(Lex("[x'] IS", ansi), (std::vector<Lexeme>{{LexSymbol, "["}, {I, "x"}, {S, "'] IS"}}));
}

// Comments whose text the server runs, by the server's version; the line
// comment forms as the server reads them.
TEST_F(MySQLInfoTest, LexerExecutableAndLineComments) {
  constexpr int32_t S = LexString, I = LexIdentifier, C = LexComment, N = LexNumber, Colon = 16;
  const TMyLexMode unknown{};
  const TMyLexMode maria{true, false, 101119, true};
  const TMyLexMode mysql{true, false, 80036, false};
  struct Case {
    const char* sql;
    TMyLexMode mode;
    std::vector<Lexeme> expected;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 /*! + :a */", unknown,
       {{148, "SELECT"}, {N, "1"}, {C, "/*!"}, {LexSymbol, "+"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      {"/*!50000 :a */", maria, {{C, "/*!50000"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      {"/*M!100000 :a */", maria, {{C, "/*M!100000"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      {"/*M! :a */", maria, {{C, "/*M!"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      // MySQL's own syntax from 5.7 on is skipped by MariaDB, run by MySQL.
      {"/*!50700 :a */", maria, {{C, "/*!50700 :a */"}}},
      {"/*!50700 :a */", mysql, {{C, "/*!50700"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      {"/*M!100000 :a */", mysql, {{C, "/*M!100000 :a */"}}},
      {"/*!110000 :a */", maria, {{C, "/*!110000 :a */"}}},
      {"/*!99999 :a */", unknown, {{C, "/*!99999"}, {Colon, ":"}, {I, "a"}, {C, "*/"}}},
      // A skipped one holds comments inside, not nested further.
      {"/*!99999 /* x */ /* y */ :a */ :b", maria, {{C, "/*!99999 /* x */ /* y */ :a */"}, {Colon, ":"}, {I, "b"}}},
      {"/*!99999 /* x /* y */ :a */ :b", maria, {{C, "/*!99999 /* x /* y */ :a */"}, {Colon, ":"}, {I, "b"}}},
      // Inside a running one: literals, plain comments, then the closing.
      {"/*! 'a*/' /* b */ c */ d", maria, {{C, "/*!"}, {S, "'a*/'"}, {C, "/* b */"}, {I, "c"}, {C, "*/"}, {I, "d"}}},
      {"/*!1 x */", maria, {{C, "/*!"}, {N, "1"}, {I, "x"}, {C, "*/"}}},
      // Outside one, "*/" is two symbols.
      {"/* a */ b */", maria, {{C, "/* a */"}, {I, "b"}, {10, "*"}, {15, "/"}}},
      {"/*!", unknown, {{C, "/*!"}}},
      {"a --\x01:b\nc", unknown, {{I, "a"}, {C, "--\x01:b"}, {I, "c"}}},
      {"a --\x7f:b", unknown, {{I, "a"}, {C, "--\x7f:b"}}},
      {"a -- x\r:b\nc", unknown, {{I, "a"}, {C, "-- x\r:b"}, {I, "c"}}},
      {"a #x\r:b\nc", unknown, {{I, "a"}, {C, "#x\r:b"}, {I, "c"}}},
      {"a --:b", unknown, {{I, "a"}, {LexSymbol, "-"}, {LexSymbol, "-"}, {Colon, ":"}, {I, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Lex(c.sql, c.mode), c.expected);
  }
  // Stepping back over the opening reads it again as the opening.
  TMyParser p("/*! :a */", maria);
  p.SkipComments = false;
  std::string text;
  EXPECT_EQ(p.GetNext(text), C);
  EXPECT_EQ(p.GetNext(text), Colon);
  p.Back();
  EXPECT_EQ(p.GetNext(text), Colon);
  EXPECT_EQ(p.GetNext(text), I);
  EXPECT_EQ(p.GetNext(text), C);
  EXPECT_EQ(text, "*/");
}

TEST_F(MySQLInfoTest, StreamModeMatchesTextMode) {
  const std::string sql =
      "SELECT `a``b`, 'x''y\\'z', \"q\\\"\" # c1\n FROM t -- c2\n WHERE a = :p /* c3 */ AND b LIKE 'it''s'";
  for (bool escapes : {true, false}) {
    std::vector<Lexeme> expected = Lex(sql, escapes);
    for (int block : {8, 9, 13, 64}) {
      SCOPED_TRACE(block);
      MemoryStream ms;
      ms.Write(reinterpret_cast<const uint8_t*>(sql.data()), 0, static_cast<int64_t>(sql.size()));
      ms.SetPosition(0);
      TMemoryParserStream stream(ms);
      TMyParser p(stream, nullptr, -1, block, escapes);
      p.KeepQuotes = true;
      EXPECT_EQ(ReadAll(p), expected);
    }
  }
}


// The byte after "--" is read as the session reads it: the text's next
// character in the set it is converted to, classed by the set the session
// reads statements in.
TEST_F(MySQLInfoTest, LineCommentsByTheSessionsCharacterSet) {
  constexpr int32_t I = LexIdentifier, C = LexComment, Colon = 16;
  const auto mode = [](const char* sent, const char* read) {
    TMyLexMode m;
    m.Converter = *sent ? MyTextConverter(sent) : nullptr;
    m.CommentBytes = LineCommentBytes(read);
    return m;
  };
  const std::vector<Lexeme> comment{{I, "a"}, {C, "--\u00a0:b"}, {I, "c"}};
  const std::vector<Lexeme> none{{I, "a"}, {LexSymbol, "-"}, {LexSymbol, "-"}, {I, "\u00a0"}, {Colon, ":"},
                                 {I, "b"}, {I, "c"}};
  // U+00A0 is A0 in latin1, a blank there; C2 A0 in UTF-8, where C2 is none.
  EXPECT_EQ(Lex("a --\u00a0:b\nc", mode("latin1", "latin1")), comment);
  EXPECT_EQ(Lex("a --\u00a0:b\nc", mode("", "utf8mb4")), none);
  EXPECT_EQ(Lex("a --\u00a0:b\nc", TMyLexMode{}), none);
  // Sent as UTF-8 to a session that reads latin1 unreported: C2 again.
  EXPECT_EQ(Lex("a --\u00a0:b\nc", mode("", "latin1")), none);
  // U+200E is FD in hebrew; DEL is a blank in latin1, not in latin2.
  EXPECT_EQ(Lex("a --\u200e:b", mode("hebrew", "hebrew")), (std::vector<Lexeme>{{I, "a"}, {C, "--\u200e:b"}}));
  EXPECT_EQ(Lex("a --\x7f:b", mode("latin1", "latin1")), (std::vector<Lexeme>{{I, "a"}, {C, "--\x7f:b"}}));
  EXPECT_EQ(Lex("a --\x7f", mode("latin2", "latin2")).size(), 4u);
  // A NUL after the dashes makes no comment in any set.
  EXPECT_THROW(Lex(std::string_view("a --\0", 5), TMyLexMode{}), Exception);
  // A set whose classes are not known: ASCII is classed as everywhere,
  // anything else refused.
  TMyLexMode unknown = mode("latin1", "latin1");
  unknown.CommentBytes = nullptr;
  EXPECT_EQ(Lex("a --\t:b", unknown), (std::vector<Lexeme>{{I, "a"}, {C, "--\t:b"}}));
  EXPECT_EQ(Lex("a --x", unknown).size(), 4u);
  EXPECT_THROW(Lex("a --\u00a0:b", unknown), EMyCharsetError);
  // A character the set has no form for is refused, as the text would be.
  EXPECT_THROW(Lex("a --\u4e2d", mode("latin1", "latin1")), EMyCharsetError);
}

}  // namespace
