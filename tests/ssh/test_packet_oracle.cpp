// Packet protection checked against an independent implementation on
// python3-cryptography: streams we seal are opened there and streams
// sealed there are opened here, for CTR and CBC with HMAC, encrypt-then-MAC,
// AES-GCM and chacha20-poly1305@openssh.com, across several packets (so the
// counters, nonces and sequence numbers carry over).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SshPacketKit.h"
#include "common/PythonOracle.h"
#include "common/Vectors.h"
#include "crypto/JxRNG.h"

using namespace zq;
using namespace zqtest;

namespace {

// The kind is the word handed to the Python script. Both AES-GCM rows share one word and differ
// only in the length of the key field.
struct OracleCase {
  SshProtection protection;
  const char* kind;
};

// The path is relative, so the tests must run from the directory that holds tests/. If the file
// cannot be opened, the result is an empty script, not an error.
std::string Script() {
  std::ifstream f("tests/ssh/packet_oracle.py");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives three fields, key, IV and MAC key, with "-" for one that the protection lacks. The
// patterns must match those of KeyPacket: seed 0x21 fills the key, 0x22 the IV and 0x23 the MAC
// key. ChaCha20-Poly1305 takes 64 bytes because it uses two 32-byte keys.
std::string KeyFields(const SshProtection& p, uint8_t seed) {
  if (p.cipher == SA::saChacha20Poly1305) return ToHex(Pattern(64, seed)) + " - -";
  std::string s = ToHex(Pattern(static_cast<size_t>(CipherFactory::GetKeySize(p.cipher)), seed)) + " " +
                  ToHex(Pattern(static_cast<size_t>(CipherFactory::GetIVSize(p.cipher)), seed + 1)) + " ";
  if (IsAeadCipher(p.cipher)) return s + "-";
  return s + ToHex(Pattern(static_cast<size_t>(CipherFactory::GetHMACSize(p.mac)), seed + 2));
}

const OracleCase kCases[] = {
    {{SA::saAES128_ctr, HA::hmacSHA2_256}, "ctr-sha256"},
    {{SA::saAES256_ctr, HA::hmacSHA2_512}, "ctr-sha512"},
    {{SA::saAES192_ctr, HA::hmacSHA1}, "ctr-sha1"},
    {{SA::saAES256_cbc, HA::hmacSHA2_256}, "cbc-sha256"},
    {{SA::saAES128_ctr, HA::hmacSHA2_256_etm}, "ctr-etm-sha256"},
    {{SA::saAES256_ctr, HA::hmacSHA2_512_etm}, "ctr-etm-sha512"},
    {{SA::saAES128_gcm, HA::hmacSHA2_256}, "gcm"},
    {{SA::saAES256_gcm, HA::hmacSHA2_256}, "gcm"},
    {{SA::saChacha20Poly1305, HA::hmacSHA2_256}, "chacha"},
};

// Six packets per stream, so with the start below they carry the numbers 0xFFFFFFFE, 0xFFFFFFFF,
// 0, 1, 2 and 3.
const size_t kSizes[] = {1, 5, 16, 31, 200, 4096};
constexpr uint32_t kFirstSequence = 0xFFFFFFFEu;  // wraps within the stream

}  // namespace

TEST(SshPacketOracle, SealedHereOpenedByPython) {
  std::string input;
  std::vector<std::string> expected;
  for (const OracleCase& c : kCases) {
    TSsh2Packet s;
    KeyPacket(s, c.protection, true, 0x21);
    s.SetSequenceNumber(kFirstSequence);
    TBytes stream;
    std::string payloads;
    // One sender seals all sizes; a new one per packet would not test that counters and nonces
    // carry over.
    for (size_t n : kSizes) {
      const TBytes payload = Pattern(n, static_cast<uint8_t>(n + 1));
      // The padding is drawn from the random generator, so the test compares opened payloads and
      // not wire bytes.
      s.Build(payload, *JxRandomGenerator());
      stream.insert(stream.end(), s.WireData(), s.WireData() + s.WireLength());
      payloads += (payloads.empty() ? "" : ",") + ToHex(payload);
    }
    input += std::string("open ") + c.kind + " " + KeyFields(c.protection, 0x21) + " " +
             std::to_string(kFirstSequence) + " " + ToHex(stream) + "\n";
    expected.push_back(payloads);
  }
  const auto out = RunPythonOracle(Script(), input);
  // The loop below indexes both lists by the size of the output, so a missing or extra line must
  // stop the test here.
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << Describe(kCases[i].protection);
}

TEST(SshPacketOracle, SealedByPythonOpenedHere) {
  std::string input, payloadList;
  // The pattern seed is the size cut to a byte, so 4096 gives 0; the check at the end repeats the
  // same cast.
  for (size_t n : kSizes) payloadList += (payloadList.empty() ? "" : ",") + ToHex(Pattern(n, static_cast<uint8_t>(n)));
  for (const OracleCase& c : kCases)
    input += std::string("seal ") + c.kind + " " + KeyFields(c.protection, 0x33) + " " +
             std::to_string(kFirstSequence) + " " + payloadList + "\n";
  const auto out = RunPythonOracle(Script(), input);
  ASSERT_EQ(out.size(), std::size(kCases));
  for (size_t i = 0; i < out.size(); ++i) {
    TSsh2Packet r;
    KeyPacket(r, kCases[i].protection, false, 0x33);
    r.SetSequenceNumber(kFirstSequence);
    // Pieces of 97 bytes do not line up with 16-byte blocks, so packets arrive split at uneven
    // places.
    const auto payloads = ParseStream(r, FromHex(out[i]), 97);
    ASSERT_EQ(payloads.size(), std::size(kSizes)) << Describe(kCases[i].protection);
    for (size_t k = 0; k < payloads.size(); ++k)
      EXPECT_EQ(payloads[k], Pattern(kSizes[k], static_cast<uint8_t>(kSizes[k]))) << Describe(kCases[i].protection);
  }
}
