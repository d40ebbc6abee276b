// Our TLS server for the tests: a loopback listener whose connections, one
// after the other on a thread of their own, run the server role over a
// secure controller and answer each line with the line reversed, then
// close. Options are set per server; the ticket keys are the process's.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pki/JxCertificate.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLClient.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxServerHandshakeLayer.h"
#include "transport/LoopbackPeer.h"

namespace tlstest {

// A certificate with its private key, as a server presents it.
struct ServerIdentity {
  std::unique_ptr<zq::TJxCertificate> certificate;
  std::shared_ptr<zq::TJxTlsCertificate> tls;
  ServerIdentity(const std::string& certFile, const std::string& keyFile) {
    certificate = std::make_unique<zq::TJxCertificate>();
    certificate->ImportFromFile(certFile);
    certificate->GetKey()->ImportFromFile(keyFile, "");
    tls = zq::TJxTlsX509Certificate::Wrap(certificate.get());
  }
};

class OurServer {
 public:
  explicit OurServer(const ServerIdentity& identity,
                     std::function<void(zq::TJxSecurityOptions&)> setup = nullptr)
      : identity_(identity), setup_(std::move(setup)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OurServer() {
    // The accept loop wakes every 200 ms to see stop_; the listener is
    // closed only once that thread no longer uses it.
    stop_ = true;
    thread_.join();
    listener_.Close();
  }
  int Port() const { return listener_.port(); }
  // What ended each connection that failed, one line each.
  std::string Errors() {
    std::lock_guard<std::mutex> g(lock_);
    return errors_;
  }
  int Handshakes() const { return handshakes_.load(); }
  int Resumed() const { return resumed_.load(); }
  // The version of the last completed handshake.
  zq::TJxSSLProtocol LastVersion() const { return lastVersion_.load(); }

 private:
  void Run() {
    while (!stop_) {
      const int fd = listener_.Accept(200);
      if (fd < 0) continue;
      try {
        Serve(fd);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(lock_);
        errors_ += std::string(e.what()) + "\n";
      }
      ::close(fd);
    }
  }

  void Serve(int fd) {
    zq::TTLSHelloExtensions received, answer;
    zq::TJxSecurityOptions o;
    o.IsServer = true;
    o.Protocols = zq::ProtocolBit(zq::TJxSSLProtocol::spTls12) | zq::ProtocolBit(zq::TJxSSLProtocol::spTls13);
    o.CipherAlgorithms = zq::DefaultClientCipherSuites();
    o.ClientHelloExtensions = &received;
    o.ServerHelloExtensions = &answer;
    o.TicketCount = 2;
    o.ReceiveTimeout = 10000;
    auto chain = identity_.tls;
    o.OnCertificateRequest = [chain](zq::TObject*, const std::vector<zq::TBytes>&, zq::TJxTlsCertificateList& out) {
      out.clear();
      out.push_back(chain);
    };
    if (setup_) setup_(o);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    zq::TSecureController c(&o, [](zq::TRecordLayer* rl, zq::TJxSecurityOptions* opt) {
      return std::unique_ptr<zq::THandshakeLayer>(std::make_unique<zq::TServerHandshakeLayer>(rl, opt));
    });
    c.OnSend = [fd](const uint8_t* b, int32_t n) { zqtest::SendAll(fd, b, static_cast<size_t>(n)); };
    c.OnReceive = [fd](uint8_t* b, int32_t n) -> int32_t {
      const ssize_t r = ::recv(fd, b, static_cast<size_t>(n), 0);
      return r < 0 ? 0 : static_cast<int32_t>(r);
    };
    c.Start();
    auto* layer = static_cast<zq::TServerHandshakeLayer*>(c.RecordLayer().HandshakeLayer());
    ++handshakes_;
    if (layer->SessionResumed()) ++resumed_;
    lastVersion_ = layer->GetProtocolVersion();
    std::string line;
    uint8_t buf[1024];
    while (line.find('\n') == std::string::npos) {
      const int32_t n = c.ReadNoWait(buf, sizeof buf);
      if (n <= 0) return;
      line.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    line.resize(line.find('\n'));
    std::reverse(line.begin(), line.end());
    line += "\n";
    c.Write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
    c.Shutdown();
  }

  const ServerIdentity& identity_;
  std::function<void(zq::TJxSecurityOptions&)> setup_;
  zqtest::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string errors_;
  std::atomic<int> handshakes_{0}, resumed_{0};
  std::atomic<zq::TJxSSLProtocol> lastVersion_{zq::TJxSSLProtocol::spSsl3};
};

}  // namespace tlstest
