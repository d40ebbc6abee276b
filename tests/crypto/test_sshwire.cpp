// SSH-2 wire types (RFC 4251 section 5): the reader's bounds and caps, the
// writer's encodings and capacity rule, public-key blobs made by ssh-keygen
// read and rebuilt byte for byte (their mpints checked against the PKCS#1
// form ssh-keygen exports), and a mutation loop over the reader.
#include <gtest/gtest.h>

#include <random>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/ErrorCodeOf.h"
#include "crypto/JxASN1.h"
#include "crypto/JxReaderWriter.h"
#include "support/ZqBase64.h"
#include "transport/JxUtils.h"

using namespace zq;
using namespace zqtest;

namespace {


TBigInteger Big(const char* hex) { return TBigInteger::CreateFromString(hex, 16); }

std::string ReadFile(const std::string& path) { return RunCommand("cat " + path).output; }

// The base64 blob of an OpenSSH public key line ("type blob comment").
TBytes PublicBlob(const std::string& line) {
  const size_t a = line.find(' '), b = line.find(' ', a + 1);
  const std::string b64 = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  return TBase64::Decode(TBytes(b64.begin(), b64.end()));
}

// PEM body to DER.
TBytes PemBody(const std::string& pem) {
  TBytes b64;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0)
      for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(static_cast<uint8_t>(c));
  return TBase64::Decode(b64);
}

}  // namespace

TEST(SSHWire, ReaderBoundsLeaveThePositionAlone) {
  const TBytes five = FromHex("00000005");
  TSSHDataReader r(five);
  EXPECT_EQ(r.ReadUInt32(), 5u);
  EXPECT_EQ(CodeOf([&] { r.ReadByte(); }), seUnexpectedEOP);
  EXPECT_TRUE(r.ReadToEnd().empty());

  for (const char* hex : {"0000000361" "62", "ffffffff", "80000000" "00", "000000"}) {
    const TBytes d = FromHex(hex);
    TSSHDataReader s(d);
    EXPECT_EQ(CodeOf([&] { s.ReadString(); }), seUnexpectedEOP) << hex;
    EXPECT_EQ(s.Position(), 0) << hex;
    EXPECT_EQ(CodeOf([&] { s.ReadMPInt(); }), seUnexpectedEOP) << hex;
    EXPECT_EQ(s.Position(), 0) << hex;
  }
  for (const char* hex : {"ffffffff", "0000001101", "000000"}) {
    const TBytes d = FromHex(hex);
    TSSHDataReader s(d);
    EXPECT_EQ(CodeOf([&] { s.ReadBitLengthMPInt(); }), seUnexpectedEOP) << hex;
    EXPECT_EQ(s.Position(), 0) << hex;
  }
  // A length under the data but over the cap is refused before allocation.
  TBytes big(4, 0);
  big[0] = static_cast<uint8_t>((kSSHMaxStringLength + 1) >> 24);
  big[1] = static_cast<uint8_t>((kSSHMaxStringLength + 1) >> 16);
  big[3] = 1;
  big.resize(4 + kSSHMaxStringLength + 1, 0);
  TSSHDataReader capped(big);
  EXPECT_EQ(CodeOf([&] { capped.ReadString(); }), seUnexpectedEOP);

  TSSHDataReader neg(five);
  EXPECT_EQ(CodeOf([&] { neg.ReadBytes(-1); }), seUnexpectedEOP);
  EXPECT_EQ(CodeOf([&] { TSSHDataReader(five, 5); }), seInvalidInputArgs);
  TSSHDataReader part(five, 2);
  EXPECT_EQ(part.RemainingCount(), 2);
  EXPECT_EQ(CodeOf([&] { part.ReadUInt32(); }), seUnexpectedEOP);
  const TBytes payload = FromHex("1401ff");
  TSSH2DataReader pkt = TSSH2DataReader::CreateFromPacket(payload, 2);
  EXPECT_EQ(pkt.ReadMessageType(), 0x14);
  EXPECT_TRUE(pkt.ReadBoolean());
  EXPECT_EQ(pkt.RemainingCount(), 0);
  pkt.Reset();
  EXPECT_EQ(pkt.Position(), 0);
  EXPECT_EQ(TSSHDataReader(FromHex("fffffffe")).ReadInt32(), -2);
}

TEST(SSHWire, MPIntsAndTextBothWays) {
  struct Case {
    const char* value;
    const char* wire;
  } mpints[] = {{"80", "000000020080"}, {"7F", "000000017f"}, {"0", "00000000"},
                {"DEADBEEF", "0000000500deadbeef"}, {"123456789ABCDEF0", "00000008123456789abcdef0"}};
  for (const auto& c : mpints) {
    TSSHDataStream w;
    w.WriteMPInt(Big(c.value));
    EXPECT_EQ(ToHex(w.ToBytes()), c.wire) << c.value;
    const TBytes wire = FromHex(c.wire);
    EXPECT_TRUE(TSSHDataReader(wire).ReadMPInt().IsEqual(Big(c.value))) << c.value;
  }
  EXPECT_TRUE(TSSHDataReader(FromHex("000000020080")).ReadMPInt().IsEqual(Big("80")));

  TSSHDataStream w;
  w.WriteBitLengthMPInt(Big("101"));
  EXPECT_EQ(ToHex(w.ToBytes()), "000000090101");
  const TBytes bl = w.ToBytes();
  EXPECT_TRUE(TSSHDataReader(bl).ReadBitLengthMPInt().IsEqual(Big("101")));
  w.Clear();
  w.WriteBitLengthMPInt(Big("0"));
  EXPECT_EQ(ToHex(w.ToBytes()), "00000000");

  w.Clear();
  w.WriteWString(u"\u00e9");
  w.WriteWString(u"");
  w.WriteAString("ssh-rsa");
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  w.WriteMPIntBytes(FromHex("80"));
  w.WriteMPIntBytes({});
  TSSH2DataStream s2;
  s2.WriteMessageType(21);
  EXPECT_EQ(ToHex(w.ToBytes()), "00000002c3a900000000000000077373682d727361010000000002008000000000");
  EXPECT_EQ(ToHex(s2.ToBytes()), "15");
  const TBytes src = FromHex("00112233");
  w.Clear();
  w.WriteStringRange(src, 1, 2);
  w.WriteBytesRange(src, 3, 1);
  EXPECT_EQ(ToHex(w.ToBytes()), "00000002112233");
  EXPECT_EQ(CodeOf([&] { w.WriteBytesRange(src, 3, 2); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { w.WriteStringRange(src, -1, 1); }), seInvalidInputArgs);
}

TEST(SSHWire, WriterCapacityRule) {
  TSSHDataStream small(10);
  for (int i = 0; i < 11; ++i) small.WriteByte(1);
  EXPECT_EQ(small.Capacity(), 20);
  TSSHDataStream full;
  full.WriteBytes(TBytes(1024, 0));
  EXPECT_EQ(full.Capacity(), 1024);
  full.WriteByte(0);
  EXPECT_EQ(full.Capacity(), 2048);
  TSSHDataStream big;
  big.WriteBytes(TBytes(5000, 0));
  EXPECT_EQ(big.Capacity(), 5000);
  big.Clear();
  EXPECT_TRUE(big.ToBytes().empty());
  EXPECT_EQ(big.Capacity(), 5000);
  EXPECT_EQ(big.Length(), 0);
}

// ssh-keygen's public-key blobs: read field by field, the mpints agree with
// the PKCS#1 / SubjectPublicKeyInfo export of the same key, and writing the
// fields back gives the blob again.
TEST(SSHWire, KeyBlobsFromSshKeygen) {
  if (!HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed (package openssh-client)";
  TempDir dir;
  struct KeyType {
    const char* type;
    const char* args;
  } types[] = {{"ssh-rsa", "-t rsa -b 2048"}, {"ssh-dss", "-t dsa"}, {"ecdsa-sha2-nistp256", "-t ecdsa -b 256"},
               {"ecdsa-sha2-nistp521", "-t ecdsa -b 521"}, {"ssh-ed25519", "-t ed25519"}};
  for (const auto& kt : types) {
    SCOPED_TRACE(kt.type);
    const std::string key = dir.File(std::string("k_") + kt.type);
    if (RunCommand("ssh-keygen -q " + std::string(kt.args) + " -N '' -C t -f " + key + " </dev/null >/dev/null 2>&1")
            .status != 0) {
      ADD_FAILURE() << "ssh-keygen refused " << kt.args;
      continue;
    }
    const std::string pubLine = ReadFile(key + ".pub");
    // -y derives the public key from the private one: the same blob.
    EXPECT_EQ(PublicBlob(RunCommand("ssh-keygen -y -f " + key).output), PublicBlob(pubLine));
    const TBytes blob = PublicBlob(pubLine);
    TSSHDataReader r(blob);
    const TBytes name = r.ReadString();
    EXPECT_EQ(std::string(name.begin(), name.end()), kt.type);
    TSSHDataStream w;
    w.WriteString(name);
    const std::string type = kt.type;
    if (type == "ssh-rsa" || type == "ssh-dss") {
      std::vector<TBigInteger> ints;
      while (r.RemainingCount() > 0) ints.push_back(r.ReadMPInt());
      for (const auto& v : ints) w.WriteMPInt(v);
      // The same key as DER: PKCS#1 RSAPublicKey, or the DSA
      // SubjectPublicKeyInfo.
      const std::string pem = RunCommand("ssh-keygen -e -m " + std::string(type == "ssh-rsa" ? "PEM" : "PKCS8") +
                                         " -f " + key + ".pub").output;
      TJxASN1Compiler c;
      if (type == "ssh-rsa") {
        ASSERT_TRUE(c.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, PemBody(pem), TJxASN1Mode::StrictDER));
        ASSERT_EQ(ints.size(), 2u);  // e, n
        EXPECT_EQ(ints[0].GetBytes(), c.GetLexem("PubExp")->GetAsBigInteger());
        EXPECT_EQ(ints[1].GetBytes(), c.GetLexem("PubMod")->GetAsBigInteger());
      } else {
        ASSERT_TRUE(c.Parse(asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, PemBody(pem), TJxASN1Mode::StrictDER));
        ASSERT_EQ(ints.size(), 4u);  // p, q, g, y
        const char* fields[] = {"P", "Q", "G", "Y"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ints[i].GetBytes(), c.GetLexem(fields[i])->GetAsBigInteger()) << fields[i];
      }
    } else if (type.rfind("ecdsa", 0) == 0) {
      const TBytes curve = r.ReadString(), point = r.ReadString();
      EXPECT_EQ(std::string(curve.begin(), curve.end()), type.substr(11));
      EXPECT_EQ(point.at(0), 4);
      w.WriteString(curve);
      w.WriteString(point);
      // The point is the SubjectPublicKey of the exported key.
      const std::string pem = RunCommand("ssh-keygen -e -m PKCS8 -f " + key + ".pub").output;
      TJxASN1Compiler c;
      ASSERT_TRUE(c.Parse(asn1_EC_PUBLIC_KEY_DESC, PemBody(pem), TJxASN1Mode::StrictDER));
      EXPECT_EQ(c.GetLexem("SubjectPublicKey")->GetAsBytes(), point);
    } else {
      const TBytes pk = r.ReadString();
      EXPECT_EQ(pk.size(), 32u);
      w.WriteString(pk);
    }
    EXPECT_EQ(r.RemainingCount(), 0);
    EXPECT_EQ(w.ToBytes(), blob);
  }
}

// Random bytes read with random field sequences: only EJxError may come out.
TEST(SSHWire, ReaderMutationLoop) {
  std::mt19937 rng(7);
  int raised = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    TBytes d(rng() % 24);
    for (auto& b : d) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng() % 8);
    TSSHDataReader r(d);
    try {
      for (int k = 0; k < 6; ++k) {
        switch (rng() % 6) {
          case 0: r.ReadByte(); break;
          case 1: r.ReadUInt32(); break;
          case 2: r.ReadString(); break;
          case 3: r.ReadMPInt(); break;
          case 4: r.ReadBitLengthMPInt(); break;
          default: r.ReadBytes(static_cast<int64_t>(rng() % 8) - 1); break;
        }
      }
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seUnexpectedEOP);
      ++raised;
    }
    EXPECT_LE(r.Position(), r.Size());
  }
  EXPECT_GT(raised, 0);
}
