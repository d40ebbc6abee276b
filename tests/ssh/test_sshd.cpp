// The SSH-2 transport against Debian's OpenSSH server: every key
// exchange, cipher, MAC and host-key algorithm we offer, each forced alone
// on the server, up to the accepted "ssh-userauth" service; re-keys right
// after the first exchange (client- and server-started, synchronous and on
// the receive thread); the host-key checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SshdPeer.h"
#include "common/RunCommand.h"
#include "crypto/JxAlgorithmSupport.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace zqtest;

namespace {

// Reads packets on this thread and hands them to the dispatcher until the
// re-key has finished.
void FinishRekeySynchronously(TransportConnection& c) {
  for (int i = 0; i < 20 && c.IsRekeying(); ++i) c.HandlePacket(c.ReceivePacket());
  ASSERT_FALSE(c.IsRekeying());
}

// A "none" authentication answered by USERAUTH_FAILURE: both directions
// work under the keys now in force.
void ExpectServerAnswers(TransportConnection& c) {
  c.SendPayload(NoneAuthRequest());
  EXPECT_EQ(c.ReceivePacket().MessageType(), 51);
}

void ExpectGlobalRequestAnswered(TransportConnection& c) {
  c.SendPayload(UnknownGlobalRequest());
  EXPECT_EQ(c.ReceivePacket().MessageType(), 82);
}

int Answered(TransportConnection& c) {
  const auto r = c.Received();
  return static_cast<int>(std::count(r.begin(), r.end(), 82));
}

// Waits until the dispatcher has seen count REQUEST_FAILURE answers.
void WaitForAnswers(TransportConnection& c, int count) {
  for (int i = 0; i < 500 && Answered(c) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Answered(c), count);
}

struct ForcedCase {
  std::string option;        // sshd -o option
  std::string hostKey;       // the host key the client expects
  std::string negotiated;    // what the client information must show
};

std::vector<ForcedCase> ForcedTable() {
  std::vector<ForcedCase> t;
  for (const char* kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256",
                          "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
                          "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
                          "diffie-hellman-group-exchange-sha1"})
    t.push_back({std::string("KexAlgorithms=") + kex, "rsa", ""});
  for (const char* cipher : {"aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-gcm@openssh.com",
                             "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-cbc", "aes192-cbc",
                             "aes128-cbc", "3des-cbc"})
    t.push_back({std::string("Ciphers=") + cipher, "rsa", cipher});
  for (const char* mac : {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                          "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha1-etm@openssh.com", "hmac-md5"})
    t.push_back({std::string("MACs=") + mac, "rsa", mac});
  const std::pair<const char*, const char*> hostKeys[] = {
      {"rsa-sha2-256", "rsa"},         {"rsa-sha2-512", "rsa"},         {"ssh-rsa", "rsa"},
      {"ecdsa-sha2-nistp256", "ecdsa256"}, {"ecdsa-sha2-nistp384", "ecdsa384"}, {"ecdsa-sha2-nistp521", "ecdsa521"},
      {"ssh-ed25519", "ed25519"},      {"ssh-dss", "dsa"}};
  for (const auto& [name, kind] : hostKeys) t.push_back({std::string("HostKeyAlgorithms=") + name, kind, name});
  return t;
}

}  // namespace

TEST(SshdTransport, EveryAlgorithmForcedOnTheServer) {
  ZQ_REQUIRE_SSHD();
  for (const ForcedCase& c : ForcedTable()) {
    SCOPED_TRACE(c.option);
    ClientSetup setup(true);
    setup.Expect(c.hostKey);
    // A MAC is only in use with a cipher that is not AEAD.
    std::vector<std::string> options = {c.option};
    if (c.option.rfind("MACs=", 0) == 0) options.push_back("Ciphers=aes128-ctr");
    SshdProcess sshd(options);
    TransportConnection connection(setup.params);
    ASSERT_NO_THROW(connection.Connect(sshd.vio.get()));
    const TJxSSHConnectionInfo& info = setup.info;
    if (c.option.rfind("Ciphers=", 0) == 0) {
      EXPECT_EQ(CipherFactory::CipherToSSHName(info.CipherClientToServer()), c.negotiated);
      EXPECT_EQ(CipherFactory::CipherToSSHName(info.CipherServerToClient()), c.negotiated);
    } else if (c.option.rfind("MACs=", 0) == 0) {
      EXPECT_EQ(CipherFactory::HMACToSSHName(info.MacClientToServer()), c.negotiated);
      EXPECT_TRUE(info.MacUsedServerToClient());
    } else if (c.option.rfind("HostKeyAlgorithms=", 0) == 0) {
      EXPECT_EQ(info.HostKeyAlgorithmName(), c.negotiated);
    }
    EXPECT_TRUE(connection.StrictKex());
    EXPECT_EQ(info.ServerVersion().rfind("SSH-2.0-OpenSSH_", 0), 0u) << info.ServerVersion();
    ExpectServerAnswers(connection);
  }
}

TEST(SshdTransport, DaemonOverTcpWithDefaults) {
  ZQ_REQUIRE_SSHD();
  ClientSetup setup(false);
  setup.Expect("rsa");
  TZqVioTcp vio(nullptr, "", "127.0.0.1", std::atoi(SshdEnv("ZQ_TEST_SSHD_PORT")), TIPVersion::ivIPv4);
  vio.Connect();
  TransportConnection connection(setup.params);
  connection.Connect(&vio);
  // Our first choices: curve25519-sha256, aes256-ctr with hmac-sha2-256.
  EXPECT_EQ(setup.info.CipherClientToServer(), TJxSymmetricAlgorithm::saAES256_ctr);
  EXPECT_EQ(setup.info.MacServerToClient(), TJxHMACAlgorithm::hmacSHA2_256);
  EXPECT_EQ(setup.info.HostKeyAlgorithmName(), "rsa-sha2-256");
  EXPECT_EQ(connection.SessionId().size(), 32u);
  EXPECT_NE(connection.ServerSignatureAlgorithms().find("rsa-sha2-256"), std::string::npos);
  ExpectServerAnswers(connection);

  // Ignore-message rate 100: every message after the first NEWKEYS is
  // followed by an IGNORE carrying the same bytes, which the server skips.
  setup.params.IgnoreMessageRate = 100;
  TZqVioTcp vio2(nullptr, "", "127.0.0.1", std::atoi(SshdEnv("ZQ_TEST_SSHD_PORT")), TIPVersion::ivIPv4);
  vio2.Connect();
  TransportConnection chatty(setup.params);
  chatty.Connect(&vio2);
  const uint32_t before = chatty.SendPacketObject().SequenceNumber();
  ExpectServerAnswers(chatty);
  EXPECT_EQ(chatty.SendPacketObject().SequenceNumber() - before, 2u);
}

TEST(SshdTransport, ClientRekeyRightAfterTheFirstExchange) {
  ZQ_REQUIRE_SSHD();
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr"}) {
    for (const char* kex : {"curve25519-sha256", "diffie-hellman-group-exchange-sha256", "ecdh-sha2-nistp384"}) {
      SCOPED_TRACE(std::string(cipher) + " " + kex);
      ClientSetup setup(true);
      setup.Expect("rsa");
      SshdProcess sshd({std::string("Ciphers=") + cipher, std::string("KexAlgorithms=") + kex,
                        "MACs=hmac-sha2-256-etm@openssh.com"});
      TransportConnection connection(setup.params);
      connection.Connect(sshd.vio.get());
      LogIn(connection);
      const TBytes sessionId = connection.SessionId();
      connection.StartRekey();
      ASSERT_TRUE(connection.IsRekeying());
      FinishRekeySynchronously(connection);
      EXPECT_EQ(connection.SessionId(), sessionId);  // the session keeps its first hash
      ExpectGlobalRequestAnswered(connection);
      connection.StartRekey();  // and once more
      FinishRekeySynchronously(connection);
      ExpectGlobalRequestAnswered(connection);
      EXPECT_EQ(connection.CompletedRekeys(), 2);
    }
  }
}

TEST(SshdTransport, RekeysOnTheReceiveThread) {
  ZQ_REQUIRE_SSHD();
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    int64_t rekeyLimit;  // ours
    int senders;         // threads sending global requests
    int perSender;
    int echoes;  // requests the receiving thread itself sends on answers
    int minRekeys;
  } cases[] = {
      // The server re-keys after every 1 KiB; requests sent meanwhile wait
      // at the gate until our NEWKEYS.
      {"started by the server", {"RekeyLimit=1K"}, 0, 1, 100, 0, 1},
      // Our byte counter starts re-keys while three threads send.
      {"started by our senders", {}, 600, 3, 40, 0, 3},
      // The receiving thread sends and so starts the re-keys itself; what
      // it sends during one is held and goes out after NEWKEYS.
      {"started on the receiving thread", {}, 400, 1, 1, 80, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSetup setup(false);
    setup.Expect("rsa");
    setup.params.RekeyLimit = c.rekeyLimit;
    int errors = 0;
    setup.params.OnError = [&](TObject*, const std::exception&) { ++errors; };
    SshdProcess sshd(c.serverOptions);
    TransportConnection connection(setup.params);
    connection.Connect(sshd.vio.get());
    LogIn(connection);
    connection.echoes = c.echoes;
    connection.StartReceiving();
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int t = 0; t < c.senders; ++t)
      senders.emplace_back([&] {
        for (int i = 0; i < c.perSender; ++i) {
          const int mine = ++sent;
          connection.SendPayload(UnknownGlobalRequest());
          // About one request per sender in flight: the senders never
          // outrun the re-keys their bytes start (the count that reaches
          // the limit while an exchange still runs starts none), so the
          // number of re-keys follows from the bytes sent, not from how
          // the threads are scheduled.
          for (int w = 0; w < 2000 && Answered(connection) < mine - c.senders; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    for (std::thread& t : senders) t.join();
    WaitForAnswers(connection, c.senders * c.perSender + c.echoes);
    EXPECT_GE(connection.CompletedRekeys(), c.minRekeys);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(connection.IsClosed());
    // The receiving thread ends before the connection object goes (it may
    // still be dispatching the server's last messages).
    connection.Disconnect("");
  }
}

TEST(SshdTransport, HostKeyChecks) {
  ZQ_REQUIRE_SSHD();
  struct Case {
    const char* name;
    bool expectKey;      // set the right expected key
    int eventAnswer;     // -1: no event, 0: refuse, 1: accept
    bool succeeds;
  } cases[] = {
      {"expected key matches", true, -1, true},
      {"no expected key, no event", false, -1, false},
      {"no expected key, event refuses", false, 0, false},
      {"no expected key, event accepts", false, 1, true},
      {"other key expected, event accepts", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSetup setup(false);
    setup.Expect("ed25519");
    TJxKey other;
    LoadHostKey("ecdsa256", other);
    if (!c.expectKey) setup.params.ExpectedHostKey = std::string(c.name).rfind("other", 0) == 0 ? &other : nullptr;
    int calls = 0;
    if (c.eventAnswer >= 0)
      setup.params.OnServerKeyValidate = [&](TObject*, TJxKey& key, bool& accept) {
        ++calls;
        EXPECT_FALSE(accept);
        accept = c.eventAnswer == 1;
        EXPECT_TRUE(key.IsEqual(&setup.expected));
      };
    SshdProcess sshd({"HostKeyAlgorithms=ssh-ed25519"});
    TransportConnection connection(setup.params);
    if (c.succeeds) {
      EXPECT_NO_THROW(connection.Connect(sshd.vio.get()));
    } else {
      try {
        connection.Connect(sshd.vio.get());
        ADD_FAILURE() << "connected";
      } catch (const EJxError& e) {
        EXPECT_EQ(e.ErrorCode(), seHostKeyNotVerifed);
        // The refused key is named by its fingerprint as ssh-keygen shows it.
        const std::string fingerprint =
            RunCapture("ssh-keygen -l -E sha256 -f " + std::string(SshdEnv("ZQ_TEST_SSHD_DIR")) +
                       "/ssh_host_ed25519_key.pub | cut -d' ' -f2");
        ASSERT_FALSE(fingerprint.empty());
        EXPECT_EQ(std::string(e.what()), "Host key not verified: the server's ssh-ed25519 key " +
                                             fingerprint.substr(0, fingerprint.find('\n')) +
                                             " is not the key expected for this host");
      }
    }
    EXPECT_EQ(calls, c.eventAnswer >= 0 ? 1 : 0);
  }
}
