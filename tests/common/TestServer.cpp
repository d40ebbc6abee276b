/*
 * Builds the server settings from environment variables, reading an unset variable as an empty
 * string. Only an empty host or port yields nullopt; the other values may be empty in a returned
 * result.
 */
#include "common/TestServer.h"

#include <cstdlib>

namespace zqtest {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::optional<ServerSettings> TestServer() {
  ServerSettings s;
  s.host = Env("MYSQL_TEST_HOST");
  std::string port = Env("MYSQL_TEST_PORT");
  if (s.host.empty() || port.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  s.user = Env("MYSQL_TEST_USER");
  s.password = Env("MYSQL_TEST_PASSWORD");
  s.database = Env("MYSQL_TEST_DATABASE");
  s.socket = Env("MYSQL_TEST_SOCKET");
  s.rootUser = Env("MYSQL_TEST_ROOT_USER");
  s.rootPassword = Env("MYSQL_TEST_ROOT_PASSWORD");
  return s;
}

}  // namespace zqtest
