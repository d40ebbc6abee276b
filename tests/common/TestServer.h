// Settings of the throwaway MariaDB server that tests/server/mariadb.sh
// starts: host, port, user, password, database and socket, read from the
// MYSQL_TEST_* environment variables. Tests that need the server call
// ZQ_REQUIRE_SERVER(), which skips with a clear reason when they are absent.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zqtest {

struct ServerSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string socket;
  std::string rootUser;      // an account with every privilege, for set-up
  std::string rootPassword;
};

// The test server's settings, or nothing when no server was started.
std::optional<ServerSettings> TestServer();

}  // namespace zqtest

#define ZQ_REQUIRE_SERVER()                                                              \
  auto zq_server_opt = ::zqtest::TestServer();                                          \
  if (!zq_server_opt) GTEST_SKIP() << "no test server: MYSQL_TEST_HOST/PORT not set "  \
                                      "(run through scripts/test.sh)";                  \
  const ::zqtest::ServerSettings& server = *zq_server_opt;                              \
  (void)server
