// Field-value encryption: round trips for every cipher, header and hash
// kind and every data type; values decrypted independently in Python from
// the documented stored form (which pins the header and marker constants
// and the password derivation); stored values of a fixed file that must stay
// readable; the checks on reading, tampered values and a bounded mutation
// loop; PBKDF2 against Wycheproof.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <nlohmann/json.hpp>

#include "CipherTestKit.h"
#include "common/PythonOracle.h"
#include "common/Vectors.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "crypto/ZqEncryption.h"
#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemUtils.h"

using namespace zq;
using namespace zqtest;

namespace {

using E = TZqValueEncryptor;
constexpr uint8_t kCiphers[] = {E::caTripleDES, E::caBlowfish, E::caAES128, E::caAES192, E::caAES256, E::caCast128, E::caRC4};

// A legal explicit key for a cipher kind.
TBytes KeyFor(uint8_t cipher, uint8_t fill) {
  const size_t n = cipher == E::caTripleDES || cipher == E::caAES192 ? 24
                   : cipher == E::caAES128 || cipher == E::caCast128 ? 16
                                                                       : 32;
  return TBytes(n, fill);
}

TBytes Bytes(const Variant& v) {
  if (v.IsArray()) return v.Array()->Bytes;
  const std::string s = v.ToAnsiString();
  return TBytes(s.begin(), s.end());
}

// Encrypts plain for dataType and decrypts the stored form again the way a
// record set holds it; the plain bytes that come back and the status.
TBytes RoundTrip(E& e, const TBytes& plain, uint16_t dataType, uint8_t& status) {
  uint32_t size = static_cast<uint32_t>(plain.size());
  Variant stored;
  const uint16_t encType = dataType == dtBlob ? dtBytes : dataType;
  EncryptFieldValue(e, plain.data(), encType, size, stored);
  TBytes buf;
  if (dataType == dtString) {
    const std::string s = stored.ToAnsiString();
    EXPECT_EQ(s.size(), size);
    buf.assign(s.begin(), s.end());
    buf.push_back(0);
  } else if (dataType == dtWideString) {
    const std::u16string s = stored.ToWideString();
    EXPECT_EQ(s.size(), size);
    buf.resize(2 * s.size() + 2, 0);
    std::memcpy(buf.data(), s.data(), 2 * s.size());
  } else {
    buf = Bytes(stored);
    EXPECT_EQ(buf.size(), size);
  }
  status = 9;
  if (buf.empty()) buf.reserve(1);  // the routine wants a place even for an empty value
  if (dataType == dtBlob) {
    auto* blob = new TBlob();  // a shared object starts with one reference: ours
    blob->SetAsBytes(buf);
    DecryptFieldValue(e, blob, dtBlob, size, status);
    EXPECT_EQ(blob->GetSize(), size);
    TBytes out = blob->GetAsBytes();
    blob->Release();
    return out;
  }
  DecryptFieldValue(e, buf.data(), dataType, size, status);
  return TBytes(buf.begin(), buf.begin() + size);
}

}  // namespace

TEST(FieldEncryption, RoundTripsForEveryKind) {
  const uint16_t types[] = {dtString, dtWideString, dtBytes, dtMemo, dtWideMemo, dtBlob};
  std::mt19937 rng(7);
  for (uint8_t cipher : kCiphers)
    for (uint8_t header : {E::ehTagAndHash, E::ehTag, E::ehNone})
      for (uint8_t hash : {E::hkMD5, E::hkSHA1, E::hkSHA256, E::hkSHA512}) {
        if (header != E::ehTagAndHash && hash != E::hkSHA256) continue;
        E e;
        e.CipherKind = cipher;
        e.HeaderKind = header;
        e.HashKind = hash;
        e.Key = KeyFor(cipher, 0x5C);
        for (uint16_t type : types)
          for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 33u, 200u}) {
            TBytes plain(len);
            for (auto& b : plain) b = static_cast<uint8_t>(rng() % 255 + 1);
            uint8_t status;
            const TBytes back = RoundTrip(e, plain, type, status);
            ASSERT_EQ(back, plain) << int(cipher) << "/" << int(header) << "/" << int(hash) << " type " << type
                                   << " len " << len;
            ASSERT_EQ(status, 0);
          }
      }
  // From a password: the key is derived once, the values decrypt with a
  // fresh encryptor given the same password.
  E a, b;
  a.SetPassword("correct horse battery staple");
  b.SetPassword("correct horse battery staple");
  ASSERT_EQ(a.PasswordDigest.size(), 32u);
  for (uint8_t cipher : kCiphers) {
    a.CipherKind = b.CipherKind = cipher;
    a.ResetCipher();
    b.ResetCipher();
    const TBytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    uint32_t size = 6;
    Variant stored;
    EncryptFieldValue(a, plain.data(), dtBytes, size, stored);
    TBytes buf = Bytes(stored);
    uint8_t status;
    DecryptFieldValue(b, buf.data(), dtBytes, size, status);
    EXPECT_EQ(TBytes(buf.begin(), buf.begin() + size), plain) << int(cipher);
  }
}

TEST(FieldEncryption, StoredLayoutAndReadingRules) {
  E e;
  e.CipherKind = E::caAES256;
  e.Key = TBytes(32, 1);
  // An empty value: 24 + E bytes with E = ((0 + 8 + 32) / 16 + 1) * 16.
  uint32_t size = 0;
  TBytes empty = EncryptData(e, nullptr, size);
  EXPECT_EQ(size, 24u + 48u);
  EXPECT_TRUE(std::equal(kEncryptionHeader.begin(), kEncryptionHeader.end(), empty.begin()));
  // L + 8 + H a multiple of B: a whole block of fill (E = 24 + 8 + 32 + 16).
  size = 24;
  const TBytes v24(24, 0x41);
  EXPECT_EQ(EncryptData(e, v24.data(), size).size(), 24u + 80u);
  // Two encryptions of one value differ (random IV and fill).
  uint32_t s1 = 24, s2 = 24;
  EXPECT_NE(EncryptData(e, v24.data(), s1), EncryptData(e, v24.data(), s2));
  // Text never encrypted comes back unchanged with status 1.
  for (const char* t : {"plain text value", "", "9C3E5A7145560100D24B871F6CE033AX"}) {
    std::string buf = t;
    buf.push_back('\0');
    uint8_t status = 0;
    size = 0;
    DecryptFieldValue(e, buf.data(), dtString, size, status);
    EXPECT_EQ(status, 1) << t;
    EXPECT_EQ(std::string(buf.c_str()), t);
  }
  // A fixed-length byte column's trailing zeros are ignored.
  size = 5;
  TBytes stored = EncryptData(e, "hello", size);
  stored.resize(stored.size() + 11, 0);
  uint8_t status;
  size = static_cast<uint32_t>(stored.size());
  DecryptFieldValue(e, stored.data(), dtBytes, size, status);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + size), "hello");
  // One byte short of a whole block: "Invalid encrypted data size" (for a
  // text form, where no zero trimming applies).
  size = 5;
  stored = EncryptData(e, "hello", size);
  std::string hex(2 * (stored.size() - 1), '\0');
  BinToHexA(stored.data(), hex.data(), static_cast<int32_t>(stored.size() - 1));
  EXPECT_EQ(MessageOf([&] { DecryptFieldValue(e, hex.data(), dtString, size, status); }), "Invalid encrypted data size");
  // Flipping a bit of the clear IV flips the same bit of the marker only:
  // still readable. A stored length beyond the room: "Encrypted data is corrupt".
  size = 5;
  stored = EncryptData(e, "hello", size);
  stored[16] ^= 0x01;
  size = static_cast<uint32_t>(stored.size());
  DecryptFieldValue(e, stored.data(), dtBytes, size, status);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + size), "hello");
  size = 5;
  stored = EncryptData(e, "hello", size);
  stored[16 + 4 + 3] ^= 0x80;  // the top bit of L
  size = static_cast<uint32_t>(stored.size());
  try {
    DecryptFieldValue(e, stored.data(), dtBytes, size, status);
    ADD_FAILURE() << "a huge stored length was accepted";
  } catch (const EInvalidEncData& x) {
    EXPECT_STREQ(x.what(), "Encrypted data is corrupt");
  }
  // A damaged hash: raise, drop (status 2, empty) or accept, by the action.
  for (uint8_t action : {E::heRaise, E::heEmpty, E::heIgnore}) {
    e.HashErrorAction = action;
    size = 5;
    stored = EncryptData(e, "hello", size);
    stored.back() ^= 0x40;
    size = static_cast<uint32_t>(stored.size());
    if (action == E::heRaise) {
      EXPECT_EQ(MessageOf([&] { DecryptFieldValue(e, stored.data(), dtBytes, size, status); }),
                "Encrypted data is corrupt - Invalid hash");
      continue;
    }
    DecryptFieldValue(e, stored.data(), dtBytes, size, status);
    EXPECT_EQ(status, action == E::heEmpty ? 2 : 0);
    EXPECT_EQ(size, action == E::heEmpty ? 0u : 5u);
  }
  // Refusals: BLOB encryption, types outside the table, no key.
  Variant out;
  size = 1;
  EXPECT_EQ(MessageOf([&] { EncryptFieldValue(e, "x", dtBlob, size, out); }), "Data type can't be encrypted: 31");
  EXPECT_EQ(MessageOf([&] { EncryptFieldValue(e, "x", 9, size, out); }), "Data type can't be encrypted: 9");
  E none;
  EXPECT_EQ(MessageOf([&] { EncryptData(none, "x", size); }), "Key is invalid. Set Key or Password first");
}

TEST(FieldEncryption, TamperedValuesAreRefusedAndMutationsNeverCrash) {
  std::mt19937 rng(31337);
  for (uint8_t cipher : kCiphers) {
    E e;
    e.CipherKind = cipher;
    e.Key = KeyFor(cipher, 0x33);
    uint32_t size = 40;
    const TBytes plain(40, 0x61);
    const TBytes stored = EncryptData(e, plain.data(), size);
    // A flipped bit anywhere after the header is refused, or (in the fill,
    // which the hash does not cover) leaves the value as it was; a flip in
    // the value's own blocks or in the hash is always refused.
    for (size_t at = 16; at < stored.size(); ++at) {
      TBytes t = stored;
      t[at] ^= static_cast<uint8_t>(1u << (at % 8));
      size = static_cast<uint32_t>(t.size());
      uint8_t status = 0;
      bool refused = false;
      try {
        DecryptFieldValue(e, t.data(), dtBytes, size, status);
      } catch (const Exception&) {
        refused = true;
      }
      const bool valueOrHash = (at >= 24 && at < 24 + 8 + 40) || at >= stored.size() - 32;
      if (valueOrHash) {
        EXPECT_TRUE(refused) << int(cipher) << " at " << at;
      } else if (!refused) {
        EXPECT_EQ(TBytes(t.begin(), t.begin() + size), plain) << int(cipher) << " at " << at;
      }
    }
    // Random mutations and cuts: an answer or a clean exception.
    for (int i = 0; i < 300; ++i) {
      TBytes t = stored;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) t[rng() % t.size()] = static_cast<uint8_t>(rng());
      if (rng() % 3 == 0) t.resize(rng() % (t.size() + 1));
      if (t.size() >= 16 && rng() % 2 == 0) std::copy(kEncryptionHeader.begin(), kEncryptionHeader.end(), t.begin());
      size = static_cast<uint32_t>(t.size());
      uint8_t status = 0;
      try {
        DecryptFieldValue(e, t.data(), dtBytes, size, status);
        EXPECT_LE(size, t.size());
      } catch (const Exception&) {
      }
    }
  }
}

// One value per cipher kind, and the other header kinds, decrypted by a
// Python script that knows only the documented layout and constants.
TEST(FieldEncryption, PythonReadsTheStoredForm) {
  constexpr const char* kReader = R"PY(
import sys, hashlib, warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = bytes.fromhex("9c3e5a7145560100d24b871f6ce033a9")
MARKER = 0x56455A51
SALT = bytes.fromhex("5a7156616c75654b65792e7631000000")
HASHES = [hashlib.md5, hashlib.sha1, hashlib.sha256, hashlib.sha512]

def key_of(kind, password, key):
    if key:
        return key
    digest = hashlib.pbkdf2_hmac("sha256", password, SALT, 100000, 32)
    return digest[:{0: 24, 1: 32, 2: 16, 3: 24, 4: 32, 5: 16, 6: 32}[kind]]

def cbc_decrypt(kind, key, iv, data):
    if kind == 6:   # RC4 keystream XOR as the block function, 32-byte blocks
        ks = Cipher(algorithms.ARC4(key), None).encryptor()
        block = lambda c: bytes(x ^ y for x, y in zip(c, ks.update(bytes(32))))
        encrypt_block = block
        b = 32
    else:
        alg = {0: algorithms.TripleDES, 1: algorithms.Blowfish, 5: algorithms.CAST5}.get(kind, algorithms.AES)(key)
        b = alg.block_size // 8
        block = Cipher(alg, modes.ECB()).decryptor().update
        encrypt_block = Cipher(alg, modes.ECB()).encryptor().update
    chain = (iv + bytes(b))[:b]
    out = b""
    whole = len(data) - len(data) % b
    for i in range(0, whole, b):
        c = data[i:i + b]
        out += bytes(x ^ y for x, y in zip(block(c), chain))
        chain = c
    if len(data) % b:
        k = encrypt_block(chain)
        out += bytes(x ^ y for x, y in zip(data[whole:], k))
    return out

for line in sys.stdin:
    kind, header, hashkind, password, key, stored = line.split()
    kind, header, hashkind = int(kind), int(header), int(hashkind)
    password = bytes.fromhex(password) if password != "-" else b""
    key = key_of(kind, password, bytes.fromhex(key) if key != "-" else b"")
    stored = bytes.fromhex(stored)
    if header == 2:
        print(cbc_decrypt(kind, key, b"", stored).hex() or "-")
        continue
    assert stored[:16] == HEADER, "header"
    h = HASHES[hashkind]().digest_size if header == 0 else 0
    body = stored[24:]
    plain = cbc_decrypt(kind, key, stored[16:24], body[:len(body) - h])
    assert int.from_bytes(plain[0:4], "little") == MARKER, "marker"
    n = int.from_bytes(plain[4:8], "little")
    value = plain[8:8 + n]
    if h:
        assert HASHES[hashkind](value).digest() == body[len(body) - h:], "hash"
    print(value.hex() or "-")
)PY";
  std::ostringstream in;
  std::vector<TBytes> expect;
  auto add = [&](uint8_t cipher, uint8_t header, uint8_t hash, const std::string& password, const TBytes& key,
                 const TBytes& plain) {
    E e;
    e.CipherKind = cipher;
    e.HeaderKind = header;
    e.HashKind = hash;
    if (password.empty())
      e.Key = key;
    else
      e.SetPassword(password);
    uint32_t size = static_cast<uint32_t>(plain.size());
    const TBytes stored = EncryptData(e, plain.data(), size);
    in << int(cipher) << " " << int(header) << " " << int(hash) << " "
       << (password.empty() ? "-" : ToHex(TBytes(password.begin(), password.end()))) << " "
       << (key.empty() ? "-" : ToHex(key)) << " " << ToHex(stored) << "\n";
    expect.push_back(plain);
  };
  TBytes plain(45);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 11 + 1);
  for (uint8_t cipher : kCiphers) {
    const TBytes key = KeyFor(cipher, static_cast<uint8_t>(0x10 + cipher));
    add(cipher, E::ehTagAndHash, static_cast<uint8_t>(cipher % 4), "", key, plain);
  }
  add(E::caAES256, E::ehTagAndHash, E::hkSHA256, "pass phrase", {}, plain);  // the password derivation
  add(E::caBlowfish, E::ehTag, E::hkSHA256, "", TBytes(32, 7), plain);
  add(E::caAES128, E::ehNone, E::hkSHA256, "", TBytes(16, 9), plain);
  add(E::caAES128, E::ehTagAndHash, E::hkSHA1, "", TBytes(16, 9), TBytes{});
  const auto out = RunPythonOracle(kReader, in.str());
  ASSERT_EQ(out.size(), expect.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expect[i].empty() ? "-" : ToHex(expect[i])) << i;
}

// Values written once by this code: they must stay readable.
TEST(FieldEncryption, StoredValuesStayReadable) {
  const json v = LoadVectors("fieldenc/stored_values.json");
  for (const auto& t : v.at("values")) {
    E e;
    e.CipherKind = t.at("cipher").get<uint8_t>();
    e.HeaderKind = t.at("header").get<uint8_t>();
    e.HashKind = t.at("hash").get<uint8_t>();
    if (t.contains("password"))
      e.SetPassword(t.at("password").get<std::string>());
    else
      e.Key = BytesField(t, "key");
    const std::string type = t.at("type");
    uint8_t status = 9;
    uint32_t size = 0;
    if (type == "string") {
      std::string text = t.at("stored").get<std::string>();
      DecryptFieldValue(e, text.data(), dtString, size, status);
      EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(text.data()), size), ToHex(BytesField(t, "plain"))) << t.dump();
    } else {
      TBytes stored = BytesField(t, "stored");
      size = static_cast<uint32_t>(stored.size());
      DecryptFieldValue(e, stored.data(), dtBytes, size, status);
      EXPECT_EQ(ToHex(stored.data(), size), ToHex(BytesField(t, "plain"))) << t.dump();
    }
    EXPECT_EQ(status, 0);
  }
}

TEST(FieldEncryption, Pbkdf2Wycheproof) {
  const json v = LoadVectors("wycheproof/pbkdf2_hmacsha256_test.json");
  for (const auto& g : v.at("testGroups"))
    for (const auto& t : g.at("tests")) {
      const TBytes dk = Pbkdf2(HashClassOf<THash_SHA2_256>(), FromHex(t.at("password").get<std::string>()),
                               FromHex(t.at("salt").get<std::string>()), t.at("iterationCount").get<int32_t>(),
                               t.at("dkLen").get<size_t>());
      EXPECT_EQ(ToHex(dk), t.at("dk").get<std::string>()) << t.at("tcId");
    }
}
