// The session against the test MariaDB server: logins with the native and
// old password plugins, a refused password, an unsupported plugin, server
// errors with their SQL state and the 16 MB boundary of the packet layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/TestServer.h"
#include "mysql/MySqlSession.h"

using namespace zq;

namespace {

// Logs real sessions into the configured server and checks the negotiated fields, error codes and
// packet splitting from the client's side. OpenAs yields a connected session, SendQuery writes a
// statement and reads the first reply packet, and ExecSql and QueryColumn interpret that packet. A
// reply has to be read to its end before the same session sends its next command. Errors from the
// server surface as EMySqlException, so the tests catch them instead of inspecting error packets.
// Tests needing special accounts create and drop them over a second session from Root.
std::unique_ptr<TMySqlSession> OpenAs(const zqtest::ServerSettings& s, const std::string& user,
                                      const std::string& password, const std::string& db = "") {
  auto session = std::make_unique<TMySqlSession>();
  session->ConnectTimeout = 10;
  session->Connect(s.host, user, password, db, static_cast<uint32_t>(s.port), "", 0);
  return session;
}

// Sends a COM_QUERY and reads the reply's first packet.
void SendQuery(TMySqlSession& s, std::string_view sql) {
  TMySqlNet& n = *s.Net;
  n.StartPacket();
  n.WriteByte(0x03);
  // The text carries no length or terminator: the server takes the rest of the packet as the
  // statement.
  n.WriteBytes(reinterpret_cast<const uint8_t*>(sql.data()), sql.size());
  n.Send();
  // An error reply is thrown from here as EMySqlException, so callers only ever look at a
  // successful first packet.
  n.ReadPacket();
}

// For statements without a result set: their OK packet starts with 0, whereas a result set starts
// with its column count. A failed ASSERT leaves only this helper, and the calling test carries on.
void ExecSql(TMySqlSession& s, std::string_view sql) {
  SendQuery(s, sql);
  ASSERT_EQ(s.Net->Data()[0], 0) << sql;
}

// The text rows of a result, first column only.
std::vector<std::string> QueryColumn(TMySqlSession& s, std::string_view sql) {
  SendQuery(s, sql);
  TMySqlNet& n = *s.Net;
  int64_t columns = n.ReadLengthEncodedInt();
  // One definition packet follows per column; they are read only to reach the rows.
  for (int64_t i = 0; i < columns; ++i) n.ReadPacket();
  n.ReadPacket();  // EOF after the column definitions
  std::vector<std::string> rows;
  for (;;) {
    n.ReadPacket();
    // Tested before the length is read, because the EOF marker byte could otherwise be taken for a
    // length prefix.
    if (n.ClassifyPacket(false) == pkEOF) break;
    int64_t len = n.ReadLengthEncodedInt();
    // The bytes are copied into a string of their own, so a row stays valid after the next
    // ReadPacket.
    rows.emplace_back(n.ReadView(static_cast<size_t>(len)));
  }
  return rows;
}

// Set-up account: the test user holds every privilege (root is bound to
// the local socket).
std::unique_ptr<TMySqlSession> Root(const zqtest::ServerSettings& s) { return OpenAs(s, s.user, s.password); }

}  // namespace

TEST(MySqlSessionServer, NativeLoginNegotiatesAndUsesUtf8mb4) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenAs(server, server.user, server.password, server.database);
  EXPECT_EQ(s->AuthPluginName, "mysql_native_password");
  EXPECT_NE(s->ServerVersion.find("MariaDB"), std::string::npos);
  EXPECT_EQ(s->HostInfo, server.host + " via TCP/IP");
  EXPECT_EQ(s->Database, server.database);
  EXPECT_TRUE(s->ClientFlags & CLIENT_PROTOCOL_41);
  EXPECT_FALSE(s->ClientFlags & CLIENT_SSL);
  EXPECT_GT(s->ThreadId, 0u);
  EXPECT_EQ(QueryColumn(*s, "SELECT DATABASE()"), std::vector<std::string>{server.database});
  EXPECT_EQ(QueryColumn(*s, "SELECT @@character_set_client"), std::vector<std::string>{"utf8mb4"});
  // The id stored at login must match the one the server reports for this connection.
  EXPECT_EQ(QueryColumn(*s, "SELECT CONNECTION_ID()"), std::vector<std::string>{std::to_string(s->ThreadId)});
  s->Quit();
  EXPECT_EQ(s->Quitted, 1);
}

TEST(MySqlSessionServer, ExplicitCharsetIsSentAsGiven) {
  ZQ_REQUIRE_SERVER();
  auto s = std::make_unique<TMySqlSession>();
  // Has to be set before Connect, which is why OpenAs is not used. MariaDB reports utf8 as
  // utf8mb3, which shows that the given name took effect and not the utf8mb4 default.
  s->CharsetName = "utf8";
  s->Connect(server.host, server.user, server.password, "", static_cast<uint32_t>(server.port), "", 0);
  EXPECT_EQ(QueryColumn(*s, "SELECT @@character_set_client"), std::vector<std::string>{"utf8mb3"});
}

TEST(MySqlSessionServer, WrongPasswordRaisesAccessDenied) {
  ZQ_REQUIRE_SERVER();
  try {
    OpenAs(server, server.user, server.password + "x");
    FAIL() << "login succeeded";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), 1045);
    EXPECT_EQ(e.ServerError(), 1);
    // rfind with position 0 can match only at the start, so this is a prefix test for the SQL
    // state.
    EXPECT_EQ(std::string(e.what()).rfind("#28000", 0), 0u) << e.what();
  }
}

TEST(MySqlSessionServer, ServerErrorCarriesSqlState) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenAs(server, server.user, server.password, server.database);
  try {
    SendQuery(*s, "SELECT * FROM nosuch");
    FAIL() << "no error";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), 1146);
    EXPECT_EQ(std::string(e.what()).rfind("#42S02", 0), 0u) << e.what();
  }
}

TEST(MySqlSessionServer, OldPasswordLogin) {
  ZQ_REQUIRE_SERVER();
  auto root = Root(server);
  // With secure_auth on, the server refuses accounts that use the old hash format. The setting is
  // global and stays off until the last statement of the test.
  ExecSql(*root, "SET GLOBAL secure_auth=0");
  // Clears an account left by an interrupted run, which would make CREATE USER fail.
  ExecSql(*root, "DROP USER IF EXISTS 'zqold'@'%'");
  // The server computes the hash itself, so the test holds no precomputed value.
  std::string hash = QueryColumn(*root, "SELECT OLD_PASSWORD('old pw')").at(0);
  ExecSql(*root, "CREATE USER 'zqold'@'%' IDENTIFIED VIA mysql_old_password USING '" + hash + "'");
  auto s = OpenAs(server, "zqold", "old pw");
  // MariaDB asks for the old scramble with the lone 0xFE of pre-4.1 servers.
  EXPECT_EQ(s->AuthPacketKind, pkOldAuthSwitch);
  EXPECT_EQ(QueryColumn(*s, "SELECT CURRENT_USER()"), std::vector<std::string>{"zqold@%"});
  // The inner catch checks the code and rethrows, so that EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          OpenAs(server, "zqold", "wrong");
        } catch (const EMySqlException& e) {
          EXPECT_EQ(e.ErrorCode(), 1045);
          throw;
        }
      },
      EMySqlException);
  ExecSql(*root, "DROP USER 'zqold'@'%'");
  ExecSql(*root, "SET GLOBAL secure_auth=1");
}

TEST(MySqlSessionServer, Ed25519IsUnsupported) {
  ZQ_REQUIRE_SERVER();
  auto root = Root(server);
  // Rows arrive as text, hence the comparison with the string "0".
  if (QueryColumn(*root, "SELECT COUNT(*) FROM information_schema.plugins WHERE plugin_name='ed25519'").at(0) ==
      "0") {
    try {
      ExecSql(*root, "INSTALL SONAME 'auth_ed25519'");
    } catch (const EMySqlException& e) {
      GTEST_SKIP() << "the server has no ed25519 plugin: " << e.what();
    }
  }
  ExecSql(*root, "DROP USER IF EXISTS 'zqed'@'%'");
  ExecSql(*root, "CREATE USER 'zqed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('edpw')");
  try {
    OpenAs(server, "zqed", "edpw");
    FAIL() << "login succeeded";
  } catch (const EMySqlException& e) {
    // Code 0 marks an error raised by the client: the server named a plugin the session does not
    // implement, and no server error was involved.
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_STREQ(e.what(), "Unsupported auth method: client_ed25519");
  }
  ExecSql(*root, "DROP USER 'zqed'@'%'");
}

TEST(MySqlSessionServer, SixteenMegabyteRowAndCommand) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenAs(server, server.user, server.password);
  // The row's payload is the 4-byte length prefix and 16777211 bytes:
  // exactly 0xFFFFFF, so it arrives as a full packet and an empty one.
  auto rows = QueryColumn(*s, "SELECT REPEAT('a', 16777211)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 16777211u);
  // A packet header left in the joined payload would show up here as a byte other than 'a'.
  EXPECT_EQ(rows[0].find_first_not_of('a'), std::string::npos);
  // A command whose payload (command byte and text) is exactly 0xFFFFFF.
  std::string head = "SELECT LENGTH('", tail = "')";
  // The head has 15 characters and the tail 2, so 16777214 - 17 = 16777197 'b's are inserted. The
  // command byte then brings the payload to 16777215.
  std::string sql = head + std::string(0xFFFFFE - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(sql.size() + 1, 0xFFFFFFu);
  EXPECT_EQ(QueryColumn(*s, sql), std::vector<std::string>{std::to_string(0xFFFFFE - head.size() - tail.size())});
}

TEST(MySqlSessionServer, RefusedConnectionRaises2003) {
  ZQ_REQUIRE_SERVER();
  TMySqlSession s;
  s.ConnectTimeout = 5;
  try {
    s.Connect("127.0.0.1", "u", "p", "", 1, "", 0);
    FAIL() << "connected to port 1";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), 2003);
  }
}

// The dialog plugin against MariaDB's PAM plugin, with an OS user and a PAM
// service (pam_unix) made for the test and removed after it.
TEST(MySqlSessionServer, PamDialogLogin) {
  ZQ_REQUIRE_SERVER();
  if (geteuid() != 0) GTEST_SKIP() << "creating the OS user for PAM needs root";
  if (std::system("command -v useradd >/dev/null && command -v chpasswd >/dev/null") != 0)
    GTEST_SKIP() << "useradd/chpasswd missing";
  // The modulo keeps the name to at most ten characters: pid 4194303 gives zqpam94303.
  const std::string user = "zqpam" + std::to_string(getpid() % 100000), password = "pam pw 1";
  const std::string service = "/etc/pam.d/" + user;
  auto root = Root(server);
  if (QueryColumn(*root, "SELECT COUNT(*) FROM information_schema.plugins WHERE plugin_name='pam'").at(0) == "0") {
    try {
      ExecSql(*root, "INSTALL SONAME 'auth_pam'");
    } catch (const EMySqlException& e) {
      GTEST_SKIP() << "the server has no PAM plugin: " << e.what();
    }
  }
  ASSERT_EQ(std::system(("useradd -M " + user + " && echo '" + user + ":" + password + "' | chpasswd").c_str()), 0);
  // Created once the OS user exists, so its destructor removes the user and the service file on
  // every later exit, including a failed assertion or an exception.
  struct Cleanup {
    std::string user, service;
    ~Cleanup() {
      std::remove(service.c_str());
      if (std::system(("userdel " + user + " 2>/dev/null").c_str()) != 0) {
      }
    }
  } cleanup{user, service};
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first login. The nodelay option spares the wrong-password attempt the usual pause.
  std::ofstream(service) << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
  ExecSql(*root, "DROP USER IF EXISTS '" + user + "'@'%'");
  // The USING text names the PAM service, which matches the file name written above.
  ExecSql(*root, "CREATE USER '" + user + "'@'%' IDENTIFIED VIA pam USING '" + user + "'");

  // The clear-text option must be set before Connect, as the password is sent during the login.
  auto attempt = [&](bool allowClear, const std::string& pw) {
    auto s = std::make_unique<TMySqlSession>();
    s->AllowClearTextPassword = allowClear;
    s->Connect(server.host, user, pw, "", static_cast<uint32_t>(server.port), "", 0);
    return s;
  };
  auto s = attempt(true, password);
  EXPECT_EQ(s->AuthPluginName, "dialog");
  EXPECT_EQ(QueryColumn(*s, "SELECT CURRENT_USER()"), std::vector<std::string>{user + "@%"});
  // Over a plain connection without the option the password never leaves.
  try {
    attempt(false, password);
    FAIL() << "logged in without the clear-text option";
  } catch (const EMySqlException& e) {
    EXPECT_NE(std::string(e.what()).find("sends the password in clear text"), std::string::npos) << e.what();
  }
  try {
    attempt(true, "wrong");
    FAIL() << "logged in with a wrong password";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), 1045) << e.what();
  }
  ExecSql(*root, "DROP USER '" + user + "'@'%'");
}
