// Full TLS 1.3 handshakes of our client with our server (over a socket
// pair, the server on a thread of its own, an ECDSA P-256 certificate,
// TLS_AES_128_GCM_SHA256) per key-share group, beside the key agreements
// per second `openssl speed` gives for the same groups in the same run. A
// handshake holds two key pairs made, two shared secrets, one signature
// made and checked, and the key schedule on both sides.
//
// Usage: bench_tlshandshake [handshakes per group, default 200]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "OpensslSpeed.h"
#include "pki/JxCertificate.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLClient.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxServerHandshakeLayer.h"

using namespace zq;

namespace {

using G = TJxKExNamedGroupType;

void Wire(TSecureController& c, int fd) {
  c.OnSend = [fd](const uint8_t* b, int32_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return;
      b += w;
      n -= static_cast<int32_t>(w);
    }
  };
  c.OnReceive = [fd](uint8_t* b, int32_t n) -> int32_t {
    const ssize_t r = ::recv(fd, b, static_cast<size_t>(n), 0);
    return r < 0 ? 0 : static_cast<int32_t>(r);
  };
}

const std::vector<TJxSSLCipherAlgorithm> kSuite = {TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256};

void Handshake(G group, const std::shared_ptr<TJxTlsCertificate>& identity) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::thread server([&] {
    TTLSHelloExtensions received, answer;
    TJxSecurityOptions o;
    o.IsServer = true;
    o.Protocols = ProtocolBit(TJxSSLProtocol::spTls13);
    o.CipherAlgorithms = kSuite;
    o.ClientHelloExtensions = &received;
    o.ServerHelloExtensions = &answer;
    o.OnCertificateRequest = [&](TObject*, const std::vector<TBytes>&, TJxTlsCertificateList& out) {
      out.assign(1, identity);
    };
    TSecureController c(&o, [](TRecordLayer* rl, TJxSecurityOptions* opt) {
      return std::unique_ptr<THandshakeLayer>(std::make_unique<TServerHandshakeLayer>(rl, opt));
    });
    Wire(c, fds[1]);
    try {
      c.Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server: %s\n", e.what());
    }
  });
  {
    TTLSHelloExtensions hello, answer;
    // The group offered alone, with its share: no retry request.
    hello.FindOrAdd<TTLSSupportedGroupsExtension>()->Add(group);
    hello.FindOrAdd<TTLSKeyShareExtension>()->Add(group);
    hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    TJxSecurityOptions o;
    o.Protocols = ProtocolBit(TJxSSLProtocol::spTls13);
    o.CipherAlgorithms = kSuite;
    o.ClientHelloExtensions = &hello;
    o.ServerHelloExtensions = &answer;
    // The certificate's signature is checked; its chain is not the subject.
    o.TrustServerCertificate = true;
    TSecureController c(&o, [](TRecordLayer* rl, TJxSecurityOptions* opt) {
      return std::unique_ptr<THandshakeLayer>(std::make_unique<TClientHandshakeLayer>(rl, opt));
    });
    Wire(c, fds[0]);
    try {
      c.Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "client: %s\n", e.what());
      std::exit(1);
    }
    ::shutdown(fds[0], SHUT_RDWR);
  }
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  char dir[] = "/tmp/zqbench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string d = dir;
  CommandOutput("cd " + d +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench "
                "-keyout key.pem -out cert.pem 2>/dev/null");
  TJxCertificate certificate;
  certificate.ImportFromFile(d + "/cert.pem");
  certificate.GetKey()->ImportFromFile(d + "/key.pem", "");
  const auto identity = TJxTlsX509Certificate::Wrap(&certificate);

  // openssl's key agreements per second: "+F5:index:bits:ops:time" for
  // ECDH, "+F8:..." for FFDH.
  const std::string speed = CommandOutput("openssl speed -mr -seconds 1 ecdhx25519 ecdhp256 ffdh2048 2>/dev/null");
  auto opensslRate = [&](const std::string& kind, const std::string& bits) {
    for (size_t at = 0; at < speed.size();) {
      const size_t end = std::min(speed.find('\n', at), speed.size());
      const std::string line = speed.substr(at, end - at);
      at = end + 1;
      if (line.rfind(kind + ":", 0) != 0) continue;
      const size_t b = line.find(':', kind.size() + 1);
      if (b == std::string::npos || line.compare(b + 1, bits.size() + 1, bits + ":") != 0) continue;
      return std::atof(line.c_str() + b + bits.size() + 2);
    }
    return 0.0;
  };

  struct Case {
    G group;
    const char* name;
    std::string kind, bits;
  } cases[] = {{G::kex_x25519, "x25519", "+F5", "253"},
               {G::kex_secp256r1, "P-256", "+F5", "256"},
               {G::kex_ffDHE2048, "ffdhe2048", "+F8", "2048"}};
  std::printf("| group | our handshakes/s | ms each | openssl key agreements/s | handshake / 1 agreement |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    Handshake(c.group, identity);  // warm-up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) Handshake(c.group, identity);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ours = count / s;
    const double theirs = opensslRate(c.kind, c.bits);
    std::printf("| %s | %.0f | %.3f | %.0f | %.2fx |\n", c.name, ours, 1000.0 / ours, theirs,
                theirs > 0 ? theirs / ours : 0.0);
  }
  CommandOutput("rm -rf " + d);
  return 0;
}
