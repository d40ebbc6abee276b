// The connection pool with MySQL connections against the test MariaDB
// server, used the way the Python layer uses it (an overflow pool whose
// caller opens its own connection when the pool gives none): the server's
// CONNECTION_ID() shows that a returned connection is handed out again, and
// a KILL from another session makes the next request get a new one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/ZqConnectionPool.h"
#include "common/TestServer.h"
#include "mysql/MyClasses.h"

using namespace zq;

namespace {

TMySQLConnection* OpenPooled(const zqtest::ServerSettings& s) {
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(s.user));
  c->SetProp(propPassword, Variant::String(s.password));
  c->SetProp(propDataSource, Variant::String(s.host));
  c->SetProp(propPort, Variant::Integer(s.port));
  c->SetProp(propDatabase, Variant::String(s.database));
  c->Connect("");
  return c.release();
}

std::string ConnectionId(TZqConnection* c) {
  auto rows = static_cast<TMySQLConnection*>(c)->QueryDirect("SELECT CONNECTION_ID()");
  return rows.empty() || rows[0].empty() || !rows[0][0] ? "<none>" : *rows[0][0];
}

// A request, then the caller's own connection when the pool gives none.
TZqConnection* Take(TZqConnectionPoolManager& m, TZqConnectionParameters& key, const zqtest::ServerSettings& s) {
  TZqConnectionPool* pool = m.GetPool(key);
  TZqConnection* c = m.InternalGetConnection(pool, key);
  m.ReleasePool(pool);
  if (!c) {
    c = OpenPooled(s);
    c->Pool = key.ServedPool;
    c->PoolVersion = key.ServedPoolVersion;
  }
  return c;
}

TEST(ConnectionPoolServer, ReuseAndKill) {
  ZQ_REQUIRE_SERVER();
  TZqOverflowConnectionPoolManager manager;
  TZqConnectionParameters key;
  key.ConnectionString = "Server=" + server.host + ";Port=" + std::to_string(server.port);
  key.Server = server.host;
  key.Username = server.user;
  key.Password = server.password;
  key.Validate = true;  // every idle connection is pinged before it is handed out

  TZqConnection* c = Take(manager, key, server);
  const std::string first = ConnectionId(c);
  c->ReturnToPool();
  c = Take(manager, key, server);
  EXPECT_EQ(ConnectionId(c), first);  // the same server session again
  c->ReturnToPool();

  std::unique_ptr<TMySQLConnection> other(OpenPooled(server));
  ASSERT_NE(ConnectionId(other.get()), first);
  other->ExecuteDirect("KILL " + first);
  c = Take(manager, key, server);  // the ping before the hand-out finds the session gone
  const std::string next = ConnectionId(c);
  EXPECT_NE(next, first);
  EXPECT_NE(next, "<none>");
  c->ReturnToPool();
  auto* pool = dynamic_cast<TZqLocalConnectionPool*>(key.ServedPool);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(pool->GetIdleCount(), 1);
}

}  // namespace
