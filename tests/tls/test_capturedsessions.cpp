// Whole TLS sessions between openssl s_client and s_server, captured on
// the wire with s_client's key log (tests/vectors/tls/sessions.json, written
// by capture_tls_sessions.py), replayed through our record layer:
//
// - TLS 1.0 to 1.2: the key block comes from the logged master secret
//   through our PRF; every protected record decrypts and authenticates; the
//   Finished of both sides equals what our PRF computes over the transcript.
// - TLS 1.3: the traffic keys derived from the logged secrets (by Python,
//   from the RFC's HKDF-Expand-Label) open every record.
// - Both directions' application data come out as sent (the server answers
//   each line reversed).
// - Where the wire form is deterministic (every AEAD suite, TLS 1.0 CBC with
//   its chained IV, TLS 1.3), our writer re-protects each plaintext into the
//   very bytes openssl sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "TlsTestKit.h"
#include "common/Vectors.h"
#include "tls/JxHandshakeProtocol.h"

using namespace zq;
using namespace tlstest;
using zqtest::ToHex;

namespace {

struct Keys13 {
  TBytes Key, IV;
};

struct Session {
  const zqtest::json& vec;
  bool tls13 = false;
  TJxSSLCipherAlgorithm suite = TJxSSLCipherAlgorithm::caNone;
  TJxSSLProtocol version = TJxSSLProtocol::spTls1;
  // Readers: [kC2S] has the server role, [kS2C] the client role. Mirrors
  // write what the sender of that direction wrote.
  TJxSecurityOptions readerOptions[2], mirrorOptions[2];
  std::unique_ptr<TRecordLayer> reader[2], mirror[2];
  TRecordMessage message[2];
  TReceiveBuffer appData[2]{TReceiveBuffer(16384), TReceiveBuffer(16384)};
  TBytes reassembly[2];
  TBytes pending[2];
  bool protectedRead[2] = {false, false};
  // Keys the mirror takes at its next protected record.
  std::function<void(const TBytes& record)> mirrorKeys[2];
  int finishedChecked = 0;
  int recordsCompared = 0;
  TBytes lastPlain;
  bool lastWasHandshake = false;

  explicit Session(const zqtest::json& v) : vec(v) {
    for (int d = 0; d < 2; ++d) {
      for (TJxSecurityOptions* o : {&readerOptions[d], &mirrorOptions[d]})
        o->Protocols = ProtocolBit(TJxSSLProtocol::spTls1) | ProtocolBit(TJxSSLProtocol::spTls11) |
                       ProtocolBit(TJxSSLProtocol::spTls12);
      readerOptions[d].IsServer = d == kC2S;
      mirrorOptions[d].IsServer = d == kS2C;
      reader[d] = std::make_unique<TRecordLayer>(&readerOptions[d], TestLayerClass());
      mirror[d] = std::make_unique<TRecordLayer>(&mirrorOptions[d], TestLayerClass());
      auto& layer = TestLayer(*reader[d]);
      layer.OnHandshake = [this, d](std::span<const uint8_t> r) { return OnHandshake(static_cast<Dir>(d), r); };
      layer.OnChangeCipherSpec = [this, d](std::span<const uint8_t>) { return OnChangeCipherSpec(static_cast<Dir>(d)); };
    }
  }

  TTestHandshakeLayer& Layer(int d) { return TestLayer(*reader[d]); }

  Keys13 Key13(const char* name) {
    return {zqtest::BytesField(vec, std::string(name) + "_key"), zqtest::BytesField(vec, std::string(name) + "_iv")};
  }

  void Install13(Dir d, const char* name) {
    const Keys13 k = Key13(name);
    TKeys keys{k.Key, k.IV, {}};
    InstallRead(*reader[d], suite, keys);
    protectedRead[d] = true;
    mirrorKeys[d] = [this, d, keys](const TBytes&) { InstallWrite(*mirror[d], suite, keys); };
  }

  // Below TLS 1.3: the keys of the sender of direction d from our key block.
  void Install12(Dir d) {
    auto cs = Layer(d).Protocol()->CreateCipherSuite(suite, kDirectionBoth);
    reader[d]->SetReadProtection(cs->ReadCipher, cs->ReadIV, cs->ReadMAC);
    protectedRead[d] = true;
    mirrorKeys[d] = [this, d](const TBytes& record) {
      // The sender's write half, as the other reader (same role as the
      // sender) computes it.
      auto w = Layer(1 - d).Protocol()->CreateCipherSuite(suite, kDirectionBoth);
      TBytes iv = w->WriteIV;
      if (SuiteInfo(suite).IsAEAD() && iv.size() == 4) iv.insert(iv.end(), record.begin() + 5, record.begin() + 13);
      mirror[d]->SetWriteProtection(w->WriteCipher, iv, w->WriteMAC);
    };
  }

  int OnChangeCipherSpec(Dir d) {
    if (!tls13) Install12(d);
    return kRecordHandled;
  }

  void OnMessage(Dir d, const TBytes& msg) {
    auto m = THandshakeMessage::CreateFromData(msg, 0);
    switch (m.MessageType()) {
      case TJxHandshakeType::htClientHello: {
        m.ReadInt16();
        const auto random = m.ReadSpan(32);
        for (int i = 0; i < 2; ++i) std::copy(random.begin(), random.end(), Layer(i).Randoms().begin());
        break;
      }
      case TJxHandshakeType::htServerHello: {
        const uint32_t legacy = m.ReadInt16();
        const auto random = m.ReadSpan(32);
        m.Skip(m.ReadInt8());
        suite = TCipherSuites::CodeToCipherAlgorithm(static_cast<uint16_t>(m.ReadInt16()));
        m.ReadInt8();
        TTLSHelloExtensions ext;
        ext.Parse(m, false);
        auto* sv = ext.Find<TTLSSupportedVersionsExtension>();
        tls13 = sv != nullptr && sv->SelectedVersion == TJxSSLProtocol::spTls13;
        version = tls13 ? TJxSSLProtocol::spTls13 : TJxSSLVersionHelper::VersionToProtocol(legacy >> 8, legacy & 0xFF);
        for (int i = 0; i < 2; ++i) {
          std::copy(random.begin(), random.end(), Layer(i).Randoms().begin() + 32);
          Layer(i).SessionInfo().CipherAlgorithm = suite;
          Layer(i).SetProvisionalVersion(version);
          TestLayer(*mirror[i]).SetProvisionalVersion(version);
          TestLayer(*mirror[i]).SessionInfo().CipherAlgorithm = suite;
          if (!tls13) Layer(i).Protocol()->SetMasterSecret(zqtest::BytesField(vec, "master_secret"));
        }
        ASSERT_NE(suite, TJxSSLCipherAlgorithm::caNone);
        if (tls13) {
          Install13(kS2C, "server_handshake");
          Install13(kC2S, "client_handshake");
        }
        break;
      }
      case TJxHandshakeType::htFinished:
        if (!tls13) {
          // The side reading this Finished checks the sender's label.
          const auto body = m.Body();
          Layer(d).Protocol()->CheckFinished(body.data(), static_cast<int32_t>(body.size()));
          ++finishedChecked;
        } else {
          Install13(d, d == kS2C ? "server_application" : "client_application");
        }
        reader[d]->SetHandshaking(false);
        break;
      default:
        break;
    }
    if (!tls13)
      for (int i = 0; i < 2; ++i)
        if (Layer(i).Protocol()) Layer(i).Protocol()->AddHandshakeData(msg.data(), static_cast<int32_t>(msg.size()));
  }

  int OnHandshake(Dir d, std::span<const uint8_t> r) {
    lastPlain.assign(r.begin(), r.end());
    lastWasHandshake = true;
    ForEachMessage(reassembly[d], r, [&](const TBytes& m) { OnMessage(d, m); });
    return kRecordContinue;
  }

  bool Deterministic() const {
    const auto& info = SuiteInfo(suite);
    return info.IsAEAD() || tls13 || version == TJxSSLProtocol::spTls1;
  }

  void Record(Dir d, const TBytes& record) {
    const bool wasProtected = protectedRead[d];
    // Keys set while the previous record was read belong to this one.
    if (wasProtected && mirrorKeys[d]) {
      mirrorKeys[d](record);
      mirrorKeys[d] = nullptr;
    }
    const int64_t before = appData[d].GetDataLength();
    lastWasHandshake = false;
    const uint8_t headerType = record[0];
    int32_t needed = 0;
    int status = 0;
    try {
      status = Feed(*reader[d], message[d], appData[d], record, &needed);
    } catch (const EJxError& e) {
      FAIL() << (d == kC2S ? "client" : "server") << " record " << ToHex(TBytes(record.begin(), record.begin() + 5))
             << ": " << e.what();
    }
    ASSERT_EQ(needed, 0) << "a whole record was fed";
    if (!wasProtected || !Deterministic()) return;
    // The plaintext of this record and its real type.
    TBytes plain;
    TJxContentType type;
    if (lastWasHandshake) {
      plain = lastPlain;
      type = TJxContentType::ctHandshake;
    } else if (appData[d].GetDataLength() > before) {
      TBytes all = ReadAll(appData[d]);
      plain.assign(all.end() - (static_cast<int64_t>(all.size()) - before), all.end());
      for (uint8_t c : all) received[d].push_back(c);
      type = TJxContentType::ctApplicationData;
    } else if (status == kRecordShutdown) {
      plain = {1, 0};
      type = TJxContentType::ctAlert;
    } else if (headerType == 23 || headerType == 22) {
      plain.clear();  // an empty fragment
      type = TJxContentType::ctApplicationData;
    } else {
      return;
    }
    mirror[d]->WriteRecords(plain.data(), static_cast<int32_t>(plain.size()), type);
    EXPECT_EQ(ToHex(Drain(*mirror[d])), ToHex(record));
    ++recordsCompared;
  }

  TBytes received[2];

  void Run() {
    for (const auto& chunk : vec["chunks"]) {
      const Dir d = chunk["dir"] == "c2s" ? kC2S : kS2C;
      const TBytes data = zqtest::BytesField(chunk, "data");
      TBytes& p = pending[d];
      p.insert(p.end(), data.begin(), data.end());
      while (p.size() >= 5) {
        const size_t n = 5 + ((p[3] << 8) | p[4]);
        if (p.size() < n) break;
        Record(d, TBytes(p.begin(), p.begin() + static_cast<long>(n)));
        if (::testing::Test::HasFatalFailure()) return;
        p.erase(p.begin(), p.begin() + static_cast<long>(n));
      }
    }
    for (int d = 0; d < 2; ++d) {
      const TBytes rest = ReadAll(appData[d]);
      received[d].insert(received[d].end(), rest.begin(), rest.end());
    }
  }
};

}  // namespace

TEST(CapturedSessions, ReplayThroughTheRecordLayer) {
  const auto sessions = zqtest::LoadVectors("tls/sessions.json");
  ASSERT_GE(sessions.size(), 11u);
  for (const auto& v : sessions) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Session s(v);
    s.Run();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string sent = v["message_ascii"];
    EXPECT_EQ(std::string(s.received[kC2S].begin(), s.received[kC2S].end()), sent);
    std::string line = sent.substr(0, sent.size() - 1);
    std::reverse(line.begin(), line.end());
    EXPECT_EQ(std::string(s.received[kS2C].begin(), s.received[kS2C].end()), line + "\n");
    if (!s.tls13) {
      EXPECT_EQ(s.finishedChecked, 2);
    }
    if (s.Deterministic()) {
      EXPECT_GE(s.recordsCompared, 3);
    }
  }
}
