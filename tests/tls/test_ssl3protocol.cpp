// SSL 3.0: the key expansion, record MAC, Finished and CertificateVerify
// hashes against values computed from RFC 6101's formulas with hashlib
// (tests/vectors/tls/ssl3.json, gen_ssl3_vectors.py), and records written
// and read under the keys the protocol object derives. No peer of ours
// speaks SSL 3.0 any more; our own client and server meet in the handshake
// tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TlsTestKit.h"
#include "common/Vectors.h"
#include "tls/JxSsl3Protocol.h"

using namespace zq;
using namespace tlstest;
using zqtest::BytesField;
using zqtest::ToHex;

namespace {

const zqtest::json& Vectors() {
  // Loaded on the first call and kept until the program ends, so the tests can hold references
  // into it.
  static const zqtest::json v = zqtest::LoadVectors("tls/ssl3.json");
  return v;
}

TBytes Randoms() {
  // The client's random comes first, then the server's. This is the order of the master secret;
  // the key block uses the reverse.
  TBytes r = BytesField(Vectors(), "client_random");
  const TBytes s = BytesField(Vectors(), "server_random");
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

struct TSsl3Host {
  TJxSecurityOptions options;
  std::unique_ptr<TRecordLayer> recordLayer;
  explicit TSsl3Host(bool server) {
    options.Protocols = ProtocolBit(TJxSSLProtocol::spSsl3);
    options.IsServer = server;
    recordLayer = std::make_unique<TRecordLayer>(&options, TestLayerClass());
    const TBytes r = Randoms();
    // Both sides get the same randoms in the same order, client first. ComputeMasterSecret and
    // CreateCipherSuite are handed none by the tests, so they must be in place before either is
    // called.
    std::copy(r.begin(), r.end(), Layer().Randoms().begin());
  }
  TTestHandshakeLayer& Layer() { return TestLayer(*recordLayer); }
  // The cast is unchecked. It holds because the options allow SSL 3.0 alone, so the layer's
  // protocol object is the SSL 3.0 one; the first test confirms this with GetProtocol.
  TSsl3HandshakeProtocol& P() { return *static_cast<TSsl3HandshakeProtocol*>(Layer().Protocol()); }
};

TEST(Ssl3Protocol, MasterSecretAndKeyBlock) {
  TSsl3Host host(false);
  ASSERT_EQ(host.P().GetProtocol(), TJxSSLProtocol::spSsl3);
  host.P().ComputeMasterSecret(BytesField(Vectors(), "pre_master_secret"), {}, "master secret");
  EXPECT_EQ(ToHex(host.P().MasterSecret()), Vectors().at("master_secret").get<std::string>());
  // The order of the randoms matters to every byte.
  TSsl3DeriveBytes swapped(BytesField(Vectors(), "pre_master_secret"), false, Randoms());
  // Passing false takes the same Randoms() in the key block's order, server first, so the result
  // differs from the master secret although secret and randoms are the same.
  const TBytes other = swapped.GetBytes(48);
  EXPECT_EQ(ToHex(other), Vectors().at("master_swapped_randoms").get<std::string>());
  // This is sure only because the inputs are fixed: with other vectors a byte or two could match
  // by chance.
  for (size_t i = 0; i < 48; ++i) EXPECT_NE(other[i], host.P().MasterSecret()[i]) << i;
  // 416 bytes in pieces, then nothing more.
  TSsl3DeriveBytes block(host.P().MasterSecret(), false, Randoms());
  // Output is made in MD5 blocks of 16 bytes, and 100 is 6 blocks and 4 bytes. The 12 bytes left
  // over must be kept for the next call, or the second piece would start in the wrong place.
  TBytes all = block.GetBytes(100);
  const TBytes rest = block.GetBytes(316);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(ToHex(all), Vectors().at("key_block_416").get<std::string>());
  // The salts run from A to 26 times Z, which gives 26 * 16 = 416 bytes. There is no further
  // letter, so even one more byte is an error.
  EXPECT_EQ(CodeOf([&] { block.GetBytes(1); }), seSsl3PseudoRandomError);
  // The two randoms are 32 bytes each, so 63 is one short.
  EXPECT_EQ(CodeOf([&] { TSsl3DeriveBytes(TBytes(48, 1), true, TBytes(63, 0)); }), seInvalidInputArgs);
}

TEST(Ssl3Protocol, RecordMac) {
  for (const auto& v : Vectors().at("macs")) {
    const TJxHashKind kind = v.at("hash") == "md5" ? hkMD5 : hkSHA1;
    TSsl3RecordMAC mac(BytesField(v, "key"), kind);
    const TBytes data = BytesField(v, "data");
    // As the record layer feeds it: seq, type, length, then the data.
    const uint8_t head[11] = {0, 0, 0, 0, 0, 0, 0, 5, 23, static_cast<uint8_t>(data.size() >> 8),
                              static_cast<uint8_t>(data.size())};
    // The second round on the same object must give the same MAC, so Initialize and HashFinal may
    // leave nothing behind from the first.
    for (int round = 0; round < 2; ++round) {
      mac.Initialize();
      // The SSL 3.0 MAC covers 11 bytes before the data, where TLS has 13: the version is not part
      // of it.
      mac.HashCore(head, 0, 11);
      mac.HashCore(data.data(), 0, static_cast<int32_t>(data.size()));
      EXPECT_EQ(ToHex(mac.HashFinal()), v.at("mac").get<std::string>());
    }
  }
  EXPECT_EQ(CodeOf([] { TSsl3RecordMAC(TBytes(), hkMD5); }), seInvalidInputArgs);
  try {
    // SSL 3.0 defines its pads only for MD5 and SHA-1, 48 and 40 bytes long, so another hash is
    // refused in the constructor.
    TSsl3RecordMAC(TBytes(16, 1), hkSHA256);
    FAIL() << "SHA-256 accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("HashAlg"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("TSsl3RecordMAC.Create"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TSsl3HandshakeMac(TBytes(48, 1), hkSHA384, HashKindClass(hkSHA384)->Create()), Exception);
}

TEST(Ssl3Protocol, FinishedAndCertificateVerifyHashes) {
  TSsl3Host client(false), server(true);
  const TBytes transcript = BytesField(Vectors(), "transcript");
  for (TSsl3Host* h : {&client, &server}) {
    // Both sides get the same secret and transcript, so what one side writes the other can check.
    // The server's expected Finished is computed over this same transcript, without the client's
    // Finished added.
    h->P().SetMasterSecret(BytesField(Vectors(), "master_secret"));
    h->P().AddHandshakeData(transcript.data(), static_cast<int32_t>(transcript.size()));
  }
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htFinished);
  client.P().WriteFinished(m);
  EXPECT_EQ(ToHex(TBytes(m.Body().begin(), m.Body().end())), Vectors().at("client_finished").get<std::string>());
  // 36 bytes are an MD5 hash of 16 followed by a SHA-1 hash of 20.
  EXPECT_NO_THROW(server.P().CheckFinished(m.Body().data(), 36));
  const TBytes serverFinished = BytesField(Vectors(), "server_finished");
  EXPECT_NO_THROW(client.P().CheckFinished(serverFinished.data(), 36));
  EXPECT_EQ(CodeOf([&] { client.P().CheckFinished(serverFinished.data(), 35); }), seInvalidMessage);
  TBytes longer = serverFinished;
  longer.push_back(0);
  EXPECT_EQ(CodeOf([&] { client.P().CheckFinished(longer.data(), 37); }), seInvalidMessage);
  // The client is given its own Finished. The length is right, but the hash includes the sender,
  // so a message sent back to its author must fail.
  EXPECT_EQ(CodeOf([&] { client.P().CheckFinished(m.Body().data(), 36); }), seHashVerificationNotCorrespond);
  // This still matches after a Finished was written and several were checked, so those steps must
  // work on copies of the running hashes.
  EXPECT_EQ(ToHex(client.P().KeyedTranscriptHash({})), Vectors().at("certificate_verify").get<std::string>());
}

// The key block's pieces in place: MAC secrets, keys and (for a block
// cipher only) IVs; a record one side writes, the other reads.
TEST(Ssl3Protocol, KeysProtectRecordsBothWays) {
  const TBytes keyBlock = BytesField(Vectors(), "key_block_416");
  for (auto suite : {TJxSSLCipherAlgorithm::caRSA_RC4_128_MD5, TJxSSLCipherAlgorithm::caRSA_3DES_168_CBC_SHA}) {
    SCOPED_TRACE(std::string(TCipherSuites::CipherAlgorithmToName(suite)));
    const auto& info = SuiteInfo(suite);
    TSsl3Host client(false), server(true);
    for (TSsl3Host* h : {&client, &server}) {
      h->Layer().SessionInfo().CipherAlgorithm = suite;
      h->P().SetMasterSecret(BytesField(Vectors(), "master_secret"));
    }
    auto c = client.P().CreateCipherSuite(suite, kDirectionBoth);
    auto s = server.P().CreateCipherSuite(suite, kDirectionBoth);
    // The MAC secrets stand at the front of the key block, client first, so this length, 16 for
    // MD5 or 20 for SHA-1, marks the end of the client's.
    const size_t mac = static_cast<size_t>(info.MacLength());
    // The client's write MAC is keyed with the first MAC secret.
    TSsl3RecordMAC expected(TBytes(keyBlock.begin(), keyBlock.begin() + static_cast<long>(mac)), info.Hash);
    const TBytes probe = {1, 2, 3};
    EXPECT_EQ(ToHex(c->WriteMAC->ComputeHashBuffer(probe.data(), 3)), ToHex(expected.ComputeHashBuffer(probe.data(), 3)));
    // The server's read side must use the same secret as the client's write side; a mix-up of the
    // roles would show here before any record is sent.
    EXPECT_EQ(ToHex(s->ReadMAC->ComputeHashBuffer(probe.data(), 3)), ToHex(expected.ComputeHashBuffer(probe.data(), 3)));
    // Records: client writes, server reads (and back).
    client.recordLayer->SetWriteProtection(c->WriteCipher, {}, c->WriteMAC);
    // The empty argument is the fixed nonce that only AEAD ciphers take. The IV for 3DES comes
    // from the key block and is already in the cipher object.
    server.recordLayer->SetReadProtection(s->ReadCipher, {}, s->ReadMAC);
    server.recordLayer->SetWriteProtection(s->WriteCipher, {}, s->WriteMAC);
    client.recordLayer->SetReadProtection(c->ReadCipher, {}, c->ReadMAC);
    client.Layer().SetHandshaking(false);
    server.Layer().SetHandshaking(false);
    TRecordMessage toServer, toClient;
    TReceiveBuffer atServer(4096), atClient(4096);
    // Several records are needed because state carries over: RC4 continues its key stream and 3DES
    // chains from the last block of the previous record, while the sequence number in the MAC goes
    // up.
    for (int i = 0; i < 3; ++i) {
      const std::string text = "SELECT " + std::to_string(i);
      client.recordLayer->WriteRecords(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                       TJxContentType::ctApplicationData);
      const TBytes wire = Drain(*client.recordLayer);
      EXPECT_EQ(wire[1], 3);
      EXPECT_EQ(wire[2], 0);  // SSL 3.0 record version
      Feed(*server.recordLayer, toServer, atServer, wire);
      EXPECT_EQ(ReadAll(atServer), TBytes(text.begin(), text.end()));
      server.recordLayer->WriteRecords(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                       TJxContentType::ctApplicationData);
      Feed(*client.recordLayer, toClient, atClient, Drain(*server.recordLayer));
      EXPECT_EQ(ReadAll(atClient), TBytes(text.begin(), text.end()));
    }
    // A flipped byte fails the MAC.
    client.recordLayer->WriteRecords(probe.data(), 3, TJxContentType::ctApplicationData);
    TBytes wire = Drain(*client.recordLayer);
    // With RC4 this changes one bit of the MAC. With 3DES it garbles the whole last block, which
    // holds MAC bytes and the padding length, and the error is the same.
    wire.back() ^= 1;
    EXPECT_EQ(CodeOf([&] { Feed(*server.recordLayer, toServer, atServer, wire); }), seCorruptMessage);
  }
  TSsl3Host host(false);
  host.P().SetMasterSecret(TBytes(48, 1));
  // AEAD suites belong to TLS 1.2 and SSL 3.0 has no record form for them, so the request is
  // refused even though a master secret is set.
  EXPECT_EQ(CodeOf([&] { host.P().CreateCipherSuite(TJxSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256, kDirectionBoth); }),
            seInvalidCipherAlgorithm);
}

}  // namespace
