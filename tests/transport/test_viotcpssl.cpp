// The OpenSSL-backed transport against openssl s_server: a TLS 1.3
// connection whose data goes both ways, and the server certificate checks
// (wrong host name, wrong address, untrusted issuer) that must refuse it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/RunCommand.h"
#include "support/ConvertError.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcpSSL.h"

// Starts openssl s_server as a child process on a loopback port and drives TZqVioTcpSSL against
// it. The suite makes its keys and certificates once, in a shared temporary directory, and the
// tests pick from them by file name. A connection test starts a Server, opens a plain TCP
// connection through Connect and then calls SetIsSecure(true), the step at which the handshake and
// the certificate checks either succeed or throw. The last test makes that switch without
// connecting first.
extern char** environ;

using namespace zq;
using namespace zqtest;

namespace {

// A CA with two server certificates (DNS:localhost only, and
// DNS:other.example only) plus a second, unrelated CA; made once for the
// suite.
class OpenSslPeerTest : public ::testing::Test {
 protected:
  // Without the openssl tool this returns early with dir_ null and ok_ false, and SetUp then skips
  // the tests.
  static void SetUpTestSuite() {
    if (!HaveTool("openssl")) return;
    dir_ = new TempDir();
    const std::string d = dir_->Path();
    // Under set -e the first failing command ends the script with its status, so ok_ becomes true
    // only when every file was made. Both server certificates are signed from the same server.csr,
    // which is why Server can pass server.key with either of them.
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout other.key -out other.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr; "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem; "
        "printf 'subjectAltName=DNS:other.example\\n' > other.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile other.cnf "
        "-out misnamed.pem";
    ok_ = RunCommand("(" + script + ") >/dev/null 2>&1").status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl is not available";
  }

  // s_server answering each line reversed; stopped by the destructor.
  struct Server {
    // Stays at or returns to -1 when there is no child. The probe loop and the destructor test for
    // pid > 0, since kill with -1 would signal every process the user may signal.
    pid_t pid = -1;
    int port = 0;
    explicit Server(const std::vector<std::string>& extra, const std::string& cert = "server.pem") {
      port = FreedLoopbackPort();
      std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-rev", "-accept",
                                       "127.0.0.1:" + std::to_string(port), "-cert", dir_->File(cert),
                                       "-key", dir_->File("server.key")};
      args.insert(args.end(), extra.begin(), extra.end());
      // The pointers lead into the strings of args, so args must not change between this loop and
      // the spawn. The closing null ends the list for posix_spawnp.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      // posix_spawnp returns the error instead of setting errno, and pid is unspecified after a
      // failure, hence the reset.
      if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&fa);
      // Ready once it accepts a connection (the probe is a failed handshake it shrugs off).
      for (int i = 0; i < 100 && pid > 0; ++i) {
        // A new socket for each try, because a socket whose connect failed cannot portably be used
        // again. With 100 tries and 50 ms between them the wait is about 5 s.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // Waiting after the signal reaps the child, so no zombie is left behind.
    ~Server() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };

  static std::unique_ptr<TZqVioTcpSSL> Connect(const std::string& host, int port, const std::string& caFile) {
    auto vio = std::make_unique<TZqVioTcpSSL>(host, port, TIPVersion::ivIPv4, "", "", caFile, "", "");
    vio->SetConnectionTimeout(5);
    vio->SetTimeout(5);
    vio->Connect();
    return vio;
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(OpenSslPeerTest, Tls13ConnectionCarriesDataBothWays) {
  Server server({"-tls1_3"});
  auto vio = Connect("localhost", server.port, dir_->File("ca.pem"));
  EXPECT_FALSE(vio->IsSecure());
  EXPECT_EQ(vio->ProtocolVersion(), "");
  vio->SetIsSecure(true);
  ASSERT_TRUE(vio->IsSecure());
  EXPECT_EQ(vio->ProtocolVersion(), "TLSv1.3");

  const std::string line = "hello over openssl\n";
  const TBytes out(line.begin(), line.end());
  ASSERT_EQ(vio->Write(out, 0, static_cast<int32_t>(out.size())), static_cast<int32_t>(out.size()));
  std::string got;
  // The answer may come in several pieces, so they are gathered until the line feed. A read that
  // gives nothing fails the test instead of looping on.
  while (got.find('\n') == std::string::npos) {
    ASSERT_TRUE(vio->WaitForData(5000)) << "no answer";
    uint8_t buf[256];
    const int32_t n = vio->ReadNoWait(buf, 0, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "lssnepo revo olleh\n");
}

TEST_F(OpenSslPeerTest, Tls12WhenTheServerStopsThere) {
  Server server({"-tls1_2"});
  auto vio = Connect("localhost", server.port, dir_->File("ca.pem"));
  vio->SetIsSecure(true);
  EXPECT_EQ(vio->ProtocolVersion(), "TLSv1.2");
}

TEST_F(OpenSslPeerTest, CertificateChecksRefuseTheConnection) {
  Server server({"-tls1_3"});
  struct Case {
    // Both cases use the same server and server.pem; only the client's side differs. The first
    // trusts the right CA but connects by an address the certificate does not list, the second
    // uses the right name with a CA that did not issue it.
    const char* host;
    std::string ca;
    const char* reason;
  } cases[] = {
      {"127.0.0.1", dir_->File("ca.pem"), "IP address mismatch"},
      {"localhost", dir_->File("other.pem"), "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto vio = Connect(c.host, server.port, c.ca);
    try {
      vio->SetIsSecure(true);
      FAIL() << "the handshake was accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // A refused handshake must leave the transport reporting the same state as before the switch.
    EXPECT_FALSE(vio->IsSecure());
    EXPECT_EQ(vio->ProtocolVersion(), "");
  }
}

TEST_F(OpenSslPeerTest, HostNameMismatchIsRefused) {
  // A certificate from the trusted CA, but for another name.
  Server server({"-tls1_3"}, "misnamed.pem");
  auto vio = Connect("localhost", server.port, dir_->File("ca.pem"));
  try {
    vio->SetIsSecure(true);
    FAIL() << "the handshake was accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(vio->IsSecure());
}

TEST_F(OpenSslPeerTest, SecureSwitchNeedsAnOpenPlainSocket) {
  // Connect is never called, so port 1 is not contacted and the assertion concerns only the
  // missing connection.
  auto vio = std::make_unique<TZqVioTcpSSL>("localhost", 1, TIPVersion::ivIPv4, "", "", "", "", "");
  EXPECT_THROW(vio->SetIsSecure(true), EAssertionFailed);
}

}  // namespace
