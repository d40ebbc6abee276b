// The client and channel components against Debian's OpenSSH server (the
// tunnel daemon of tests/server/sshd.sh): every login method with keys from
// ssh-keygen and puttygen, direct-tcpip channels to the test MariaDB and to
// a loopback echo server (megabytes both ways while the server re-keys every
// 64 KB), the server's refusals, host-key checks and keep-alive.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "SshPacketKit.h"
#include "SshTunnelPeer.h"
#include "SshdPeer.h"
#include "common/RunCommand.h"
#include "pki/JxKey.h"
#include "pki/JxFileStorage.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"

using namespace zq;
using namespace zqtest;

namespace {

// The first packet of a MySQL server: its header and protocol version 10.
void ExpectGreeting(TJxSSHChannel& channel) {
  uint8_t head[5];
  ASSERT_EQ(channel.Read(head, 5), 5);
  EXPECT_EQ(head[3], 0);   // sequence number
  EXPECT_EQ(head[4], 10);  // protocol version
}

std::string ConnectError(Tunnel& t, const std::string& host, int port, TJxErrorCode expected) {
  try {
    t.Open(host, port);
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), expected) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "connected";
  return {};
}

// A loopback server that echoes what it reads, one connection at a time.
class SerialEchoServer {
 public:
  SerialEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      uint8_t buffer[65536];
      for (;;) {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(c, buffer + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
      ::close(c);
    });
  }
  ~SerialEchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::thread thread_;
};

}  // namespace

TEST(SshTunnel, PasswordLoginAndChannelToTheDatabase) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t;
  t.Open("127.0.0.1", std::atoi(std::getenv("MYSQL_TEST_PORT") ? std::getenv("MYSQL_TEST_PORT") : "3306"));
  EXPECT_TRUE(t.client.GetConnected());
  EXPECT_TRUE(t.channel.GetConnected());
  EXPECT_EQ(t.keyChecks, 1);
  if (std::getenv("MYSQL_TEST_PORT") != nullptr) ExpectGreeting(t.channel);
  EXPECT_EQ(t.client.ClientInfo().User(), SshdEnv("ZQ_TEST_SSH_USER"));
  // Settings that shape the connection are fixed while it is open.
  EXPECT_THROW(t.client.SetPassword("other"), EJxError);
  EXPECT_NO_THROW(t.client.SetPassword(SshdEnv("ZQ_TEST_SSH_PASSWORD")));
  t.channel.Disconnect();
  EXPECT_FALSE(t.channel.GetConnected());
  t.client.Disconnect();
  EXPECT_FALSE(t.client.GetConnected());
}

TEST(SshTunnel, KeyboardInteractiveThroughPam) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t("ZQ_TEST_SSH_KBD_PORT");
  // The daemon offers no "password" method here: the password is not sent.
  try {
    t.client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seAuthenticationFailed);
    EXPECT_EQ(std::string(e.what()), "Authentication failed \r\npublickey,keyboard-interactive");
  }
  t.client.SetAuthentication(TJxSSHAuthentication::atKeyboardInteractive);
  std::vector<std::string> seen;
  t.client.OnAuthenticationPrompt = [&](TJxSSHClient* sender, const std::string&, const std::string&,
                                        const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                                        std::vector<std::string>& responses) {
    for (size_t i = 0; i < prompts.size(); ++i) {
      seen.push_back(prompts[i]);
      EXPECT_FALSE(echo[i]);
    }
    if (!responses.empty()) responses[0] = sender->Password();
  };
  SerialEchoServer echo;
  t.Open("127.0.0.1", echo.Port());
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].find("assword"), std::string::npos) << seen[0];
}

TEST(SshTunnel, PublicKeyLogins) {
  ZQ_REQUIRE_TUNNEL();
  const std::string passphrase = SshdEnv("ZQ_TEST_SSH_KEY_PASSPHRASE");
  struct Case {
    std::string file;
    bool encrypted;
    std::string algorithm;
  };
  const std::vector<Case> table = {
      {"id_rsa", false, "rsa-sha2-256"},
      {"id_ecdsa", false, "ecdsa-sha2-nistp384"},
      {"id_ed25519", false, "ssh-ed25519"},
      {"id_rsa_pass", true, "rsa-sha2-256"},
      {"id_ecdsa_pass", true, "ecdsa-sha2-nistp256"},
      {"id_ed25519_pass", true, "ssh-ed25519"},
      {"id_rsa.ppk", false, "rsa-sha2-256"},
      {"id_ed25519_pass.ppk", true, "ssh-ed25519"},
  };
  SerialEchoServer echo;  // accepts one connection; the others are refused
  for (const Case& c : table) {
    SCOPED_TRACE(c.file);
    Tunnel t;
    t.client.SetPassword("");  // nothing to fall back on
    t.UseKey(c.file, c.encrypted ? passphrase : "");
    ASSERT_NO_THROW(t.client.Connect());
    EXPECT_EQ(t.client.Connection()->PublicKeyAlgorithm(), c.algorithm);
  }
}

TEST(SshTunnel, RefusedKeyNamesTheServersMethods) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t;
  t.client.SetPassword("");
  t.UseKey("id_refused");
  try {
    t.client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seAuthenticationFailed);
    EXPECT_EQ(std::string(e.what()), "Authentication failed \r\npublickey,password");
  }
}

TEST(SshTunnel, ServerRefusalsOfTheChannel) {
  ZQ_REQUIRE_TUNNEL();
  {
    Tunnel t("ZQ_TEST_SSH_NOFORWARD_PORT");
    const std::string text = ConnectError(t, "127.0.0.1", 3306, seOpenChannelError);
    EXPECT_EQ(text, "Opening channel is administratively prohibited: open failed");
  }
  {
    // A port nothing listens on behind the server.
    int closedPort;
    {
      SerialEchoServer probe;
      closedPort = probe.Port();
    }
    Tunnel t;
    const std::string text = ConnectError(t, "127.0.0.1", closedPort, seOpenChannelError);
    EXPECT_EQ(text, "Opening channel failed - connection failed: Connection refused");
    EXPECT_TRUE(t.client.GetConnected());  // the connection itself goes on
  }
}

TEST(SshTunnel, HostKeyMustBeTheExpectedOne) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t;
  // An expected key of the host that is not the server's (the tunnel daemon
  // has no DSA host key), and no event to overrule it.
  auto other = std::make_unique<TJxKey>();
  TJxKey& stored = *other;
  LoadHostKey("dsa", stored);
  stored.SetName("127.0.0.1");
  t.storage.GetKeys()->Add(other.release(), true);
  t.client.OnServerKeyValidate = nullptr;
  try {
    t.client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seHostKeyNotVerifed);
    const std::string fingerprint = RunCapture("ssh-keygen -l -E sha256 -f " + std::string(SshdEnv("ZQ_TEST_SSHD_DIR")) +
                                               "/ssh_host_rsa_key.pub | cut -d' ' -f2");
    EXPECT_EQ(std::string(e.what()), "Host key not verified: the server's ssh-rsa key " +
                                         fingerprint.substr(0, fingerprint.find('\n')) +
                                         " is not the key expected for this host");
  }
  // The server's own key named by HostKeyName is accepted without asking.
  auto right = std::make_unique<TJxKey>();
  LoadHostKey("rsa", *right);
  right->SetName("server");
  t.storage.GetKeys()->Add(right.release(), true);
  t.client.SetHostKeyName("server");
  EXPECT_NO_THROW(t.client.Connect());
}

// Megabytes both ways through a channel while both sides re-key every 64 KB
// (the server by its RekeyLimit, the client by its own): nothing is lost,
// reordered or stalled.
TEST(SshTunnel, BulkDataAcrossReKeys) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t("ZQ_TEST_SSH_REKEY_PORT");
  t.client.Options().SetRekeyLimit("256k");
  SerialEchoServer echo;
  t.Open("127.0.0.1", echo.Port());
  constexpr size_t kTotal = 4 << 20;
  const TBytes data = Pattern(kTotal, 17);
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t off = 0; off < kTotal;) {
      const int32_t n = t.channel.Write(data.data() + off, static_cast<int32_t>(std::min<size_t>(100000, kTotal - off)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
      written = off;
    }
  });
  TBytes back(kTotal);
  size_t got = 0;
  while (got < kTotal) {
    const int32_t n = t.channel.ReadNoWait(back.data() + got, static_cast<int32_t>(kTotal - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  EXPECT_EQ(written.load(), kTotal);
  ASSERT_EQ(got, kTotal);
  EXPECT_EQ(back, data);
  EXPECT_GE(t.client.Connection()->CompletedRekeys(), 10);
}

TEST(SshTunnel, KeepAliveAgainstTheServer) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t;
  t.client.Options().SetServerAliveInterval(1);
  t.client.Connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(t.client.GetConnected());
  EXPECT_LE(t.client.Connection()->KeepAliveCounter(), 1);
}

// At the highest rate every message after the first keys is followed by an
// IGNORE message carrying the same bytes: the server skips them all and
// the stream through the channel is whole.
TEST(SshTunnel, IgnoreMessagesAfterEveryMessage) {
  ZQ_REQUIRE_TUNNEL();
  Tunnel t;
  t.client.Options().SetMsgIgnoreRate(100);
  SerialEchoServer echo;
  t.Open("127.0.0.1", echo.Port());
  const TBytes data = Pattern(300000, 5);
  ASSERT_EQ(t.channel.Write(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  TBytes back(data.size());
  size_t got = 0;
  while (got < back.size()) {
    const int32_t n = t.channel.ReadNoWait(back.data() + got, static_cast<int32_t>(back.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(t.client.GetConnected());
}
