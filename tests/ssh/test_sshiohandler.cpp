// The SSH I/O handler of the database connection: storage item names, the
// answers it gives to keyboard-interactive prompts, key files read once per
// failure kind, and (against the tunnel daemon) the tunnel with its host
// keys trusted on first use, the handle's operations and the storage folder
// that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "SshdPeer.h"
#include "common/RunCommand.h"
#include "pki/JxKey.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"
#include "ssh/SSHIOHandler.h"

using namespace zq;
using namespace zqtest;

TEST(SshIOHandler, StorageItemNames) {
  EXPECT_EQ(TSSHIOHandler::HostKeyName("db.example.org"), "db.example.org861690563F1B");
  EXPECT_EQ(TSSHIOHandler::HostKeyName(""), "861690563F1B");
  EXPECT_EQ(TSSHIOHandler::ClientKeyName("/home/u/.ssh/id_ed25519"), "id_ed25519861690563F1B");
  EXPECT_EQ(TSSHIOHandler::ClientKeyName("C:\\keys\\id_rsa.ppk"), "id_rsa861690563F1B");
  EXPECT_EQ(TSSHIOHandler::ClientKeyName("keys/my.key.pem"), "my.key861690563F1B");
  TSSHIOHandler handler;
  EXPECT_EQ(handler.GetHandlerType(), "ssh");
}

TEST(SshIOHandler, PasswordAnswersOnlyItsOwnPrompt) {
  struct Case {
    std::vector<std::string> prompts;
    std::vector<bool> echo;
    std::vector<std::string> expected;
  };
  const std::vector<Case> table = {
      {{"Password: "}, {false}, {"pw"}},
      {{"PASSWORD for bob: "}, {false}, {"pw"}},
      {{"Password: "}, {true}, {""}},
      {{"Verification code: "}, {false}, {""}},
      {{"Password: ", "OTP: "}, {false, false}, {"", ""}},
      {{}, {}, {}},
  };
  for (const Case& c : table) {
    std::vector<std::string> responses(c.prompts.size());
    TSSHIOHandler::AnswerPrompts("pw", c.prompts, c.echo, responses);
    EXPECT_EQ(responses, c.expected);
  }
}

TEST(SshIOHandler, KeyFilesAreRetriedOnlyWhileUnreadable) {
  TempDir dir;
  // A wrong passphrase does not get better by waiting: one attempt.
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ecdsa -m PEM -N secret -f " + dir.File("k")).status, 0);
  TJxKey key;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(TSSHIOHandler::ImportKeyFile(key, dir.File("k"), "wrong"), EJxError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TSSHIOHandler::kRetryDelayMs));
  EXPECT_NO_THROW(TSSHIOHandler::ImportKeyFile(key, dir.File("k"), "secret"));
  EXPECT_TRUE(key.GetIsPrivate());
}

TEST(SshIOHandler, HandlesOfAnotherKindAreRefused) {
  struct Other : TZqIOHandle {};
  TSSHIOHandler handler;
  Other other;
  uint8_t b[4];
  EXPECT_THROW(handler.Read(&other, b, 0, 4), Exception);
  EXPECT_THROW(handler.GetTimeout(&other), Exception);
}

namespace {

TSSHOptions TunnelOptions(const std::string& path) {
  TSSHOptions o;
  o.Enabled = true;
  o.Hostname = "127.0.0.1";
  o.Port = std::atoi(SshdEnv("ZQ_TEST_SSH_TUNNEL_PORT"));
  o.Username = SshdEnv("ZQ_TEST_SSH_USER");
  o.Password = SshdEnv("ZQ_TEST_SSH_PASSWORD");
  o.Path = path;
  return o;
}

int DatabasePort() {
  const char* p = std::getenv("MYSQL_TEST_PORT");
  return p != nullptr ? std::atoi(p) : 3306;
}

std::unique_ptr<TZqIOHandle> Open(TSSHIOHandler& handler, const TSSHOptions& o) {
  return handler.Connect("127.0.0.1", DatabasePort(), nullptr, nullptr, nullptr, &o, TIPVersion::ivIPv4);
}

}  // namespace

TEST(SshIOHandler, TunnelWithTrustOnFirstUse) {
  if (SshdEnv("ZQ_TEST_SSH_TUNNEL_PORT") == nullptr || std::getenv("MYSQL_TEST_PORT") == nullptr)
    GTEST_SKIP() << "no tunnel sshd or test server (run through scripts/test.sh)";
  TempDir dir;
  TSSHIOHandler handler;
  const TSSHOptions o = TunnelOptions(dir.Path());
  {
    auto handle = Open(handler, o);
    EXPECT_TRUE(std::filesystem::exists(dir.File("127.0.0.1861690563F1B.key")));
    // The greeting of the database comes through the handle.
    EXPECT_TRUE(handler.WaitForData(handle.get(), -1));
    uint8_t head[5];
    EXPECT_EQ(handler.Read(handle.get(), head, 0, 5), 5);
    EXPECT_EQ(head[4], 10);
    handler.SetTimeout(handle.get(), 7);
    EXPECT_EQ(handler.GetTimeout(handle.get()), 7);
    handler.SetTimeout(handle.get(), 0);
    EXPECT_EQ(handler.GetTimeout(handle.get()), 2147483647);
    handler.Disconnect(handle.get());
    // What had arrived can still be taken; then the stream ends at once.
    uint8_t rest[256];
    while (handler.ReadNoWait(handle.get(), rest, 0, sizeof rest) > 0) {
    }
    EXPECT_FALSE(handler.WaitForData(handle.get(), 1000));
  }
  // The stored key matches on the next connection.
  EXPECT_NO_THROW(Open(handler, o));
  // A key file of the client is read, used and not stored.
  TSSHOptions withKey = o;
  withKey.ClientKey = std::string(SshdEnv("ZQ_TEST_SSH_CLIENT_KEYS")) + "/id_ed25519";
  withKey.Password.clear();
  EXPECT_NO_THROW(Open(handler, withKey));
  EXPECT_FALSE(std::filesystem::exists(dir.File("id_ed25519861690563F1B.key")));
  // A public key file is no client key.
  withKey.ClientKey += ".pub";
  try {
    Open(handler, withKey);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), sePrivateKeyNotFound);
  }
}

TEST(SshIOHandler, StorageFolderThatCannotBeWritten) {
  if (SshdEnv("ZQ_TEST_SSH_TUNNEL_PORT") == nullptr) GTEST_SKIP() << "no tunnel sshd (run through scripts/test.sh)";
  TempDir dir;
  // A path under a regular file: no folder can be made there, whoever runs.
  WriteFileBytes(dir.File("file"), TBytes{1});
  TSSHIOHandler handler;
  TSSHOptions o = TunnelOptions(dir.File("file") + "/store");
  // With a Path the error of storing the host key is not caught.
  EXPECT_THROW(Open(handler, o), std::exception);
  // Loading a server key file into it fails the same way.
  o.ServerKey = std::string(SshdEnv("ZQ_TEST_SSHD_DIR")) + "/ssh_host_rsa_key.pub";
  EXPECT_THROW(Open(handler, o), std::exception);
}
