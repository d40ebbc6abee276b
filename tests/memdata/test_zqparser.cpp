// The SQL lexer: token tables for both parser classes, the unknown-symbol
// error, positions and stepping back, a dialect built on the hooks, stream
// mode against text mode (tiny blocks cutting UTF-8 and UTF-16 characters),
// the clause routines, and the rewritten statements run on the test
// server through the mariadb client, compared with hand-written SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Lexemes.h"
#include "common/TestServer.h"
#include "memdata/ZqParser.h"

using namespace zq;

namespace {

using zq::testing::Lexeme;
using zq::testing::ReadAll;

// Bits that can be combined with |. kBlanks and kLowerKeywords are inverted against the parser's
// switches: setting them turns SkipBlanks and UppercaseKeywords off, so kNone means blanks
// skipped, keywords in upper case and the other switches off.
enum Options : unsigned {
  kNone = 0,
  kKeepQuotes = 1,
  kBlanks = 2,        // blanks returned
  kSkipComments = 4,
  kQQuote = 8,
  kDollar = 16,
  kNoLineComments = 32,
  kLowerKeywords = 64,  // UppercaseKeywords off
};

// Writes all seven switches, set or not, so a case does not depend on the defaults of the parser
// class. It has to run before the first GetNext.
void Apply(TParser& p, unsigned o) {
  p.KeepQuotes = o & kKeepQuotes;
  p.SkipBlanks = !(o & kBlanks);
  p.SkipComments = o & kSkipComments;
  p.QQuoteStrings = o & kQQuote;
  p.DollarQuoteStrings = o & kDollar;
  p.NoLineComments = o & kNoLineComments;
  p.UppercaseKeywords = !(o & kLowerKeywords);
}

// Short names keep the table below readable. Codes that come from the keyword and symbol tables
// are written there as plain numbers, so renumbering a table entry makes a case fail.
constexpr int32_t I = LexIdentifier, N = LexNumber, S = LexString, C = LexComment, B = LexBlank, Y = LexSymbol;

// One text with the complete list of lexemes it must give. The end of the text is not listed as a
// lexeme.
struct TokenCase {
  bool sql;  // TSQLParser, else TParser
  const char* text;
  unsigned options;
  std::vector<Lexeme> expected;
};

const std::vector<TokenCase> kTokenCases = {
    // Keywords, identifiers, listed symbols; keyword texts upper case.
    {true, "SELECT a, b FROM t", kNone, {{148, "SELECT"}, {I, "a"}, {12, ","}, {I, "b"}, {117, "FROM"}, {I, "t"}}},
    {true, "select a from t", kNone, {{148, "SELECT"}, {I, "a"}, {117, "FROM"}, {I, "t"}}},
    {true, "from From FROM", kNone, {{117, "FROM"}, {117, "FROM"}, {117, "FROM"}}},
    {true, "select x", kLowerKeywords, {{148, "select"}, {I, "x"}}},
    {true, "TRANSACTION conflict First values", kNone,
     {{152, "TRANSACTION"}, {163, "CONFLICT"}, {164, "FIRST"}, {158, "VALUES"}}},
    {true, "SELECTX SEL _a1$", kNone, {{I, "SELECTX"}, {I, "SEL"}, {I, "_a1$"}}},
    // Comments are returned by default; SQL line comments are "--".
    {true, "x --note\ny", kNone, {{I, "x"}, {C, "--note"}, {I, "y"}}},
    {true, "x --note\ny", kSkipComments, {{I, "x"}, {I, "y"}}},
    {true, "a /* b\r\n c */ d", kNone, {{I, "a"}, {C, "/* b\r\n c */"}, {I, "d"}}},
    {true, "/*/ x */", kNone, {{C, "/*/"}, {I, "x"}, {10, "*"}, {15, "/"}}},
    {true, "a /* open", kNone, {{I, "a"}, {C, "/* open"}}},
    {true, "a // b", kNone, {{I, "a"}, {15, "/"}, {15, "/"}, {I, "b"}}},
    {true, "a -- b", kNoLineComments, {{I, "a"}, {Y, "-"}, {Y, "-"}, {I, "b"}}},
    {false, "a // b\nc", kNone, {{I, "a"}, {C, "// b"}, {I, "c"}}},
    {false, "a -- b", kNone, {{I, "a"}, {13, "-"}, {13, "-"}, {I, "b"}}},
    // Numbers: no sign, exponent or hexadecimal form.
    {true, "12.5", kNone, {{N, "12.5"}}},
    {true, "12.", kNone, {{N, "12"}, {14, "."}}},
    {true, ".5", kNone, {{14, "."}, {N, "5"}}},
    {true, "1e5 0x1F -3", kNone, {{N, "1"}, {I, "e5"}, {N, "0"}, {I, "x1F"}, {Y, "-"}, {N, "3"}}},
    {true, "1.2.3", kNone, {{N, "1.2"}, {14, "."}, {N, "3"}}},
    // Strings: no escapes, no doubling; unclosed runs to the end.
    {true, "'it''s'", kNone, {{S, "it"}, {S, "s"}}},
    {true, "'it''s'", kKeepQuotes, {{S, "'it'"}, {S, "'s'"}}},
    {true, "''", kNone, {{S, ""}}},
    {true, "'abc", kNone, {{S, "abc"}}},
    {true, "'a\\'b'", kNone, {{S, "a\\"}, {I, "b"}, {S, ""}}},
    {true, "'a -- b /* c'", kNone, {{S, "a -- b /* c"}}},
    {false, "\"x\" 'y'", kNone, {{S, "x"}, {S, "y"}}},
    // Quoted identifiers keep their quotes.
    {true, "\"a\"\"b\"", kNone, {{I, "\"a\""}, {I, "\"b\""}}},
    {true, "\"select\" \"open", kNone, {{I, "\"select\""}, {I, "\"open"}}},
    // # and $ are identifier characters of SQL only.
    {true, "#tmp $x", kNone, {{I, "#tmp"}, {I, "$x"}}},
    {false, "#tmp $x", kNone, {{3, "#"}, {I, "tmp"}, {4, "$"}, {I, "x"}}},
    // Symbols: unlisted ones come alone as LexSymbol.
    {true, "a<=b", kNone, {{I, "a"}, {Y, "<"}, {19, "="}, {I, "b"}}},
    {false, "a<=b", kNone, {{I, "a"}, {18, "<"}, {19, "="}, {I, "b"}}},
    {true, ":p ?(@v);*", kNone,
     {{16, ":"}, {I, "p"}, {21, "?"}, {8, "("}, {22, "@"}, {I, "v"}, {9, ")"}, {17, ";"}, {10, "*"}}},
    {false, "a AND NOT b or c", kNone, {{I, "a"}, {29, "AND"}, {30, "NOT"}, {I, "b"}, {31, "OR"}, {I, "c"}}},
    {false, "! ` ^ ~ ]", kNone, {{1, "!"}, {28, "`"}, {26, "^"}, {Y, "~"}, {25, "]"}}},
    // Blanks as lexemes.
    {true, "a  \t\r\nb ", kBlanks, {{I, "a"}, {B, "  \t\r\n"}, {I, "b"}, {B, " "}}},
    {true, "a /*c*/ b", kBlanks | kSkipComments, {{I, "a"}, {B, " "}, {B, " "}, {I, "b"}}},
    // Bytes from 128 up are identifier characters (UTF-8 names).
    {true, "caf\xC3\xA9 = '\xE6\x97\xA5'", kNone, {{I, "caf\xC3\xA9"}, {19, "="}, {S, "\xE6\x97\xA5"}}},
    // Dialect switches: q-quoted and dollar-quoted strings.
    {true, "q'[it's]' Q'!a!' q'(x)'", kQQuote, {{S, "it's"}, {S, "a"}, {S, "x"}}},
    {true, "q'[it's]'", kQQuote | kKeepQuotes, {{S, "q'[it's]'"}}},
    {true, "q'[]'", kQQuote, {{S, ""}}},
    {true, "q 'x'", kQQuote, {{I, "q"}, {S, "x"}}},
    {false, "$tag$ a $ b $tag$ $$x$$ $1", kDollar, {{S, " a $ b "}, {S, "x"}, {4, "$"}, {N, "1"}}},
    {false, "$t$abc$t$", kDollar | kKeepQuotes, {{S, "$t$abc$t$"}}},
};

// The caller holds either class through a TParser pointer, so the hooks must be virtual and the
// destructor too, as deletion goes through the base. The texts in the table are literals and
// outlive the parser.
std::unique_ptr<TParser> MakeParser(bool sql, std::string_view text) {
  if (sql) return std::make_unique<TSQLParser>(text);
  return std::make_unique<TParser>(text);
}

}  // namespace

TEST(ZqParser, TokenTables) {
  for (const TokenCase& c : kTokenCases) {
    // A new parser for each case, so neither position nor switches carry over from the case
    // before.
    auto p = MakeParser(c.sql, c.text);
    Apply(*p, c.options);
    // The class name is part of the message because some texts, such as "a<=b", stand in the table
    // once for each class with different results.
    EXPECT_EQ(ReadAll(*p), c.expected) << (c.sql ? "TSQLParser" : "TParser") << " over: " << c.text;
  }
}

TEST(ZqParser, TableContents) {
  const TLexemList& symbols = CommonSymbolLexems();
  ASSERT_EQ(symbols.GetCount(), 28);
  // The place in this string gives the code, counted from 1: '(' has index 7 and code 8, '=' has
  // index 18 and code 19.
  const char* order = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
  for (int code = 1; code <= 28; ++code) {
    int index = symbols.FindLexem(std::string(1, order[code - 1]));
    // FindLexem returns -1 for a miss, so the index is checked before GetValue uses it.
    ASSERT_GE(index, 0) << code;
    EXPECT_EQ(symbols.GetValue(index), code);
  }
  // The SQL table is a smaller set than the 28 common symbols. '<' and '-' are not in it, which is
  // why the token cases expect LexSymbol for them in SQL.
  EXPECT_EQ(SQLSymbolLexems().GetCount(), 11);
  EXPECT_EQ(SQLKeywordLexems().GetCount(), 53);
  // Codes that no keyword may take. 123 is among them and yet stands in the clause order below: it
  // holds a place there although the keyword table never yields it.
  for (int free : {108, 123, 134, 137, 139, 140, 141, 142, 159, 160, 161, 162})
    for (int i = 0; i < SQLKeywordLexems().GetCount(); ++i) EXPECT_NE(SQLKeywordLexems().GetValue(i), free);
  const TClauseList& clauses = SQLClauseLexems();
  std::vector<int32_t> got;
  for (int i = 0; i < clauses.Count(); ++i) got.push_back(clauses.Items(i));
  // The order counts, not just the contents, because CompareClauses ranks clauses by it.
  EXPECT_EQ(got, (std::vector<int32_t>{156, 119, 120, 153, 123, 130, 136}));
  EXPECT_EQ(SQLKeywordLexems().MaxLength(), 11);  // TRANSACTION
  // Lookup ignores case but needs the whole word; the prefix "WHER" is a miss.
  EXPECT_EQ(SQLKeywordLexems().FindLexem("wHeRe"), SQLKeywordLexems().FindLexem("WHERE"));
  EXPECT_EQ(SQLKeywordLexems().FindLexem("WHER"), -1);
}

// The message shows the code as two hexadecimal digits and then the raw character in quotes. $0B
// is refused although tab, CR and LF pass as blanks.
TEST(ZqParser, UnknownSymbol) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a \x01 b", "Parser: The unknown symbol $01  '\x01'"},
      {"a\x1F", "Parser: The unknown symbol $1F  '\x1F'"},
      {"'ok' \x0B", "Parser: The unknown symbol $0B  '\x0B'"},
  };
  for (const Case& c : cases) {
    TSQLParser p(c.text);
    std::string text;
    try {
      // The loop is meant to be left by the exception. Reaching LexEnd means the character was
      // accepted, and the line after the loop reports that.
      while (p.GetNext(text) != LexEnd) {
      }
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Exception& e) {
      // Pins the exact class: a class derived from Exception would have another name and fail
      // here.
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // A NUL inside the text is a character like any other.
  std::string withNul("a\0", 2);
  TSQLParser p(withNul);
  std::string text;
  EXPECT_EQ(p.GetNext(text), LexIdentifier);
  try {
    p.GetNext(text);
    ADD_FAILURE();
  } catch (const Exception& e) {
    // The length is given because a plain literal would be cut at the NUL: 32 characters up to the
    // quote, then quote, NUL and quote make 35.
    EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $00  '\0'", 35));
  }
  // The parser stays at the character.
  TSQLParser q("a \x01");
  q.GetNext(text);
  EXPECT_THROW(q.GetNext(text), Exception);
  // 'a' is at 0 and the blank at 1. The blank has been skipped, while the character at 2 has not
  // been consumed.
  EXPECT_EQ(q.CurrPos(), 2);
}

TEST(ZqParser, FindLexemBackAndPositions) {
  {
    TSQLParser p("SELECT a FROM t");
    // FindLexem compares whole lexemes, so a prefix does not match. A miss has read to the end of
    // the text, hence the ResetPosition before the next search.
    EXPECT_FALSE(p.FindLexem("SEL"));
    p.ResetPosition();
    EXPECT_FALSE(p.FindLexem("SELECTX"));
    p.ResetPosition();
    EXPECT_TRUE(p.FindLexem("select"));
    // The search goes on from behind SELECT. FROM takes positions 9 to 12, so the parser stands at
    // 13 afterwards.
    EXPECT_TRUE(p.FindLexem("from"));
    EXPECT_EQ(p.CurrPos(), 13);
    EXPECT_EQ(p.LexemText(), "FROM");
  }
  {
    TSQLParser p("x = 'a' ; y");
    EXPECT_FALSE(p.FindLexem("a"));  // strings never match
    p.ResetPosition();
    EXPECT_TRUE(p.FindLexem(";"));
    p.ResetPosition();
    // Identifiers match without regard to case, as keywords do.
    EXPECT_TRUE(p.FindLexem("Y"));
  }
  {
    TSQLParser p("SELECT a FROM t");
    std::string text;
    p.GetNext(text);
    p.GetNext(text);
    EXPECT_EQ(p.GetNext(text), lxFROM);
    EXPECT_EQ(p.PrevPos(), 8);       // the scan began after "a"
    EXPECT_EQ(p.CurrPos(), 13);      // after FROM
    EXPECT_EQ(p.PrevScanPos(), 6);   // the scan for "a" began after SELECT
    // Back returns to PrevPos, here 8, so the next call skips the blank again and gives FROM a
    // second time.
    p.Back();
    EXPECT_EQ(p.GetNext(text), lxFROM);
    EXPECT_EQ(text, "FROM");
    EXPECT_EQ(p.GetNextWithoutKeywords(text), LexIdentifier);
    EXPECT_EQ(p.GetNext(text), LexEnd);
    p.ResetPosition();
    // The same word that is a keyword for GetNext comes back as an identifier. This concerns one
    // call: it leaves the keyword table in force for later ones.
    EXPECT_EQ(p.GetNextWithoutKeywords(text), LexIdentifier);
    EXPECT_EQ(text, "SELECT");
    EXPECT_EQ(p.GetNext(text), LexIdentifier);
  }
  {
    // Line counting: blanks and comments always; strings only when asked
    // (or in stream mode).
    const char* text = "a\r\nb\r'x\ny'\n/*\r\n*/c";
    // The text has five line breaks: CR LF, CR, LF inside the string, LF behind it, and CR LF
    // inside the comment. CR LF counts once. Counting starts at 0, so without the string's break
    // the last line is number 4.
    TSQLParser p(text);
    std::string t;
    while (p.GetNext(t) != LexEnd) {
    }
    EXPECT_EQ(p.LineNumber(), 4);
    TSQLParser q(text);
    q.CountLinesInStrings = true;
    // Three breaks have been passed by the end of the string: those at 1, 4 and 7. The last line
    // start is therefore 8, the 'y'. The break inside the comment later moves it to 15.
    q.ToLexem(LexString);
    EXPECT_EQ(q.LineNumber(), 3);
    EXPECT_EQ(q.LineStartPos(), 8);
    while (q.GetNext(t) != LexEnd) {
    }
    EXPECT_EQ(q.LineNumber(), 5);
    EXPECT_EQ(q.LineStartPos(), 15);
  }
}

TEST(ZqParser, ToLexemAndClauses) {
  TSQLParser p("SELECT (SELECT 1 FROM u) FROM t WHERE x");
  // With true, lexemes inside brackets are passed over, so the FROM at 25 is found and the
  // position is 29. Without it, the inner FROM at 17 comes first and the position is 21.
  EXPECT_EQ(p.ToLexem(lxFROM, true), lxFROM);
  EXPECT_EQ(p.CurrPos(), 29);
  p.ResetPosition();
  EXPECT_EQ(p.ToLexem(lxFROM), lxFROM);
  EXPECT_EQ(p.CurrPos(), 21);
  p.ResetPosition();
  // ToLexemOf tracks brackets without being asked. The order of the list does not matter: FROM is
  // returned because it comes first in the text at depth 0.
  EXPECT_EQ(p.ToLexemOf({lxWHERE, lxFROM}), lxFROM);
  EXPECT_EQ(p.CurrPos(), 29);
  // The search starts behind the FROM just found and runs to the end.
  EXPECT_EQ(p.ToLexem(lxORDER), LexEnd);

  TSQLParser q("a) WHERE");
  // With true, a closing bracket that was not opened since the start ends the search and is
  // returned. This lets a caller stop at the end of a subquery.
  EXPECT_EQ(q.ToLexemOf({lxWHERE}, true), lxRightBracket);
  q.ResetPosition();
  EXPECT_EQ(q.ToLexemOf({lxWHERE}, false), LexEnd);  // depth -1 never matches

  // A lexeme is a clause here if it is in the parser's clause list. FROM is not, and so
  // CompareClauses below answers -2 for it in place of an order.
  EXPECT_TRUE(p.IsClauseLexem(lxORDER));
  EXPECT_FALSE(p.IsClauseLexem(lxFROM));
  EXPECT_EQ(p.CompareClauses(lxWHERE, lxORDER), -1);
  EXPECT_EQ(p.CompareClauses(lxORDER, lxWHERE), 1);
  EXPECT_EQ(p.CompareClauses(lxGROUP, lxGROUP), 0);
  EXPECT_EQ(p.CompareClauses(lxFROM, lxGROUP), -2);
  EXPECT_TRUE(p.IsJoinLexem(lxOUTER));
  EXPECT_FALSE(p.IsJoinLexem(lxON));
  EXPECT_TRUE(p.IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(p.IsNonStringLexem(LexString));
  EXPECT_TRUE(p.IsNullText("NULL"));
  // The comparison is exact in case, unlike FindLexem.
  EXPECT_FALSE(p.IsNullText("null"));
}

// --- A dialect on the hooks ---------------------------------------------------

namespace {

// What a dialect does: its own keyword table (a copy of the SQL table plus
// codes from 1000), its own clause order, backquoted identifiers, both
// quotes as string quotes with backslash escapes, "#" and "-- " comments.
struct DialectTables {
  TLexemList keywords;
  TClauseList clauses;
  // Assign copies the SQL table before the new words are added, so they stay out of the shared
  // one. In the clause order 1016, PROCEDURE, stands behind LIMIT; being in the list at all makes
  // it end an ORDER BY clause.
  DialectTables() {
    keywords.Assign(SQLKeywordLexems());
    keywords.AddLexems({{"SHOW", 1019}, {"PROCEDURE", 1016}, {"STRAIGHT_JOIN", 1022}});
    for (int32_t c : {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxLIMIT, 1016, lxFOR, lxLOCK}) clauses.Add(c);
  }
};
// Built once on first use, which the language guards against concurrent callers. The parsers take
// pointers to these lists, so the tables have to outlive them; a static object does.
const DialectTables& Dialect() {
  static const DialectTables tables;
  return tables;
}

// A SQL parser that differs in its tables and in the character tests the scanner calls. Both
// constructors share InitParser, so the text and the stream form read the same dialect.
class TDialectParser : public TSQLParser {
 public:
  // A virtual call made while the base is being constructed does not reach this class. The
  // constructor therefore runs InitParser again itself, or the dialect's tables would not be set.
  explicit TDialectParser(std::string_view text) : TSQLParser(text) { TDialectParser::InitParser(); }
  TDialectParser(TParserStream& s, int blockSize) : TSQLParser(s, nullptr, -1, blockSize) {
    TDialectParser::InitParser();
  }

 protected:
  void InitParser() override {
    // The base goes first, so that what it sets cannot replace the dialect's tables set below.
    TSQLParser::InitParser();
    SetKeywordLexems(&Dialect().keywords);
    SetClauseLexems(&Dialect().clauses);
    BackslashEscapes = true;
  }
  bool IsStringQuote(char c) const override { return c == '\'' || c == '"'; }
  bool IsIdentQuote(char c) const override { return c == '`'; }
  // Goes to TParser directly, past TSQLParser, whose version also accepts '#'. That character
  // starts a comment here, so only '$' is added back.
  bool IsAlphaChar(char c) const override { return TParser::IsAlphaChar(c) || c == '$'; }
  bool IsLineCommentStart(char c, int64_t pos) override {
    // "--" needs a blank behind it to be a comment. In "SELECT 1 --x" the test fails and two minus
    // symbols and x come out.
    return c == '#' || (c == '-' && Ch(pos + 1) == '-' && Ch(pos + 2) == ' ');
  }
};

}  // namespace

TEST(ZqParser, DialectHooks) {
  // A backslash only keeps the next character from closing the string; it stays in the returned
  // text, so 'a\'b' gives a\'b. In '\\' the second backslash is the escaped one, and the quote
  // behind it closes the string. Doubled quotes still give two lexemes.
  struct Case {
    const char* text;
    std::vector<Lexeme> expected;
  } cases[] = {
      {"SELECT 'it''s', 'a\\'b' -- note",
       {{148, "SELECT"}, {S, "it"}, {S, "s"}, {12, ","}, {S, "a\\'b"}, {C, "-- note"}}},
      {"SELECT 1 --x", {{148, "SELECT"}, {N, "1"}, {Y, "-"}, {Y, "-"}, {I, "x"}}},
      {"#x\nshow `a``b` \"q\\\\\" 'c\\\\\\'d'",
       {{C, "#x"}, {1019, "SHOW"}, {I, "`a`"}, {I, "`b`"}, {S, "q\\\\"}, {S, "c\\\\\\'d"}}},
      {"'\\\\' x", {{S, "\\\\"}, {I, "x"}}},
      {"'a\\\nb' c", {{S, "a\\\nb"}, {I, "c"}}},
  };
  for (const Case& c : cases) {
    TDialectParser p(c.text);
    EXPECT_EQ(ReadAll(p), c.expected) << c.text;
    // The same through the line-counting scan.
    TDialectParser q(c.text);
    // Counting lines inside strings takes another path through the string scan, which must treat
    // escapes alike, including an escaped line break.
    q.CountLinesInStrings = true;
    EXPECT_EQ(ReadAll(q), c.expected) << c.text;
  }
  // The base tables are untouched by the dialect's copy.
  EXPECT_EQ(SQLKeywordLexems().FindLexem("SHOW"), -1);
  // Dialect clause order drives the clause routines.
  EXPECT_EQ(SetOrderByClause("SELECT * FROM t LIMIT 5", "a", &NewSQLParser<TDialectParser>),
            "SELECT * FROM t ORDER BY a LIMIT 5");
  // The old fields end at PROCEDURE only because the dialect lists it as a clause; with the base
  // tables it would be a plain identifier.
  EXPECT_EQ(SetOrderByClause("SELECT * FROM t ORDER BY b PROCEDURE p()", "a", &NewSQLParser<TDialectParser>),
            "SELECT * FROM t ORDER BY a PROCEDURE p()");
  EXPECT_EQ(AddWhereCondition("SELECT * FROM t LIMIT 5", "a=1", &NewSQLParser<TDialectParser>),
            "SELECT * FROM t\r\nWHERE a=1  LIMIT 5");
}

TEST(ZqParser, LongestSymbolWins) {
  // A table with two-character symbols, as the filter lexer has.
  static TLexemList symbols;
  // The table is static, so it is filled only when empty: running the test again in one process
  // must not add the symbols twice.
  if (symbols.GetCount() == 0)
    symbols.AddLexems({{"=", 1}, {">", 2}, {"<", 3}, {">=", 4}, {"<=", 5}, {"<>", 6}, {"(", 7}});
  // The static table can be used by a local class and outlives the parser that points to it.
  class TTwoCharParser : public TParser {
   public:
    explicit TTwoCharParser(std::string_view text) : TParser(text) { TTwoCharParser::InitParser(); }

   protected:
    void InitParser() override {
      TParser::InitParser();
      SetSymbolLexems(&symbols);
    }
  };
  // "=<" is not in the table and falls apart into "=" and "<", while "<=" in the same text stays
  // whole. '!' is in no entry and comes as LexSymbol.
  TTwoCharParser p("a<=b<>c<d>=(e=<f!");
  EXPECT_EQ(ReadAll(p), (std::vector<Lexeme>{{I, "a"},
                                             {5, "<="},
                                             {I, "b"},
                                             {6, "<>"},
                                             {I, "c"},
                                             {3, "<"},
                                             {I, "d"},
                                             {4, ">="},
                                             {7, "("},
                                             {I, "e"},
                                             {1, "="},
                                             {3, "<"},
                                             {I, "f"},
                                             {Y, "!"}}));
}

TEST(ZqParser, LexemListIndexFollowsChanges) {
  TLexemList list;
  list.AddLexems({{"B", 2}, {"AA", 1}});
  EXPECT_EQ(list.MaxLength(), 2);
  // Only "B" has length 1. A length above the maximum gives an empty list and no error.
  EXPECT_EQ(list.GetLexemsOfLength(1).size(), 1u);
  EXPECT_TRUE(list.GetLexemsOfLength(3).empty());
  // The lookups above have built the index by now, so a stale one would show as a maximum of 2 or
  // a missed word.
  list.Add("LONGER", 3);  // any change drops the index
  EXPECT_EQ(list.MaxLength(), 6);
  EXPECT_EQ(list.GetValue(list.FindLexem("longer")), 3);
  list.Clear();
  EXPECT_EQ(list.MaxLength(), 0);
  EXPECT_EQ(list.FindLexem("B"), -1);

  // Concurrent first lookups build the index once, under the lock.
  TLexemList shared;
  // Filling and sorting do no lookup here, so the first ones come from the threads below.
  shared.Assign(SQLKeywordLexems());
  shared.Sort();
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes its own element, so the vector needs no
  // lock, and it is read after the joins.
  std::vector<int> found(8, -1);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { found[t] = shared.GetValue(shared.FindLexem("select")); });
  for (auto& th : threads) th.join();
  for (int v : found) EXPECT_EQ(v, lxSELECT);
}

// --- Stream mode ------------------------------------------------------------

namespace {

// A lexeme together with the parser's state after it, so that two ways of reading can be compared
// in positions and line numbers too.
struct Positioned {
  int32_t code;
  std::string text;
  int64_t prev, curr, line;
  bool operator==(const Positioned&) const = default;
};
// Lets the test framework print readable lists when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Positioned& l) {
  return os << "{" << l.code << ", \"" << l.text << "\", " << l.prev << ", " << l.curr << ", " << l.line << "}";
}

std::vector<Positioned> ReadPositioned(TParser& p) {
  std::vector<Positioned> out;
  std::string text;
  for (;;) {
    int32_t code = p.GetNext(text);
    out.push_back({code, text, p.PrevPos(), p.CurrPos(), p.LineNumber()});
    // The check comes after push_back, so the end lexeme is in the list and its position and line
    // are compared as well.
    if (code == LexEnd) break;
  }
  return out;
}

// A script with multi-byte characters everywhere a block can cut them.
std::string Script() {
  std::string s;
  // The running number makes the identifiers differ, so a lexeme lost or repeated at a block edge
  // cannot pass for its neighbour. The rounds hold characters of two, three and four bytes, and
  // both CR LF and LF.
  for (int i = 0; i < 40; ++i) {
    s += "SELECT caf\xC3\xA9_" + std::to_string(i) + ", '\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80' AS \"n\xC3\xBC\"\r\n";
    s += "  FROM t\xE2\x82\xAC WHERE a = 12.5 -- \xC3\xA9t\xC3\xA9\n/* \xF0\x9F\x98\x80\n */;\n";
  }
  return s;
}

// Decodes by hand, so the expected bytes do not depend on the encoding classes under test. The
// input must be well-formed UTF-8; nothing is checked.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    uint32_t cp;
    int n;
    // The first byte gives the length and the top bits of the code point.
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    // Each following byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF take two units. For 0x1F600 the rest is 0xF600; its upper ten
      // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

TEST(ZqParser, StreamModeMatchesTextMode) {
  const std::string script = Script();
  TSQLParser textParser(script);
  textParser.CountLinesInStrings = true;  // stream mode always counts
  // One list serves for all three encodings, so positions in stream mode must count bytes of the
  // UTF-8 text, not bytes of the source.
  const std::vector<Positioned> expected = ReadPositioned(textParser);
  // Guards against an empty comparison. A round gives 15 lexemes, so 40 rounds and the end make
  // 601.
  ASSERT_GT(expected.size(), 400u);

  TBytes utf16, utf16be;
  for (char16_t u : Utf16(script)) {
    utf16.push_back(static_cast<uint8_t>(u & 0xFF));
    utf16.push_back(static_cast<uint8_t>(u >> 8));
    utf16be.push_back(static_cast<uint8_t>(u >> 8));
    utf16be.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  // The small sizes put block edges inside characters, and the odd ones also split the two bytes
  // of a UTF-16 unit. 65536 takes the whole script in one block.
  for (int blockSize : {8, 9, 10, 11, 13, 17, 64, 65536}) {
    MemoryStream ms;
    ms.Write(script.data(), 0, static_cast<int64_t>(script.size()));
    // Writing leaves the position at the end, and the parser reads from the current position, so
    // it has to be set back.
    ms.SetPosition(0);
    TMemoryParserStream source(ms);
    TSQLParser p(source, nullptr, -1, blockSize);
    EXPECT_EQ(ReadPositioned(p), expected) << "UTF-8, block " << blockSize;

    MemoryStream ms16;
    ms16.Write(utf16, 0, static_cast<int64_t>(utf16.size()));
    ms16.SetPosition(0);
    TMemoryParserStream source16(ms16);
    // The UTF-16 streams carry no byte order mark; the encoding is named here.
    TSQLParser p16(source16, &Encoding::Unicode(), -1, blockSize);
    EXPECT_EQ(ReadPositioned(p16), expected) << "UTF-16, block " << blockSize;

    MemoryStream msbe;
    msbe.Write(utf16be, 0, static_cast<int64_t>(utf16be.size()));
    msbe.SetPosition(0);
    TMemoryParserStream sourcebe(msbe);
    TSQLParser pbe(sourcebe, &Encoding::BigEndianUnicode(), -1, blockSize);
    EXPECT_EQ(ReadPositioned(pbe), expected) << "UTF-16BE, block " << blockSize;
  }
}

TEST(ZqParser, StreamModeDetails) {
  const std::string script = Script();
  // From the stream's current position, for a given size, over a std::istream.
  std::string prefixed = "garbage" + script + "trailing";
  std::istringstream in(prefixed);
  // Skips the 7 characters of "garbage". The size passed below keeps "trailing" from being read.
  in.seekg(7);
  TStdParserStream source(in);
  TSQLParser p(source, nullptr, static_cast<int64_t>(script.size()), 9);
  TSQLParser textParser(script);
  textParser.CountLinesInStrings = true;
  const std::vector<Positioned> expected = ReadPositioned(textParser);
  EXPECT_EQ(ReadPositioned(p), expected);
  // ResetPosition reads the stream again from its start.
  p.ResetPosition();
  // The same list comes out again, so the start is the position where the parser took over the
  // stream, 7, and not the stream's own beginning.
  EXPECT_EQ(ReadPositioned(p), expected);

  // Back across a block boundary, then the next lexeme again.
  {
    std::istringstream s("abcdefghijklmnop qrstuvwxyz0123456789 tail");
    TStdParserStream src(s);
    // With blocks of 8 the second lexeme, 20 characters from 17 to 36, spans several blocks. Back
    // must therefore restore text from before the current block, and the position afterwards is
    // 37.
    TSQLParser q(src, nullptr, -1, 8);
    std::string text;
    EXPECT_EQ(q.GetNext(text), LexIdentifier);
    EXPECT_EQ(q.GetNext(text), LexIdentifier);
    EXPECT_EQ(text, "qrstuvwxyz0123456789");
    q.Back();
    EXPECT_EQ(q.GetNext(text), LexIdentifier);
    EXPECT_EQ(text, "qrstuvwxyz0123456789");
    EXPECT_EQ(q.CurrPos(), 37);
    EXPECT_EQ(q.GetNext(text), LexIdentifier);
    EXPECT_EQ(text, "tail");
    EXPECT_EQ(q.GetNext(text), LexEnd);
  }
  // A stream shorter than the size it was given ends where its data ends.
  {
    std::istringstream s("a b");
    TStdParserStream src(s);
    // The stream has 3 characters where 1000 were announced; the early end is a normal end and no
    // error.
    TSQLParser q(src, nullptr, 1000, 8);
    EXPECT_EQ(ReadAll(q), (std::vector<Lexeme>{{I, "a"}, {I, "b"}}));
  }
  // A cut UTF-8 sequence at the very end of the data passes through.
  {
    std::istringstream s("x \xE6\x97");
    TStdParserStream src(s);
    // E6 announces three bytes and only two arrive. They must not be held back waiting for a
    // further block.
    TSQLParser q(src, nullptr, -1, 8);
    EXPECT_EQ(ReadAll(q), (std::vector<Lexeme>{{I, "x"}, {I, "\xE6\x97"}}));
  }
}

// --- Clause routines ----------------------------------------------------------

TEST(ZqParser, ClauseExtraction) {
  // FROM and WHERE count only outside brackets, which covers subqueries, EXTRACT(YEAR FROM d) and
  // the query inside WITH. UNION ends the first SELECT, so the WHERE of the second is not taken. A
  // statement such as UPDATE gives two empty texts, and a clause comes back without the blanks
  // around it.
  struct Case {
    const char* sql;
    const char* from;
    const char* where;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 1 ORDER BY b", "t", "a = 1"},
      {"SELECT * FROM (SELECT * FROM u WHERE c = 2) x", "(SELECT * FROM u WHERE c = 2) x", ""},
      {"select a from t, u where (a = 1) and b in (select 1 from v where 2=2) group by a", "t, u",
       "(a = 1) and b in (select 1 from v where 2=2)"},
      {"SELECT a FROM t WHERE a > 1", "t", "a > 1"},
      {"SELECT a FROM t WHERE(a>1)ORDER BY a", "t", "(a>1)"},
      {"SELECT a FROM t WHERE\r\n  a = 'WHERE' HAVING x", "t", "a = 'WHERE'"},
      {"SELECT a FROM t UNION SELECT b FROM u WHERE c=1", "t", ""},
      {"WITH q AS (SELECT 1 AS a FROM v WHERE 0=1) SELECT a FROM q WHERE a = 1", "q", "a = 1"},
      {"UPDATE t SET a = 1 WHERE b = 2", "", ""},
      {"SELECT 1", "", ""},
      {"SELECT EXTRACT(YEAR FROM d) FROM t", "t", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFromClause(c.sql), c.from) << c.sql;
    EXPECT_EQ(GetWhereClause(c.sql), c.where) << c.sql;
  }
  // A WHERE keyword after the exclusion text does not count.
  EXPECT_EQ(GetWhereClause("SELECT * FROM t X WHERE a = 1", &NewSQLParser<TSQLParser>, false, "X"), "");
  // The exclusion text is matched against lexemes other than strings: 'X' in quotes does not stop
  // the search, while the bare X above does.
  EXPECT_EQ(GetWhereClause("SELECT * FROM t 'X' WHERE a = 1", &NewSQLParser<TSQLParser>, false, "X"), "a = 1");
}

TEST(ZqParser, AddWhereConditionCases) {
  // The old condition goes into brackets so that "a=1 OR c=3" stays one operand of AND. If it ends
  // in a line comment, a line break comes before the ")", which would otherwise belong to the
  // comment. A trailing semicolon or comment shows where a new WHERE goes: before the first, on a
  // new line after the second. A blank condition or an UPDATE leaves the statement as it is.
  struct Case {
    const char* sql;
    const char* condition;
    const char* result;
  } cases[] = {
      {"SELECT * FROM t WHERE a=1 ORDER BY x", "b=2", "SELECT * FROM t WHERE (a=1) AND b=2  ORDER BY x"},
      {"SELECT * FROM t", "b=2", "SELECT * FROM t\r\nWHERE b=2 "},
      {"SELECT * FROM t;", " \tb=2\r\n", "SELECT * FROM t\r\nWHERE b=2 ;"},
      {"SELECT * FROM t WHERE a=1", "b=2", "SELECT * FROM t WHERE (a=1) AND b=2 "},
      {"SELECT * FROM t WHERE a=1 OR c=3 GROUP BY a", "b=2", "SELECT * FROM t WHERE (a=1 OR c=3) AND b=2  GROUP BY a"},
      {"SELECT * FROM t WHERE ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x"},
      {"SELECT * FROM t WHERE a=1 -- c\nORDER BY x", "b=2",
       "SELECT * FROM t WHERE (a=1 -- c\r\n) AND b=2 \nORDER BY x"},
      {"SELECT * FROM t -- c", "b=2", "SELECT * FROM t -- c\r\nWHERE b=2 "},
      {"SELECT a FROM t WHERE a IN (SELECT 1 FROM u WHERE 1=1) UNION SELECT 2", "b=2",
       "SELECT a FROM t WHERE (a IN (SELECT 1 FROM u WHERE 1=1)) AND b=2  UNION SELECT 2"},
      {"SELECT * FROM t WHERE(a=1)ORDER BY x", "b=2", "SELECT * FROM t WHERE((a=1)) AND b=2 ORDER BY x"},
      {"UPDATE t SET a = 1", "b=2", "UPDATE t SET a = 1"},
      {"SELECT * FROM t", "  \r\n", "SELECT * FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddWhereCondition(c.sql, c.condition), c.result) << c.sql;

  // In and out: the call replaces this text by what has to be inserted.
  std::string condition = "b=2";
  int64_t endPos, conditionStart;
  PrepareAddWhere("SELECT * FROM t WHERE a=1 ORDER BY x", condition, &NewSQLParser<TSQLParser>, endPos,
                  conditionStart);
  // 25 characters, up to the end of "a=1", come before the inserted text. conditionStart is one
  // more than the index of 'a', which is 22.
  EXPECT_EQ(endPos, 25);
  EXPECT_EQ(conditionStart, 23);
  // Holds the closing bracket only; the opening one has to go in before the old condition, for
  // which conditionStart is returned.
  EXPECT_EQ(condition, ") AND b=2 ");
  // Set again because the first call has rewritten it.
  condition = "b=2";
  PrepareAddWhere("DELETE FROM t", condition, &NewSQLParser<TSQLParser>, endPos, conditionStart);
  EXPECT_EQ(endPos, -1);
  EXPECT_EQ(conditionStart, -1);
}

TEST(ZqParser, SetOrderByClauseCases) {
  // Semicolons between fields become commas, and an empty list removes the clause with the blank
  // before it. Only the ORDER BY outside brackets is replaced, and ORDER without BY is not taken
  // for one. A new clause goes before a trailing comment, which would swallow it otherwise, and
  // before a final semicolon. In a statement of several lines it starts on a line of its own.
  struct Case {
    const char* sql;
    const char* fields;
    const char* result;
  } cases[] = {
      {"SELECT * FROM t ORDER BY a", "b;c", "SELECT * FROM t ORDER BY b,c"},
      {"SELECT * FROM t ORDER BY a", "", "SELECT * FROM t"},
      {"SELECT * FROM t", "b", "SELECT * FROM t ORDER BY b"},
      {"SELECT * FROM t;", "b", "SELECT * FROM t ORDER BY b;"},
      {"SELECT * FROM t\r\nWHERE a=1", "b", "SELECT * FROM t\r\nWHERE a=1\r\n  ORDER BY b"},
      {"SELECT * FROM t ORDER BY a DESC, c ASC;", "b", "SELECT * FROM t ORDER BY b;"},
      {"SELECT * FROM t ORDER BY a DESC;", "", "SELECT * FROM t;"},
      {"SELECT * FROM t ORDER BY CASE WHEN a THEN 1 ELSE 2 END, c FOR UPDATE", "b",
       "SELECT * FROM t ORDER BY b FOR UPDATE"},
      {"SELECT * FROM t ORDER BY a LIMIT 3", "", "SELECT * FROM t LIMIT 3"},
      {"SELECT * FROM t ORDER BY a  /* c */ LIMIT 3", "b", "SELECT * FROM t ORDER BY b  /* c */ LIMIT 3"},
      {"SELECT (SELECT 1 FROM u ORDER BY z LIMIT 1) FROM t", "b",
       "SELECT (SELECT 1 FROM u ORDER BY z LIMIT 1) FROM t ORDER BY b"},
      {"SELECT * FROM t ORDER  BY(a)", "b", "SELECT * FROM t ORDER  BY b"},
      {"SELECT a AS \"order\" FROM t", "", "SELECT a AS \"order\" FROM t"},
      {"SELECT * FROM t -- note", "b", "SELECT * FROM t ORDER BY b -- note"},
      {"INSERT INTO t VALUES (1)", "b", "INSERT INTO t VALUES (1)"},
      {"SELECT * FROM t ORDER x", "b", "SELECT * FROM t ORDER x ORDER BY b"},
      {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a", "b", "SELECT a FROM t UNION SELECT a FROM u ORDER BY b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetOrderByClause(c.sql, c.fields), c.result) << c.sql;
}

// --- On the server ----------------------------------------------------------

namespace {

// Runs sql through the mariadb client (batch mode, no column names) and
// returns its output; the password goes through the environment.
std::string RunSql(const zqtest::ServerSettings& server, const std::string& sql, int* status) {
  // mkstemp replaces the X's in place and creates the file, so the array must be writable and path
  // holds the real name afterwards.
  char path[] = "/tmp/zq_lexer_sql_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  // The client needs a closing semicolon to run the last statement; one that is already there is
  // not doubled.
  std::string script = sql + (sql.ends_with(';') ? "\n" : ";\n");
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    close(fd);
    unlink(path);
    return "<write failed>";
  }
  close(fd);
  // The client inherits the variable, so it is set before popen and removed after pclose. It
  // applies to the whole test process in between.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  // --no-defaults has to be the first option. The SQL comes from the file, so its quotes never
  // meet the shell. Error output is joined to the normal output and so appears in the failure
  // messages.
  std::string command = "mariadb --no-defaults --batch --skip-column-names --protocol=TCP -h '" + server.host +
                        "' -P " + std::to_string(server.port) + " -u '" + server.user + "' '" + server.database +
                        "' < " + path + " 2>&1";
  std::string out;
  int rc = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the client and returns its status, 0 on success. If popen fails, rc stays
    // -1.
    rc = pclose(p);
  }
  unsetenv("MYSQL_PWD");
  unlink(path);
  if (status) *status = rc;
  return out;
}

}  // namespace

TEST(ZqParserServer, RewrittenStatementsReturnTheHandWrittenRows) {
  // Also brings server into scope, which the calls below use.
  ZQ_REQUIRE_SERVER();
  int rc = 0;
  // The table is dropped first because an assertion that ends the test early leaves it behind. The
  // name 'WHERE' and the NULL are there to tell a keyword in a string from a clause and to give IS
  // NULL a row.
  std::string setup =
      "DROP TABLE IF EXISTS zq_lexer_t;"
      "CREATE TABLE zq_lexer_t (id INT PRIMARY KEY, grp INT, name VARCHAR(20));"
      "INSERT INTO zq_lexer_t VALUES (1,1,'a'),(2,1,'b'),(3,2,'c'),(4,2,'d'),(5,3,'WHERE'),(6,3,NULL)";
  std::string out = RunSql(server, setup, &rc);
  ASSERT_EQ(rc, 0) << out;

  // The second case shows why the brackets are needed: (grp = 1 OR grp = 2) AND id > 1 gives 4, 3,
  // 2, while without brackets AND would bind first and row 1 would come too.
  struct Case {
    const char* sql;
    const char* condition;  // for AddWhereCondition
    const char* byHand;
  } whereCases[] = {
      {"SELECT id FROM zq_lexer_t ORDER BY id", "grp = 1", "SELECT id FROM zq_lexer_t WHERE grp = 1 ORDER BY id"},
      {"SELECT id FROM zq_lexer_t WHERE grp = 1 OR grp = 2 ORDER BY id DESC", "id > 1",
       "SELECT id FROM zq_lexer_t WHERE (grp = 1 OR grp = 2) AND id > 1 ORDER BY id DESC"},
      {"SELECT id FROM zq_lexer_t WHERE name <> 'WHERE' -- why\nORDER BY id", "grp >= 2",
       "SELECT id FROM zq_lexer_t WHERE (name <> 'WHERE') AND grp >= 2 ORDER BY id"},
      {"SELECT grp, COUNT(*) FROM zq_lexer_t WHERE id < 6 GROUP BY grp HAVING COUNT(*) > 1 ORDER BY grp", "grp <> 2",
       "SELECT grp, COUNT(*) FROM zq_lexer_t WHERE (id < 6) AND grp <> 2 GROUP BY grp HAVING COUNT(*) > 1 ORDER BY grp"},
      {"SELECT id FROM zq_lexer_t WHERE id IN (SELECT id FROM zq_lexer_t WHERE grp = 2) LIMIT 10", "id = 4",
       "SELECT id FROM zq_lexer_t WHERE id IN (SELECT id FROM zq_lexer_t WHERE grp = 2) AND id = 4 LIMIT 10"},
      {"SELECT id FROM zq_lexer_t;", "name IS NULL", "SELECT id FROM zq_lexer_t WHERE name IS NULL"},
  };
  for (const Case& c : whereCases) {
    std::string rewritten = AddWhereCondition(c.sql, c.condition, &NewSQLParser<TDialectParser>);
    std::string expected = RunSql(server, c.byHand, &rc);
    ASSERT_EQ(rc, 0) << expected;
    // Two empty results would be equal and prove nothing, so each hand-written statement must
    // return rows.
    ASSERT_FALSE(expected.empty()) << c.byHand;
    std::string got = RunSql(server, rewritten, &rc);
    EXPECT_EQ(rc, 0) << rewritten << "\n" << got;
    EXPECT_EQ(got, expected) << rewritten;
    // The extracted condition, run on its own, selects the same rows as the
    // statement's WHERE clause did.
    std::string where = GetWhereClause(rewritten, &NewSQLParser<TDialectParser>);
    // An empty text would make the statement below invalid SQL.
    ASSERT_FALSE(where.empty()) << rewritten;
    std::string viaWhere = RunSql(server, "SELECT id FROM zq_lexer_t WHERE " + where + " ORDER BY id", &rc);
    EXPECT_EQ(rc, 0) << where << "\n" << viaWhere;
    // The hand-written statement goes through the same extraction, so both sides list ids in one
    // fixed order and differ only if the conditions select different rows.
    std::string viaHand =
        RunSql(server, "SELECT id FROM zq_lexer_t WHERE " + GetWhereClause(c.byHand, &NewSQLParser<TDialectParser>) + " ORDER BY id", &rc);
    EXPECT_EQ(viaWhere, viaHand) << where;
  }

  // A field may carry its direction, as in "grp DESC;id"; it is passed on as written. An empty
  // list asks for the clause to be removed.
  struct OrderCase {
    const char* sql;
    const char* fields;
    const char* byHand;
  } orderCases[] = {
      {"SELECT id FROM zq_lexer_t", "grp DESC;id", "SELECT id FROM zq_lexer_t ORDER BY grp DESC, id"},
      {"SELECT id FROM zq_lexer_t ORDER BY id LIMIT 3", "id DESC", "SELECT id FROM zq_lexer_t ORDER BY id DESC LIMIT 3"},
      {"SELECT id FROM zq_lexer_t WHERE grp = 1 ORDER BY id DESC", "", "SELECT id FROM zq_lexer_t WHERE grp = 1"},
      {"SELECT id FROM zq_lexer_t ORDER BY CASE WHEN grp = 1 THEN 0 ELSE 1 END, id LIMIT 4", "name DESC;id",
       "SELECT id FROM zq_lexer_t ORDER BY name DESC, id LIMIT 4"},
  };
  for (const OrderCase& c : orderCases) {
    std::string rewritten = SetOrderByClause(c.sql, c.fields, &NewSQLParser<TDialectParser>);
    std::string expected = RunSql(server, c.byHand, &rc);
    ASSERT_EQ(rc, 0) << expected;
    std::string got = RunSql(server, rewritten, &rc);
    EXPECT_EQ(rc, 0) << rewritten << "\n" << got;
    // With fields the order of the lines is the very thing tested, so the outputs are compared as
    // they are.
    if (*c.fields) {
      EXPECT_EQ(got, expected) << rewritten;
    } else {  // without ORDER BY the row order is the server's: compare sorted
      std::vector<std::string> a, b;
      std::istringstream ga(got), gb(expected);
      for (std::string l; std::getline(ga, l);) a.push_back(l);
      for (std::string l; std::getline(gb, l);) b.push_back(l);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << rewritten;
    }
  }
  RunSql(server, "DROP TABLE zq_lexer_t", &rc);
}
