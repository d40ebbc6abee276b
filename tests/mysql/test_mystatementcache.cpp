// The connection's kept prepared statements: which texts end their reuse,
// the bound on what is kept, and, against the server, that a kept statement
// saves the prepare, that a statement the server forgot or one prepared
// before a USE is prepared again, and that the connection closes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestServer.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyServerFixture.h"
#include "mysql/MyStatementCache.h"
#include "mysql/MySqlStmt.h"

using namespace zq;

namespace {

TEST(MyStatementCache, TextsThatChangeHowStatementsArePrepared) {
  const struct {
    const char* sql;
    bool changes;
  } cases[] = {
      {"USE db2", true},
      {"  use`db2`", true},
      {"/* c */ USE db2", true},
      {"-- c\nUSE db2", true},
      {"# c\n use db2", true},
      {"SELECT 1; USE db2", true},
      {"SET NAMES utf8mb4", true},
      {"SET CHARACTER SET latin1", true},
      {"set sql_mode = 'ANSI_QUOTES'", true},
      {"SET SESSION sql_mode = ''", true},
      {"SET @@session.sql_mode = ''", true},
      {"SET character_set_client = latin1", true},
      {"SET collation_connection = utf8mb4_bin", true},
      {"SET autocommit = 0; SET NAMES latin1", true},
      {"SELECT 1", false},
      {"SELECT * FROM users", false},
      {"SELECT user FROM t", false},
      {"UPDATE t SET names = 1", false},  // an UPDATE's SET is no session SET
      {"SET autocommit = 0", false},
      {"SET @x = 5", false},
      {"INSERT INTO use_log VALUES (1)", false},
      {"SELECT usex FROM t", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangesPrepareState(c.sql), c.changes) << c.sql;
}

// An API whose statements are tokens and whose close is recorded.
class TRecordingAPI : public TMySQLAPI {
 public:
  bool mysql_stmt_close(PMYSQL_STMT stmt) override {
    closed.push_back(stmt);
    return false;
  }
  std::vector<PMYSQL_STMT> closed;
};

PMYSQL_STMT Token(intptr_t n) { return reinterpret_cast<PMYSQL_STMT>(n); }

TEST(MyStatementCache, KeepsTheRecentTextsOfItsGeneration) {
  TRecordingAPI api;
  TMyStatementCache cache;
  const uint64_t g = cache.Generation();
  for (intptr_t i = 1; i <= static_cast<intptr_t>(TMyStatementCache::kCapacity) + 2; ++i)
    cache.GiveBack(api, "text " + std::to_string(i), Token(i), g);
  // The two given back first went to make room.
  EXPECT_EQ(cache.Count(), TMyStatementCache::kCapacity);
  EXPECT_EQ(api.closed, (std::vector<PMYSQL_STMT>{Token(1), Token(2)}));
  EXPECT_EQ(cache.Take("text 1"), nullptr);
  EXPECT_EQ(cache.Take("text 3"), Token(3));
  EXPECT_EQ(cache.Take("text 3"), nullptr);  // taken, no longer kept

  // A second statement of a kept text replaces the first.
  api.closed.clear();
  cache.GiveBack(api, "text 4", Token(100), g);
  EXPECT_EQ(api.closed, std::vector<PMYSQL_STMT>{Token(4)});
  EXPECT_EQ(cache.Take("text 4"), Token(100));

  // A new generation closes what is kept; older statements given back are
  // closed at once.
  api.closed.clear();
  const size_t kept = cache.Count();
  cache.NoteStatement(api, "USE other");
  EXPECT_EQ(api.closed.size(), kept);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_NE(cache.Generation(), g);
  api.closed.clear();
  cache.GiveBack(api, "text 5", Token(5), g);
  EXPECT_EQ(api.closed, std::vector<PMYSQL_STMT>{Token(5)});
  EXPECT_EQ(cache.Count(), 0u);
  cache.NoteStatement(api, "SELECT 1");
  cache.GiveBack(api, "text 6", Token(6), cache.Generation());
  EXPECT_EQ(cache.Count(), 1u);
  cache.Clear(api);
  EXPECT_EQ(cache.Count(), 0u);
}

class MyStatementCacheServer : public zqtest::MyServerTest {
 protected:
  static int64_t Prepares(TMySQLConnection& c) {
    auto rows = c.QueryDirect("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return std::stoll(rows.at(0).at(1).value());
  }
  static std::unique_ptr<TMySQLCommand> Prepared(TMySQLConnection& c, const std::string& sql) {
    auto cmd = std::make_unique<TMySQLCommand>();
    cmd->SetConnection(&c);
    cmd->SetSQL(sql);
    cmd->Prepare();
    return cmd;
  }
};

TEST_F(MyStatementCacheServer, AKeptStatementSavesThePrepare) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  const int64_t start = Prepares(*c);
  auto first = Prepared(*c, "SELECT 1 + ?");
  EXPECT_EQ(Prepares(*c), start + 1);
  first->Unprepare();
  EXPECT_EQ(c->StatementCache().Count(), 1u);
  auto second = Prepared(*c, "SELECT 1 + ?");
  EXPECT_EQ(Prepares(*c), start + 1);
  EXPECT_EQ(c->StatementCache().Count(), 0u);
  EXPECT_EQ(c->API()->mysql_stmt_param_count(second->GetStmt()), 1u);
  second->Unprepare();
  // Another database: the kept statement would still read the old one.
  c->ExecuteDirect("USE information_schema");
  EXPECT_EQ(c->StatementCache().Count(), 0u);
  auto third = Prepared(*c, "SELECT 1 + ?");
  EXPECT_EQ(Prepares(*c), start + 2);
  third->Unprepare();
  EXPECT_EQ(c->StatementCache().Count(), 1u);
  c->Disconnect();
  EXPECT_EQ(c->StatementCache().Count(), 0u);
}

TEST_F(MyStatementCacheServer, StatementsTheServerForgotOrThatAreOutOfDateArePreparedAgain) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  auto cmd = Prepared(*c, "SELECT 1");
  cmd->Execute();
  const int64_t before = Prepares(*c);
  // The server forgets the statement (as after a session reset): the next
  // execute meets error 1243 and prepares it again.
  {
    auto* st = static_cast<TMySqlStmt*>(cmd->GetStmt());
    TMySqlStmt closer(st->Session);
    closer.StmtId = st->StmtId;
    closer.Prepared = true;
    closer.Close();
  }
  EXPECT_NO_THROW(cmd->Execute());
  EXPECT_EQ(Prepares(*c), before + 1);
  // A change of sql_mode made elsewhere on the connection: prepared again
  // before it runs.
  c->ExecuteDirect("SET SESSION sql_mode = CONCAT(@@sql_mode, ',PIPES_AS_CONCAT')");
  EXPECT_NO_THROW(cmd->Execute());
  EXPECT_EQ(Prepares(*c), before + 2);
  EXPECT_NO_THROW(cmd->Execute());
  EXPECT_EQ(Prepares(*c), before + 2);
  cmd->Unprepare();
}

}  // namespace
