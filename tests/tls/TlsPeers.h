// Real TLS peers for the tests: openssl s_server and gnutls-serv started on
// a free loopback port with the certificates tests/server/tls_certs.sh
// makes, and stopped by their own pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/RunCommand.h"
#include "pki/JxCertificate.h"
#include "tls/SSLIOHandler.h"
#include "transport/LoopbackPeer.h"

namespace tlstest {

// The test certificates: those of the TLS test server when the test
// scripts started one (MYSQL_TEST_TLS_CERTS), else made once per process
// in a temporary folder.
class TestCertificates {
 public:
  static const TestCertificates& Get() {
    static TestCertificates certs;
    return certs;
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  std::string Scratch(const std::string& name) const { return dir_.File(name); }
  // One of the made certificates (name is its file, "ca.pem" ...), read.
  std::unique_ptr<zq::TJxCertificate> Certificate(const std::string& name) const {
    auto c = std::make_unique<zq::TJxCertificate>();
    c->ImportFromFile(File(name));
    return c;
  }

 private:
  TestCertificates() {
    if (!zqtest::HaveTool("openssl") || !zqtest::HaveTool("faketime")) {
      error_ = "openssl or faketime missing";
      return;
    }
    if (const char* made = std::getenv("MYSQL_TEST_TLS_CERTS")) {
      folder_ = made;
      ok_ = true;
      return;
    }
    folder_ = dir_.File("certs");
    const auto r = zqtest::RunCommand("bash tests/server/tls_certs.sh " + folder_ + " 2>&1");
    ok_ = r.status == 0;
    if (!ok_) error_ = "tls_certs.sh failed: " + r.output;
  }
  zqtest::TempDir dir_;
  std::string folder_;
  bool ok_ = false;
  std::string error_;
};

// A server process on 127.0.0.1: argv with "{port}" replaced, its output in
// a log file; ready once the log holds readyText.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::string& readyText, const std::string& logFile)
      : log_(logFile) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = zqtest::FreedLoopbackPort();
      std::vector<std::string> args = argv;
      for (auto& a : args) {
        const size_t at = a.find("{port}");
        if (at != std::string::npos) a.replace(at, 6, std::to_string(port_));
      }
      const pid_t pid = fork();
      if (pid == 0) {
        // A group of its own: Stop ends whatever the command started (a
        // shell's pipeline) with it.
        ::setpgid(0, 0);
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        // Nothing of this process's descriptors (sockets, locks held by
        // whoever started the tests) outlives it in the server.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        std::vector<char*> c;
        for (auto& a : args) c.push_back(a.data());
        c.push_back(nullptr);
        ::execvp(c[0], c.data());
        _exit(127);
      }
      pid_ = pid;
      if (!WaitReady(readyText)) Stop();
    }
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Ok() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
    pid_ = -1;
  }

 private:
  bool WaitReady(const std::string& readyText) {
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Log().find(readyText) != std::string::npos) {
        // The listening socket exists once the text is out; a connect
        // proves it.
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Whether the database road's TLS handler (its defaults, or the suites of
// cipherList as "SSL Cipher List" names them) completes a handshake with
// the server on port, trusting the test CA.
inline bool DatabaseHandshake(int port, const std::string& host, const std::string& cipherList) {
  zq::TSSLIOHandler handler;
  zq::TSSLOptions ssl;
  ssl.Enabled = true;
  ssl.CA = TestCertificates::Get().File("ca.pem");
  ssl.Cipher = cipherList;
  auto handle = handler.Connect(host, port, nullptr, nullptr, &ssl, nullptr, zq::TIPVersion::ivIPv4);
  try {
    handler.SetIsSecure(handle.get(), true);
  } catch (const zq::EJxError&) {
    return false;
  }
  const bool secure = handler.GetIsSecure(handle.get());
  handler.Disconnect(handle.get());
  return secure;
}

// The whole text of a file a peer wrote (its key log); empty when missing.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tlstest
