// The TLS 1.3 key schedule against real peers' sessions
// (tests/vectors/tls/tls13_schedule.json, written by
// capture_tls13_schedule.py: openssl s_client against gnutls-serv and
// openssl s_server, with s_client's key log and its saved resumption PSK).
// Published RFC 8448 traces are not at hand; these captures take their
// place.
//
// - PSK-only key exchange (psk_ke): nothing but the PSK and the transcript
//   enters the schedule, so every secret our schedule derives must equal
//   the logged one byte for byte: handshake and application traffic
//   secrets, the KeyUpdate successors, the binders (external and
//   resumption), and the resumption PSK of the next connection, which
//   passes through our resumption master secret.
// - HelloRetryRequest with (EC)DHE: the binder recomputed over
//   message_hash, the retry request and the second ClientHello; both
//   Finished values over the restarted transcript, from the logged
//   handshake secrets.
// - Every record of both directions opens with our traffic keys.
// Also: HKDF against Wycheproof, the schedule's edge cases, and mutation
// loops over the message readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "TlsTestKit.h"
#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "crypto/JxHash.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxTls13Protocol.h"

using namespace zq;
using namespace tlstest;
using zqtest::FromHex;
using zqtest::ToHex;

namespace {

// A HelloRetryRequest travels as a ServerHello with this fixed random, which is how OnMessage
// tells the two apart. The comparison is made on text, so the constant must keep the letter case
// that ToHex writes.
constexpr const char* kHrrRandom = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";

// A client-role protocol object on a handshake layer of its own.
struct TProtocolHost {
  // The record layer is given the address of this member. Declared first, options is destroyed
  // after the layer; it can also still be changed after construction, as the ticket test does with
  // TicketLifetime.
  TJxSecurityOptions options;
  std::unique_ptr<TRecordLayer> recordLayer;
  explicit TProtocolHost(TJxSSLCipherAlgorithm suite, bool server = false) {
    options.Protocols = ProtocolBit(TJxSSLProtocol::spTls13);
    options.IsServer = server;
    recordLayer = std::make_unique<TRecordLayer>(&options, TestLayerClass());
    // The suite decides which hash the key schedule runs on, so it has to be set before a secret
    // is derived: 32-byte secrets for the SHA-256 suites, 48-byte ones for SHA-384.
    TestLayer(*recordLayer).SessionInfo().CipherAlgorithm = suite;
  }
  TTestHandshakeLayer& Layer() { return TestLayer(*recordLayer); }
  // The cast is unchecked. It holds because the constructor enables TLS 1.3 alone.
  TTls13HandshakeProtocol& P() { return *static_cast<TTls13HandshakeProtocol*>(Layer().Protocol()); }
};

struct TCapturedMessage {
  Dir Direction;
  TBytes Bytes;
};

// One captured connection replayed through our schedule.
struct TReplay {
  // A reference into the loaded JSON, so the vectors must outlive the replay.
  const zqtest::json& conn;
  TJxSSLCipherAlgorithm suite;
  TBytes psk;  // the PSK the connection may use (external or resumption)
  bool externalPsk;
  TProtocolHost host;
  TJxSecurityOptions readerOptions[2];
  // One reader for each direction, each opening what the other side sealed. The host derives the
  // secrets and the readers do the decrypting; Install carries the keys from one to the other.
  std::unique_ptr<TRecordLayer> reader[2];
  TRecordMessage message[2];
  TReceiveBuffer appData[2]{TReceiveBuffer(16384), TReceiveBuffer(16384)};
  // The start of a handshake message whose rest has not arrived yet, held for each direction until
  // a later record completes it.
  TBytes reassembly[2];
  std::vector<TCapturedMessage> messages;
  std::vector<TBytes> resumptionPsks;
  TJxSSLSessionInfo session;
  // Set when the ServerHello carries no key share. Every schedule input is then known and the
  // derived secrets are compared with the log; otherwise the logged secrets are loaded and just
  // what follows from them is checked.
  bool fullSchedule = false;
  int retryRequests = 0;
  int bindersChecked = 0;
  int finishedChecked = 0;
  int keyUpdates[2] = {0, 0};

  TReplay(const zqtest::json& c, TJxSSLCipherAlgorithm s, TBytes key, bool external)
      : conn(c), suite(s), psk(std::move(key)), externalPsk(external), host(s) {
    for (int d = 0; d < 2; ++d) {
      readerOptions[d].Protocols = ProtocolBit(TJxSSLProtocol::spTls13);
      // The reader of client-to-server records plays the server, the other one the client.
      readerOptions[d].IsServer = d == kC2S;
      reader[d] = std::make_unique<TRecordLayer>(&readerOptions[d], TestLayerClass());
      TestLayer(*reader[d]).SessionInfo().CipherAlgorithm = s;
      // The callback captures this, so a replay must stay where it was built. It runs inside Feed,
      // which lets a message change the keys before the next record is opened.
      TestLayer(*reader[d]).OnHandshake = [this, d](std::span<const uint8_t> r) {
        return OnHandshake(static_cast<Dir>(d), r);
      };
    }
  }

  TTls13HandshakeProtocol& P() { return host.P(); }
  int32_t H() { return P().GetHashSize(); }

  // A label or index that the log lacks gives an empty result. The KeyUpdate cases take that as
  // nothing to compare, while in the other comparisons it shows up as a mismatch.
  TBytes Logged(const std::string& label, size_t index = 0) {
    const auto& k = conn.at("keylog");
    if (!k.contains(label) || k.at(label).size() <= index) return {};
    return FromHex(k.at(label).at(index).get<std::string>());
  }

  // Client role: its write keys protect c2s, its read keys s2c.
  void Install(int direction) {
    // The suite object may hold a cipher for one direction and null for the other. The null checks
    // leave the reader of the other direction on its present keys, which matters because the two
    // sides change keys at different moments.
    auto cs = P().CreateCipherSuite(suite, direction);
    if (cs->WriteCipher) reader[kC2S]->SetReadProtection(cs->WriteCipher, cs->WriteIV, nullptr);
    if (cs->ReadCipher) reader[kS2C]->SetReadProtection(cs->ReadCipher, cs->ReadIV, nullptr);
  }

  void CheckBinder(THandshakeMessage& m, const TBytes& msg) {
    TTLSHelloExtensions ext;
    // Steps over the fixed part of a ClientHello to reach the extensions: version, 32-byte random,
    // session id, cipher suites and compression methods, the last three with length prefixes of
    // one, two and one byte.
    m.ReadInt16();
    m.Skip(32);
    m.Skip(m.ReadInt8());
    m.Skip(m.ReadInt16());
    m.Skip(m.ReadInt8());
    ext.Parse(m, true);
    auto* offered = ext.Find<TTLSPreSharedKeyExtension>();
    if (offered == nullptr) return;
    ASSERT_FALSE(psk.empty());
    // The cut made below assumes a single binder at the end of the message, which holds with
    // exactly one identity.
    ASSERT_EQ(offered->GetIdentityCount(), 1);
    const TBytes& binder = offered->GetIdentity(0)->Binder;
    // A binder covers the hello up to the binder list. pre_shared_key is the last extension, so
    // what goes is the list length (2 bytes), the binder length (1) and the binder: 35 bytes with
    // SHA-256, 51 with SHA-384.
    const std::span<const uint8_t> partial(msg.data(), msg.size() - binder.size() - 3);
    TBytes expected;
    if (externalPsk) {
      // "ext binder" is not ours to derive; the functions it is made of are.
      const TBytes early = P().HKDFExtract({}, psk);
      // The label separates external PSKs from resumption ones, so the same key bytes give
      // different binders in the two roles.
      const TBytes key = P().DeriveSecret(early, "ext binder", P().GetEmptyHash());
      const TBytes finished = P().HKDFExpandLabel(key, "finished", {}, H());
      // The transcript so far goes in ahead of the cut hello. It is empty for a first ClientHello;
      // after a retry it holds message_hash and the retry request.
      TRef<THashAlgorithm> h = P().CreateHandshakeHash();
      const auto t = P().Transcript();
      h->HashCore(t.data(), 0, static_cast<int32_t>(t.size()));
      h->HashCore(partial.data(), 0, static_cast<int32_t>(partial.size()));
      const TBytes digest = h->HashFinal();
      THMAC mac(P().GetHashClass(), finished);
      expected = mac.ComputeHashBuffer(digest.data(), digest.size());
    } else {
      expected = P().ComputeBinderFromPsk(psk, partial);
    }
    EXPECT_EQ(ToHex(expected), ToHex(binder)) << "binder of ClientHello " << retryRequests + 1;
    ++bindersChecked;
  }

  void OnMessage(Dir d, const TBytes& msg) {
    messages.push_back({d, msg});
    auto m = THandshakeMessage::CreateFromData(msg, 0);
    // Adding to the transcript is left to each case because the right moment differs: a hello
    // after its binder check, a Finished after its own verification, and tickets and key updates
    // not at all.
    auto add = [&] { P().AddHandshakeData(msg.data(), static_cast<int32_t>(msg.size())); };
    switch (m.MessageType()) {
      case TJxHandshakeType::htClientHello:
        // The binder is computed over the transcript before this hello, so the check must come
        // before add().
        CheckBinder(m, msg);
        add();
        break;
      case TJxHandshakeType::htServerHello: {
        m.ReadInt16();
        const TBytes random = m.ReadBytes(32);
        if (ToHex(random) == kHrrRandom) {
          ++retryRequests;
          // The hash of the first ClientHello has to be saved before the restart, which replaces
          // the transcript with a message_hash built from it. The retry request is then added on
          // top, and no secrets are derived from it.
          P().SaveTranscriptHash();
          P().RestartTranscript();
          add();
          break;
        }
        // The handshake traffic secrets cover the transcript through the ServerHello, so it goes
        // in before they are computed.
        add();
        m.Skip(m.ReadInt8());
        EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(static_cast<uint16_t>(m.ReadInt16())), suite);
        m.ReadInt8();
        TTLSHelloExtensions ext;
        ext.Parse(m, false);
        const bool pskAccepted = ext.Find<TTLSPreSharedKeyExtension>() != nullptr;
        // Offering a PSK does not mean the server took it. Without its pre_shared_key extension in
        // the ServerHello the early secret starts from an empty PSK.
        P().ComputeEarlySecret(pskAccepted ? psk : TBytes());
        if (ext.Find<TTLSKeyShareExtension>() == nullptr) {
          ASSERT_TRUE(pskAccepted);
          fullSchedule = true;
          // With no Diffie-Hellman exchange, a run of zeros as long as the hash takes the place of
          // the shared secret: 32 bytes for SHA-256, 48 for SHA-384.
          P().ComputeHandshakeSecret(TBytes(static_cast<size_t>(H()), 0));
          EXPECT_EQ(ToHex(P().ClientHandshakeTrafficSecret()), ToHex(Logged("CLIENT_HANDSHAKE_TRAFFIC_SECRET")));
          EXPECT_EQ(ToHex(P().ServerHandshakeTrafficSecret()), ToHex(Logged("SERVER_HANDSHAKE_TRAFFIC_SECRET")));
        } else {
          // The shared secret cannot be had from the capture, so the logged secrets are loaded.
          // The last argument selects the stage: true for handshake secrets, false for application
          // ones.
          P().SetTrafficSecrets(Logged("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), Logged("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                                true);
        }
        // Both sides encrypt from the message after the ServerHello, so both readers need their
        // keys before the next record.
        Install(kDirectionBoth);
        break;
      }
      case TJxHandshakeType::htFinished:
        if (d == kS2C) {
          const auto body = m.Body();
          // A Finished is a MAC over the transcript before it. Adding the message first would make
          // the right value fail.
          EXPECT_NO_THROW(P().CheckFinished(body.data(), static_cast<int32_t>(body.size()))) << "server Finished";
          ++finishedChecked;
          add();
          if (fullSchedule) {
            // The application secrets cover the transcript through the server's Finished, so this
            // comes after add().
            P().ComputeApplicationSecrets();
            EXPECT_EQ(ToHex(P().ClientApplicationTrafficSecret()), ToHex(Logged("CLIENT_TRAFFIC_SECRET_0")));
            EXPECT_EQ(ToHex(P().ServerApplicationTrafficSecret()), ToHex(Logged("SERVER_TRAFFIC_SECRET_0")));
          } else {
            P().SetTrafficSecrets(Logged("CLIENT_TRAFFIC_SECRET_0"), Logged("SERVER_TRAFFIC_SECRET_0"), false);
          }
          // The server moves to application keys here, but the client's remaining handshake
          // messages still come under its handshake keys. Its reader changes in the client
          // Finished case.
          Install(kDirectionRead);
          reader[kS2C]->SetHandshaking(false);
        } else {
          // The client's Finished is produced anew by the code under test and compared whole,
          // header included, with the captured one. As with the server's, it is built before the
          // captured message enters the transcript.
          THandshakeMessage mine;
          mine.Init(TJxHandshakeType::htFinished);
          P().WriteFinished(mine);
          mine.Complete();
          EXPECT_EQ(ToHex(TBytes(mine.Bytes().begin(), mine.Bytes().end())), ToHex(msg)) << "client Finished";
          ++finishedChecked;
          add();
          Install(kDirectionWrite);
          reader[kC2S]->SetHandshaking(false);
          // The resumption master secret covers the client's Finished as well, so it is derived
          // after add(). With loaded traffic secrets there is no master secret to derive it from,
          // hence the condition.
          if (fullSchedule) P().ComputeResumptionSecret();
        }
        break;
      case TJxHandshakeType::htNewSessionTicket:
        P().ReadNewSessionTicket(m, session);
        // The ticket just read is the last in the session. Its nonce makes the PSK its own, so
        // several tickets of one connection give different keys.
        if (fullSchedule)
          resumptionPsks.push_back(P().HKDFExpandLabel(P().ResumptionMasterSecret(), "resumption",
                                                       session.Tickets.Items(session.Tickets.Count() - 1)->Nonce,
                                                       H()));
        break;
      case TJxHandshakeType::htKeyUpdate:
        if (d == kC2S) {
          P().UpdateClientTrafficSecret();
          // The index is the number of updates seen before this one, so the first update is
          // compared with entry 0; the counter goes up after the comparison.
          if (TBytes logged = Logged("CLIENT_TRAFFIC_SECRET_N", static_cast<size_t>(keyUpdates[d])); !logged.empty()) {
            EXPECT_EQ(ToHex(P().ClientApplicationTrafficSecret()), ToHex(logged));
          }
          // The KeyUpdate itself still came under the old keys; the new ones apply from the
          // sender's next record.
          Install(kDirectionWrite);
        } else {
          P().UpdateServerTrafficSecret();
          if (TBytes logged = Logged("SERVER_TRAFFIC_SECRET_N", static_cast<size_t>(keyUpdates[d])); !logged.empty()) {
            EXPECT_EQ(ToHex(P().ServerApplicationTrafficSecret()), ToHex(logged));
          }
          Install(kDirectionRead);
        }
        ++keyUpdates[d];
        break;
      default:
        // The other handshake messages are not examined, but they must be hashed, or the Finished
        // values after them would not match.
        add();
        break;
    }
  }

  int OnHandshake(Dir d, std::span<const uint8_t> r) {
    ForEachMessage(reassembly[d], r, [&](const TBytes& m) { OnMessage(d, m); });
    return kRecordContinue;
  }

  void Run() {
    // A captured chunk can end in the middle of a record, so each direction keeps its unread bytes
    // here.
    TBytes stream[2];
    for (const auto& chunk : conn.at("chunks")) {
      const Dir d = chunk.at("dir").get<std::string>() == "c2s" ? kC2S : kS2C;
      const TBytes bytes = FromHex(chunk.at("data").get<std::string>());
      stream[d].insert(stream[d].end(), bytes.begin(), bytes.end());
      // Whole records only, in the order they crossed.
      ByteReader r(stream[d]);
      size_t used = 0;
      // A record header has five bytes: type, two for the version, two for the length. With 130
      // bytes waiting, a first record of 100 is cut out at 105; if the next one announces 60, its
      // 25 bytes so far wait for the following chunk.
      while (r.Remaining() >= 5) {
        r.Skip(3);
        const size_t length = r.U16BE();
        if (r.Remaining() < length) break;
        r.Skip(length);
        // Records are fed in capture order across both directions, because a message in one can
        // install keys for the other. Feeding one whole direction first would find the keys
        // missing.
        const TBytes record(stream[d].begin() + static_cast<long>(used),
                            stream[d].begin() + static_cast<long>(used + 5 + length));
        used += 5 + length;
        int32_t needed = 0;
        try {
          Feed(*reader[d], message[d], appData[d], record, &needed);
        } catch (const EJxError& e) {
          if (e.ErrorCode() == seFailureAlert) continue;  // a peer's alert at the end
          // FAIL() leaves Run alone, so the caller has to look at HasFailure() before it goes on.
          FAIL() << (d == kC2S ? "client" : "server") << " record: " << e.what();
        }
      }
      // The offsets in used count from the start of the buffer, so the bytes are removed after the
      // loop and not record by record.
      stream[d].erase(stream[d].begin(), stream[d].begin() + static_cast<long>(used));
    }
  }
};

std::string AsText(const TBytes& b) { return std::string(b.begin(), b.end()); }

class Tls13Schedule : public ::testing::TestWithParam<int> {};

TEST_P(Tls13Schedule, CapturedChain) {
  const auto vectors = zqtest::LoadVectors("tls/tls13_schedule.json");
  const auto& chain = vectors.at(static_cast<size_t>(GetParam()));
  SCOPED_TRACE(chain.at("name").get<std::string>());
  const TJxSSLCipherAlgorithm suite = TCipherSuites::NameToCipherAlgorithm(chain.at("suite").get<std::string>());
  const bool pskOnly = chain.contains("external_psk");
  TBytes psk = pskOnly ? FromHex(chain.at("external_psk").get<std::string>()) : TBytes();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    const auto& conn = chain.at("connections").at(i);
    // Just the first connection of a PSK chain uses the external key. The second resumes with a
    // ticket PSK, and its binder is checked through ComputeBinderFromPsk.
    TReplay replay(conn, suite, psk, pskOnly && i == 0);
    replay.Run();
    if (HasFailure()) return;
    // These counts show that the checks inside the callbacks ran; a replay that met no Finished
    // would otherwise pass without testing anything.
    EXPECT_EQ(replay.finishedChecked, 2);
    EXPECT_EQ(replay.fullSchedule, pskOnly);
    const std::string sent = AsText(ReadAll(replay.appData[kC2S]));
    const std::string answered = AsText(ReadAll(replay.appData[kS2C]));
    EXPECT_NE(sent.find("first line"), std::string::npos);
    EXPECT_NE(sent.find("second line"), std::string::npos);
    EXPECT_FALSE(answered.empty());
    EXPECT_EQ(replay.keyUpdates[kC2S], 1);
    const TBytes saved = FromHex(conn.at("saved_psk").get<std::string>());
    if (pskOnly) {
      // The PSK s_client saved from the last ticket came out of our
      // resumption master secret and that ticket's nonce.
      ASSERT_FALSE(replay.resumptionPsks.empty());
      EXPECT_EQ(ToHex(replay.resumptionPsks.back()), ToHex(saved));
      EXPECT_EQ(replay.keyUpdates[kS2C], 1);
    } else {
      EXPECT_EQ(replay.retryRequests, 1);
      EXPECT_NE(answered.find("enil tsrif"), std::string::npos);
    }
    // Both connections offer a PSK except the first of a certificate chain.
    EXPECT_EQ(replay.bindersChecked, pskOnly || i == 1 ? 1 + replay.retryRequests : 0);
    psk = saved;  // the second connection resumes with it
  }
}

// Range leaves out its end, so the parameters are the chain indexes 0 to 4. A chain appended to
// the vector file goes untested until the 5 is raised.
INSTANTIATE_TEST_SUITE_P(Captured, Tls13Schedule, ::testing::Range(0, 5));

// --- HKDF -------------------------------------------------------------------------------------

TEST(Tls13Hkdf, WycheproofExtractAndExpand) {
  for (const char* file : {"wycheproof/hkdf_sha256_test.json", "wycheproof/hkdf_sha384_test.json"}) {
    const bool sha384 = std::string(file).find("384") != std::string::npos;
    TProtocolHost host(sha384 ? TJxSSLCipherAlgorithm::caAES_256_GCM_SHA384 : TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
    int valid = 0, invalid = 0;
    const auto vectors = zqtest::LoadVectors(file);
    for (const auto& group : vectors.at("testGroups"))
      for (const auto& t : group.at("tests")) {
        SCOPED_TRACE(t.at("tcId").get<int>());
        const TBytes prk = host.P().HKDFExtract(zqtest::BytesField(t, "salt"), zqtest::BytesField(t, "ikm"));
        const int32_t size = t.at("size").get<int32_t>();
        if (t.at("result") == "valid") {
          EXPECT_EQ(ToHex(host.P().HKDFExpand(prk, zqtest::BytesField(t, "info"), size)),
                    t.at("okm").get<std::string>());
          ++valid;
        } else {
          // HKDF can give at most 255 hash lengths of output, 8160 bytes with SHA-256 and 12240
          // with SHA-384. A request it cannot meet must be refused, not cut short.
          EXPECT_EQ(CodeOf([&] { host.P().HKDFExpand(prk, zqtest::BytesField(t, "info"), size); }),
                    seInvalidInputArgs);
          ++invalid;
        }
      }
    // The lower bounds keep a file that loads with few or no cases from passing unnoticed.
    EXPECT_GT(valid, 50);
    EXPECT_GT(invalid, 0);
  }
}

TEST(Tls13Hkdf, StreamReadsInPiecesAsAtOnce) {
  const TBytes key(32, 0x0B), info = {1, 2, 3};
  THMACDeriveKeyBytes whole(HashClassOf<THash_SHA2_256>(), info, key), pieces(HashClassOf<THash_SHA2_256>(), info, key);
  const TBytes all = whole.GetBytes(100);
  TBytes joined = pieces.GetBytes(31);
  // SHA-256 yields 32 bytes a block. The first read stops at 31, one byte short; the next ones
  // reach 32, 64 and 100, so they finish a block, take a whole one and run across a boundary.
  for (int n : {1, 32, 36}) {
    const TBytes more = pieces.GetBytes(n);
    joined.insert(joined.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all, joined);
  // Reset takes the stream back to its first byte; without it the next call would go on from byte
  // 100.
  pieces.Reset();
  EXPECT_EQ(pieces.GetBytes(100), all);
  EXPECT_EQ(CodeOf([&] { pieces.GetBytes(-1); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { THMACDeriveKeyBytes(HashClassOf<THash_SHA2_256>(), info, TBytes()); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { THMACDeriveKeyBytes(nullptr, info, key); }), seInvalidInputArgs);
}

// --- the schedule's edges ---------------------------------------------------------------------

TEST(Tls13Protocol, ExpandLabelRefusesLongContextWithDecodeError) {
  TProtocolHost host(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
  const TBytes secret(32, 1);
  // The context length is written in a single byte of the HKDF label, so 255 is the longest that
  // fits and 256 must be refused.
  EXPECT_EQ(host.P().HKDFExpandLabel(secret, "x", TBytes(255, 2), 32).size(), 32u);
  EXPECT_EQ(CodeOf([&] { host.P().HKDFExpandLabel(secret, "x", TBytes(256, 2), 32); }), seInvalidInputArgs);
  // The alert went out first: decode_error, fatal.
  EXPECT_EQ(SplitRecords(Drain(*host.recordLayer)).back().second, (TBytes{2, 50}));
}

TEST(Tls13Protocol, FinishedLengthAndContent) {
  TProtocolHost host(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256, true);
  auto& p = host.P();
  // The secrets are loaded again before each check, so that no case depends on what the one before
  // left. The end of the test shows why: a Finished that passes, or is written, leaves the client
  // handshake secret empty.
  p.SetTrafficSecrets(TBytes(32, 3), TBytes(32, 4), true);
  // A Finished one byte short of the SHA-256 length is a malformed message and gives a different
  // error from one of the right length with a wrong value.
  EXPECT_EQ(CodeOf([&] { p.CheckFinished(TBytes(31, 0).data(), 31); }), seInvalidMessage);
  p.SetTrafficSecrets(TBytes(32, 3), TBytes(32, 4), true);
  EXPECT_EQ(CodeOf([&] { p.CheckFinished(TBytes(32, 0).data(), 32); }), seHashVerificationNotCorrespond);
  // The right value, as the client computes it, passes on the server.
  TProtocolHost client(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
  client.P().SetTrafficSecrets(TBytes(32, 3), TBytes(32, 4), true);
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htFinished);
  client.P().WriteFinished(m);
  p.SetTrafficSecrets(TBytes(32, 3), TBytes(32, 4), true);
  EXPECT_NO_THROW(p.CheckFinished(m.Body().data(), static_cast<int32_t>(m.Body().size())));
  EXPECT_TRUE(p.ClientHandshakeTrafficSecret().empty());
  EXPECT_TRUE(client.P().ClientHandshakeTrafficSecret().empty());
}

TEST(Tls13Protocol, KeyUpdatesChainTrafficUpd) {
  TProtocolHost host(TJxSSLCipherAlgorithm::caAES_256_GCM_SHA384);
  auto& p = host.P();
  const TBytes start(48, 7);
  p.SetTrafficSecrets(start, TBytes(48, 8), false);
  p.UpdateClientTrafficSecret();
  p.UpdateClientTrafficSecret();
  // Each successor is expanded from the secret before it, not from the starting one, so two
  // updates equal two nested expansions. The server's secret must stay as it was.
  const TBytes once = p.HKDFExpandLabel(start, "traffic upd", {}, 48);
  EXPECT_EQ(p.ClientApplicationTrafficSecret(), p.HKDFExpandLabel(once, "traffic upd", {}, 48));
  EXPECT_EQ(p.ClientTrafficSecret(), p.ClientApplicationTrafficSecret());
  EXPECT_EQ(p.ServerTrafficSecret(), TBytes(48, 8));
}

TEST(Tls13Protocol, StagesInOrderOnly) {
  TProtocolHost host(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
  auto& p = host.P();
  // Each stage needs the secret left by the one before and refuses to run without it.
  EXPECT_EQ(CodeOf([&] { p.ComputeHandshakeSecret(TBytes(32, 1)); }), seInvalidOperation);
  EXPECT_EQ(CodeOf([&] { p.ComputeApplicationSecrets(); }), seInvalidOperation);
  p.ComputeEarlySecret({});
  // An empty PSK gives an early secret but no binder key, as there is no PSK to bind.
  EXPECT_TRUE(p.BinderKey().empty());
  p.ComputeHandshakeSecret(TBytes(32, 1));
  p.ComputeApplicationSecrets();
  p.ComputeResumptionSecret();
  // Deriving the resumption secret is the last use of the running secret, which is wiped then.
  // That is why a second call below is refused.
  EXPECT_TRUE(p.Secret().empty());
  EXPECT_EQ(p.ResumptionMasterSecret().size(), 32u);
  EXPECT_EQ(CodeOf([&] { p.ComputeResumptionSecret(); }), seInvalidOperation);
  // Record protection comes from AEAD suites only.
  EXPECT_EQ(CodeOf([&] { p.CreateCipherSuite(TJxSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA, kDirectionBoth); }),
            seInvalidInputArgs);
}

TEST(Tls13Protocol, RestartTranscriptHoldsMessageHash) {
  TProtocolHost host(TJxSSLCipherAlgorithm::caAES_256_GCM_SHA384);
  auto& p = host.P();
  const TBytes hello = HandshakeBytes(TBytes(100, 0x42), 1);
  p.AddHandshakeData(hello.data(), static_cast<int32_t>(hello.size()));
  p.SaveTranscriptHash();
  p.RestartTranscript();
  THash_SHA2_384 sha;
  // The synthetic message has type 254 and a three-byte length of 48, the size of a SHA-384 hash.
  // The hash covers the whole hello, its 4-byte header and the 100-byte body.
  TBytes expected = {254, 0, 0, 48};
  const TBytes h = sha.ComputeHashBuffer(hello.data(), hello.size());
  expected.insert(expected.end(), h.begin(), h.end());
  EXPECT_EQ(TBytes(p.Transcript().begin(), p.Transcript().end()), expected);
}

// A ClientHello with one identity: the binder the client writes is what a
// server accepting that ticket computes, also after a HelloRetryRequest;
// a ticket from another key is passed over.
TEST(Tls13Protocol, BindersWrittenAndSelected) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "after a retry request" : "first hello");
    TProtocolHost server(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256, true);
    server.options.TicketLifetime = 600;
    TJxSSLSessionInfo issued;
    issued.Protocol = TJxSSLProtocol::spTls13;
    issued.CipherAlgorithm = TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256;
    // The server runs all stages with an arbitrary shared secret because issuing a ticket needs
    // the resumption master secret at their end.
    server.P().ComputeEarlySecret({});
    server.P().ComputeHandshakeSecret(TBytes(32, 9));
    server.P().ComputeApplicationSecrets();
    server.P().ComputeResumptionSecret();
    THandshakeMessage nst;
    nst.Init(TJxHandshakeType::htNewSessionTicket);
    server.P().WriteNewSessionTicket(nst, issued);
    nst.Complete();
    // The client stores it.
    TProtocolHost client(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
    TJxSSLSessionInfo saved;
    auto received = THandshakeMessage::CreateFromData(nst.Bytes(), 0);
    const TBytes rms = server.P().ResumptionMasterSecret();
    // Same inputs, same resumption secret on the client.
    client.P().ComputeEarlySecret({});
    // The shared secret has to be the same bytes as on the server. Both transcripts are empty, so
    // the two sides arrive at the same resumption secret.
    client.P().ComputeHandshakeSecret(TBytes(32, 9));
    client.P().ComputeApplicationSecrets();
    client.P().ComputeResumptionSecret();
    client.P().ReadNewSessionTicket(received, saved);
    ASSERT_EQ(saved.Tickets.Count(), 1);
    EXPECT_EQ(saved.MasterSecret(), rms);
    // A ClientHello with the ticket.
    TTLSHelloExtensions ext;
    auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
    psk->AddIdentity(*saved.Tickets.Items(0));
    ext.Add(std::move(psk));
    TBytes prefix;
    if (retry) prefix = HandshakeBytes(TBytes(40, 0x11), 2);  // stands for message_hash and the request
    THandshakeMessage hello;
    hello.Init(TJxHandshakeType::htClientHello);
    // Filler as long as the smallest fixed part of a hello, 2 + 32 + 1 + 2 + 1 = 38 bytes. Its
    // contents are not parsed; the server skips the same 38 to reach the extensions.
    hello.WriteBuf(TBytes(38, 0x44));
    ext.Write(hello, false, TJxSSLProtocol::spTls13);
    // The length in the header is part of what the binder covers, so the message is completed
    // before WriteBinders fills the binder in.
    hello.Complete();
    client.P().AddHandshakeData(prefix.data(), static_cast<int32_t>(prefix.size()));
    client.P().WriteBinders(hello, saved.MasterSecret(), saved.Tickets.Items(0)->Nonce);
    // The server parses the hello and selects the identity.
    TProtocolHost server2(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256, true);
    server2.P().AddHandshakeData(prefix.data(), static_cast<int32_t>(prefix.size()));
    auto in = THandshakeMessage::CreateFromData(hello.Bytes(), 0);
    in.Skip(38);
    TTLSHelloExtensions parsed;
    parsed.Parse(in, true);
    TJxSSLSessionInfo session;
    // The result is the index of the accepted identity, or -1 for none. The hello is passed whole
    // as well as parsed, since the binder is computed over its bytes.
    EXPECT_EQ(server2.P().SelectResumptionTicket(THandshakeMessage::CreateFromData(hello.Bytes(), 0), parsed, session),
              0);
    EXPECT_EQ(session.MasterSecret(), rms);
    // A server whose transcript before the hello differs refuses the binder.
    TProtocolHost server3(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256, true);
    // One of the two cases always differs from the client: without a retry this server gets a
    // 44-byte prefix (4 of header, 40 of body) the client did not have, and after a retry it lacks
    // the one the client had.
    if (!retry) server3.P().AddHandshakeData(HandshakeBytes(TBytes(40, 0x11), 2).data(), 44);
    TJxSSLSessionInfo none;
    EXPECT_EQ(server3.P().SelectResumptionTicket(THandshakeMessage::CreateFromData(hello.Bytes(), 0), parsed, none),
              -1);
    // A refused binder must leave no early secret behind from the PSK that was tried.
    EXPECT_TRUE(server3.P().Secret().empty());
  }
}

// --- mutation loops over what a peer sends -----------------------------------------------------

TEST(Tls13Protocol, MutatedPeerMessagesRaiseCleanly) {
  const auto vectors = zqtest::LoadVectors("tls/tls13_schedule.json");
  std::vector<TCapturedMessage> samples;
  for (int chain : {0, 2}) {
    const auto& c = vectors.at(static_cast<size_t>(chain));
    const auto suite = TCipherSuites::NameToCipherAlgorithm(c.at("suite").get<std::string>());
    TReplay replay(c.at("connections").at(0), suite,
                   c.contains("external_psk") ? FromHex(c.at("external_psk").get<std::string>()) : TBytes(),
                   c.contains("external_psk"));
    replay.Run();
    samples.insert(samples.end(), replay.messages.begin(), replay.messages.end());
  }
  // Replay stops at its first failure, so this makes sure there are enough messages to mutate.
  ASSERT_GT(samples.size(), 8u);
  for (const TCapturedMessage& sample : samples) {
    const auto type = THandshakeMessage::CreateFromData(sample.Bytes, 0).MessageType();
    // An EJxError is the accepted answer to a malformed message; another kind of exception counts
    // as a failure.
    zqtest::FuzzAllowing(
        "tls13 peer message", sample.Bytes, [](const std::exception& e) { return dynamic_cast<const EJxError*>(&e) != nullptr; },
        [&](const TBytes& mutant) {
          // The header stays the sample's, its length fitted to the mutant.
          if (mutant.size() < 4) return;
          TBytes m = mutant;
          m[0] = sample.Bytes[0];
          const uint32_t bodyLength = static_cast<uint32_t>(m.size() - 4);
          // The length is stored in three bytes, high byte first: a mutant of 300 bytes has a body
          // of 296, written as 0, 1, 40. With a fitting header the changes reach the body parsers
          // instead of stopping at the length check.
          m[1] = static_cast<uint8_t>(bodyLength >> 16), m[2] = static_cast<uint8_t>(bodyLength >> 8),
          m[3] = static_cast<uint8_t>(bodyLength);
          // The host takes the role of the receiver, so client messages are read by a server. It
          // is built anew for each mutant, and no state passes from one to the next.
          TProtocolHost host(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256, sample.Direction == kC2S);
          // CheckFinished needs traffic secrets to compute a value to compare with; fixed ones
          // will do, since a mismatch is an accepted outcome.
          host.P().SetTrafficSecrets(TBytes(32, 1), TBytes(32, 2), true);
          auto msg = THandshakeMessage::CreateFromData(m, 0);
          TJxSSLSessionInfo session;
          TJxTlsCertificateList certificates;
          switch (type) {
            case TJxHandshakeType::htNewSessionTicket: host.P().ReadNewSessionTicket(msg, session); break;
            case TJxHandshakeType::htCertificateRequest: host.P().ReadCertificateRequest(msg); break;
            case TJxHandshakeType::htCertificate: host.P().ReadCertificateList(msg, certificates); break;
            case TJxHandshakeType::htFinished:
              host.P().CheckFinished(msg.Body().data(), static_cast<int32_t>(msg.Body().size()));
              break;
            case TJxHandshakeType::htClientHello: {
              msg.Skip(2 + 32);
              msg.Skip(msg.ReadInt8());
              msg.Skip(msg.ReadInt16());
              msg.Skip(msg.ReadInt8());
              TTLSHelloExtensions ext;
              ext.Parse(msg, true);
              // msg has been read up to its end by now, so the selection gets a fresh message over
              // the same bytes.
              host.P().SelectResumptionTicket(THandshakeMessage::CreateFromData(m, 0), ext, session);
              break;
            }
            default: break;
          }
        },
        200);
  }
}

}  // namespace
