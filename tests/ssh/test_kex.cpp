// The SSH-2 key exchange: negotiation, KEXINIT building and parsing, the
// refusals of bad server values against a scripted server (truncated or
// padded messages, f and groups out of range, weak X25519 points, wrong or
// mismatched host-key signatures, strict key exchange), and exchanges
// recorded from OpenSSH replayed and checked against hashlib.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "SshdPeer.h"
#include "common/MemoryVio.h"
#include "common/MutationFuzz.h"
#include "common/PythonOracle.h"
#include "common/Vectors.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCurve25519.h"
#include "crypto/JxModpPrimes.h"
#include "support/ConvertError.h"

using namespace zq;
using namespace zqtest;

namespace {

// A reproducible random source: SHA-256(seed || counter) blocks; every
// draw is kept, so a test can tell which bytes became the ephemeral key.
class ScriptedRandom : public TInterfacedObject, public IJxRandom {
 public:
  // The same seed and the same sequence of draw sizes give the same bytes again, which is what
  // lets a recorded or scripted server answer be replayed to an equal client.
  explicit ScriptedRandom(uint32_t seed) : seed_(seed) {}
  void Seed(const TBytes&) override {}
  void Random(uint8_t* buffer, int32_t offset, int32_t count) override { Random(buffer + offset, count); }
  void Random(void* buffer, int32_t count) override {
    TBytes out;
    // Each block hashes the seed with a counter that runs on across draws, so two draws never
    // share a block. A draw of 48 bytes takes two 32-byte digests and drops the last 16 bytes; the
    // next draw starts at a new counter value.
    while (out.size() < static_cast<size_t>(count)) {
      TSSHDataStream block;
      block.WriteUInt32(seed_);
      block.WriteUInt32(counter_++);
      const TBytes h = CipherFactory::CreateHash(hkSHA256)->ComputeHash(block.ToBytes());
      out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(static_cast<size_t>(count));
    // The copy is skipped for a count of zero, where the buffer may be null.
    if (count > 0) std::memcpy(buffer, out.data(), out.size());
    draws.push_back(out);
  }
  // The first draw of that size.
  TBytes DrawOf(size_t size) const {
    // Later draws of the same size are passed over, so a caller must ask for a size that nothing
    // else drew before the key. The empty result means that size was not drawn, and
    // GroupExchangeExponentSize relies on that.
    for (const TBytes& d : draws)
      if (d.size() == size) return d;
    return {};
  }
  std::vector<TBytes> draws;

 private:
  uint32_t seed_;
  uint32_t counter_ = 0;
};

// What the scripted server does; by default a correct curve25519-sha256
// exchange with an Ed25519 host key.
struct ServerScript {
  std::string kex = "curve25519-sha256";
  std::string hostKeys = "ssh-ed25519";
  bool strict = true;
  bool ignoreFirst = false;
  bool firstKexFollows = false;
  // Appended to KEXINIT after its last field, and part of the payload that goes into the exchange
  // hash.
  TBytes kexInitTrailer;
  bool rsaHostKey = false;
  // Replaces only the name written in front of the signature; the signature itself is still made
  // by the key in use.
  std::string signatureName;  // empty: the key's own
  TJxHashKind rsaHash = hkSHA256;
  bool corruptSignature = false;
  // Sent and hashed in place of the server's real public value, while the shared secret is still
  // computed from the real private scalar.
  std::optional<TBytes> qs;
  // Replaces the host key that is sent and hashed, but not the key that signs.
  std::optional<TBytes> hostKeyBlob;
  TBytes replyTrailer;
  // When set, OnInit answers with a Diffie-Hellman reply carrying this value. When empty it
  // computes an X25519 answer, so a script that names a Diffie-Hellman method has to set it.
  std::optional<TBigInteger> f;
  // The prime and then the generator. It must be set whenever a group exchange is negotiated,
  // since OnGexRequest reads it without a check.
  std::optional<std::pair<TBigInteger, TBigInteger>> group;
  bool disconnect = false;
  // The whole payload of the last message, so a test can lengthen it.
  TBytes newKeys{SSH_MSG_NEWKEYS};
};

// An SSH server as far as the key exchange goes, run inside the transport
// the client writes to: each complete client packet gets its answer queued
// at once in what the client reads next.
class ScriptedServer : public MemoryVio {
 public:
  explicit ScriptedServer(ServerScript script) : script_(std::move(script)) {
    const std::string line = versionLine_ + "\r\n";
    // The version line is queued before the client writes anything, so the client can read it
    // first or send its own first.
    in.assign(line.begin(), line.end());
    if (script_.rsaHostKey) {
      const json v = LoadVectors("ssh/rsa_host_key.json");
      TJxRSAParameters p;
      // Each pair joins a field name in the vector file with the parameter it fills, so one line
      // of loop body loads all five numbers.
      for (auto [name, field] : {std::pair{"n", &p.PubMod}, {"e", &p.PubExp}, {"d", &p.D}, {"p", &p.P}, {"q", &p.Q}})
        *field = TBigInteger::CreateFromBytes(BytesField(v, name));
      rsa_.ImportRSAParameters(p);
      TSSHDataStream blob;
      blob.WriteAString("ssh-rsa");
      // The ssh-rsa blob has the exponent before the modulus. The client hashes the blob as bytes,
      // so the order matters beyond parsing.
      blob.WriteMPInt(*rsa_.GetRSAParameters().PubExp);
      blob.WriteMPInt(*rsa_.GetRSAParameters().PubMod);
      hostKey_ = blob.ToBytes();
    } else {
      uint8_t pub[32];
      Ed25519PublicKey(seed_, pub);
      TSSHDataStream blob;
      blob.WriteAString("ssh-ed25519");
      blob.WriteString(std::span<const uint8_t>(pub, 32));
      hostKey_ = blob.ToBytes();
    }
    // The replacement comes last and leaves rsa_ and seed_ alone, so signatures are still made
    // with the original key.
    if (script_.hostKeyBlob) hostKey_ = *script_.hostKeyBlob;
  }

  // The base class stores the bytes in out, then Consume answers whatever is now complete. The
  // replies are in the client's input before this call returns, so the exchange runs on one thread
  // without waiting.
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    MemoryVio::WriteNoWait(buffer, offset, count);
    Consume();
    return count;
  }

  const TBytes& HostKey() const { return hostKey_; }
  // The fuzz test takes its seed from here once an exchange has finished.
  const TBytes& SentToClient() const { return in; }
  std::vector<uint8_t> clientMessages;

 private:
  // Packets go out in plain form, which suffices because the last one is the server's NEWKEYS. The
  // padding comes from the library's generator, not from a ScriptedRandom, so the draws a test
  // inspects are the client's alone.
  void Send(const TBytes& payload) {
    packet_.Build(payload, *JxRandomGenerator());
    in.insert(in.end(), packet_.WireData(), packet_.WireData() + packet_.WireLength());
  }

  // Runs after every client write and may find half a line or half a packet. It then returns
  // without moving consumed_, and the next write tries again from the same place.
  void Consume() {
    ByteReader r(out);
    // The buffer out keeps everything the client ever wrote, so a new reader has to skip what was
    // already handled.
    r.Seek(consumed_);
    if (clientVersion_.empty()) {
      const std::string_view all = r.RestStr();
      const size_t eol = all.find("\r\n");
      if (eol == std::string_view::npos) return;
      // Kept without its CR LF, the form in which it enters the exchange hash.
      clientVersion_ = std::string(all.substr(0, eol));
      consumed_ += eol + 2;
      r.Seek(consumed_);
    }
    // Plain packets until the client's NEWKEYS.
    while (!clientNewKeys_ && r.Remaining() >= 4) {
      // The length is read through a second reader, so the position stays at the packet's start in
      // case the rest has not arrived.
      const uint32_t length = ByteReader(r.Data() + r.Position(), 4).U32BE();
      // The length field does not count its own four bytes: a length of 12 needs 16 bytes in the
      // buffer.
      if (r.Remaining() < 4 + static_cast<size_t>(length)) return;
      r.Skip(4);
      const uint8_t padding = r.U8();
      // The length covers the padding count, the payload and the padding. For NEWKEYS with length
      // 12 and padding 10 that leaves 12 - 1 - 10 = 1 byte of payload.
      const TBytes payload = r.CopyBytes(length - 1 - padding);
      r.Skip(padding);
      // Moved past the packet before it is handled. OnPacket adds only to in, not to out, so the
      // loop can go on with the same reader.
      consumed_ = r.Position();
      OnPacket(payload);
    }
  }

  void OnPacket(const TBytes& payload) {
    // An empty payload throws here instead of reading past the end.
    const uint8_t type = payload.at(0);
    clientMessages.push_back(type);
    switch (type) {
      case SSH_MSG_KEXINIT: return OnKexInit(payload);
      // The elliptic-curve methods use the same message number for their first message, so X25519
      // values arrive here too.
      case SSH_MSG_KEXDH_INIT: return OnInit(payload);
      case SSH_MSG_KEX_DH_GEX_REQUEST: return OnGexRequest();
      case SSH_MSG_KEX_DH_GEX_INIT: return OnInit(payload);
      // Stops the packet loop in Consume, because what the client sends after this message is
      // encrypted and its length field can no longer be read.
      case SSH_MSG_NEWKEYS: clientNewKeys_ = true; return;
      default: return;
    }
  }

  void OnKexInit(const TBytes& payload) {
    clientKexInit_ = payload;
    // Strict key exchange requires KEXINIT to be the first packet, so this message must be refused
    // under it and ignored otherwise.
    if (script_.ignoreFirst) {
      TSSH2DataStream w;
      w.WriteMessageType(SSH_MSG_IGNORE);
      w.WriteAString("hello");
      Send(w.ToBytes());
    }
    TSSH2DataStream w;
    w.WriteMessageType(SSH_MSG_KEXINIT);
    // The cookie is constant, which keeps the server's KEXINIT the same from run to run.
    w.WriteBytes(TBytes(16, 0x42));
    // The strict marker travels as one more name in the key exchange list; it is a signal and not
    // a method.
    w.WriteAString(script_.kex + (script_.strict ? std::string(",") + std::string(kStrictKexServer) : ""));
    w.WriteAString(script_.hostKeys);
    // This loop and the next three write one list per direction: cipher, MAC, compression and
    // language.
    for (int i = 0; i < 2; ++i) w.WriteAString("aes128-ctr");
    for (int i = 0; i < 2; ++i) w.WriteAString("hmac-sha2-256");
    for (int i = 0; i < 2; ++i) w.WriteAString("none");
    for (int i = 0; i < 2; ++i) w.WriteAString("");
    w.WriteBoolean(script_.firstKexFollows);
    w.WriteUInt32(0);
    w.WriteBytes(script_.kexInitTrailer);
    // The payload is kept exactly as sent, trailer included, because both sides must hash
    // identical bytes.
    serverKexInit_ = w.ToBytes();
    Send(serverKexInit_);
  }

  // The sizes the client asked for are not looked at; the scripted group is sent whatever they
  // were, which is how a 512-bit group reaches the client.
  void OnGexRequest() {
    TSSH2DataStream w;
    w.WriteMessageType(SSH_MSG_KEX_DH_GEX_GROUP);
    w.WriteMPInt(script_.group->first);
    w.WriteMPInt(script_.group->second);
    Send(w.ToBytes());
  }

  TBytes SignatureBlob(const TBytes& h) {
    TBytes signature;
    std::string name;
    if (script_.rsaHostKey) {
      signature = rsa_.Sign(h, script_.rsaHash);
      // The name follows the hash that was really used, not the negotiated algorithm. With
      // hkSHA512 the blob says rsa-sha2-512 even if rsa-sha2-256 was agreed.
      name = script_.rsaHash == hkSHA512 ? "rsa-sha2-512" : script_.rsaHash == hkSHA1 ? "ssh-rsa" : "rsa-sha2-256";
    } else {
      signature = Ed25519Sign(h.data(), h.size(), seed_);
      name = "ssh-ed25519";
    }
    // One bit changes while the length and the encoding stay valid, so the refusal has to come
    // from verification and not from parsing.
    if (script_.corruptSignature) signature[5] ^= 1;
    TSSHDataStream w;
    w.WriteAString(script_.signatureName.empty() ? name : script_.signatureName);
    w.WriteString(signature);
    return w.ToBytes();
  }

  // Handles the client's public value for all methods. It queues a disconnect, a reply with a
  // scripted f, or a complete X25519 answer; the last two are followed by NEWKEYS.
  void OnInit(const TBytes& payload) {
    if (script_.disconnect) {
      TSSH2DataStream w;
      w.WriteMessageType(SSH_MSG_DISCONNECT);
      w.WriteUInt32(11);
      w.WriteAString("too many connections");
      w.WriteAString("");
      Send(w.ToBytes());
      return;
    }
    TSSH2DataStream w;
    if (script_.f) {
      // A Diffie-Hellman reply whose f is the test's; its signature does
      // not matter, the value is refused first.
      w.WriteMessageType(payload[0] == SSH_MSG_KEX_DH_GEX_INIT ? SSH_MSG_KEX_DH_GEX_REPLY : SSH_MSG_KEXDH_REPLY);
      w.WriteString(hostKey_);
      w.WriteMPInt(*script_.f);
      w.WriteString(SignatureBlob(TBytes(32, 1)));
    } else {
      TSSH2DataReader r(payload);
      r.ReadMessageType();
      const TBytes qc = r.ReadString();
      const uint8_t priv[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5};
      // The X25519 base point, u = 9, in little-endian form.
      const uint8_t base[32] = {9};
      uint8_t qs[32], k[32];
      X25519(qs, priv, base);
      // Reads 32 bytes from the client's value, so this branch is for curve25519-sha256 only.
      X25519(k, priv, qc.data());
      const TBytes serverPublic = script_.qs ? *script_.qs : TBytes(qs, qs + 32);
      // The client builds the same hash on its side, so the order and encoding of these eight
      // fields must match exactly or a good signature would fail to verify.
      TSSHDataStream h;
      h.WriteAString(clientVersion_);
      h.WriteAString(versionLine_);
      h.WriteString(clientKexInit_);
      h.WriteString(serverKexInit_);
      h.WriteString(hostKey_);
      h.WriteString(qc);
      h.WriteString(serverPublic);
      // The secret is hashed as an mpint, which has no needless leading zeros. A secret that
      // starts 00 3f is hashed from 3f on, as 31 bytes; without this step about one exchange in
      // 256 would fail.
      const uint8_t* first = std::find_if(k, k + 32, [](uint8_t b) { return b != 0; });
      h.WriteMPIntBytes(std::span<const uint8_t>(first, k + 32));
      const TBytes hash = CipherFactory::CreateHash(hkSHA256)->ComputeHash(h.ToBytes());
      w.WriteMessageType(SSH_MSG_KEXDH_REPLY);
      w.WriteString(hostKey_);
      w.WriteString(serverPublic);
      w.WriteString(SignatureBlob(hash));
    }
    w.WriteBytes(script_.replyTrailer);
    Send(w.ToBytes());
    // Queued right behind the reply, without waiting for the client's own NEWKEYS.
    Send(script_.newKeys);
  }

  ServerScript script_;
  const std::string versionLine_ = "SSH-2.0-Scripted_1.0";
  const uint8_t seed_[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  TJxKey rsa_;
  TBytes hostKey_;
  TSsh2Packet packet_;
  // How many bytes of out have been handled, counting the version line.
  size_t consumed_ = 0;
  std::string clientVersion_;
  bool clientNewKeys_ = false;
  TBytes clientKexInit_;
  TBytes serverKexInit_;
};

struct KexOutcome {
  TJxErrorCode code = seSuccess;
  std::string message;
};

// The first exchange against the scripted server; the host key is accepted
// by the event unless acceptKey is false.
KexOutcome RunAgainst(ScriptedServer& server, ClientSetup& setup, bool acceptKey = true) {
  // Sets the event in the caller's setup and replaces one that is already there. A test with its
  // own event passes false or opens the connection itself.
  if (acceptKey) setup.params.OnServerKeyValidate = [](TObject*, TJxKey&, bool& accept) { accept = true; };
  TransportConnection connection(setup.params);
  KexOutcome o;
  try {
    connection.OpenTransport(&server);
  } catch (const EJxError& e) {
    o.code = e.ErrorCode();
    o.message = e.what();
  }
  return o;
}

KexOutcome RunScript(const ServerScript& script, bool everything = false) {
  ClientSetup setup(everything);
  ScriptedServer server(script);
  return RunAgainst(server, setup);
}

}  // namespace

TEST(SshKex, NegotiationTakesTheClientsOrder) {
  TSshConnectionParameters params;
  TransportConnection connection(params);
  TKeyExchanger kex(&connection, TBytes());
  // The server prefers c, but b is the client's first name that the server also has.
  EXPECT_EQ(kex.Negotiate("b,a,c", "c,a,b", seInvalidKeyExchangeAlgorithm), "b");
  // Empty names are skipped and case is ignored in the comparison; the result has the client's
  // spelling.
  EXPECT_EQ(kex.Negotiate(",,A-x,,b", "z,a-X", seInvalidKeyExchangeAlgorithm), "A-x");
  EXPECT_THROW(kex.Negotiate("x, y", "y", seVerifyEncAlgFailed), EJxError) << "pieces are not trimmed";
  try {
    kex.Negotiate("curve25519-sha256,ecdh-sha2-nistp256", "diffie-hellman-group14-sha1", seInvalidKeyExchangeAlgorithm);
    FAIL();
  } catch (const EJxError& e) {
    // The caller's error code also selects the wording, and both lists appear in the message as
    // they were passed.
    EXPECT_EQ(e.ErrorCode(), seInvalidKeyExchangeAlgorithm);
    EXPECT_STREQ(e.what(),
                 "Invalid key exchange algorithm (curve25519-sha256,ecdh-sha2-nistp256 <-> diffie-hellman-group14-sha1)");
  }
}

TEST(SshKex, KexInitCarriesTheListsAndSignals) {
  ClientSetup setup(false);
  ScriptedServer server(ServerScript{});
  TransportConnection connection(setup.params);
  TKeyExchanger kex(&connection, TBytes());
  const TBytes payload = kex.BuildKexInit();
  TSSH2DataReader r(payload);
  EXPECT_EQ(r.ReadMessageType(), SSH_MSG_KEXINIT);
  // The cookie is random, so it is skipped and not compared.
  r.ReadBytes(16);
  std::vector<std::string> lists;
  // The lists come in pairs after the first two: indexes 2 and 3 are ciphers, 4 and 5 MACs, 6 and
  // 7 compression, 8 and 9 languages.
  for (int i = 0; i < 10; ++i) {
    const TBytes s = r.ReadString();
    lists.emplace_back(s.begin(), s.end());
  }
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_EQ(r.ReadUInt32(), 0u);
  EXPECT_EQ(r.RemainingCount(), 0);
  EXPECT_EQ(lists[0],
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
            "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
            "diffie-hellman-group14-sha256,ext-info-c");  // not in the first exchange: no strict marker here
  EXPECT_EQ(lists[1], "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
                      "ssh-ed25519");
  EXPECT_EQ(lists[2], "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
                      "chacha20-poly1305@openssh.com");
  EXPECT_EQ(lists[4], "hmac-sha2-256,hmac-sha2-512");
  EXPECT_EQ(lists[6], "none");
  EXPECT_EQ(lists[8], "");
  // "ext-info-c" is appended once per connection.
  kex.BuildKexInit();
  // The first and last positions agree only when the name does not occur twice.
  EXPECT_EQ(connection.Parameters().KeyExchangeAlgorithms.find("ext-info-c"),
            connection.Parameters().KeyExchangeAlgorithms.rfind("ext-info-c"));

  // The first exchange also announces strict key exchange.
  ServerScript script;
  ScriptedServer strictServer(script);
  ClientSetup first(false);
  RunAgainst(strictServer, first);
  EXPECT_EQ(strictServer.clientMessages.at(0), SSH_MSG_KEXINIT);

  // Empty lists raise their codes.
  struct {
    std::function<void(ClientSetup&)> change;
    TJxErrorCode code;
  } empties[] = {
      {[](ClientSetup& s) { s.params.KeyExchangeAlgorithms.clear(); }, seVerifyKeyExAlgFailed},
      {[](ClientSetup& s) { s.params.HostKeyAlgorithms.clear(); }, seVerifyHostKeyFailed},
      {[](ClientSetup& s) { s.info.ServerCiphers().Clear(); }, seVerifyEncAlgFailed},
      {[](ClientSetup& s) { s.info.MacAlgorithms().Clear(); }, seVerifyMacAlgFailed},
      {[](ClientSetup& s) { s.params.CompressionServerToClient.clear(); }, seVerifyCompressAlgFailed},
  };
  for (const auto& e : empties) {
    // A fresh setup per case, so that one list alone is empty and the code can be traced to it.
    ClientSetup s(false);
    e.change(s);
    TransportConnection c(s.params);
    TKeyExchanger k(&c, TBytes());
    try {
      k.BuildKexInit();
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "built";
    } catch (const EJxError& err) {
      EXPECT_EQ(err.ErrorCode(), e.code);
    }
  }
}

TEST(SshKex, ScriptedServerRefusals) {
  const TBigInteger& p14 = JxModpPrime(TJxModpGroup::mgModp14);
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  const auto fixedGroup = [](TBigInteger f) {
    ServerScript s;
    s.kex = "diffie-hellman-group14-sha256";
    s.f = std::move(f);
    return s;
  };
  // With no f given, the script sends f = 1. A client that wrongly accepted the group would then
  // fail with seServerF_OutOfRange and not seInvalidMessage, so the two checks cannot be confused.
  const auto gex = [](TBigInteger p, TBigInteger g, std::optional<TBigInteger> f = std::nullopt) {
    ServerScript s;
    s.kex = "diffie-hellman-group-exchange-sha256";
    s.group = std::pair{std::move(p), std::move(g)};
    s.f = f ? std::move(f) : std::optional<TBigInteger>(TBigInteger::CreateFromInt64(1));
    return s;
  };
  struct Case {
    const char* name;
    ServerScript script;
    TJxErrorCode code;
    std::string message;  // empty: not compared
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, ServerScript s, TJxErrorCode code, std::string message = "") {
    cases.push_back({name, std::move(s), code, std::move(message)});
  };
  add("a correct exchange", ServerScript{}, seSuccess);
  {
    ServerScript s;
    s.kex = "sntrup761x25519-sha512@openssh.com";
    add("no common method", s, seInvalidKeyExchangeAlgorithm);
  }
  {
    ServerScript s;
    s.firstKexFollows = true;
    add("first_kex_packet_follows", s, seInvalidMessage, "Protocol error: message is invalid");
  }
  {
    ServerScript s;
    // The three bytes follow the reserved field, and the expected message counts them.
    s.kexInitTrailer = {1, 2, 3};
    add("KEXINIT with bytes left over", s, seInvalidMessage,
        "Protocol error: message is invalid (3 bytes left over in KEXINIT)");
  }
  {
    ServerScript s;
    s.replyTrailer = {0};
    add("reply with a byte left over", s, seInvalidMessage,
        "Protocol error: message is invalid (1 bytes left over in KEX_ECDH_REPLY)");
  }
  {
    ServerScript s;
    // With this point the shared secret is zero whatever the client's private key is.
    s.qs = TBytes(32, 0);
    add("X25519 point of order 1", s, seIllegalKeyShareParameters);
  }
  {
    ServerScript s;
    s.qs = FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");  // order 8
    add("X25519 point of small order", s, seIllegalKeyShareParameters);
  }
  {
    ServerScript s;
    s.qs = TBytes(31, 7);
    add("X25519 value of 31 bytes", s, seIllegalKeyShareParameters);
  }
  {
    ServerScript s;
    s.corruptSignature = true;
    add("signature that does not verify", s, seHostKeyNotVerifed, "Host key not verified");
  }
  {
    ServerScript s;
    s.signatureName = "ecdsa-sha2-nistp256";
    // Accepted as a name (same key algorithm, offered by the client), then
    // the Ed25519 key cannot verify an ECDSA signature.
    add("signature of another name of the same family", s, seHostKeyNotVerifed);
  }
  {
    ServerScript s;
    // The label names an RSA algorithm while the key is Ed25519, so it is refused by name, with a
    // different code from a failed verification.
    s.signatureName = "rsa-sha2-256";
    add("signature of another family", s, seVerifyHostKeyFailed);
  }
  {
    ServerScript s;
    // Negotiation succeeds because the client offers this name too; the mismatch shows only when
    // the host key arrives.
    s.hostKeys = "rsa-sha2-256";
    add("Ed25519 key where RSA was agreed", s, seVerifyHostKeyFailed);
  }
  {
    ServerScript s;
    // The blob holds the 11-byte name ssh-ed25519 and then a length of 3 with only two bytes
    // behind it.
    s.hostKeyBlob = FromHex("0000000b7373682d65643235353139000000031234");
    s.hostKeys = "ssh-ed25519";
    add("malformed host key", s, seBadKeyData);
  }
  {
    ServerScript s;
    s.rsaHostKey = true;
    s.hostKeys = "rsa-sha2-256";
    s.rsaHash = hkSHA512;
    add("rsa-sha2-512 signature where rsa-sha2-256 was agreed", s, seSuccess);
  }
  {
    ServerScript s;
    s.newKeys = {SSH_MSG_NEWKEYS, 0};
    add("NEWKEYS with a byte more", s, seUnexpectedPacketType);
  }
  {
    ServerScript s;
    s.disconnect = true;
    add("DISCONNECT instead of the reply", s, seConnectionClosedWithMessage,
        "Connection was closed by the other side with message: \r\ntoo many connections");
  }
  {
    ServerScript s;
    s.ignoreFirst = true;
    add("IGNORE before KEXINIT in a strict exchange", s, seUnexpectedPacketType);
    // The case above holds its own copy of the script, so this change affects only the next one.
    s.strict = false;
    add("IGNORE before KEXINIT otherwise", s, seSuccess);
  }
  // The accepted range is 1 < f < p - 1, and these values sit on and just beyond both ends.
  for (const auto& [name, f] : {std::pair{"f = 0", TBigInteger::CreateFromInt64(0)}, {"f = 1", one},
                                {"f = p - 1", p14.Subtract(one)}, {"f = p", p14}, {"f above p", p14.Add(one)}})
    add(name, fixedGroup(f), seServerF_OutOfRange, "Server kex \"f\" is out of range");
  // 127 digits f and a final 1 are 128 hex digits, which is 512 bits. The last digit makes the
  // number odd, so size is the reason for the refusal and not an even modulus.
  add("group exchange: 512-bit group", gex(TBigInteger::CreateFromString(std::string(127, 'f') + "1", 16),
                                           TBigInteger::CreateFromInt64(2)),
      seInvalidMessage, "Protocol error: message is invalid (group of 512 bits where 1024 to 8192 were asked for)");
  add("group exchange: g = 1", gex(p14, one), seInvalidMessage);
  add("group exchange: g = p - 1", gex(p14, p14.Subtract(one)), seInvalidMessage);
  // p14 is an odd prime, so adding one gives an even number of the same size.
  add("group exchange: even p", gex(p14.Add(one), TBigInteger::CreateFromInt64(2)), seInvalidMessage);
  // The group itself is good here, so the client gets as far as checking f.
  add("group exchange: f = p - 1", gex(p14, TBigInteger::CreateFromInt64(2), p14.Subtract(one)), seServerF_OutOfRange);

  for (const Case& c : cases) {
    const KexOutcome o = RunScript(c.script, true);
    EXPECT_EQ(o.code, c.code) << c.name << ": " << o.message;
    if (!c.message.empty()) {
      EXPECT_EQ(o.message, c.message) << c.name;
    }
  }
}

TEST(SshKex, GroupExchangeExponentSize) {
  // 64 random bytes of exponent below a 2048-bit prime, 128 from 2048 bits.
  for (const auto& [group, bytes] : {std::pair{TJxModpGroup::mgModp5, size_t{64}}, {TJxModpGroup::mgModp14, size_t{128}},
                                     {TJxModpGroup::mgModp16, size_t{128}}}) {
    ServerScript script;
    script.kex = "diffie-hellman-group-exchange-sha256";
    script.group = std::pair{JxModpPrime(group), TBigInteger::CreateFromInt64(2)};
    // An f of 0 ends the exchange early, but only after the client has sent its public value and
    // so has drawn its exponent.
    script.f = TBigInteger::CreateFromInt64(0);
    ClientSetup setup(false);
    // The test holds its own reference, so the draws can still be read after the run.
    TRef<ScriptedRandom> random(new ScriptedRandom(3));
    setup.params.Random = random;
    ScriptedServer server(script);
    EXPECT_EQ(RunAgainst(server, setup).code, seServerF_OutOfRange);
    EXPECT_EQ(random->DrawOf(bytes).size(), bytes) << JxModpPrimeBits(group);
    // The other size must not have been drawn at all; otherwise finding the expected size would
    // prove little.
    EXPECT_TRUE(random->DrawOf(bytes == 64 ? 128 : 64).empty()) << JxModpPrimeBits(group);
  }
}

TEST(SshKex, HostKeyValidation) {
  // Without an expected key and without an event the key is refused.
  {
    ClientSetup setup(false);
    ScriptedServer server(ServerScript{});
    // The exchange is correct in every other way, so the refusal comes from the missing approval
    // alone.
    EXPECT_EQ(RunAgainst(server, setup, false).code, seHostKeyNotVerifed);
  }
  // An expected key that equals the server's is accepted without asking.
  {
    ClientSetup setup(false);
    ScriptedServer server(ServerScript{});
    TJxKey key;
    // The server builds its key blob in its constructor, so the key is known before the connection
    // opens.
    TSshKeyBlob::Import(key, server.HostKey());
    setup.params.ExpectedHostKey = &key;
    int asked = 0;
    setup.params.OnServerKeyValidate = [&](TObject*, TJxKey&, bool&) { ++asked; };
    // Opened directly, because RunAgainst by default would replace the counting event.
    TransportConnection connection(setup.params);
    EXPECT_NO_THROW(connection.OpenTransport(&server));
    EXPECT_EQ(asked, 0);
  }
  // The RSA key signs with rsa-sha2-512 although rsa-sha2-256 was agreed:
  // the client's list has it, so it is verified with SHA-512 and recorded.
  {
    ClientSetup setup(false);
    ServerScript script;
    script.rsaHostKey = true;
    script.hostKeys = "rsa-sha2-256";
    script.rsaHash = hkSHA512;
    ScriptedServer server(script);
    EXPECT_EQ(RunAgainst(server, setup).code, seSuccess);
    // The recorded name is the one the signature carried, not the one negotiated.
    EXPECT_EQ(setup.info.HostKeyAlgorithmName(), "rsa-sha2-512");
  }
  // ... but not with a name the client does not offer.
  {
    ClientSetup setup(false);
    setup.params.HostKeyAlgorithms = "rsa-sha2-256";
    ServerScript script;
    script.rsaHostKey = true;
    script.hostKeys = "rsa-sha2-256";
    // A SHA-1 signature is labelled ssh-rsa, which the narrowed client list lacks. The key type is
    // still right, so the check must compare algorithm names.
    script.rsaHash = hkSHA1;
    ScriptedServer server(script);
    const KexOutcome o = RunAgainst(server, setup);
    EXPECT_EQ(o.code, seVerifyHostKeyFailed);
    EXPECT_EQ(o.message, "The negotiation of host key algorithm is failed (rsa-sha2-256 <-> ssh-rsa)");
  }
}

TEST(SshKex, FuzzedServerMessages) {
  // The scripted server's whole answer to a reproducible client is the
  // seed; mutants of it are replayed to the same client.
  const auto client = [](ClientSetup& setup) {
    // With the same seed the client sends the same KEXINIT and public value each time. Otherwise
    // the signature in the replayed answer would no longer fit, and mutants would not get past the
    // host key check.
    setup.params.Random = TRef<IJxRandom>(new ScriptedRandom(7));
    setup.params.OnServerKeyValidate = [](TObject*, TJxKey&, bool& accept) { accept = true; };
  };
  TBytes seed;
  {
    ClientSetup setup(false);
    client(setup);
    ScriptedServer server(ServerScript{});
    TransportConnection connection(setup.params);
    connection.OpenTransport(&server);
    seed = server.SentToClient();
  }
  Fuzz("ssh key exchange", seed,
       {seInvalidServerVersion, seNotCompatibleServerVersion, seSocketClosed, seInvalidPacketSize,
        seInvalidPaddingSize, seUnexpectedPacketType, seInvalidMessage, seInvalidKeyExchangeAlgorithm,
        seVerifyHostKeyFailed, seVerifyEncAlgFailed, seVerifyMacAlgFailed, seVerifyCompressAlgFailed,
        seHostKeyNotVerifed, seIllegalKeyShareParameters, seBadKeyData, seConnectionClosedWithMessage},
       [&](const TBytes& input) {
         // A new setup for each input, since an exchange changes the parameters, for example by
         // appending ext-info-c.
         ClientSetup setup(false);
         client(setup);
         MemoryVio vio;
         vio.in = input;
         TransportConnection connection(setup.params);
         try {
           connection.OpenTransport(&vio);
         } catch (const EConvertError&) {
           // a mangled protocol version number
         }
       },
       800);
}

namespace {

// What an exchange used and produced, taken before the secrets are wiped.
struct Transcript {
  TJxKeyExchangeAlgorithm method{};
  TBytes ic, is, ks, client, server, k, h;
  std::vector<TBytes> keys;  // letters A to F, 64 bytes each
};

class RecordingExchanger : public TKeyExchanger {
 public:
  RecordingExchanger(TSsh2Connection* c, const TBytes& sessionId, Transcript* t) : TKeyExchanger(c, sessionId), t_(t) {}
  // Used as a hook: when the connection asks for the outgoing keys, the secret and the hash exist
  // and have not been wiped. It copies them and then lets the base class do its work.
  TSshDirectionKeys GetOutgoingAlgorithms() override {
    t_->method = Method();
    t_->ic = ClientKexInit();
    t_->is = ServerKexInit();
    t_->ks = HostKeyBlob();
    t_->client = ClientPublic();
    t_->server = ServerPublic();
    t_->k = SharedSecret();
    t_->h = ExchangeHash();
    // 64 bytes is more than one SHA-256 digest, so the step that extends a key is covered too.
    // With SHA-512 one digest fills it exactly.
    for (char letter = 'A'; letter <= 'F'; ++letter) t_->keys.push_back(DeriveKey(letter, 64));
    return TKeyExchanger::GetOutgoingAlgorithms();
  }

 private:
  Transcript* t_;
};

class RecordingConnection : public TransportConnection {
 public:
  using TransportConnection::TransportConnection;
  // The exchanger gets a pointer into this connection, so the copy outlives the exchanger and is
  // read from the connection afterwards.
  std::unique_ptr<TKeyExchanger> CreateKeyExchanger(const TBytes& sessionId) override {
    return std::make_unique<RecordingExchanger>(this, sessionId, &transcript);
  }
  Transcript transcript;
};

// Reads what the wrapped transport reads, keeping a copy.
class CapturingVio : public TZqVio {
 public:
  explicit CapturingVio(TZqVio* inner) : inner_(inner) {}
  // Does not forward the call, so the wrapped transport must already be connected.
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    const int32_t n = inner_->ReadNoWait(buffer, offset, count);
    // Only bytes really delivered are kept; a result of zero or less adds nothing.
    if (n > 0) captured.insert(captured.end(), buffer + offset, buffer + offset + n);
    return n;
  }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    return inner_->WriteNoWait(buffer, offset, count);
  }
  TBytes captured;

 private:
  // Not owned; it must outlive this object.
  TZqVio* inner_;
};

const char* kRecordedMethods[] = {"curve25519-sha256", "diffie-hellman-group14-sha256",
                                  "diffie-hellman-group16-sha512"};

// The dash keeps the number of fields per oracle line the same for a method without a prime.
std::string PrimeHex(TJxKeyExchangeAlgorithm method) {
  switch (method) {
    case TJxKeyExchangeAlgorithm::keDHGroup14Sha256: return JxModpPrime(TJxModpGroup::mgModp14).ToStringRadix(16);
    case TJxKeyExchangeAlgorithm::keDHGroup16Sha512: return JxModpPrime(TJxModpGroup::mgModp16).ToStringRadix(16);
    default: return "-";
  }
}

}  // namespace

TEST(SshKex, RecordedExchangesAgreeWithHashlib) {
  const json vectors = LoadVectors("ssh/recorded_exchanges.json");
  std::string input;
  std::vector<Transcript> transcripts;
  for (const json& v : vectors) {
    ClientSetup setup(true);
    // The seed must be the one used for the recording: the server's signature and encrypted
    // answers fit only the KEXINIT and private key that this seed produces.
    TRef<ScriptedRandom> random(new ScriptedRandom(v.at("seed").get<uint32_t>()));
    setup.params.Random = random;
    setup.params.OnServerKeyValidate = [](TObject*, TJxKey&, bool& accept) { accept = true; };
    MemoryVio vio;
    vio.in = BytesField(v, "stream");
    // An odd read size makes packets arrive split at arbitrary places.
    vio.chunk = 333;
    RecordingConnection connection(setup.params);
    // The service request: its answer decrypts only under the right keys.
    ASSERT_NO_THROW(connection.Connect(&vio)) << v.at("method");
    const Transcript& t = connection.transcript;
    // Compares only as many characters as the recorded name has, so a longer name with that
    // beginning also passes.
    EXPECT_EQ(CipherFactory::KeyExchangeToSSHName(t.method).substr(0, v.at("method").get<std::string>().size()),
              v.at("method").get<std::string>());
    const bool ecdh = t.method == TJxKeyExchangeAlgorithm::keCurve25519Sha256;
    // Finds the private value by its size: 32 bytes for X25519, 64 bytes for the exponent of the
    // two fixed groups.
    const TBytes priv = random->DrawOf(ecdh ? 32 : 64);
    const std::string vc = connection.Parameters().ClientVersion, vs = connection.Parameters().ServerVersion;
    // One line per exchange with ten fields separated by spaces, in the order the oracle script
    // reads them.
    input += v.at("method").get<std::string>() + " " + ToHex(TBytes(vc.begin(), vc.end())) + " " +
             ToHex(TBytes(vs.begin(), vs.end())) + " " + ToHex(t.ic) + " " + ToHex(t.is) + " " + ToHex(t.ks) + " " +
             ToHex(t.client) + " " + ToHex(t.server) + " " + ToHex(priv) + " " + PrimeHex(t.method) + "\n";
    transcripts.push_back(t);
  }
  // A relative path, so the test has to run from the directory that contains tests.
  std::ifstream f("tests/ssh/kex_oracle.py");
  std::stringstream script;
  script << f.rdbuf();
  const auto out = RunPythonOracle(script.str(), input);
  // Fatal, because the loop below uses the same index for both lists.
  ASSERT_EQ(out.size(), transcripts.size());
  for (size_t i = 0; i < out.size(); ++i) {
    std::istringstream fields(out[i]);
    std::string k, h;
    fields >> k >> h;
    EXPECT_EQ(k, ToHex(transcripts[i].k)) << i;
    EXPECT_EQ(h, ToHex(transcripts[i].h)) << i;
    // After the secret and the hash the oracle prints the six keys in the order A to F, the order
    // in which they were recorded. A missing field reads as an empty string and fails the
    // comparison.
    for (const TBytes& key : transcripts[i].keys) {
      std::string expected;
      fields >> expected;
      EXPECT_EQ(expected, ToHex(key)) << i;
    }
  }
}

// Writes tests/vectors/ssh/recorded_exchanges.json from the test sshd (a
// generator, not a check): run with --gtest_also_run_disabled_tests and
// ZQ_SSH_RECORD_KEX set to the output path.
TEST(SshKex, DISABLED_RecordExchangesFromSshd) {
  const char* out = SshdEnv("ZQ_SSH_RECORD_KEX");
  if (out == nullptr) GTEST_SKIP() << "set ZQ_SSH_RECORD_KEX to the output file";
  ZQ_REQUIRE_SSHD();
  json all = json::array();
  uint32_t seed = 1000;
  for (const char* method : kRecordedMethods) {
    ClientSetup setup(true);
    // Incremented before use, so the three methods get 1001, 1002 and 1003, and the same value is
    // stored with the stream below.
    setup.params.Random = TRef<IJxRandom>(new ScriptedRandom(++seed));
    setup.params.OnServerKeyValidate = [](TObject*, TJxKey&, bool& accept) { accept = true; };
    // Each method gets its own server that offers nothing else, which forces the negotiation to
    // that method.
    SshdProcess sshd({std::string("KexAlgorithms=") + method, "HostKeyAlgorithms=ssh-ed25519"});
    CapturingVio vio(sshd.vio.get());
    RecordingConnection connection(setup.params);
    // Goes through the service request, as the replay does, so the recording also contains that
    // encrypted answer.
    connection.Connect(&vio);
    all.push_back({{"method", method}, {"seed", seed}, {"stream", ToHex(vio.captured)}});
  }
  // The file is opened only after every method has been recorded, so an exception on the way
  // leaves an existing file as it was.
  std::ofstream(out) << all.dump(1) << "\n";
}
