// SSH public-key blobs of server host keys: the malformed ones refused with
// one clear error, signatures in the SSH forms, and a mutation fuzz; also
// the fuzz of the other small parsers of server messages (KEXINIT,
// EXT_INFO).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SshdPeer.h"
#include "common/MutationFuzz.h"
#include "common/RsaBoundsKeys.h"
#include "common/Vectors.h"
#include "crypto/JxCurve25519.h"
#include "support/ZqBase64.h"

using namespace zq;
using namespace zqtest;

namespace {

// Writes each element as an SSH string, a four-byte length and then the bytes, so a test decides
// which fields exist and how long they are. Numbers given here go in raw, without the mpint form
// that RsaBlob uses.
TBytes Blob(std::initializer_list<TBytes> strings) {
  TSSHDataStream w;
  for (const TBytes& s : strings) w.WriteString(s);
  return w.ToBytes();
}

TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

// The wire order is type name, exponent, modulus. As mpints are signed, a 2048-bit modulus with
// its top bit set needs a zero byte in front, so these two fields are written with
// WriteMPIntBytes.
TBytes RsaBlob() {
  const json v = LoadVectors("ssh/rsa_host_key.json");
  TSSHDataStream w;
  w.WriteAString("ssh-rsa");
  w.WriteMPIntBytes(BytesField(v, "e"));
  w.WriteMPIntBytes(BytesField(v, "n"));
  return w.ToBytes();
}

// A valid P-256 point: the generator.
const char* kP256G =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

}  // namespace

TEST(SshKeyBlob, ValidBlobsImport) {
  TJxKey rsa;
  TSshKeyBlob::Import(rsa, RsaBlob());
  EXPECT_EQ(rsa.GetAlgorithm(), TJxAsymmetricAlgorithm::aaRSA);
  EXPECT_EQ(rsa.GetBitCount(), 2048);
  TJxKey ec;
  // An ECDSA blob names its curve twice, in the type and in a field of its own, before the
  // uncompressed point: 04, X and Y, 65 bytes for P-256.
  TSshKeyBlob::Import(ec, Blob({Text("ecdsa-sha2-nistp256"), Text("nistp256"), FromHex(kP256G)}));
  EXPECT_EQ(ec.GetECName(), TJxECName::secp256r1);
  EXPECT_TRUE(ec.GetECCryptography()->SSHSignatureForm);
  uint8_t seed[32] = {7}, pub[32];
  Ed25519PublicKey(seed, pub);
  TJxKey ed;
  TSshKeyBlob::Import(ed, Blob({Text("ssh-ed25519"), TBytes(pub, pub + 32)}));
  const TBytes message = Text("exchange hash");
  const TBytes signature = Ed25519Sign(message.data(), message.size(), seed);
  // Ed25519 does its own hashing, so no hash is named.
  EXPECT_TRUE(TSshKeyBlob::Verify(ed, message, signature, hkNone));
  TBytes wrong = signature;
  wrong[0] ^= 1;
  EXPECT_FALSE(TSshKeyBlob::Verify(ed, message, wrong, hkNone));
  // A signature of impossible length has to come back as false, not as an exception.
  EXPECT_FALSE(TSshKeyBlob::Verify(ed, message, TBytes(3, 1), hkNone));
  // 256 bytes is the right length for a 2048-bit modulus, so the content is what fails here, not
  // the size.
  EXPECT_FALSE(TSshKeyBlob::Verify(rsa, message, TBytes(256, 1), hkSHA256));
}

TEST(SshKeyBlob, MalformedBlobsAreRefused) {
  struct Case {
    const char* name;
    TBytes blob;
  } cases[] = {
      {"empty", {}},
      {"unknown type", Blob({Text("ssh-foo"), Text("x")})},
      {"RSA without modulus", Blob({Text("ssh-rsa"), FromHex("010001")})},
      {"RSA with a byte more", [] {
         TBytes b = RsaBlob();
         b.push_back(0);
         return b;
       }()},
      {"Ed25519 of 31 bytes", Blob({Text("ssh-ed25519"), TBytes(31, 1)})},
      {"curve names that differ", Blob({Text("ecdsa-sha2-nistp256"), Text("nistp384"), FromHex(kP256G)})},
      {"unknown curve", Blob({Text("ecdsa-sha2-nistp999"), Text("nistp999"), FromHex(kP256G)})},
      {"point off the curve", [] {
         TBytes p = FromHex(kP256G);
         // Turns the last byte from f5 to f4. Length and 04 prefix stay right, so only the curve
         // equation can refuse the point.
         p.back() ^= 1;
         return Blob({Text("ecdsa-sha2-nistp256"), Text("nistp256"), p});
       }()},
      {"compressed point of the wrong size", Blob({Text("ecdsa-sha2-nistp256"), Text("nistp256"), TBytes(33, 2)})},
      {"DSA without y", Blob({Text("ssh-dss"), FromHex("17"), FromHex("0b"), FromHex("02")})},
  };
  for (const Case& c : cases) {
    TJxKey key;
    try {
      TSshKeyBlob::Import(key, c.blob);
      // ADD_FAILURE does not leave the loop, so the remaining cases still run after one wrongly
      // imports.
      ADD_FAILURE() << c.name << ": imported";
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seBadKeyData) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("bad SSH public-key blob"), std::string::npos) << c.name;
    }
    // A refused import must not leave a half-filled key that reports itself usable.
    EXPECT_FALSE(key.Ready()) << c.name;
  }
}

TEST(SshKeyBlob, HostKeysBeyondTheRSABoundsAreRefused) {
  // Host keys as Python's cryptography writes them ("ssh-rsa" lines): a
  // 3,000-bit exponent would make every signature check of the exchange
  // cost the server's price.
  TempDir dir;
  const std::string e3000 = ExponentHexOfBits(3000);
  const auto written = WriteRsaBoundsKeys(
      dir.Path(), "f4 2048 10001\ne64 16384 ffffffffffffffff\ne3000 3072 " + e3000 + "\nn16392 16392 10001\n");
  if (written.empty()) GTEST_SKIP() << "python3 with cryptography is needed to write the keys";
  // Cuts the base64 field out of a line such as "ssh-rsa AAAA... comment": the first space is at
  // 7, so the field starts at 8 and runs to the next space or newline. With neither behind it, the
  // length stays huge and substr takes the rest of the text.
  const auto blobOf = [&](const std::string& name) {
    const TBytes line = ReadFileBytes(dir.File(name + ".pub"));
    const std::string text(line.begin(), line.end());
    const size_t from = text.find(' ') + 1;
    const std::string base64 = text.substr(from, text.find_first_of(" \n", from) - from);
    return TBase64::Decode(TBytes(base64.begin(), base64.end()));
  };
  // Both keys lie inside the bounds: a common exponent, and a 64-bit exponent with a modulus of
  // 16384 bits.
  for (const char* name : {"f4", "e64"}) {
    TJxKey key;
    TSshKeyBlob::Import(key, blobOf(name));
    // Only the number of hex digits is compared, 512 for 2048 bits and 4096 for 16384, so the case
    // of the letters does not matter.
    EXPECT_EQ(key.GetRSAParameters().PubMod->ToStringRadix(16).size(), written.at(name).first.size()) << name;
  }
  // Each key breaks one bound only. The 3072-bit modulus is an accepted size, which leaves its
  // exponent to blame; 16392 bits is one byte more than the e64 key that passes above.
  for (const auto& [name, why] : {std::pair<std::string, std::string>{"e3000", "RSA public exponent has 3000 bits"},
                                  {"n16392", "RSA modulus has 16392 bits"}}) {
    TJxKey key;
    try {
      TSshKeyBlob::Import(key, blobOf(name));
      ADD_FAILURE() << name << ": imported";
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seBadKeyData) << name;
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
    EXPECT_FALSE(key.Ready()) << name;
  }
}

TEST(SshKeyBlob, FuzzedBlobs) {
  // One valid-looking seed for each kind of key, so that mutations reach the parsing behind each
  // type name and not just the check of the name.
  for (const TBytes& seed : {RsaBlob(), Blob({Text("ecdsa-sha2-nistp256"), Text("nistp256"), FromHex(kP256G)}),
                             Blob({Text("ssh-ed25519"), TBytes(32, 9)})})
    Fuzz("ssh host-key blob", seed, {seBadKeyData}, [](const TBytes& input) {
      // A new key for each input keeps one mutant from affecting the next.
      TJxKey key;
      TSshKeyBlob::Import(key, input);
    });
}

TEST(SshKeyBlob, FuzzedKexInitAndExtInfo) {
  ClientSetup setup(true);
  TransportConnection connection(setup.params);
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_KEXINIT);
  w.WriteBytes(TBytes(16, 1));
  // The ten name-lists in their fixed order: key exchange, host key, then cipher, MAC, compression
  // and language, each of these four once per direction.
  for (const char* list : {"curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519,rsa-sha2-256", "aes128-ctr",
                           "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""})
    w.WriteAString(list);
  // No guessed key-exchange packet follows; the zero behind it is the reserved field.
  w.WriteBoolean(false);
  w.WriteUInt32(0);
  Fuzz("ssh KEXINIT", w.ToBytes(),
       {seUnexpectedPacketType, seInvalidMessage, seInvalidKeyExchangeAlgorithm, seVerifyHostKeyFailed,
        seVerifyEncAlgFailed, seVerifyMacAlgFailed, seVerifyCompressAlgFailed},
       [&](const TBytes& input) {
         // The connection is shared by all inputs, but the exchanger that holds the negotiation is
         // made anew for each.
         TKeyExchanger kex(&connection, TBytes());
         kex.ParseKexInit(input);
       });

  TSSH2DataStream ext;
  ext.WriteMessageType(SSH_MSG_EXT_INFO);
  // The count has to match the name and value pairs written below.
  ext.WriteUInt32(2);
  ext.WriteAString("server-sig-algs");
  ext.WriteAString("ssh-ed25519,rsa-sha2-256,rsa-sha2-512");
  ext.WriteAString("publickey-hostbound@openssh.com");
  ext.WriteAString("0");
  std::string algs;
  // The unmutated message is read first, which shows that the seed is valid and that the second
  // extension does not disturb the returned list.
  TSsh2Connection::ReadExtInfo(ext.ToBytes(), algs);
  EXPECT_EQ(algs, "ssh-ed25519,rsa-sha2-256,rsa-sha2-512");
  Fuzz("ssh EXT_INFO", ext.ToBytes(), {seUnexpectedPacketType, seInvalidMessage}, [](const TBytes& input) {
    std::string value;
    TSsh2Connection::ReadExtInfo(input, value);
  });
}
