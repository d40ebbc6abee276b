// The client handshake against openssl s_server.
#include <gtest/gtest.h>

#include "pki/JxCertificate.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLExtensions.h"
#include "tls/TlsPeers.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace tlstest;

namespace {

TEST(OpenSslPeer, FirstHandshake) {
  const auto& certs = TestCertificates::Get();
  if (!certs.Ok()) GTEST_SKIP() << certs.Error();
  ServerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.File("server-rsa.pem"),
                        "-key", certs.File("server-rsa.key"), "-rev", "-tls1_2"},
                       "ACCEPT", certs.Scratch("s1.log"));
  ASSERT_TRUE(server.Ok()) << server.Log();
  TZqVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), TIPVersion::ivIPv4);
  vio.SetTimeout(5);
  vio.Connect();
  TTLSHelloExtensions hello, answered;
  hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
  hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
  TJxSecurityOptions o;
  o.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
  o.CipherAlgorithms = {TJxSSLCipherAlgorithm::caECDHE_RSA_AES_128_GCM_SHA256};
  o.ClientHelloExtensions = &hello;
  o.ServerHelloExtensions = &answered;
  auto ca = std::make_unique<TJxCertificate>();
  ca->ImportFromFile(certs.File("ca.pem"));
  o.CACertificate = TJxTlsX509Certificate::Wrap(ca.get());
  o.HostName = "127.0.0.1";
  TSecureController c(&o, [](TRecordLayer* rl, TJxSecurityOptions* opt) {
    return std::make_unique<TClientHandshakeLayer>(rl, opt);
  });
  c.OnSend = [&](const uint8_t* b, int32_t n) { vio.Write(b, 0, n); };
  c.OnReceive = [&](uint8_t* b, int32_t n) { return vio.ReadNoWait(b, 0, n); };
  c.Start();
  const std::string line = "hello there\n";
  c.Write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
  uint8_t buf[64];
  int32_t got = c.ReadNoWait(buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ereht olleh\n");
}

}  // namespace
