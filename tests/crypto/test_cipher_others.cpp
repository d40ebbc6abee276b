// DES, Triple DES, Blowfish and its little-endian variant, CAST-128, RC2, RC4 and
// ChaCha20-Poly1305 against their published vectors (NIST CAVP, RFC 2268,
// RFC 6229, RFC 7539/8439, Wycheproof), on the accelerated and the portable
// code where a cipher has both; the behaviours the callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "CipherTestKit.h"
#include "common/Vectors.h"
#include "crypto/JxPoly1305.h"
#include "crypto/JxWordHelpers.h"

using namespace zq;
using namespace zqtest;

TEST(Des, CavpSingleAndTripleKeys) {
  const json v = LoadVectors("cipher/tdes_cavp.json");
  for (const auto& t : v.at("ecb")) {
    const TBytes key = BytesField(t, "key"), plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    TCipher_3DES tdes;
    tdes.SetMode(TSymmetricAlgorithm::ModeECB);
    tdes.SetKey(key);
    ASSERT_EQ(ToHex(EncryptedCopy(tdes, plain)), ToHex(cipher)) << t.dump();
    ASSERT_EQ(DecryptedCopy(tdes, cipher), plain);
    // Triple DES with three equal keys collapses to one DES pass, since the middle decryption
    // undoes the first encryption. For such vectors the first 8 key bytes alone must give the same
    // ciphertext. A vector without the flag counts as a true multi-key one.
    if (t.value("single", false)) {
      TCipher_1DES des;
      des.SetMode(TSymmetricAlgorithm::ModeECB);
      des.SetKey(TBytes(key.begin(), key.begin() + 8));
      ASSERT_EQ(ToHex(EncryptedCopy(des, plain)), ToHex(cipher)) << t.dump();
      ASSERT_EQ(DecryptedCopy(des, cipher), plain);
    }
  }
  // SetMode is not called here, so these vectors also pin CBC as the mode a new object starts in.
  for (const auto& t : v.at("cbc")) {
    TCipher_3DES tdes;
    tdes.SetKey(BytesField(t, "key"));
    tdes.SetIVBytes(BytesField(t, "iv"));
    const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    ASSERT_EQ(ToHex(EncryptedCopy(tdes, plain)), ToHex(cipher));
    // Encrypting moved the chaining value on to the last ciphertext block. Reset brings back the
    // IV, without which the first decrypted block would come out wrong.
    tdes.Reset();
    ASSERT_EQ(DecryptedCopy(tdes, cipher), plain);
  }
  // The two-key form is K1 || K2 || K1.
  const TBytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("23456789abcdef01");
  // k12 ends up 16 bytes long and k121 24, so one SetKey has to supply the third key itself and
  // the other is handed it.
  TBytes k12 = k1, k121 = k1;
  k12.insert(k12.end(), k2.begin(), k2.end());
  k121.insert(k121.end(), k2.begin(), k2.end());
  k121.insert(k121.end(), k1.begin(), k1.end());
  TCipher_3DES two, three;
  two.SetKey(k12);
  three.SetKey(k121);
  // 40 bytes are five whole 8-byte blocks, so chaining between blocks is covered as well as the
  // first one.
  const TBytes data(40, 0x61);
  EXPECT_EQ(EncryptedCopy(two, data), EncryptedCopy(three, data));
  EXPECT_EQ(MessageOf([&] { two.SetKey(TBytes(8, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_3DES must be 16-24 bytes");
  TCipher_1DES des;
  // The message prints the lower and upper key bounds even when they are equal, hence "8-8". The
  // text is compared exactly, CR LF included.
  EXPECT_EQ(MessageOf([&] { des.SetKey(TBytes(7, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_1DES must be 8-8 bytes");
}

TEST(Blowfish, FullVectorSetAndLittleEndianVariant) {
  const json v = LoadVectors("cipher/stream_and_other.json");
  for (const auto& t : v.at("blowfish")) {
    TCipher_Blowfish bf;
    bf.SetMode(TSymmetricAlgorithm::ModeECB);
    bf.SetKey(BytesField(t, "key"));
    ASSERT_EQ(ToHex(EncryptedCopy(bf, BytesField(t, "plain"))), ToHex(BytesField(t, "cipher"))) << t.dump();
  }
  // Under one key the LE variant maps byte-reversed words to byte-reversed
  // words of Blowfish's output.
  auto reversedWords = [](TBytes b) {
    // Turns 01 02 03 04 05 06 07 08 into 04 03 02 01 08 07 06 05. A tail shorter than four bytes
    // would stay as it is; the 64-byte data used below has none.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) std::reverse(b.begin() + static_cast<ptrdiff_t>(i), b.begin() + static_cast<ptrdiff_t>(i + 4));
    return b;
  };
  // Keys of 4, 16 and 56 bytes: both ends of Blowfish's key range and a length between them.
  for (const TBytes& key : {TBytes(4, 0x01), FromHex("0123456789abcdeff0e1d2c3b4a59687"), TBytes(56, 0xA7)}) {
    TCipher_Blowfish be;
    TCipher_BlowfishLE le;
    for (TSymmetricAlgorithm* c : std::initializer_list<TSymmetricAlgorithm*>{&be, &le}) {
      c->SetMode(TSymmetricAlgorithm::ModeECB);
      c->SetKey(key);
    }
    TBytes data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + key.size());
    EXPECT_EQ(EncryptedCopy(le, reversedWords(data)), reversedWords(EncryptedCopy(be, data)));
    // The identity above checks encryption alone; this round trip covers the little-endian
    // decryption.
    EXPECT_EQ(DecryptedCopy(le, EncryptedCopy(le, data)), data);
  }
  // The bcrypt expansions: a salted expansion on a fresh object loads the
  // tables and finishes the key set-up; repeating the same steps on two
  // objects gives the same state; the salt must be whole words.
  TCipher_BlowfishLE a, b;
  // 64 bytes is more than the 56 that a Blowfish key may have, so the expansions take longer input
  // than an ordinary key.
  const TBytes pass(64, 0x33), salt(64, 0x44);
  for (auto* c : {&a, &b}) {
    c->SetMode(TSymmetricAlgorithm::ModeECB);
    c->ExpandKeyWithSalt(pass, salt);
    // The order matters: an expansion works on the state left by the one before, so swapping salt
    // and password would give other tables. Both objects therefore run the identical sequence.
    for (int i = 0; i < 3; ++i) {
      c->ExpandState(salt);
      c->ExpandState(pass);
    }
  }
  // SetKey was not called on this object, so the flag can only come from the expansions.
  EXPECT_TRUE(a.KeySet());
  const TBytes block(32, 0x55);
  EXPECT_EQ(EncryptedCopy(a, block), EncryptedCopy(b, block));
  TCipher_BlowfishLE plainKey;
  plainKey.SetMode(TSymmetricAlgorithm::ModeECB);
  // Blowfish repeats its key cyclically over the subkeys, so 56 and 64 bytes of 0x33 supply the
  // same key material. The different ciphertext below must then come from the salt and the extra
  // expansions.
  plainKey.SetKey(TBytes(56, 0x33));
  EXPECT_NE(EncryptedCopy(a, block), EncryptedCopy(plainKey, block));
  EXPECT_EQ(MessageOf([&] { a.ExpandKeyWithSalt(pass, TBytes{}); }), "Invalid Initialization Vector");
  // 6 is not a multiple of 4, so the salt would end inside a word. The refusal uses the same
  // message as a bad IV, and so does the empty salt.
  EXPECT_EQ(MessageOf([&] { a.ExpandKeyWithSalt(pass, TBytes(6, 1)); }), "Invalid Initialization Vector");
}

TEST(Cast128, Rfc2144VectorsRoundsAndKeySizes) {
  const json v = LoadVectors("cipher/stream_and_other.json");
  // The exact count makes a shortened vector file fail here instead of letting the loop pass with
  // fewer cases.
  ASSERT_EQ(v.at("cast128").size(), 3u);
  for (const auto& t : v.at("cast128")) {
    TCipher_Cast128 c;
    c.SetMode(TSymmetricAlgorithm::ModeECB);
    const TBytes key = BytesField(t, "key");
    c.SetKey(key);
    // Keys up to 10 bytes (80 bits) use 12 rounds and longer ones 16. Both directions have to
    // agree on this count or the round trip below would break.
    EXPECT_EQ(c.Rounds, key.size() <= 10 ? 12 : 16);
    const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    ASSERT_EQ(ToHex(EncryptedCopy(c, plain)), ToHex(cipher)) << t.dump();
    ASSERT_EQ(DecryptedCopy(c, cipher), plain);
  }
  // The round count changes between 10- and 11-byte keys; keys are 5..16 bytes.
  TCipher_Cast128 c;
  // One object is keyed twice, which shows that SetKey works out the round count again and keeps
  // nothing from the previous key.
  c.SetKey(TBytes(10, 1));
  EXPECT_EQ(c.Rounds, 12);
  c.SetKey(TBytes(11, 1));
  EXPECT_EQ(c.Rounds, 16);
  // 4 and 17 bytes lie one step outside the range on either side.
  EXPECT_ANY_THROW(c.SetKey(TBytes(4, 1)));
  EXPECT_ANY_THROW(c.SetKey(TBytes(17, 1)));
}

TEST(Rc2, Rfc2268VectorsAndEffectiveBits) {
  const json v = LoadVectors("cipher/rc2_rfc2268.json");
  for (const auto& t : v.at("ecb")) {
    TCipher_RC2 c;
    // Must come before SetKey: the key schedule depends on the effective bits, and SetKey fills
    // them in from the key length when they are unset.
    c.EffectiveKeyBits = t.at("bits").get<int32_t>();
    c.SetMode(TSymmetricAlgorithm::ModeECB);
    c.SetKey(BytesField(t, "key"));
    const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    ASSERT_EQ(ToHex(EncryptedCopy(c, plain)), ToHex(cipher)) << t.dump();
    ASSERT_EQ(DecryptedCopy(c, cipher), plain);
  }
  // Unset effective bits become 8 x the first key's length and stay.
  TCipher_RC2 c;
  c.SetKey(TBytes(5, 1));
  EXPECT_EQ(c.EffectiveKeyBits, 40);
  c.SetKey(TBytes(16, 1));
  // A 16-byte key would give 128 on a fresh object. Here the 40 from the first key remains, so a
  // caller that reuses the object for a longer key has to set EffectiveKeyBits itself.
  EXPECT_EQ(c.EffectiveKeyBits, 40);
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes{}); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_RC2 must be 1-128 bytes");
}

TEST(Rc4, Rfc6229KeystreamResetAndIV) {
  const json v = LoadVectors("cipher/stream_and_other.json");
  for (const auto& t : v.at("rc4")) {
    TCipher_RC4 c;
    c.SetMode(TSymmetricAlgorithm::ModeECB);
    c.SetKey(BytesField(t, "key"));
    // The vectors give the keystream at an offset into the stream. Encrypting that many bytes in
    // place uses up the keystream before it, and the next call carries on from there without a
    // reset.
    TBytes skip(t.at("offset").get<size_t>(), 0);
    if (!skip.empty()) c.Encrypt(skip.data(), skip.data(), static_cast<int32_t>(skip.size()));
    ASSERT_EQ(ToHex(EncryptedCopy(c, BytesField(t, "plain"))), ToHex(BytesField(t, "cipher"))) << t.dump();
  }
  TCipher_RC4 c;
  c.SetMode(TSymmetricAlgorithm::ModeECB);
  c.SetKey(FromHex("0102030405"));
  EXPECT_EQ(c.GetBlockSize(), 1);
  // RC4 takes no IV, so an empty one from generic caller code has to be accepted and not refused.
  EXPECT_NO_THROW(c.SetIV(nullptr, 0, 0));
  // Encrypting zeros yields the bare keystream, which makes the comparisons below direct.
  const TBytes first = EncryptedCopy(c, TBytes(77, 0));
  c.Reset();
  EXPECT_EQ(EncryptedCopy(c, TBytes(77, 0)), first);
  // Pieces of any length join into one stream.
  c.Reset();
  TBytes pieces(77, 0);
  // The pieces cover 5 + 40 + 32 = 77 bytes, starting at offsets 0, 5 and 45. The position in the
  // keystream has to survive from call to call.
  c.Encrypt(pieces.data(), pieces.data(), 5);
  c.Encrypt(pieces.data() + 5, pieces.data() + 5, 40);
  c.Encrypt(pieces.data() + 45, pieces.data() + 45, 32);
  EXPECT_EQ(pieces, first);
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(4, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_RC4 must be 5-256 bytes");
}

TEST(ChaCha20, Rfc7539KeystreamAndAeadSets) {
  const json v = LoadVectors("cipher/stream_and_other.json");
  OnEveryPath([&](const char* path) {
    for (const auto& t : v.at("chacha20")) {
      TCipher_Chacha20Poly1305 c;
      c.SetMode(TSymmetricAlgorithm::ModeCTR);
      c.SetKey(BytesField(t, "key"));
      c.SetIVBytes(BytesField(t, "iv"));
      // Setting the IV starts the block counter at 0, so a vector that begins at counter 1 needs
      // one step and one at 0 needs none.
      for (int i = 0; i < t.at("counter").get<int>(); ++i) c.IncrementCounter();
      ASSERT_EQ(ToHex(EncryptedCopy(c, BytesField(t, "plain"))), ToHex(BytesField(t, "cipher"))) << path;
    }
    for (const auto& t : v.at("chacha20_poly1305")) {
      TCipher_Chacha20Poly1305 c;
      TBytes plain;
      const bool ok = Open(c, BytesField(t, "key"), BytesField(t, "iv"), BytesField(t, "aad"), BytesField(t, "cipher"),
                           BytesField(t, "tag"), plain);
      // A vector without a "fail" field counts as valid. For the others Open has to report
      // failure, and the plaintext is then not looked at.
      ASSERT_EQ(ok, !t.value("fail", false)) << path << " " << t.dump();
      if (ok) {
        ASSERT_EQ(ToHex(plain), ToHex(BytesField(t, "plain"))) << path;
      }
    }
  });
}

TEST(ChaCha20, WycheproofAead) {
  const json v = LoadVectors("wycheproof/chacha20_poly1305_test.json");
  OnEveryPath([&](const char* path) { CheckWycheproofAead(v, [] { return new TCipher_Chacha20Poly1305(); }, path); });
}

// The vector paths (eight/four blocks of keystream, four Poly1305 blocks at
// a time) against the portable code over long messages.
TEST(ChaCha20, AcceleratedAgreesWithPortable) {
  if (!cipheraccel::UseSse2()) GTEST_SKIP() << "no SSE2 on this processor";
  uint32_t seed = 99;
  auto rnd = [&] {
    // A linear congruential generator with a fixed seed, so a failing length can be reproduced.
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  // The lengths sit on and next to the edges of one, four and eight 64-byte blocks, where the code
  // changes from wide steps to the remainder.
  for (size_t len : {0u, 63u, 64u, 255u, 256u, 257u, 511u, 512u, 1000u, 4096u, 16384u + 13u}) {
    // The AAD length varies with the data length: 63 gives 23 bytes, 4096 gives 16, and 0 and 1000
    // give none. Whole and partial 16-byte blocks both occur.
    TBytes key(32), iv(12), data(len), aad(len % 40);
    for (auto* b : {&key, &iv, &data, &aad})
      for (auto& x : *b) x = rnd();
    TBytes out[2], tags[2];
    for (int p = 0; p < 2; ++p) {
      // The second pass turns the accelerated code off before the cipher is built; the check on
      // Accelerated() proves that the two passes really took different paths.
      cipheraccel::ForcePortable(p == 1);
      TCipher_Chacha20Poly1305 c;
      ASSERT_EQ(c.Accelerated(), p == 0);
      out[p] = Seal(c, key, iv, aad, data, tags[p]);
    }
    // The override outlives the cipher objects, so it is lifted here for the code that runs
    // afterwards.
    cipheraccel::ForcePortable(false);
    EXPECT_EQ(out[0], out[1]) << len;
    EXPECT_EQ(tags[0], tags[1]) << len;
  }
}

// Each vector Poly1305 (AVX2 four lanes, AVX-512 eight in 26-bit limbs, IFMA
// eight in 44-bit limbs) against the scalar step block by block, on random
// and all-ones data, accumulators and keys at their limbs' largest values:
// the accumulators must stand for the same number modulo 2^130 - 5.
TEST(ChaCha20, Poly1305VectorBlocksAgreeWithTheScalarStep) {
  using poly1305::kMask42;
  using poly1305::kMask44;
  const auto canonical = [](const uint64_t h[3]) {
    // Carried and folded at 2^130 until every limb fits, then below p.
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
    // The limbs hold 44, 44 and 42 bits, 130 together. A carry out of the top limb stands for
    // 2^130, which equals 5 modulo p, so it returns to h0 times 5. That can overfill h0 again,
    // hence the repeated rounds.
    for (int round = 0; round < 3; ++round) {
      h1 += h0 >> 44;
      h0 &= kMask44;
      h2 += h1 >> 44;
      h1 &= kMask44;
      h0 += (h2 >> 42) * 5;
      h2 &= kMask42;
    }
    // In limbs p is (2^44 - 5, kMask44, kMask42), and 2^44 - 5 is kMask44 - 4. A value from p up
    // to 2^130 - 1 is reduced by one subtraction: h0 = kMask44 becomes 4 and the other limbs 0.
    if (h2 == kMask42 && h1 == kMask44 && h0 >= kMask44 - 4) {
      h0 -= kMask44 - 4;
      h1 = h2 = 0;
    }
    return std::vector<uint64_t>{h0, h1, h2};
  };
  uint64_t seed = 5;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed ^ (seed >> 29);
  };
  for (int round = 0; round < 40; ++round) {
    // Gives 8 to 72 blocks in steps of 8, so an eight-lane path gets whole groups and runs for one
    // group as well as for several.
    const size_t blocks = 8 * (1 + round % 9);
    std::vector<uint8_t> data(16 * blocks, 0xFF);
    // Rounds divisible by 4 keep the 0xFF bytes and those divisible by 5 use extreme keys and
    // accumulators. Both meet in rounds 0 and 20, the hardest case for overflow.
    if (round % 4 != 0)
      for (auto& b : data) b = static_cast<uint8_t>(next());
    const bool extreme = round % 5 == 0;
    const uint64_t t0 = extreme ? ~0ull : next(), t1 = extreme ? ~0ull : next();
    // Splits the 128-bit key half into limbs of 44, 44 and 42 bits. The masks also clear the bits
    // that Poly1305 requires to be zero in r.
    const uint64_t r[3] = {t0 & 0xFFC0FFFFFFFull, ((t0 >> 44) | (t1 << 20)) & 0xFFFFFC0FFFFull,
                           (t1 >> 24) & 0x00FFFFFFC0Full};
    // The middle limb may start slightly above 44 bits. For the same reason the checks after each
    // path bound h[0] and h[2] but not h[1].
    const uint64_t start[3] = {extreme ? kMask44 : next() & kMask44, extreme ? kMask44 + 3 : next() & kMask44,
                               extreme ? kMask42 : next() & kMask42};
    uint64_t want[3] = {start[0], start[1], start[2]};
    for (size_t i = 0; i < blocks; ++i) {
      const uint64_t m0 = ReadUInt64LE(data.data() + 16 * i, 0), m1 = ReadUInt64LE(data.data() + 16 * i, 8);
      want[0] += m0 & kMask44;
      want[1] += ((m0 >> 44) | (m1 << 20)) & kMask44;
      // Adds the 1 bit that Poly1305 sets above a full 16-byte block: bit 128 of the number is bit
      // 40 of the top limb, as 44 + 44 + 40 = 128.
      want[2] += ((m1 >> 24) & kMask42) | (uint64_t{1} << 40);
      poly1305::MulMod(want[0], want[1], want[2], r[0], r[1], r[2]);
    }
    const struct {
      const char* name;
      bool usable;
      void (*fn)(uint64_t*, const uint64_t*, const uint8_t*, size_t);
    } paths[] = {{"avx2", cipheraccel::UseAvx2(), &cipheraccel::Poly1305BlocksAvx2},
                 {"avx512", cipheraccel::UseAvx512(), &cipheraccel::Poly1305BlocksAvx512},
                 {"ifma", cipheraccel::UseIfma(), &cipheraccel::Poly1305BlocksIfma}};
    for (const auto& path : paths) {
      // A path that the processor lacks is skipped, since calling it would hit illegal
      // instructions.
      if (!path.usable) continue;
      uint64_t h[3] = {start[0], start[1], start[2]};
      path.fn(h, r, data.data(), blocks);
      EXPECT_LE(h[0], kMask44) << path.name;
      EXPECT_LE(h[2], kMask42) << path.name;
      EXPECT_EQ(canonical(h), canonical(want)) << path.name << ", round " << round;
    }
  }
}

TEST(ChaCha20, NonceRulesAndRawPoly1305) {
  TCipher_Chacha20Poly1305 c;
  c.SetKey(TBytes(32, 7));
  TBytes buf(16);
  // 12 bytes is the nonce length used elsewhere in this test; the lengths tried here lie on both
  // sides of it and stay within the 16-byte buffer.
  for (int32_t n : {0, 8, 11, 13, 16})
    EXPECT_EQ(MessageOf([&] { c.SetIV(buf.data(), 0, n); }), "Invalid Initialization Vector") << n;
  // IncrementNonce steps bytes 4..11 of the nonce, never the constants.
  c.SetIVBytes(FromHex("00000000000000000000ffff"));
  c.IncrementNonce();
  EXPECT_EQ(ToHex(TBytes(c.IV().begin(), c.IV().begin() + 16)), "657870616e642033322d62797465206b");
  // The state holds 16 bytes of constants, 32 of key, the 4-byte counter at 48 and the nonce at
  // 52. The step is big-endian: ...00ffff becomes ...010000, with the carry passing through two
  // bytes.
  EXPECT_EQ(ToHex(TBytes(c.IV().begin() + 52, c.IV().end())), "000000000000000000010000");
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(31, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Chacha20Poly1305 must be 32-32 bytes");
  // The raw form (SSH): ComputeTag leaves the counter at 1, so the payload
  // that follows in CTR mode is encrypted from block 1; a changed byte
  // changes the tag; no length block, so the tag differs from the AEAD one.
  TCipher_Chacha20Poly1305 raw, aead;
  for (auto* x : {&raw, &aead}) {
    x->SetMode(TSymmetricAlgorithm::ModeCTR);
    x->SetKey(TBytes(32, 0x21));
    x->SetIVBytes(TBytes(12, 0));
  }
  raw.RawPoly1305 = true;
  const TBytes packet(45, 0x6A);
  const TBytes t1 = raw.ComputeTag(packet.data(), 0, 45);
  EXPECT_EQ(ReadUInt32LE(raw.IV().data(), 48), 1u);
  EXPECT_NE(t1, aead.ComputeTag(packet.data(), 0, 45));
  TBytes changed = packet;
  changed[44] ^= 1;
  // The first ComputeTag moved the counter to 1. Setting the IV again puts it back to 0, so both
  // tags use the same one-time key and the changed byte alone accounts for the difference.
  raw.SetIVBytes(TBytes(12, 0));
  EXPECT_NE(raw.ComputeTag(changed.data(), 0, 45), t1);
}
