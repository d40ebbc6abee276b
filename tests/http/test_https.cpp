// https addresses through the TLS I/O handler installed as the HTTP
// client's secure handler: a request and a revocation-list download from
// Python's http.server behind TLS, with the server's certificate checked
// against the system store (the test CA standing in for it) and refused
// when it names another host.
#include <gtest/gtest.h>

#include <fstream>

#include "http/ZqHttp.h"
#include "pki/JxCryptoAPIStorage.h"
#include "tls/SSLIOHandler.h"
#include "tls/TlsPeers.h"
#include "transport/ZqWebHandler.h"

using namespace zq;
using namespace tlstest;

namespace {

constexpr const char* kServer = R"(
import http.server, os, ssl, sys
os.chdir(sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), http.server.SimpleHTTPRequestHandler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("READY", flush=True)
srv.serve_forever()
)";

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
    std::ofstream(TestCertificates::Get().Scratch("page.txt")) << "over TLS\n";
    bundle_ = SystemRootBundle();
    SetSystemRootBundle(TestCertificates::Get().File("ca.pem"));
    FreeSystemCertificateStores();
    SetDefaultSecureIOHandler(&handler_);
  }
  void TearDown() override {
    SetDefaultSecureIOHandler(nullptr);
    SetSystemRootBundle(bundle_);
    FreeSystemCertificateStores();
  }
  static std::unique_ptr<ServerProcess> Serve(const std::string& cert) {
    const auto& c = TestCertificates::Get();
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kServer, c.Scratch(""), "{port}", c.File(cert + ".pem"),
                                 c.File(cert + ".key")},
        "READY", c.Scratch(cert + "-https.log"));
  }

  TSSLIOHandler handler_;
  std::string bundle_;
};

TEST_F(Https, RequestsAndDownloadsOverTheTlsHandler) {
  auto server = Serve("server-rsa");
  ASSERT_TRUE(server->Ok()) << server->Log();
  const std::string url = "https://localhost:" + std::to_string(server->Port()) + "/page.txt";
  TZqHttpWebRequest request(url);
  EXPECT_EQ(request.GetResponse()->ReadAsString(), "over TLS\n");
  const TBytes body = HttpDownloadCRL(url, nullptr, 1000, 10000);
  EXPECT_EQ(std::string(body.begin(), body.end()), "over TLS\n");
}

TEST_F(Https, AServerOfAnotherNameIsRefused) {
  auto server = Serve("wronghost");
  ASSERT_TRUE(server->Ok()) << server->Log();
  TZqHttpWebRequest request("https://localhost:" + std::to_string(server->Port()) + "/page.txt");
  try {
    request.GetResponse();
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("The certificate subject name is not complies the server DNS name"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
