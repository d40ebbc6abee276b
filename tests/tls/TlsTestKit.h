// Helpers of the TLS tests: a handshake layer whose record handlers the
// test supplies, cipher objects made from known keys, and the plumbing
// between a record layer's pipe and another's receive message.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "crypto/ErrorCodeOf.h"
#include "crypto/JxCipher.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxHMAC.h"
#include "tls/JxLayers.h"

namespace tlstest {

using namespace zq;

using zqtest::CodeOf;

// The two directions of a connection, as the captured sessions name them.
enum Dir { kC2S = 0, kS2C = 1 };

// The parts one after the other.
inline TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A handshake message of the given type around a body.
inline TBytes HandshakeBytes(const TBytes& body, uint8_t type = 1) {
  TBytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
              static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A handshake layer whose handshake and ChangeCipherSpec records go to the
// test.
class TTestHandshakeLayer : public THandshakeLayer {
 public:
  using THandshakeLayer::THandshakeLayer;
  std::function<int(std::span<const uint8_t>)> OnHandshake;
  std::function<int(std::span<const uint8_t>)> OnChangeCipherSpec;
  std::function<void()> OnStart;
  std::vector<TBytes> HandshakeRecords;
  int Renegotiations = 0;

  void StartHandshake() override {
    if (OnStart) OnStart();
  }
  void Renegotiate() override { ++Renegotiations; }
  void ProcessMessage(THandshakeMessage&) override {}
  void AfterMessage(TJxHandshakeType) override {}
  int ProcessHandshakeRecord(std::span<const uint8_t> r) override {
    HandshakeRecords.emplace_back(r.begin(), r.end());
    return OnHandshake ? OnHandshake(r) : kRecordContinue;
  }
  int ProcessChangeCipherSpec(std::span<const uint8_t> r) override {
    return OnChangeCipherSpec ? OnChangeCipherSpec(r) : kRecordHandled;
  }
};

inline TRecordLayer::THandshakeLayerFactory TestLayerClass() {
  return [](TRecordLayer* rl, TJxSecurityOptions* o) { return std::make_unique<TTestHandshakeLayer>(rl, o); };
}

inline TTestHandshakeLayer& TestLayer(TRecordLayer& rl) { return *static_cast<TTestHandshakeLayer*>(rl.HandshakeLayer()); }

// One direction's keys of a suite, as the key block would give them.
struct TKeys {
  TBytes Key, IV, MacKey;
};

inline TKeys MakeKeys(TJxSSLCipherAlgorithm suite, uint8_t fill, bool tls13 = false) {
  const auto& info = SuiteInfo(suite);
  TKeys k;
  k.Key.assign(info.KeyLength, fill);
  for (size_t i = 0; i < k.Key.size(); ++i) k.Key[i] = static_cast<uint8_t>(fill + 3 * i);
  k.IV.assign(tls13 ? 12 : info.IVLength, static_cast<uint8_t>(fill ^ 0x5A));
  for (size_t i = 0; i < k.IV.size(); ++i) k.IV[i] = static_cast<uint8_t>(k.IV[i] + i);
  if (!info.IsAEAD()) k.MacKey.assign(static_cast<size_t>(info.MacLength()), static_cast<uint8_t>(fill ^ 0xA5));
  return k;
}

inline TRef<TSymmetricAlgorithm> MakeCipher(TJxSSLCipherAlgorithm suite, const TKeys& k) {
  const auto& info = SuiteInfo(suite);
  TRef<TSymmetricAlgorithm> c = SuiteCipherClass(info.Cipher)->Create();
  c->SetMode(info.Mode);
  c->SetKey(k.Key);
  if (!info.IsAEAD() && !k.IV.empty()) c->SetIVBytes(k.IV);
  return c;
}

inline TRef<THashAlgorithm> MakeMac(TJxSSLCipherAlgorithm suite, const TKeys& k) {
  const auto& info = SuiteInfo(suite);
  if (info.IsAEAD()) return nullptr;
  return new THMAC(HashKindClass(info.Hash), k.MacKey);
}

inline void InstallWrite(TRecordLayer& rl, TJxSSLCipherAlgorithm suite, const TKeys& k) {
  rl.SetWriteProtection(MakeCipher(suite, k), SuiteInfo(suite).IsAEAD() ? k.IV : TBytes(), MakeMac(suite, k));
}

inline void InstallRead(TRecordLayer& rl, TJxSSLCipherAlgorithm suite, const TKeys& k) {
  rl.SetReadProtection(MakeCipher(suite, k), SuiteInfo(suite).IsAEAD() ? k.IV : TBytes(), MakeMac(suite, k));
}

// Everything the record layer has written and not yet taken.
inline TBytes Drain(TRecordLayer& rl) {
  TBytes out;
  TJxReadResult r;
  if (!rl.Pipe().Reader().TryRead(r)) return out;
  r.Buffer.ForEach([&](const uint8_t* p, int32_t n) { out.insert(out.end(), p, p + n); });
  rl.Pipe().Reader().AdvanceTo(r.Buffer.End());
  return out;
}

// Appends bytes to a receive message and processes what is complete.
inline int Feed(TRecordLayer& rl, TRecordMessage& message, TReceiveBuffer& appData, const TBytes& bytes,
                int32_t* neededOut = nullptr) {
  message.EnsureSpace(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(message.Buffer.data() + message.Count, bytes.data(), bytes.size());
  message.Count += static_cast<int32_t>(bytes.size());
  int32_t needed = 0;
  const int status = rl.ProcessRecords(message, appData, needed);
  if (neededOut) *neededOut = needed;
  return status;
}

inline TBytes ReadAll(TReceiveBuffer& b) {
  TBytes out(static_cast<size_t>(b.GetDataLength()));
  if (!out.empty()) b.Read(out.data(), 0, static_cast<int32_t>(out.size()));
  return out;
}

// Appends a handshake record's plaintext to the bytes held over from
// earlier records and hands each complete message (header included) to f.
inline void ForEachMessage(TBytes& held, std::span<const uint8_t> record, const std::function<void(const TBytes&)>& f) {
  held.insert(held.end(), record.begin(), record.end());
  size_t at = 0;
  while (held.size() - at >= 4) {
    const size_t n = 4 + ((held[at + 1] << 16) | (held[at + 2] << 8) | held[at + 3]);
    if (held.size() - at < n) break;
    f(TBytes(held.begin() + static_cast<long>(at), held.begin() + static_cast<long>(at + n)));
    at += n;
  }
  held.erase(held.begin(), held.begin() + static_cast<long>(at));
}

// The records of a byte stream: (type, body) pairs.
inline std::vector<std::pair<uint8_t, TBytes>> SplitRecords(const TBytes& stream) {
  std::vector<std::pair<uint8_t, TBytes>> out;
  ByteReader r(stream);
  while (!r.AtEnd()) {
    const uint8_t type = r.U8();
    r.Skip(2);
    out.emplace_back(type, r.CopyBytes(r.U16BE()));
  }
  return out;
}

// The description code of the first alert record in a byte stream, or -1.
inline int AlertIn(const TBytes& bytes) {
  for (auto& [type, body] : SplitRecords(bytes))
    if (type == 21 && body.size() == 2) return body[1];
  return -1;
}

// A plaintext record of the given content type (20 to 23) around a body.
inline TBytes PlainRecord(uint8_t type, const TBytes& body) {
  TBytes r = {type, 3, 3, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

}  // namespace tlstest
