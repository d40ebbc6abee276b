// The MySQL lexer against the server's own reading of literals and
// comments: for statements whose column count depends on where a literal
// or comment ends, the commas the lexer sees outside literals and comments
// must give the column count the server reports, with the session in
// NO_BACKSLASH_ESCAPES mode and without it. And the bytes after which "--"
// is a comment, in every set a session can read statements in, are those
// the server reads so.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/TestServer.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"

using namespace zq;

namespace {

// Result columns of a statement (0 for an OK reply); the rows are drained.
uint32_t ServerColumns(TMySqlSession& s, const std::string& sql) {
  zq::Query(s, sql);
  ReadResultHeader(s);
  const uint32_t count = s.FieldCount;
  if (count > 0) {
    auto r = TMySqlResultSet::CreateForSession(s);
    s.ResultState = 2;
    while (r->FetchRow()) {
    }
  }
  return count;
}

uint32_t LexerColumns(const std::string& sql, bool backslashEscapes) {
  TMyParser p(sql, backslashEscapes);
  p.SkipComments = true;
  uint32_t commas = 0;
  std::string text;
  for (int32_t code; (code = p.GetNext(text)) != LexEnd;) commas += code == lxComma;
  return commas + 1;
}

TEST(MySQLInfoServer, LexerEndsLiteralsAndCommentsWhereTheServerDoes) {
  ZQ_REQUIRE_SERVER();
  auto s = std::make_unique<TMySqlSession>();
  s->ConnectTimeout = 10;
  s->Connect(server.host, server.user, server.password, server.database, static_cast<uint32_t>(server.port), "", 0);
  const std::vector<std::string> statements = {
      "SELECT 'a\\' , 1 -- '",
      "SELECT \"a\\\" , 1 # \"",
      "SELECT 'a\\\\' , 1 -- '",
      "SELECT 'it''s' , 'a' '' , 2",
      "SELECT \"q\"\"\" , 2",
      "SELECT 1 --\t, 2",
      "SELECT 1 --1, 2",
      "SELECT 1 #, 2\n, 3",
      "SELECT 1 AS a#, 2\n, 3",
      "SELECT 1 /* , */ , 2",
      "SELECT 'x\\'' , 1 -- '",
  };
  for (bool noBackslashEscapes : {false, true}) {
    ServerColumns(*s, noBackslashEscapes ? "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'" : "SET SESSION sql_mode = ''");
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql + (noBackslashEscapes ? " (NO_BACKSLASH_ESCAPES)" : ""));
      uint32_t expected;
      try {
        expected = ServerColumns(*s, sql);
      } catch (const EMySqlException& e) {
        ADD_FAILURE() << "the server refused the statement: " << e.Message();
        continue;
      }
      EXPECT_EQ(LexerColumns(sql, !noBackslashEscapes), expected);
    }
  }
}

// The server's reading of "--" before a byte: `SELECT 7 --<byte>x` answers 7
// only where it is a comment (a byte of its own follows: the server drops
// blanks at the end of a text). Anything else is an error or another value.
bool ServerReadsComment(TMySqlSession& s, uint8_t b) {
  const std::string sql = std::string("SELECT 7 --") + static_cast<char>(b) + "x";
  try {
    zq::Query(s, sql);
    ReadResultHeader(s);
  } catch (const EMySqlException&) {
    return false;
  }
  if (s.FieldCount != 1) return false;
  auto r = TMySqlResultSet::CreateForSession(s);
  s.ResultState = 2;
  bool seven = false;
  while (r->FetchRow())
    seven = !r->Record.Items[0].IsNull &&
            std::string(reinterpret_cast<const char*>(r->Record.Data) + r->Record.Items[0].Offset,
                        r->Record.Items[0].Length) == "7";
  return seven;
}

// The lexer's, on the bytes as they are, in the classes of the set.
bool LexerReadsComment(const std::bitset<256>* classes, uint8_t b) {
  TMyLexMode mode;
  mode.CommentBytes = classes;
  const std::string sql = std::string("SELECT 7 --") + static_cast<char>(b) + "x";
  TMyParser p(sql, mode);
  p.SkipComments = false;
  std::string text;
  p.GetNext(text);
  p.GetNext(text);
  try {
    return p.GetNext(text) == LexComment;
  } catch (const Exception&) {
    return false;  // a byte the lexer takes for no symbol
  }
}

TEST(MySQLInfoServer, LineCommentBytesAreTheServersInEverySet) {
  ZQ_REQUIRE_SERVER();
  auto s = std::make_unique<TMySqlSession>();
  s->ConnectTimeout = 10;
  s->Connect(server.host, server.user, server.password, server.database, static_cast<uint32_t>(server.port), "", 0);
  std::vector<std::string> sets;
  zq::Query(*s, "SELECT CAST(CHARACTER_SET_NAME AS BINARY) FROM information_schema.CHARACTER_SETS");
  ReadResultHeader(*s);
  {
    auto r = TMySqlResultSet::CreateForSession(*s);
    s->ResultState = 2;
    while (r->FetchRow())
      sets.emplace_back(reinterpret_cast<const char*>(r->Record.Data) + r->Record.Items[0].Offset,
                        r->Record.Items[0].Length);
  }
  size_t asked = 0;
  for (const std::string& set : sets) {
    try {
      zq::Query(*s, "SET NAMES " + set);
      ReadResultHeader(*s);
    } catch (const EMySqlException&) {
      continue;  // a wide set: no session reads statements in it
    }
    SCOPED_TRACE(set);
    const std::bitset<256>* classes = LineCommentBytes(set);
    ASSERT_NE(classes, nullptr) << "scripts/gen_mysql_charsets.py does not know the set";
    for (unsigned b = 0; b < 256; ++b) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", b);
      SCOPED_TRACE(hex);
      const bool server = ServerReadsComment(*s, static_cast<uint8_t>(b));
      EXPECT_EQ((*classes)[b], server);
      EXPECT_EQ(LexerReadsComment(classes, static_cast<uint8_t>(b)), server);
    }
    ++asked;
  }
  EXPECT_GE(asked, 30u);
}

}  // namespace
