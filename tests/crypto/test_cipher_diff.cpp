// Differential checks against implementations we did not write, with
// random keys, IVs and lengths (0 to 4096 bytes), in both directions:
// `openssl enc -nopad` for whole-block ECB/CBC and for CTR and RC4 at any
// length (the legacy provider for DES, Blowfish, RC2, RC4), and Python's
// cryptography package for GCM, ChaCha20-Poly1305, raw Poly1305 and the CBC
// final-partial-block rule (rebuilt there from ECB).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "CipherTestKit.h"
#include "EcOracle.h"
#include "common/PythonOracle.h"
#include "common/RunCommand.h"
#include "common/Vectors.h"

using namespace zq;
using namespace zqtest;

namespace {

// Compares our ciphers with OpenSSL and with Python on inputs drawn from generators with fixed
// seeds, so a failure can be repeated. The OpenSSL test runs one command per message, passing data
// through files in a temporary directory. The Python test first collects all requests as lines of
// text next to a parallel list of cases, runs the script once, then checks output line i against
// case i. The number and order of lines and cases therefore have to stay in step.
bool HaveOpenSsl() { return HaveTool("openssl"); }

// openssl enc over `in`; empty result with a failure when openssl fails.
TBytes OpenSslEnc(const TempDir& dir, const std::string& cipher, bool legacy, bool decrypt, const TBytes& key,
                  const TBytes& iv, const TBytes& in) {
  // The names in, out and err are reused by each call, so a directory serves one call at a time.
  WriteFileBytes(dir.File("in"), in);
  // -K passes the raw key in hex, with no password derivation, and -nopad keeps the output as long
  // as the input.
  std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : " -e") + " -nopad -K " + ToHex(key);
  if (!iv.empty()) cmd += " -iv " + ToHex(iv);
  // Naming a provider stops OpenSSL from loading the default one by itself, so both are listed.
  if (legacy) cmd += " -provider legacy -provider default";
  cmd += " -in " + dir.File("in") + " -out " + dir.File("out") + " 2>" + dir.File("err");
  if (std::system(cmd.c_str()) != 0) {
    const TBytes err = ReadFileBytes(dir.File("err"));
    // The failure has to be recorded here: the empty result returned next is also the right answer
    // for an empty plaintext, so a caller's comparison could pass.
    ADD_FAILURE() << cmd << "\n" << std::string(err.begin(), err.end());
    return {};
  }
  return ReadFileBytes(dir.File("out"));
}

// One row of the OpenSSL comparison: the cipher name as the command line takes it, and how to set
// up our object to match.
struct EncCase {
  const char* openssl;
  bool legacy;
  // Returns a new object that the caller owns; the test puts it straight into a unique_ptr.
  std::function<TSymmetricAlgorithm*()> make;
  uint8_t mode;
  size_t keyLen;
  size_t ivLen;       // 0: no IV
  bool anyLength;     // CTR and RC4
  int32_t rc2Bits;    // RC2's effective key bits, 0 otherwise
};

}  // namespace

TEST(CipherDifferential, OpenSslEnc) {
  if (!HaveOpenSsl()) GTEST_SKIP() << "openssl not found";
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  using S = TSymmetricAlgorithm;
  // keyLen and ivLen are in bytes and must fit the named cipher: des-ede-cbc takes a 16-byte key,
  // des-ede3-cbc 24. The RC4 rows say ModeECB but accept any length and have no IV.
  const EncCase cases[] = {
      {"aes-128-ecb", false, [] { return new TCipher_Rijndael(); }, S::ModeECB, 16, 0, false, 0},
      {"aes-192-cbc", false, [] { return new TCipher_Rijndael(); }, S::ModeCBC, 24, 16, false, 0},
      {"aes-256-cbc", false, [] { return new TCipher_Rijndael(); }, S::ModeCBC, 32, 16, false, 0},
      {"aes-128-ctr", false, [] { return new TCipher_Rijndael(); }, S::ModeCTR, 16, 16, true, 0},
      {"aes-256-ctr", false, [] { return new TCipher_Rijndael(); }, S::ModeCTR, 32, 16, true, 0},
      {"des-ecb", true, [] { return new TCipher_1DES(); }, S::ModeECB, 8, 0, false, 0},
      {"des-cbc", true, [] { return new TCipher_1DES(); }, S::ModeCBC, 8, 8, false, 0},
      {"des-ede-cbc", false, [] { return new TCipher_3DES(); }, S::ModeCBC, 16, 8, false, 0},
      {"des-ede3-ecb", false, [] { return new TCipher_3DES(); }, S::ModeECB, 24, 0, false, 0},
      {"des-ede3-cbc", false, [] { return new TCipher_3DES(); }, S::ModeCBC, 24, 8, false, 0},
      {"bf-ecb", true, [] { return new TCipher_Blowfish(); }, S::ModeECB, 16, 0, false, 0},
      {"bf-cbc", true, [] { return new TCipher_Blowfish(); }, S::ModeCBC, 16, 8, false, 0},
      {"cast5-ecb", true, [] { return new TCipher_Cast128(); }, S::ModeECB, 16, 0, false, 0},
      {"cast5-cbc", true, [] { return new TCipher_Cast128(); }, S::ModeCBC, 16, 8, false, 0},
      {"rc2-ecb", true, [] { return new TCipher_RC2(); }, S::ModeECB, 16, 0, false, 128},
      {"rc2-40-cbc", true, [] { return new TCipher_RC2(); }, S::ModeCBC, 5, 8, false, 40},
      {"rc2-64-cbc", true, [] { return new TCipher_RC2(); }, S::ModeCBC, 8, 8, false, 64},
      {"rc4", true, [] { return new TCipher_RC4(); }, S::ModeECB, 16, 0, true, 0},
      {"rc4-40", true, [] { return new TCipher_RC4(); }, S::ModeECB, 5, 0, true, 0},
  };
  std::mt19937 rng(20260);
  auto bytes = [&](size_t n) {
    TBytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 4; ++round) {
      // This object is there to report the block size; the encrypting and decrypting is done by
      // objects from keyed().
      std::unique_ptr<TSymmetricAlgorithm> ours(c.make());
      const size_t block = static_cast<size_t>(ours->BlockSize());
      size_t len = rng() % 4097;
      // The first round of each row is the empty message.
      if (round == 0) len = 0;
      // Without padding, block modes need whole blocks: with 16-byte blocks a length of 1000 is
      // cut to 992.
      if (!c.anyLength) len -= len % block;
      const TBytes key = bytes(c.keyLen), iv = bytes(c.ivLen), plain = bytes(len);
      // Each use gets its own newly keyed object, so no CBC chain, counter or RC4 stream position
      // carries over from one direction to the next.
      auto keyed = [&] {
        std::unique_ptr<TSymmetricAlgorithm> k(c.make());
        // RC2's key schedule depends on the effective key bits, so they are set before the key.
        // The cast holds because the RC2 rows are the ones with a nonzero rc2Bits.
        if (c.rc2Bits != 0) static_cast<TCipher_RC2*>(k.get())->EffectiveKeyBits = c.rc2Bits;
        k->SetMode(c.mode);
        k->SetKey(key);
        // The IV follows the key, which would clear it. Rows without an IV pass an empty array.
        k->SetIVBytes(iv);
        return k;
      };
      // openssl encrypts, we decrypt; we encrypt, openssl decrypts.
      const TBytes theirs = OpenSslEnc(dir, c.openssl, c.legacy, false, key, iv, plain);
      // The temporary unique_ptr lives until the end of the full expression, long enough for the
      // cipher to be used.
      ASSERT_EQ(ToHex(EncryptedCopy(*keyed(), plain)), ToHex(theirs)) << c.openssl << " len " << len;
      ASSERT_EQ(DecryptedCopy(*keyed(), theirs), plain) << c.openssl << " len " << len;
      const TBytes mine = EncryptedCopy(*keyed(), plain);
      ASSERT_EQ(OpenSslEnc(dir, c.openssl, c.legacy, true, key, iv, mine), plain) << c.openssl << " len " << len;
    }
  }
}

namespace {

// Each input line: an operation and hex fields; each output line: hex.
//   gcm-seal key iv aad plain      -> cipher||tag
//   gcm-open key iv aad cipher||tag -> plain, or "refused"
//   cc-seal / cc-open               the same for ChaCha20-Poly1305
//   poly key data                   -> the Poly1305 tag
//   cbc-tail key iv plain           -> CBC of the whole blocks, then the
//                                      tail XOR E(last ciphertext block)
constexpr const char* kAeadOracle = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.poly1305 import Poly1305
from cryptography.exceptions import InvalidTag

def h(s):
    return bytes.fromhex(s) if s != "-" else b""

for line in sys.stdin:
    f = line.split()
    op, a = f[0], [h(x) for x in f[1:]]
    if op in ("gcm-seal", "cc-seal"):
        k = AESGCM(a[0]) if op == "gcm-seal" else ChaCha20Poly1305(a[0])
        print(k.encrypt(a[1], a[3], a[2] or None).hex() or "-")
    elif op in ("gcm-open", "cc-open"):
        k = AESGCM(a[0]) if op == "gcm-open" else ChaCha20Poly1305(a[0])
        try:
            print(k.decrypt(a[1], a[3], a[2] or None).hex() or "-")
        except InvalidTag:
            print("refused")
    elif op == "poly":
        print(Poly1305.generate_tag(a[0], a[1]).hex())
    elif op == "cbc-tail":
        key, iv, p = a
        ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        out, prev = b"", iv
        whole = len(p) - len(p) % 16
        for i in range(0, whole, 16):
            prev = ecb.update(bytes(x ^ y for x, y in zip(p[i:i+16], prev)))
            out += prev
        if len(p) % 16:
            ks = ecb.update(prev)
            out += bytes(x ^ y for x, y in zip(p[whole:], ks))
        print(out.hex() or "-")
)PY";

}  // namespace

TEST(CipherDifferential, PythonAeadPoly1305AndCbcTail) {
  std::mt19937 rng(4242);
  auto bytes = [&](size_t n) {
    TBytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  // op selects the check made on the matching output line. expectOurs holds what we computed
  // beforehand and is left empty where the check does its own work afterwards.
  struct Case {
    std::string op;
    TBytes key, iv, aad, data, expectOurs;
  };
  std::vector<Case> cases;
  // The script splits lines on spaces, so an empty field would vanish and shift those after it.
  // Fields that can be empty are written as a dash through HexOrDash.
  std::ostringstream in;
  for (int i = 0; i < 48; ++i) {
    const bool gcm = i % 2 == 0;
    // The first four messages have lengths 0 to 3, the rest up to 4096 bytes. Even values of i are
    // GCM, odd ones ChaCha20-Poly1305.
    const size_t len = i < 4 ? static_cast<size_t>(i) : rng() % 4097;
    Case c;
    c.key = bytes(gcm ? (i % 3 == 0 ? 16 : 32) : 32);
    // GCM cases with i = 2, 10, 18 and so on get an IV of 8 to 47 bytes, to cover the hashed form;
    // the others have the usual 12.
    c.iv = bytes(gcm && i % 8 == 2 ? 8 + rng() % 40 : 12);  // Python takes 8 to 128 bytes
    c.aad = bytes(i % 5 == 0 ? 0 : rng() % 100);
    c.data = bytes(len);
    const std::string prefix = gcm ? "gcm-" : "cc-";
    // Python seals, we open.
    c.op = prefix + "seal";
    in << c.op << " " << ToHex(c.key) << " " << ToHex(c.iv) << " " << HexOrDash(c.aad) << " " << HexOrDash(c.data)
       << "\n";
    cases.push_back(c);
    // We seal, Python opens (and refuses a flipped tag).
    std::unique_ptr<TSymmetricAlgorithm> ours(gcm ? static_cast<TSymmetricAlgorithm*>(new TCipher_Rijndael())
                                                  : new TCipher_Chacha20Poly1305());
    TBytes tag;
    TBytes sealed = Seal(*ours, c.key, c.iv, c.aad, c.data, tag);
    // Python's AEAD calls take and return the tag appended to the ciphertext, so ours is joined
    // the same way.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    Case o = c;
    o.op = prefix + "open";
    o.expectOurs = sealed;
    in << o.op << " " << ToHex(c.key) << " " << ToHex(c.iv) << " " << HexOrDash(c.aad) << " " << ToHex(sealed) << "\n";
    cases.push_back(o);
    // The last byte belongs to the tag, so this breaks the tag and leaves the ciphertext as it
    // was.
    sealed.back() ^= 1;
    in << o.op << " " << ToHex(c.key) << " " << ToHex(c.iv) << " " << HexOrDash(c.aad) << " " << ToHex(sealed) << "\n";
    // The request already written still says "open"; this label is for the checking loop, which
    // now expects a refusal. It must change after the line is written.
    o.op = "refused";
    cases.push_back(o);
  }
  // Raw Poly1305 (SSH's form): our tag over the data under the one-time
  // key from keystream block 0, against Poly1305 of that key in Python.
  for (int i = 0; i < 8; ++i) {
    Case c;
    c.op = "poly";
    c.key = bytes(32);
    c.iv = bytes(12);
    // Lengths 0, 15 and 30 come first: empty, one byte short of a 16-byte Poly1305 block, and one
    // block with a 14-byte rest.
    c.data = bytes(i < 3 ? static_cast<size_t>(i * 15) : rng() % 2000);
    TCipher_Chacha20Poly1305 ks, raw;
    for (auto* x : {&ks, &raw}) {
      x->SetMode(TSymmetricAlgorithm::ModeCTR);
      x->SetKey(c.key);
      x->SetIVBytes(c.iv);
    }
    // Encrypting 32 zero bytes in CTR mode gives the first half of keystream block 0, which is the
    // one-time Poly1305 key. raw has the same key and IV, so its tag must use that same key.
    const TBytes oneTimeKey = EncryptedCopy(ks, TBytes(32, 0));
    raw.RawPoly1305 = true;
    c.expectOurs = raw.ComputeTag(c.data.data(), 0, static_cast<int32_t>(c.data.size()));
    in << "poly " << ToHex(oneTimeKey) << " " << HexOrDash(c.data) << "\n";
    cases.push_back(c);
  }
  for (int i = 0; i < 8; ++i) {
    Case c;
    c.op = "cbc-tail";
    // Key lengths go round 16, 24 and 32 bytes.
    c.key = bytes(16 + 8 * (i % 3));
    c.iv = bytes(16);
    // The first message is shorter than a block. With no ciphertext block yet, the script XORs the
    // 5 bytes with the encryption of the IV.
    c.data = bytes(i == 0 ? 5 : rng() % 4097);
    in << "cbc-tail " << ToHex(c.key) << " " << ToHex(c.iv) << " " << HexOrDash(c.data) << "\n";
    cases.push_back(c);
  }
  const auto out = RunPythonOracle(kAeadOracle, in.str());
  // A script that stopped early would give fewer lines, and the indexing below relies on equal
  // counts.
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& py = out[i];
    if (c.op == "gcm-seal" || c.op == "cc-seal") {
      const TBytes sealed = py == "-" ? TBytes{} : FromHex(py);
      // A sealed message has at least its 16-byte tag, even for empty plaintext. Without this
      // check a short line would make end() - 16 point before the start.
      ASSERT_GE(sealed.size(), 16u);
      const TBytes ct(sealed.begin(), sealed.end() - 16), tag(sealed.end() - 16, sealed.end());
      std::unique_ptr<TSymmetricAlgorithm> d(c.op == "gcm-seal" ? static_cast<TSymmetricAlgorithm*>(new TCipher_Rijndael())
                                                               : new TCipher_Chacha20Poly1305());
      TBytes plain;
      ASSERT_TRUE(Open(*d, c.key, c.iv, c.aad, ct, tag, plain)) << c.op << " " << i;
      ASSERT_EQ(plain, c.data) << c.op << " " << i;
    } else if (c.op == "gcm-open" || c.op == "cc-open") {
      // If Python refused our tag, the line would read "refused" and differ from the plaintext
      // hex.
      ASSERT_EQ(py, HexOrDash(c.data)) << c.op << " " << i;
    } else if (c.op == "refused") {
      ASSERT_EQ(py, "refused") << i;
    } else if (c.op == "poly") {
      ASSERT_EQ(ToHex(c.expectOurs), py) << "poly " << i;
    } else if (c.op == "cbc-tail") {
      TCipher_Rijndael cbc;
      cbc.SetKey(c.key);
      cbc.SetIVBytes(c.iv);
      const TBytes mine = EncryptedCopy(cbc, c.data);
      ASSERT_EQ(HexOrDash(mine), py) << "cbc-tail " << i;
      // Back to the IV, so that the round trip covers the partial block in the decrypting
      // direction too.
      cbc.Reset();
      ASSERT_EQ(DecryptedCopy(cbc, mine), c.data);
    }
  }
}
