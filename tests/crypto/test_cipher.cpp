// The cipher base and Blowfish: published vectors, key-then-IV order, CBC
// chaining across calls and its final partial block, the failure messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CipherTestKit.h"
#include "common/Vectors.h"

using namespace zq;
using namespace zqtest;


// Runs a keyed cipher object through modes, IVs and lengths and compares the bytes with vectors,
// with a second object or with values built by hand. The key goes in before the IV, because
// setting the key clears the IV. CBC and CTR calls move state held in the object, so a test that
// encrypts and then decrypts with one object has to rewind it in between. The failure tests
// compare the exact exception text.
TEST(Blowfish, PublishedVectors) {
  const json v = LoadVectors("cipher/blowfish.json");
  for (const auto& t : v.at("ecb")) {
    TCipher_Blowfish bf;
    bf.SetMode(TSymmetricAlgorithm::ModeECB);
    bf.SetKey(BytesField(t, "key"));
    const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    EXPECT_EQ(ToHex(EncryptedCopy(bf, plain)), ToHex(cipher)) << t.at("key");
    TBytes back = cipher;
    // ECB keeps no chain, so no Reset is needed before decrypting. Source and destination are the
    // same buffer here.
    bf.Decrypt(back.data(), back.data(), 8);
    EXPECT_EQ(back, plain);
  }
  for (const auto& t : v.at("cbc")) {
    TCipher_Blowfish bf;  // CBC is the default mode
    bf.SetKey(BytesField(t, "key"));
    bf.SetIVBytes(BytesField(t, "iv"));
    const TBytes plain = BytesField(t, "plain"), cipher = BytesField(t, "cipher");
    EXPECT_EQ(ToHex(EncryptedCopy(bf, plain)), ToHex(cipher));
    // Encrypting left the chain at the last ciphertext block; decryption must start from the IV
    // again.
    bf.Reset();
    TBytes back(cipher.size());
    bf.Decrypt(cipher.data(), back.data(), static_cast<int32_t>(cipher.size()));
    EXPECT_EQ(back, plain);
  }
}

TEST(SymmetricBase, KeyThenIV) {
  const TBytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, iv = {8, 7, 6, 5, 4, 3, 2, 1};
  const TBytes data(16, 0x42);
  TCipher_Blowfish noIV, ivFirst, ecb;
  noIV.SetKey(key);
  EXPECT_EQ(noIV.IV(), TBytes(8, 0));
  ivFirst.SetIVBytes(iv);
  ivFirst.SetKey(key);  // the key zeroes the IV set before it
  EXPECT_EQ(EncryptedCopy(noIV, data), EncryptedCopy(ivFirst, data));
  // A zero IV in CBC: the first block is the ECB encryption of the plain block.
  ecb.SetMode(TSymmetricAlgorithm::ModeECB);
  ecb.SetKey(key);
  // noIV has already encrypted once above, so its chain must go back to the zero IV before the
  // next comparison.
  noIV.Reset();
  const TBytes cbc = EncryptedCopy(noIV, data), e = EncryptedCopy(ecb, TBytes(8, 0x42));
  EXPECT_EQ(TBytes(cbc.begin(), cbc.begin() + 8), e);
  EXPECT_EQ(noIV.KeyLength(), 10);
}

TEST(SymmetricBase, CbcChainsAcrossCallsAndHandlesTheTail) {
  TCipher_Blowfish a, b;
  const TBytes key(16, 0x33), iv = {1, 1, 2, 3, 5, 8, 13, 21};
  for (auto* c : {&a, &b}) {
    c->SetKey(key);
    c->SetIVBytes(iv);
  }
  TBytes data(27);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
  // One call over 27 bytes equals 8 + 16 + 3 in three calls.
  const TBytes whole = EncryptedCopy(a, data);
  TBytes parts = data;
  // The partial block comes in the last call: after 8 + 16 bytes the chain is the third ciphertext
  // block, which the 3-byte tail then uses.
  b.Encrypt(parts.data(), parts.data(), 8);
  b.Encrypt(parts.data() + 8, parts.data() + 8, 16);
  b.Encrypt(parts.data() + 24, parts.data() + 24, 3);
  EXPECT_EQ(whole, parts);
  // The 3-byte tail is XORed with the encryption of the last ciphertext block.
  TCipher_Blowfish ecb;
  ecb.SetMode(TSymmetricAlgorithm::ModeECB);
  ecb.SetKey(key);
  const TBytes k = EncryptedCopy(ecb, TBytes(whole.begin() + 16, whole.begin() + 24));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(whole[24 + i], data[24 + i] ^ k[i]);
  // And decrypts back the same way.
  a.Reset();
  TBytes back = whole;
  a.Decrypt(back.data(), back.data(), static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, data);
}

TEST(SymmetricBase, EncryptAndResetStartsFromTheIVEachTime) {
  TCipher_Blowfish c;
  c.SetKey(TBytes(8, 9));
  c.SetIVBytes(TBytes(8, 1));
  // 3 bytes are less than a block, 13 are one block and a 5-byte tail, 16 are two whole blocks.
  for (int n : {3, 13, 16}) {
    TBytes x(static_cast<size_t>(n), 0xA5), y = x;
    c.EncryptAndReset(x.data(), n);
    // Same object, same input: y can match x because the first call put the chain back to the IV.
    c.EncryptAndReset(y.data(), n);
    EXPECT_EQ(x, y) << n;
    EXPECT_NE(x, TBytes(static_cast<size_t>(n), 0xA5)) << n;
    EXPECT_EQ(c.Chain(), c.IV());
  }
}

TEST(SymmetricBase, CounterModeAndIncrement) {
  TCipher_Blowfish c;
  c.SetKey(TBytes(8, 7));
  c.SetMode(TSymmetricAlgorithm::ModeCTR);
  c.SetIVBytes({0, 0, 0, 0, 0, 0, 0xFE, 0xFF});
  c.IncrementCounter();
  EXPECT_EQ(c.IV(), (TBytes{0, 0, 0, 0, 0, 0, 0xFF, 0}));
  c.SetIVBytes(TBytes(8, 0xFF));
  c.IncrementCounter();
  EXPECT_EQ(c.IV(), TBytes(8, 0));
  // CTR decrypts what it encrypted; a tail consumes a whole counter value.
  TBytes data(21, 0x3C), enc = data;
  // 21 bytes are two blocks and a 5-byte tail, so three counter values are used and the counter
  // goes from 0 to 3.
  c.Encrypt(enc.data(), enc.data(), 21);
  EXPECT_EQ(c.IV(), (TBytes{0, 0, 0, 0, 0, 0, 0, 3}));
  // CTR counts in the IV itself, as the check above shows, so decryption needs the starting value
  // set again.
  c.SetIVBytes(TBytes(8, 0));
  c.Decrypt(enc.data(), enc.data(), 21);
  EXPECT_EQ(enc, data);
}

TEST(SymmetricBase, FailureMessages) {
  TCipher_Blowfish c;
  TBytes buf(8);
  EXPECT_EQ(MessageOf([&] { c.Encrypt(buf.data(), buf.data(), 8); }),
            "TCipher_Blowfish is not initialized. Set Key first");
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(3, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes");
  // A refused key leaves the object without a key.
  EXPECT_FALSE(c.KeySet());
  EXPECT_EQ(MessageOf([&] { c.SetKey(TBytes(57, 1)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes");
  EXPECT_NO_THROW(c.SetKey(TBytes(4, 1)));
  EXPECT_NO_THROW(c.SetKey(TBytes(56, 1)));
  EXPECT_EQ(MessageOf([&] { c.SetIV(buf.data(), 0, 0); }), "Invalid Initialization Vector");
  EXPECT_EQ(MessageOf([&] { c.SetIV(buf.data(), 0, 9); }), "Invalid Initialization Vector");
  // Blowfish blocks have 64 bits, so the mode is refused, and the failed call must leave the mode
  // at CBC.
  EXPECT_EQ(MessageOf([&] { c.SetMode(TSymmetricAlgorithm::ModeAuthenticated); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
  EXPECT_EQ(c.GetMode(), TSymmetricAlgorithm::ModeCBC);
  EXPECT_EQ(MessageOf([&] { c.GetTag(); }), "GCM mode must be used");
}

TEST(SymmetricBase, GeneratedKeysAndIVs) {
  TCipher_Blowfish a, b;
  // With no key set yet, this is the largest key size, 56 bytes.
  EXPECT_EQ(a.KeyLength(), 56);
  a.GenerateKey();
  b.GenerateKey();
  a.GenerateIV();
  b.GenerateIV();
  EXPECT_TRUE(a.KeySet());
  EXPECT_NE(a.IV(), b.IV());
  EXPECT_NE(a.IV(), TBytes(8, 0));
  const TBytes data(16, 0);
  EXPECT_NE(EncryptedCopy(a, data), EncryptedCopy(b, data));
  a.ResetVectors();
  EXPECT_EQ(a.IV(), TBytes(8, 0));
  EXPECT_TRUE(a.KeySet());
}
