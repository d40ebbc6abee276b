// Test helpers for the SSH packet layer: a sending and a receiving packet
// object keyed alike for one cipher and MAC, and the parse loop of a
// receiver over a byte stream.
#pragma once

#include <string>
#include <vector>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipher.h"
#include "ssh/JxSSH2DataHandler.h"

namespace zqtest {

using zq::TBytes;
using SA = zq::TJxSymmetricAlgorithm;
using HA = zq::TJxHMACAlgorithm;

struct SshProtection {
  SA cipher;
  HA mac;  // ignored for the AEAD ciphers
};

inline bool IsAeadCipher(SA c) { return c == SA::saAES128_gcm || c == SA::saAES256_gcm || c == SA::saChacha20Poly1305; }

inline bool IsEtmMac(HA m) {
  return m == HA::hmacSHA2_256_etm || m == HA::hmacSHA2_512_etm || m == HA::hmacSHA2_224_etm ||
         m == HA::hmacSHA2_384_etm || m == HA::hmacSHA1_etm;
}

inline TBytes Pattern(size_t n, uint8_t start) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
  return b;
}

// Keys packet for one direction with fixed key material: key bytes from
// keySeed, IV bytes from keySeed + 1, MAC key from keySeed + 2.
inline void KeyPacket(zq::TSsh2Packet& packet, const SshProtection& p, bool outgoing, uint8_t keySeed = 0x10) {
  using namespace zq;
  const auto direct = [outgoing](TSymmetricAlgorithm& c) { return outgoing ? c.CreateEncryptor() : c.CreateDecryptor(); };
  if (p.cipher == SA::saChacha20Poly1305) {
    const TBytes keys = Pattern(64, keySeed);
    TRef<TSymmetricAlgorithm> header = CipherFactory::CreateCipher(p.cipher, TBytes(keys.begin() + 32, keys.end()), {});
    TRef<TSymmetricAlgorithm> body = CipherFactory::CreateCipher(p.cipher, TBytes(keys.begin(), keys.begin() + 32), {});
    dynamic_cast<TCipher_Chacha20Poly1305&>(*header).RawPoly1305 = true;
    dynamic_cast<TCipher_Chacha20Poly1305&>(*body).RawPoly1305 = true;
    packet.SetKeys(direct(*header), direct(*body), true, nullptr);
    return;
  }
  const TBytes key = Pattern(static_cast<size_t>(CipherFactory::GetKeySize(p.cipher)), keySeed);
  const TBytes iv = Pattern(static_cast<size_t>(CipherFactory::GetIVSize(p.cipher)), keySeed + 1);
  TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipher(p.cipher, key, iv);
  if (IsAeadCipher(p.cipher)) {
    packet.SetKeys(direct(*c), nullptr, true, nullptr);
    return;
  }
  const TBytes macKey = Pattern(static_cast<size_t>(CipherFactory::GetHMACSize(p.mac)), keySeed + 2);
  packet.SetKeys(direct(*c), nullptr, IsEtmMac(p.mac), CipherFactory::CreateHMAC(p.mac, macKey));
}

inline std::string Describe(const SshProtection& p) {
  std::string s(zq::CipherFactory::CipherToSSHName(p.cipher));
  if (!IsAeadCipher(p.cipher)) s += "+" + std::string(zq::CipherFactory::HMACToSSHName(p.mac));
  return s;
}

// Every cipher with a plain and an encrypt-then-MAC HMAC, and the AEADs.
inline std::vector<SshProtection> AllProtections() {
  std::vector<SshProtection> all;
  for (int c = 0; c < zq::TJxSymmetricAlgorithmCount; ++c) {
    const auto cipher = static_cast<SA>(c);
    if (IsAeadCipher(cipher)) {
      all.push_back({cipher, HA::hmacSHA2_256});
    } else {
      all.push_back({cipher, HA::hmacSHA2_256});
      all.push_back({cipher, HA::hmacSHA2_512_etm});
    }
  }
  for (int m = 0; m < zq::TJxHMACAlgorithmCount; ++m) all.push_back({SA::saAES128_ctr, static_cast<HA>(m)});
  return all;
}

// An empty receive buffer, one per thread, reused. A socket's buffer is a
// quarter of a megabyte, filled with zeros when made; the fuzz loops parse
// thousands of mutants, and under the thread sanitizer making a buffer for
// each was most of their time. Only the bytes between the offsets are ever
// read, so a reused buffer parses as a new one. Each helper has a buffer
// of its own: a handler a dispatched packet reaches may parse what was sent
// while the packet is still in its buffer.
enum class PacketBufferUse { Streams, Dispatch };
inline zq::TDataPacket& EmptyDataPacket(PacketBufferUse use) {
  thread_local zq::TDataPacket buffers[2];
  zq::TDataPacket& data = buffers[static_cast<int>(use)];
  data.ReadOffset = data.EndOffset = zq::TDataPacket::kStartOffset;
  return data;
}

// Feeds stream to receiver in pieces of chunk bytes (as the socket would)
// and returns the payloads it yields.
inline std::vector<TBytes> ParseStream(zq::TSsh2Packet& receiver, const TBytes& stream, size_t chunk) {
  zq::TDataPacket& data = EmptyDataPacket(PacketBufferUse::Streams);
  std::vector<TBytes> payloads;
  size_t pos = 0;
  for (;;) {
    int32_t needed = 0;
    while (receiver.TryParse(data, needed)) {
      payloads.push_back(receiver.PayloadBytes());
      data.Compact();
    }
    if (pos >= stream.size()) break;
    const size_t n = std::min(chunk, stream.size() - pos);
    data.EnsureSpace(static_cast<int32_t>(n));
    std::copy(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(pos + n),
              data.Data.begin() + data.EndOffset);
    data.EndOffset += static_cast<int32_t>(n);
    pos += n;
  }
  return payloads;
}

}  // namespace zqtest
