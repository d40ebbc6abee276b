// The OpenSSH server as a test peer: the daemon that tests/server/sshd.sh
// starts (ZQ_TEST_SSHD_* variables), or `sshd -i` with the same
// configuration and host keys started on a socket pair with single
// algorithms forced by -o options. Also the transport over the socket pair
// and the SSH-2 connection as far as the transport goes (identification,
// key exchange, the "ssh-userauth" service), with every message the
// dispatcher leaves to the connection recorded.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pki/JxKey.h"
#include "ssh/JxSSH2Connection.h"
#include "ssh/JxSSHKeyBlob.h"
#include "support/ZqBase64.h"
#include "transport/ZqVio.h"

namespace zqtest {

inline const char* SshdEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

#define ZQ_REQUIRE_SSHD()                                                                      \
  if (::zqtest::SshdEnv("ZQ_TEST_SSHD_CONFIG") == nullptr)                                     \
  GTEST_SKIP() << "no test sshd: ZQ_TEST_SSHD_* not set (run through scripts/test.sh, or "      \
                  "source the env file of tests/server/sshd.sh start DIR)"

// A transport over one end of a socket pair.
class FdVio : public zq::TZqVio {
 public:
  explicit FdVio(int fd) : fd_(fd) {}
  ~FdVio() override {
    Close();
    ::close(fd_);
  }
  void Connect() override {}
  void DoClose() override { ::shutdown(fd_, SHUT_RDWR); }
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    const ssize_t n = ::read(fd_, buffer + offset, static_cast<size_t>(count));
    if (n <= 0) SetLastError(n == 0 ? "Connection closed by peer" : "read failed", n == 0 ? 0 : errno);
    return n > 0 ? static_cast<int32_t>(n) : 0;
  }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    const ssize_t n = ::send(fd_, buffer + offset, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n <= 0) SetLastError("write failed", errno);
    return n > 0 ? static_cast<int32_t>(n) : 0;
  }
  bool WaitForData(int32_t timeout) override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout) > 0;
  }

 private:
  int fd_;
};

// `sshd -i` on a socket pair, killed and reaped when it goes.
class SshdProcess {
 public:
  explicit SshdProcess(const std::vector<std::string>& options) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    std::vector<std::string> args = {SshdEnv("ZQ_TEST_SSHD_BIN"), "-i", "-f", SshdEnv("ZQ_TEST_SSHD_CONFIG"),
                                     "-E", std::string(SshdEnv("ZQ_TEST_SSHD_DIR")) + "/sshd-i.log"};
    for (const std::string& o : options) {
      args.push_back("-o");
      args.push_back(o);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 0);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    vio = std::make_unique<FdVio>(fds[0]);
  }
  ~SshdProcess() {
    vio.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::unique_ptr<FdVio> vio;

 private:
  pid_t pid_ = -1;
};

// The public key of one of the server's host keys ("rsa", "ecdsa256",
// "ecdsa384", "ecdsa521", "ed25519", "dsa").
inline void LoadHostKey(const std::string& kind, zq::TJxKey& key) {
  std::ifstream f(std::string(SshdEnv("ZQ_TEST_SSHD_DIR")) + "/ssh_host_" + kind + "_key.pub");
  std::string type, base64;
  f >> type >> base64;
  const zq::TBytes blob = zq::TBase64::Decode(zq::TBytes(base64.begin(), base64.end()));
  zq::TSshKeyBlob::Import(key, blob);
}

// The SSH-2 connection up to the accepted "ssh-userauth" service.
class TransportConnection : public zq::TSsh2Connection {
 public:
  using TSsh2Connection::TSsh2Connection;
  void Connect(zq::TZqVio* vio) override {
    OpenTransport(vio);
    RequestUserAuthService();
    SetClosed(false);
    SetConnected(true);
  }
  // Message numbers the dispatcher left to the connection.
  std::vector<uint8_t> Received() {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }
  // While above 0, each REQUEST_FAILURE is answered from the receiving
  // thread with the next global request (sent from the dispatcher, so held
  // back whenever a re-key is running).
  std::atomic<int> echoes{0};

 protected:
  bool DispatchConnectionMessage(zq::TSsh2Packet& packet) override;

 private:
  std::mutex lock_;
  std::vector<uint8_t> received_;
};

// The client's settings as the client component makes them by default, or
// with every algorithm of the factory offered.
struct ClientSetup {
  zq::TJxSSHClientInfo info;
  zq::TSshConnectionParameters params;
  zq::TJxKey expected;

  explicit ClientSetup(bool everything) {
    using namespace zq;
    using SA = TJxSymmetricAlgorithm;
    std::vector<SA> ciphers = {SA::saAES256_ctr, SA::saAES192_ctr, SA::saAES128_ctr,
                               SA::saAES256_gcm, SA::saAES128_gcm, SA::saChacha20Poly1305};
    for (int i = 0; everything && i < TJxSymmetricAlgorithmCount; ++i)
      if (std::find(ciphers.begin(), ciphers.end(), static_cast<SA>(i)) == ciphers.end())
        ciphers.push_back(static_cast<SA>(i));
    for (SA c : ciphers) {
      info.ClientCiphers().Add(c);
      info.ServerCiphers().Add(c);
    }
    const int macs = everything ? TJxHMACAlgorithmCount : 2;
    for (int i = 0; i < macs; ++i) info.MacAlgorithms().Add(static_cast<TJxHMACAlgorithm>(i));
    TJxSSHKeyExchangeAlgorithms kex(nullptr);
    const int methods = everything ? TJxKeyExchangeAlgorithmCount : 8;
    for (int i = 0; i < methods; ++i) kex.Add(static_cast<TJxKeyExchangeAlgorithm>(i));
    params.KeyExchangeAlgorithms = kex.GetAsString();
    TJxSSHHostKeyAlgorithms hosts(nullptr);
    hosts.Add(TJxAsymmetricAlgorithm::aaRSA);
    hosts.Add(TJxAsymmetricAlgorithm::aaEC);
    if (everything) hosts.Add(TJxAsymmetricAlgorithm::aaDSA);
    params.HostKeyAlgorithms = hosts.GetSignatureNames();
    params.CompressionClientToServer = params.CompressionServerToClient = "none";
    params.ClientInfo = &info;
    params.Random = JxRandomGenerator();
  }
  // The test server's host key of that kind becomes the expected key.
  void Expect(const std::string& kind) {
    LoadHostKey(kind, expected);
    params.ExpectedHostKey = &expected;
  }
};

// A password USERAUTH_REQUEST for the run's test user, and the wait for
// its answer. (OpenSSH refuses a key re-exchange before authentication, so
// the re-key tests log in first.)
inline void LogIn(zq::TSsh2Connection& connection) {
  zq::TSSH2DataStream w;
  w.WriteMessageType(50);
  w.WriteAString(SshdEnv("ZQ_TEST_SSH_USER"));
  w.WriteAString("ssh-connection");
  w.WriteAString("password");
  w.WriteBoolean(false);
  w.WriteAString(SshdEnv("ZQ_TEST_SSH_PASSWORD"));
  connection.SendPayload(w.ToBytes());
  for (;;) {
    const uint8_t type = connection.ReceivePacket().MessageType();
    if (type == 52) return;
    if (type != 53) throw std::runtime_error("password login refused: message " + std::to_string(type));
  }
}

// A global request the server does not know, with want-reply: answered by
// REQUEST_FAILURE (82).
inline zq::TBytes UnknownGlobalRequest() {
  zq::TSSH2DataStream w;
  w.WriteMessageType(80);
  w.WriteAString("zq-probe@example.invalid");
  w.WriteBoolean(true);
  return w.ToBytes();
}

inline bool TransportConnection::DispatchConnectionMessage(zq::TSsh2Packet& packet) {
  {
    std::lock_guard<std::mutex> g(lock_);
    received_.push_back(packet.MessageType());
  }
  if (packet.MessageType() == 82 && echoes.fetch_sub(1) > 0) SendPayload(UnknownGlobalRequest());
  return packet.MessageType() >= 50;
}

// A USERAUTH_REQUEST for the "none" method (the server answers 51).
inline zq::TBytes NoneAuthRequest(const std::string& user = "nobody") {
  zq::TSSH2DataStream w;
  w.WriteMessageType(50);
  w.WriteAString(user);
  w.WriteAString("ssh-connection");
  w.WriteAString("none");
  return w.ToBytes();
}

}  // namespace zqtest
