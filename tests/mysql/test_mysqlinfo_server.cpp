// The MySQL lexer against the server's own reading of literals and
// comments: for statements whose column count depends on where a literal
// or comment ends, the commas the lexer sees outside literals and comments
// must give the column count the server reports, with the session in
// NO_BACKSLASH_ESCAPES mode and without it.
#include <gtest/gtest.h>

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

}  // namespace
