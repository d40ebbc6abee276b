// The tunnel daemon of tests/server/sshd.sh as a test peer: a client and
// channel component for the test user on one of its ports, trusting the
// server key it meets, with the user's key files at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SshdPeer.h"
#include "pki/JxKey.h"
#include "pki/JxFileStorage.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"

#define ZQ_REQUIRE_TUNNEL()                                                                      \
  if (::zqtest::SshdEnv("ZQ_TEST_SSH_TUNNEL_PORT") == nullptr)                                  \
  GTEST_SKIP() << "no tunnel sshd: ZQ_TEST_SSH_* not set (run through scripts/test.sh, or "     \
                  "source the env file of tests/server/sshd.sh start DIR)"

namespace zqtest {

using namespace zq;

inline int EnvPort(const char* name) { return std::atoi(SshdEnv(name)); }

inline std::string KeyFile(const std::string& name) { return std::string(SshdEnv("ZQ_TEST_SSH_CLIENT_KEYS")) + "/" + name; }

// A client for the test user on one of the tunnel daemon's ports, trusting
// the server key it meets.
struct Tunnel {
  TJxMemoryStorage storage;
  TJxSSHClient client;
  TJxSSHChannel channel;
  std::unique_ptr<TJxKey> privateKey;
  int keyChecks = 0;

  explicit Tunnel(const char* portVariable = "ZQ_TEST_SSH_TUNNEL_PORT") {
    client.SetHostName("127.0.0.1");
    client.SetPort(EnvPort(portVariable));
    client.SetUser(SshdEnv("ZQ_TEST_SSH_USER"));
    client.SetPassword(SshdEnv("ZQ_TEST_SSH_PASSWORD"));
    client.SetKeyStorage(&storage);
    client.SetTimeout(20);
    client.OnServerKeyValidate = [this](TJxSSHClient*, TJxKey&, bool& accept) {
      ++keyChecks;
      accept = true;
    };
    channel.SetClient(&client);
    channel.SetDirect(true);
    channel.SetTimeout(20);
  }
  void UseKey(const std::string& file, const std::string& password = "") {
    privateKey = std::make_unique<TJxKey>();
    privateKey->ImportFromFile(KeyFile(file), password);
    client.SetPrivateKey(privateKey.get());
    client.SetAuthentication(TJxSSHAuthentication::atPublicKey);
  }
  void Open(const std::string& host, int port) {
    channel.SetDestHost(host);
    channel.SetDestPort(port);
    channel.Connect();
  }
};

}  // namespace zqtest
