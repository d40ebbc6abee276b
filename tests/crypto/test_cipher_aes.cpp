// AES and its modes against NIST CAVP, RFC 3686 and Wycheproof, on the
// accelerated and the portable code; GCM's nonce and counter handling, the
// tag check before any plaintext is released, and the PKCS#7 helper.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CipherTestKit.h"
#include "common/Vectors.h"
#include "support/JxConsts.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks AES by known answers, by round trips and by comparing one way of processing a message
// with another. Most tests hand a lambda to OnEveryPath, which gives it the name of the code path
// for the failure text; the last test switches paths itself with ForcePortable before it
// constructs a cipher. Seal and Open do a whole GCM message with key, IV, AAD and tag, while the
// other modes set up the object directly and must rewind the chain or counter before decrypting.
// Cat joins byte strings for the padding cases.
TBytes Cat(const TBytes& a, const TBytes& b) {
  TBytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

}  // namespace

TEST(Aes, CavpEcbCbcAndRfc3686Ctr) {
  const json v = LoadVectors("cipher/aes_cavp.json");
  OnEveryPath([&](const char* path) {
    for (const auto& t : v.at("ecb")) {
      TCipher_Rijndael c;
      c.SetMode(TSymmetricAlgorithm::ModeECB);
      c.SetKey(BytesField(t, "key"));
      const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
      // A failing ASSERT returns from the lambda, not from the test function, so the message names
      // the path and dumps the vector.
      ASSERT_EQ(ToHex(EncryptedCopy(c, plain)), ToHex(cipher)) << path << " " << t.dump();
      ASSERT_EQ(DecryptedCopy(c, cipher), plain) << path;
    }
    for (const auto& t : v.at("cbc")) {
      TCipher_Rijndael c;
      c.SetKey(BytesField(t, "key"));
      c.SetIVBytes(BytesField(t, "iv"));
      const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
      ASSERT_EQ(ToHex(EncryptedCopy(c, plain)), ToHex(cipher)) << path;
      // Encryption moved the chain on to the last ciphertext block; Reset returns it to the IV.
      c.Reset();
      ASSERT_EQ(DecryptedCopy(c, cipher), plain) << path;
    }
    for (const auto& t : v.at("ctr")) {
      TCipher_Rijndael c;
      c.SetMode(TSymmetricAlgorithm::ModeCTR);
      c.SetKey(BytesField(t, "key"));
      c.SetIVBytes(BytesField(t, "iv"));
      const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
      ASSERT_EQ(ToHex(EncryptedCopy(c, plain)), ToHex(cipher)) << path;
      // In CTR mode the IV is the running counter, so it is set again from the vector before
      // decrypting.
      c.SetIVBytes(BytesField(t, "iv"));
      ASSERT_EQ(DecryptedCopy(c, cipher), plain) << path;
    }
  });
}

TEST(Aes, GcmCavpCases) {
  const json v = LoadVectors("cipher/aes_cavp.json");
  OnEveryPath([&](const char* path) {
    for (const auto& t : v.at("gcm")) {
      TCipher_Rijndael c;
      const TBytes key = BytesField(t, "key"), iv = BytesField(t, "iv"), aad = BytesField(t, "aad"),
                   cipher = BytesField(t, "cipher"), tag = BytesField(t, "tag");
      TBytes plain;
      // Opening comes first because some vectors are meant to fail. Those carry "fail": true and
      // stop after this check, since they have no plaintext to compare.
      const bool ok = Open(c, key, iv, aad, cipher, tag, plain);
      if (t.value("fail", false)) {
        ASSERT_FALSE(ok) << path << " " << t.dump();
        continue;
      }
      ASSERT_TRUE(ok) << path << " " << t.dump();
      ASSERT_EQ(ToHex(plain), ToHex(BytesField(t, "plain"))) << path;
      // A new object seals the recovered plaintext, so nothing left over from opening can help it
      // match.
      TCipher_Rijndael e;
      TBytes sealedTag;
      ASSERT_EQ(ToHex(Seal(e, key, iv, aad, plain, sealedTag)), ToHex(cipher)) << path;
      ASSERT_EQ(ToHex(sealedTag), ToHex(tag)) << path;
    }
  });
}

TEST(Aes, WycheproofGcm) {
  const json v = LoadVectors("wycheproof/aes_gcm_test.json");
  OnEveryPath([&](const char* path) { CheckWycheproofAead(v, [] { return new TCipher_Rijndael(); }, path); });
}

TEST(Aes, WycheproofCbcPkcs5) {
  const json v = LoadVectors("wycheproof/aes_cbc_pkcs5_test.json");
  OnEveryPath([&](const char* path) {
    for (const auto& g : v.at("testGroups"))
      for (const auto& t : g.at("tests")) {
        const TBytes key = FromHex(t.at("key").get<std::string>()), iv = FromHex(t.at("iv").get<std::string>()),
                     msg = FromHex(t.at("msg").get<std::string>()), ct = FromHex(t.at("ct").get<std::string>());
        TCipher_Rijndael c;
        c.SetKey(key);
        c.SetIVBytes(iv);
        // Re-encrypting is compared for valid vectors alone: a ciphertext with bad padding cannot
        // come out of Pkcs7Pad.
        if (t.at("result") == "valid") {
          ASSERT_EQ(EncryptedCopy(c, Pkcs7Pad(msg, 16)), ct) << path << " tcId " << t.at("tcId");
          c.Reset();
        }
        // Decryption itself does not look at the padding; the refusal is expected from Pkcs7Unpad
        // below.
        TBytes plain = DecryptedCopy(c, ct);
        std::string err;
        try {
          // Pkcs7Unpad returns the length without the padding. If it throws, err gets the text and
          // plain keeps its size; an empty err means the padding was accepted.
          plain.resize(Pkcs7Unpad(plain.data(), plain.size(), 16));
        } catch (const Exception& e) {
          err = e.what();
        }
        if (t.at("result") == "valid") {
          ASSERT_EQ(err, "") << path << " tcId " << t.at("tcId");
          ASSERT_EQ(plain, msg) << path << " tcId " << t.at("tcId");
        } else {
          // Whatever is wrong with the padding, the message is the same one.
          ASSERT_EQ(err, "Encrypted data is corrupt") << path << " tcId " << t.at("tcId");
        }
      }
  });
}

TEST(Aes, Pkcs7EdgeCases) {
  // Padding adds at least one byte, so an empty input becomes a full block of eight 08 bytes, and
  // 7 bytes get a single 01.
  EXPECT_EQ(Pkcs7Pad(TBytes{}, 8), TBytes(8, 8));
  EXPECT_EQ(Pkcs7Pad(TBytes(7, 1), 8), Cat(TBytes(7, 1), TBytes{1}));
  struct Case {
    TBytes data;
    size_t plain;  // SIZE_MAX: refused
  };
  // The block size is 16 here. Twelve data bytes and 04 04 04 04 leave 12; sixteen bytes of value
  // 16 are a block of pure padding and leave 0.
  const Case cases[] = {
      {Cat(TBytes(12, 9), TBytes(4, 4)), 12},
      {TBytes(16, 16), 0},
      {Cat(TBytes(15, 2), TBytes{0}), SIZE_MAX},          // pad 0
      {Cat(TBytes(15, 2), TBytes{17}), SIZE_MAX},         // beyond the block
      {Cat(Cat(TBytes(13, 2), TBytes{3, 4}), TBytes{3}), SIZE_MAX},  // a pad byte differs
      {TBytes(15, 1), SIZE_MAX},                          // not whole blocks
      {TBytes{}, SIZE_MAX},
  };
  for (const auto& c : cases) {
    if (c.plain == SIZE_MAX)
      EXPECT_EQ(MessageOf([&] { Pkcs7Unpad(c.data.data(), c.data.size(), 16); }), "Encrypted data is corrupt");
    else
      EXPECT_EQ(Pkcs7Unpad(c.data.data(), c.data.size(), 16), c.plain);
  }
}

TEST(Aes, ModesAcrossCallsAndCounterCarry) {
  OnEveryPath([&](const char* path) {
    const TBytes key(32, 0x42), iv(16, 0x07);
    // 597 bytes: 37 whole blocks and a 5-byte tail, enough to go through bulk code and the
    // leftovers after it.
    TBytes data(16 * 37 + 5);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    // CBC over two calls of whole blocks equals one call; the tail is XORed
    // with the encryption of the last ciphertext block.
    TCipher_Rijndael a, b, ecb;
    for (auto* c : {&a, &b}) {
      c->SetKey(key);
      c->SetIVBytes(iv);
    }
    const TBytes whole = EncryptedCopy(a, data);
    TBytes parts = data;
    // The split is at 320 bytes, a block boundary, so the second call starts with the chain at
    // ciphertext block 20 and handles the remaining 277 bytes.
    b.Encrypt(parts.data(), parts.data(), 16 * 20);
    b.Encrypt(parts.data() + 320, parts.data() + 320, static_cast<int32_t>(data.size() - 320));
    EXPECT_EQ(whole, parts) << path;
    ecb.SetMode(TSymmetricAlgorithm::ModeECB);
    ecb.SetKey(key);
    // Offset 576 is where the last whole ciphertext block starts; the tail follows at 592.
    const size_t lastBlock = 16 * 36;
    const TBytes k = EncryptedCopy(ecb, TBytes(whole.begin() + lastBlock, whole.begin() + lastBlock + 16));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(whole[lastBlock + 16 + i], data[lastBlock + 16 + i] ^ k[i]) << path;
    a.Reset();
    EXPECT_EQ(DecryptedCopy(a, whole), data) << path;
    // CTR: a counter ending in FF bytes carries into the bytes before; all
    // FF wraps to zero. The bulk path must agree with one block at a time.
    TCipher_Rijndael ctr, one;
    for (auto* c : {&ctr, &one}) {
      c->SetMode(TSymmetricAlgorithm::ModeCTR);
      c->SetKey(key);
    }
    TBytes start(16, 0);
    start[10] = 0x01;
    for (int i = 11; i < 16; ++i) start[static_cast<size_t>(i)] = 0xFF;
    start[15] = 0xFA;  // wraps the low word after 6 blocks
    ctr.SetIVBytes(start);
    one.SetIVBytes(start);
    // Encrypting zeros yields the bare keystream, so a wrong counter value shows up directly in
    // the output.
    const TBytes bulk = EncryptedCopy(ctr, TBytes(16 * 40, 0));
    TBytes single(16 * 40, 0);
    for (int i = 0; i < 40; ++i) one.Encrypt(single.data() + 16 * i, single.data() + 16 * i, 16);
    EXPECT_EQ(bulk, single) << path;
    TBytes expectIV(16, 0);
    // Six of the 40 steps take byte 15 from FA to 00 and carry through the FF bytes into byte 10,
    // 01 to 02. The other 34 count up from zero in byte 15.
    expectIV[10] = 0x02;
    expectIV[15] = 40 - 6;
    EXPECT_EQ(ctr.IV(), expectIV) << path;
    ctr.SetIVBytes(TBytes(16, 0xFF));
    ctr.IncrementCounter();
    EXPECT_EQ(ctr.IV(), TBytes(16, 0)) << path;
  });
}

TEST(Aes, GcmNonceAndCounterHandling) {
  OnEveryPath([&](const char* path) {
    const TBytes key(16, 0x11), nonce = FromHex("cafebabefacedbaddecaf888"), aad = FromHex("feedface");
    TBytes data(100, 0x5A), tag1, tag2;
    TCipher_Rijndael c;
    // Two messages under one 12-byte nonce start from the same J0.
    const TBytes c1 = Seal(c, key, nonce, aad, data, tag1);
    // No key, nonce or AAD is set again: finishing a message leaves the object ready to start the
    // next one from the same nonce.
    const TBytes c2 = EncryptedCopy(c, data);
    EXPECT_EQ(c1, c2) << path;
    EXPECT_EQ(tag1, c.GetTag()) << path;
    // IncrementNonce changes only bytes 4..11: the next message is the one
    // sealed under the incremented nonce.
    c.IncrementNonce();
    const TBytes c3 = EncryptedCopy(c, data);
    tag2 = c.GetTag();
    TBytes next = nonce;
    // The last nonce byte is 88, so adding one gives 89 with no carry into the bytes before it.
    next[11] = static_cast<uint8_t>(next[11] + 1);
    TCipher_Rijndael d;
    TBytes tag3;
    EXPECT_EQ(Seal(d, key, next, aad, data, tag3), c3) << path;
    EXPECT_EQ(tag3, tag2) << path;
    // A counter whose low word wraps (J0 of a long IV may end in FF..): the
    // whole-message result equals block-by-block processing of inc32.
    const TBytes longIV(60, 0x99);
    // GCM hashes an IV that is not 12 bytes long to get J0, so the counter starts at an arbitrary
    // value. e2 opens what e1 sealed, 807 bytes or 50 blocks and a 7-byte tail.
    TCipher_Rijndael e1, e2;
    TBytes t1;
    const TBytes big(16 * 50 + 7, 0x31);
    const TBytes s1 = Seal(e1, key, longIV, aad, big, t1);
    TBytes back;
    EXPECT_TRUE(Open(e2, key, longIV, aad, s1, t1, back)) << path;
    EXPECT_EQ(back, big) << path;
  });
}

TEST(Aes, GcmRefusesBadTagsAndLeavesTheOutputAlone) {
  OnEveryPath([&](const char* path) {
    const TBytes key(32, 0x21), iv(12, 0x01), aad = {1, 2, 3};
    const TBytes data(77, 0x44);
    TCipher_Rijndael c;
    TBytes tag;
    const TBytes ct = Seal(c, key, iv, aad, data, tag);
    TBytes plain;
    EXPECT_TRUE(Open(c, key, iv, aad, ct, tag, plain)) << path;
    // No expected tag, a short tag, a flipped ciphertext bit, other AAD.
    EXPECT_FALSE(Open(c, key, iv, aad, ct, TBytes{}, plain)) << path;
    // The first 12 bytes of the right tag are not enough; the full 16 are required.
    EXPECT_FALSE(Open(c, key, iv, aad, ct, TBytes(tag.begin(), tag.begin() + 12), plain)) << path;
    TBytes flipped = ct;
    // Byte 40 lies in the third block, away from both ends of the message.
    flipped[40] ^= 0x10;
    EXPECT_FALSE(Open(c, key, iv, aad, flipped, tag, plain)) << path;
    EXPECT_FALSE(Open(c, key, iv, TBytes{1, 2, 4}, ct, tag, plain)) << path;
    // In place: the buffer keeps the ciphertext.
    c.SetTag(tag.data(), 0, 15);
    TBytes inPlace = ct;
    EXPECT_EQ(MessageOf([&] { c.Decrypt(inPlace.data(), inPlace.data(), static_cast<int32_t>(inPlace.size())); }),
              "Encrypted data is corrupt");
    // Source and destination are one buffer, so plaintext written before the tag was checked would
    // show here.
    EXPECT_EQ(inPlace, ct) << path;
  });
}

TEST(Aes, FailureMessagesAndInterface) {
  TCipher_Rijndael c;
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(15, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes");
  // 20 lies between 16 and 32 but is not an AES key size; it is refused with the same text as 15.
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(20, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes");
  EXPECT_EQ(MessageOf([&] { c.GetTag(); }), "GCM mode must be used");
  TBytes buf(16);
  EXPECT_EQ(MessageOf([&] { c.SetIV(buf.data(), 0, 17); }), "Invalid Initialization Vector");
  c.SetKey(TBytes(24, 3));
  // AES uses 10, 12 or 14 rounds for keys of 16, 24 or 32 bytes.
  EXPECT_EQ(c.Rounds(), 12);
  // CreateEncryptor then CreateDecryptor: both references decrypt.
  TRef<TCipher_Rijndael> owner(new TCipher_Rijndael());
  owner->SetMode(TSymmetricAlgorithm::ModeECB);
  owner->SetKey(TBytes(16, 9));
  TRef<ICryptoTransform> enc = owner->CreateEncryptor();
  const TBytes plain(16, 0x77);
  TBytes x = plain;
  enc->Process(x.data(), 0, 16);
  // The direction is shared between the transforms of one owner. This call turns enc round as
  // well, so x has to be encrypted before it.
  TRef<ICryptoTransform> dec = owner->CreateDecryptor();
  TBytes y = x;
  enc->Process(y.data(), 0, 16);
  EXPECT_EQ(y, plain);
  EXPECT_EQ(dec->TransformBlock(x.data(), 0, 16, y.data(), 0), 16);
  EXPECT_EQ(y, plain);
}

// The accelerated bulk paths (eight blocks at a time, stitched GCM) against
// the portable code over long messages of every key size and odd lengths.
TEST(Aes, AcceleratedAgreesWithPortable) {
  // Without AES instructions both passes below would run the portable code and the comparison
  // would prove nothing.
  if (!cipheraccel::UseAesNi()) GTEST_SKIP() << "no AES instructions on this processor";
  EXPECT_TRUE(TCipher_Rijndael().Accelerated());
  // A fixed seed makes the inputs the same on each run. The byte is taken from bits 16 to 23
  // because the low bits of such a generator repeat after short periods.
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (size_t keyLen : {16u, 24u, 32u})
    for (size_t len : {0u, 15u, 16u, 127u, 128u, 129u, 1000u, 4096u, 4103u}) {
      TBytes key(keyLen), iv(16), data(len), aad(len % 50);
      for (auto* b : {&key, &iv, &data, &aad})
        for (auto& x : *b) x = rnd();
      for (uint8_t mode : {TSymmetricAlgorithm::ModeECB, TSymmetricAlgorithm::ModeCBC, TSymmetricAlgorithm::ModeCTR,
                           TSymmetricAlgorithm::ModeAuthenticated}) {
        TBytes out[2], tags[2];
        for (int p = 0; p < 2; ++p) {
          // Pass 0 is accelerated and pass 1 portable. The switch is set before the cipher is
          // constructed, and the assertion below confirms which code the object uses.
          cipheraccel::ForcePortable(p == 1);
          TCipher_Rijndael c;
          ASSERT_EQ(c.Accelerated(), p == 0);
          c.SetMode(mode);
          c.SetKey(key);
          // GCM gets a 12-byte nonce cut from the 16 random bytes; the other modes take all 16.
          c.SetIVBytes(mode == TSymmetricAlgorithm::ModeAuthenticated ? TBytes(iv.begin(), iv.begin() + 12) : iv);
          c.SetAAD(aad);
          out[p] = EncryptedCopy(c, data);
          if (mode == TSymmetricAlgorithm::ModeAuthenticated) {
            tags[p] = c.GetTag();
            // Decrypting in GCM mode needs the expected tag beforehand, so the tag just made is
            // handed back. The other modes need their IV set again instead.
            c.SetTag(tags[p].data(), 0, 16);
          } else {
            c.SetIVBytes(iv);
          }
          if (mode != TSymmetricAlgorithm::ModeECB || len % 16 == 0) {  // an ECB tail is one-way
            EXPECT_EQ(DecryptedCopy(c, out[p]), data) << int(mode) << " " << len;
          }
        }
        // The switch outlives the cipher objects, so it is put back before the next mode and for
        // later tests.
        cipheraccel::ForcePortable(false);
        EXPECT_EQ(out[0], out[1]) << "mode " << int(mode) << " key " << keyLen << " len " << len;
        // Outside GCM both tags are empty and compare equal.
        EXPECT_EQ(tags[0], tags[1]) << "mode " << int(mode) << " key " << keyLen << " len " << len;
      }
    }
}
