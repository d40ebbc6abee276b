// The SSH-2 key exchange (RFC 4253 sections 7 and 8; RFC 4419 group
// exchange; RFC 5656 ECDH; RFC 8731 Curve25519; RFC 8268 groups; RFC 8308
// "ext-info-c"; strict key exchange as OpenSSH's PROTOCOL file defines it).
// See JxSSH2Connection.h for the state machine and its invariants.
#include <algorithm>
#include <cstring>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipher.h"
#include "crypto/JxModpPrimes.h"
#include "crypto/JxMontgomery.h"
#include "crypto/JxWordHelpers.h"
#include "pki/JxKey.h"
#include "ssh/JxSSH2Connection.h"
#include "ssh/JxSSHKeyBlob.h"
#include "support/NumText.h"

namespace zq {

namespace {

using KE = TJxKeyExchangeAlgorithm;
using SA = TJxSymmetricAlgorithm;
using HA = TJxHMACAlgorithm;

// Cuts a comma-separated name-list into views and skips empty names: "a,,b," gives "a" and "b",
// and an empty list gives no names. The views point into list's characters, so the text behind
// list must outlive the result.
std::vector<std::string_view> SplitNames(std::string_view list) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// Compares whole names, so a marker that is merely part of a longer name is not found. A plain
// substring search over the list would not give that.
bool ListHas(std::string_view list, std::string_view name) {
  for (std::string_view n : SplitNames(list))
    if (SameTextAscii(n, name)) return true;
  return false;
}

// Raises EJxError with the standard text for code and the detail in brackets. It does not return,
// so callers may rely on the checked condition in the lines after it.
[[noreturn]] void Protocol(TJxErrorCode code, const std::string& detail) {
  throw EJxError(std::string(JxErrorMessage(code)) + " (" + detail + ")", code);
}

void RequireType(const TSsh2Packet& packet, uint8_t expected) {
  if (packet.MessageType() != expected)
    Protocol(seUnexpectedPacketType, "message " + std::to_string(packet.MessageType()) + " where " +
                                         std::to_string(expected) + " was expected");
}

// Surplus bytes after the last expected field make the whole message invalid; they are not
// ignored.
void RequireEnd(const TSSHDataReader& r, const char* message) {
  if (r.RemainingCount() != 0)
    Protocol(seInvalidMessage, std::to_string(r.RemainingCount()) + " bytes left over in " + message);
}

// Reads a key-exchange message, turning a short one into a clear error.
template <class F>
void ReadMessage(const TSsh2Packet& packet, const char* message, F&& body) {
  TSSH2DataReader r = packet.Reader();
  try {
    // Steps over the type byte without looking at it. The methods that use this helper have
    // already checked it with RequireType, so a new caller has to do the same.
    r.ReadMessageType();
    body(r);
  } catch (const EJxError& e) {
    // Only the reader's end-of-data error is reworded. Any other EJxError raised by body keeps its
    // own code and text.
    if (e.ErrorCode() != seUnexpectedEOP) throw;
    Protocol(seInvalidMessage, std::string("truncated ") + message);
  }
  RequireEnd(r, message);
}

// For these ciphers no MAC is negotiated and MakeKeys derives no MAC key, so a new AEAD cipher has
// to be added here as well.
bool IsAead(SA cipher) { return cipher == SA::saAES128_gcm || cipher == SA::saAES256_gcm || cipher == SA::saChacha20Poly1305; }

// Encrypt-then-MAC names leave packet_length readable on the wire. MakeKeys turns this answer into
// LengthInClear, so an ETM algorithm missing here would get the plain packet layout.
bool IsEtm(HA mac) {
  return mac == HA::hmacSHA2_256_etm || mac == HA::hmacSHA2_512_etm || mac == HA::hmacSHA2_224_etm ||
         mac == HA::hmacSHA2_384_etm || mac == HA::hmacSHA1_etm;
}

// 1 < v < p - 1 (RFC 4253 section 8, RFC 8268 section 4).
bool InOpenRange(const TBigInteger& v, const TBigInteger& p) {
  // The excluded values 0, 1 and p - 1 would confine a power to 0, 1 or p - 1 whatever the secret
  // exponent is. With p = 23 the accepted values are 2 to 21. The test serves both the server's
  // public value and the generator of a group exchange.
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  return v.Greater(one) && v.Less(p.Subtract(one));
}

// The bytes are overwritten before clear(), because clear() alone only sets the size to 0 and
// leaves the old contents in the allocation.
void WipeBytes(TBytes& b) {
  if (!b.empty()) SecureZero(b.data(), b.size());
  b.clear();
}

}  // namespace

// An empty sessionId means that no exchange has finished on this connection yet; FinishReply then
// adopts the first exchange hash. A later exchange has to be given the existing id, since
// DeriveKey mixes it into every key.
TKeyExchanger::TKeyExchanger(TSsh2Connection* connection, const TBytes& sessionId)
    : connection_(connection), sessionId_(sessionId) {}

// Wipes what an exchange broken off by an error may have left behind. After a complete run the
// shared secret, the exponent and the ephemeral private key have already been cleared along the
// way.
TKeyExchanger::~TKeyExchanger() {
  connection_ = nullptr;
  WipeBytes(sharedSecret_);
  WipeBytes(exchangeHash_);
  x_.SetZero();
  ephemeral_.PrivateKey = std::monostate{};
}

// The hash chosen here serves both the exchange hash and the key derivation. SHA-1 is the fallback
// for the methods not listed, so a new method must get its own case, or both sides would compute
// different hashes.
TJxHashKind TKeyExchanger::ExchangeHashKind(TJxKeyExchangeAlgorithm method) {
  switch (method) {
    case KE::keCurve25519Sha256:
    case KE::keECDHSha2Nistp256:
    case KE::keDHExchSha256:
    case KE::keDHGroup14Sha256: return hkSHA256;
    case KE::keECDHSha2Nistp384: return hkSHA384;
    case KE::keECDHSha2Nistp521:
    case KE::keDHGroup16Sha512:
    case KE::keDHGroup18Sha512: return hkSHA512;
    default: return hkSHA1;
  }
}

// Selects the message flow: Init and Reply carrying encoded points, with qc_ and qs_ as the public
// values in place of e_ and f_.
bool TKeyExchanger::IsEcdh() const {
  return method_ == KE::keCurve25519Sha256 || method_ == KE::keECDHSha2Nistp256 ||
         method_ == KE::keECDHSha2Nistp384 || method_ == KE::keECDHSha2Nistp521;
}

bool TKeyExchanger::IsGroupExchange() const { return method_ == KE::keDHExchSha256 || method_ == KE::keDHExchSha1; }

// The client's order decides: the first client name that the server also lists wins, wherever the
// server puts it. Client "a,b" against server "b,a" gives "a". The result is a copy, so callers
// may pass temporary strings. Without a common name it throws with the given code and shows both
// lists.
std::string TKeyExchanger::Negotiate(std::string_view clientList, std::string_view serverList, TJxErrorCode code) {
  const auto server = SplitNames(serverList);
  for (std::string_view c : SplitNames(clientList))
    for (std::string_view s : server)
      if (SameTextAscii(c, s)) return std::string(c);
  throw EJxError(std::string(JxErrorMessage(code)) + " (" + std::string(clientList) + " <-> " +
                     std::string(serverList) + ")",
                 code);
}

// --- KEXINIT ------------------------------------------------------------------------------

TBytes TKeyExchanger::BuildKexInit() {
  // Checks that each list has at least one name before anything is written, then composes the
  // message and keeps its exact bytes in clientKexInit_. HashPrefix hashes those bytes later, so
  // what is sent must be this same buffer.
  TSshConnectionParameters& params = connection_->Parameters();
  if (params.ClientInfo == nullptr) throw EJxError(seInvalidInputArgs);
  if (!params.Random) params.Random = JxRandomGenerator();
  std::string kex = params.KeyExchangeAlgorithms;
  if (kex.empty()) throw EJxError(seVerifyKeyExAlgFailed);
  // The extension marker is written back to the parameters, and the ListHas test keeps a second
  // exchange from appending it again. The strict marker below goes into the local copy only, so it
  // does not carry over into a later exchange.
  if (!ListHas(kex, kExtInfoClient)) {
    kex += ',';
    kex += kExtInfoClient;
    params.KeyExchangeAlgorithms = kex;
  }
  // Strict key exchange is announced in the first exchange only.
  if (connection_->InInitialKex() && !ListHas(kex, kStrictKexClient)) {
    kex += ',';
    kex += kStrictKexClient;
  }
  if (params.HostKeyAlgorithms.empty()) throw EJxError(seVerifyHostKeyFailed);
  const std::string ciphersCS = params.ClientInfo->ClientCiphers().GetAsString();
  const std::string ciphersSC = params.ClientInfo->ServerCiphers().GetAsString();
  if (ciphersCS.empty() || ciphersSC.empty()) throw EJxError(seVerifyEncAlgFailed);
  const std::string macs = params.ClientInfo->MacAlgorithms().GetAsString();
  if (macs.empty()) throw EJxError(seVerifyMacAlgFailed);
  if (params.CompressionClientToServer.empty() || params.CompressionServerToClient.empty())
    throw EJxError(seVerifyCompressAlgFailed);

  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_KEXINIT);
  uint8_t cookie[16];
  // Sixteen fresh random bytes make each KEXINIT, and through it each exchange hash, different
  // even when the lists are the same.
  params.Random->Random(cookie, 0, 16);
  w.WriteBytes(cookie);
  // The protocol fixes the order: key exchange, host key, ciphers to and from the server, MACs to
  // and from the server, compression to and from the server. macs appears twice because one
  // setting covers both directions.
  for (const std::string* list : std::initializer_list<const std::string*>{&kex, &params.HostKeyAlgorithms, &ciphersCS, &ciphersSC, &macs, &macs,
                                  &params.CompressionClientToServer, &params.CompressionServerToClient})
    w.WriteAString(*list);
  // The two empty strings are the language lists. After them come first_kex_packet_follows, false
  // because no guessed method message is sent, and the reserved zero.
  w.WriteAString("");
  w.WriteAString("");
  w.WriteBoolean(false);
  w.WriteUInt32(0);
  clientKexInit_ = w.ToBytes();
  return clientKexInit_;
}

void TKeyExchanger::SendKexInit() {
  BuildKexInit();
  connection_->SendKexInit(clientKexInit_);
  state_ = ksKexInitSent;
}

void TKeyExchanger::ParseKexInit(const TSsh2Packet& packet) {
  ParseKexInit(std::span<const uint8_t>(packet.Payload(), static_cast<size_t>(packet.PayloadLength())));
}

// Stores the server's KEXINIT and settles every algorithm of the exchange from it: method, host
// key, then cipher, MAC and compression per direction. The choices land in members that the later
// steps read, and are copied into the connection info. A list without a common name throws, and
// the exchange cannot go on.
void TKeyExchanger::ParseKexInit(std::span<const uint8_t> payload) {
  TSshConnectionParameters& params = connection_->Parameters();
  TJxSSHConnectionInfo& info = *params.ClientInfo;
  // The raw payload, type byte included, goes into the exchange hash, so it is kept as received
  // and not rebuilt from the parsed lists.
  serverKexInit_.assign(payload.begin(), payload.end());
  TSSH2DataReader r(payload);
  std::string lists[10];
  bool follows = false;
  try {
    if (r.ReadMessageType() != SSH_MSG_KEXINIT)
      Protocol(seUnexpectedPacketType, "message " + std::to_string(payload.empty() ? 0 : payload[0]) +
                                           " where KEXINIT was expected");
    r.ReadBytes(16);
    // Reads ten lists: the eight used below as lists[0] to lists[7], then two language lists,
    // which are read only to reach the fields behind them.
    for (std::string& list : lists) {
      const auto s = r.ReadStringView();
      list.assign(s.begin(), s.end());
    }
    follows = r.ReadBoolean();
    r.ReadUInt32();
  } catch (const EJxError& e) {
    // The wrong-type error raised inside this block also passes through here and is rethrown
    // unchanged.
    if (e.ErrorCode() != seUnexpectedEOP) throw;
    Protocol(seInvalidMessage, "truncated KEXINIT");
  }
  RequireEnd(r, "KEXINIT");
  if (follows) throw EJxError(seInvalidMessage);

  const std::string kexName = Negotiate(params.KeyExchangeAlgorithms, lists[0], seInvalidKeyExchangeAlgorithm);
  method_ = CipherFactory::SSHNameToKeyExchange(kexName);
  // Prepares what the method needs before its first message: a curve for ECDH or a fixed prime for
  // a DH group. Group exchange has nothing to prepare, because its prime comes from the server in
  // ProcessGexGroup.
  switch (method_) {
    case KE::keCurve25519Sha256: curve_ = TJxECName::x25519; break;
    case KE::keECDHSha2Nistp521: curve_ = TJxECName::secp521r1; break;
    case KE::keECDHSha2Nistp384: curve_ = TJxECName::secp384r1; break;
    case KE::keECDHSha2Nistp256: curve_ = TJxECName::secp256r1; break;
    case KE::keDHGroup16Sha512: fixedPrime_ = JxModpPrime(TJxModpGroup::mgModp16); break;
    case KE::keDHGroup18Sha512: fixedPrime_ = JxModpPrime(TJxModpGroup::mgModp18); break;
    case KE::keDHGroup14Sha256:
    case KE::keDHGroup14Sha1: fixedPrime_ = JxModpPrime(TJxModpGroup::mgModp14); break;
    case KE::keDHGroup1Sha1: fixedPrime_ = JxModpPrime(TJxModpGroup::mgOakley2); break;
    case KE::keDHExchSha256:
    case KE::keDHExchSha1: break;
    default: throw EJxError(seInvalidKeyExchangeAlgorithm);
  }
  // The marker is looked up in the first exchange only. A later exchange leaves the setting alone,
  // so the connection keeps the mode it began with.
  if (connection_->InInitialKex()) connection_->SetStrictKex(ListHas(lists[0], kStrictKexServer));

  hostKeyName_ = Negotiate(params.HostKeyAlgorithms, lists[1], seVerifyHostKeyFailed);
  hostKeyAlgorithm_ = CipherFactory::SSHNameToAsymmetricAlgorithm(hostKeyName_);
  // The hash follows the negotiated name, not the key type: rsa-sha2-256 and rsa-sha2-512 are both
  // made with an RSA key but hash differently.
  signatureHash_ = CipherFactory::SSHSignatureNameToHash(hostKeyName_);
  TJxSSHConnectionInfoUtils::SetHostKeyAlgorithmName(info, hostKeyName_);
  TJxSSHConnectionInfoUtils::SetHostKeyAlgorithm(info, hostKeyAlgorithm_);

  cipherCS_ = CipherFactory::SSHNameToCipher(
      Negotiate(info.ClientCiphers().GetAsString(), lists[2], seVerifyEncAlgFailed));
  cipherSC_ = CipherFactory::SSHNameToCipher(
      Negotiate(info.ServerCiphers().GetAsString(), lists[3], seVerifyEncAlgFailed));
  // An AEAD cipher brings its own integrity: its direction's MAC list is
  // not consulted (as OpenSSH does), so a server that offers only MACs we
  // lack can still use it.
  const std::string macList = info.MacAlgorithms().GetAsString();
  const auto chooseMac = [&](SA cipher, const std::string& serverList, bool& used) {
    used = !IsAead(cipher);
    // This return value only fills the slot. used is false here, which is passed on to the
    // connection info, and MakeKeys does not read the MAC when the cipher is an AEAD one.
    if (!used) return HA::hmacSHA2_256;
    return CipherFactory::SSHNameToHMAC(Negotiate(macList, serverList, seVerifyMacAlgFailed));
  };
  bool macUsedCS = false, macUsedSC = false;
  macCS_ = chooseMac(cipherCS_, lists[4], macUsedCS);
  macSC_ = chooseMac(cipherSC_, lists[5], macUsedSC);
  compressionCS_ = CipherFactory::SSHNameToCompression(
      Negotiate(params.CompressionClientToServer, lists[6], seVerifyCompressAlgFailed));
  compressionSC_ = CipherFactory::SSHNameToCompression(
      Negotiate(params.CompressionServerToClient, lists[7], seVerifyCompressAlgFailed));
  TJxSSHConnectionInfoUtils::SetCiphers(info, cipherCS_, cipherSC_);
  TJxSSHConnectionInfoUtils::SetMacs(info, macCS_, macUsedCS, macSC_, macUsedSC);
  TJxSSHConnectionInfoUtils::SetCompressions(info, compressionCS_, compressionSC_);
}

// --- method messages ------------------------------------------------------------------------

void TKeyExchanger::SendFirstMethodMessage() {
  if (IsEcdh())
    SendEcdhInit();
  else if (IsGroupExchange())
    SendGexRequest();
  else
    SendDHInit();
}

// Draws a fresh private exponent x_ and sets e_ = g^x mod p. xBits_ records the nominal width, not
// the bit length of the number drawn: 64 bytes always give 512, even if the top bits happen to be
// zero. ComputeDHSecret needs both members afterwards.
void TKeyExchanger::MakeExponent(const TBigInteger& p, const TBigInteger& g, int numBytes) {
  TBytes random(static_cast<size_t>(numBytes));
  connection_->Parameters().Random->Random(random.data(), 0, numBytes);
  x_ = TBigInteger::CreateFromBytes(random);
  SecureZero(random.data(), random.size());
  xBits_ = numBytes * 8;
  e_ = TMontgomeryModulus(p).PowSecret(g, x_, xBits_);
}

// Computes f^x mod p and uses up the exponent: x_ is zero afterwards, so each call needs its own
// MakeExponent before it. The caller must have checked the range of f first.
void TKeyExchanger::ComputeDHSecret(const TBigInteger& p, const TBigInteger& f) {
  TBigInteger k = TMontgomeryModulus(p).PowSecret(f, x_, xBits_);
  WipeBytes(sharedSecret_);
  sharedSecret_ = k.GetBytes();
  k.SetZero();
  x_.SetZero();
}

// Shared by the fixed groups and the group exchange, which differ in group, exponent size, message
// number and next state. The state moves on only after the send has returned, so a failed send
// leaves it unchanged.
void TKeyExchanger::SendDHValue(const TBigInteger& p, const TBigInteger& g, int exponentBytes, uint8_t message,
                                TState next) {
  MakeExponent(p, g, exponentBytes);
  TSSH2DataStream w;
  w.WriteMessageType(message);
  w.WriteMPInt(e_);
  connection_->SendPayload(w.ToBytes());
  state_ = next;
}

void TKeyExchanger::SendDHInit() {
  // All fixed groups use generator 2 and a 512-bit exponent, whatever the size of the prime.
  SendDHValue(fixedPrime_, TBigInteger::CreateFromInt64(2), 64, SSH_MSG_KEXDH_INIT, ksDHInitSent);
}

void TKeyExchanger::SendGexRequest() {
  // The three sizes are used twice more: ProcessGexGroup checks the returned prime against the
  // limits, and ProcessDHReply hashes all three. They must stay unchanged until the reply has been
  // processed.
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_KEX_DH_GEX_REQUEST);
  w.WriteUInt32(gexMin_);
  w.WriteUInt32(gexPreferred_);
  w.WriteUInt32(gexMax_);
  connection_->SendPayload(w.ToBytes());
  state_ = ksGexRequestSent;
}

void TKeyExchanger::ProcessGexGroup(const TSsh2Packet& packet) {
  RequireType(packet, SSH_MSG_KEX_DH_GEX_GROUP);
  ReadMessage(packet, "KEX_DH_GEX_GROUP", [&](TSSH2DataReader& r) {
    gexPrime_ = r.ReadMPInt();
    generator_ = r.ReadMPInt();
  });
  // The server picks the group, so its size is held against the requested limits before any
  // exponentiation. This also bounds the work a huge prime could cause.
  const int bits = gexPrime_.BitCount();
  if (bits < static_cast<int>(gexMin_) || bits > static_cast<int>(gexMax_))
    Protocol(seInvalidMessage, "group of " + std::to_string(bits) + " bits where " + std::to_string(gexMin_) +
                                   " to " + std::to_string(gexMax_) + " were asked for");
  // Montgomery arithmetic needs an odd modulus, and a generator of 0, 1 or p - 1 would yield only
  // trivial powers.
  if (!gexPrime_.IsOdd() || !InOpenRange(generator_, gexPrime_))
    Protocol(seInvalidMessage, "unusable group exchange group");
}

void TKeyExchanger::SendGexInit() {
  // The exponent grows with the prime: 3072 bits get 128 bytes, a 1024-bit exponent, while 1536
  // bits get 64 bytes, or 512 bits.
  SendDHValue(gexPrime_, generator_, gexPrime_.BitCount() >= 2048 ? 128 : 64, SSH_MSG_KEX_DH_GEX_INIT, ksGexInitSent);
}

void TKeyExchanger::SendEcdhInit() {
  // Starts from an empty key record so that nothing of an earlier pair remains. The new pair lives
  // until ProcessEcdhReply, which needs the private half; the encoded public half stays in qc_ for
  // the hash.
  ephemeral_ = TJxECKeyData{};
  ephemeral_.CurveName = curve_;
  ephemeral_.ECCryptography = CreateECCryptography(curve_);
  ephemeral_.ECCryptography->GenerateKeyPair(ephemeral_, connection_->Parameters().Random.get());
  qc_ = ephemeral_.ECCryptography->EncodePoint(*ephemeral_.PublicPoint);
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_KEXDH_INIT);
  w.WriteString(qc_);
  connection_->SendPayload(w.ToBytes());
  state_ = ksEcdhInitSent;
}

// The exchange hash begins with the same five fields for every method. Both sides must hash
// identical bytes, so the order is fixed and the KEXINIT payloads are the stored originals. The
// callers append the method's own values.
TSSH2DataStream TKeyExchanger::HashPrefix(const TBytes& hostKey) const {
  const TSshConnectionParameters& params = connection_->Parameters();
  TSSH2DataStream h;
  h.WriteAString(params.ClientVersion);
  h.WriteAString(params.ServerVersion);
  h.WriteString(clientKexInit_);
  h.WriteString(serverKexInit_);
  h.WriteString(hostKey);
  return h;
}

TBytes TKeyExchanger::HashOf(const TSSHDataStream& data) const {
  return CipherFactory::CreateHash(ExchangeHashKind(method_))
      ->ComputeHashBuffer(data.Buffer(), static_cast<size_t>(data.Length()));
}

// Handles the reply of both DH flavours: read it, check f, compute the secret, build the exchange
// hash, then let FinishReply verify the host key. No keys are derived before that check has
// passed, because SendNewKeys runs after this method.
void TKeyExchanger::ProcessDHReply(const TSsh2Packet& packet, uint8_t expected) {
  RequireType(packet, expected);
  TBytes hostKey, signature;
  ReadMessage(packet, expected == SSH_MSG_KEXDH_REPLY ? "KEXDH_REPLY" : "KEX_DH_GEX_REPLY",
              [&](TSSH2DataReader& r) {
                hostKey = r.ReadString();
                f_ = r.ReadMPInt();
                signature = r.ReadString();
              });
  const TBigInteger& p = IsGroupExchange() ? gexPrime_ : fixedPrime_;
  if (!InOpenRange(f_, p)) throw EJxError(seServerF_OutOfRange);
  ComputeDHSecret(p, f_);
  TSSH2DataStream h = HashPrefix(hostKey);
  // In a group exchange the requested sizes and the received group are hashed between the host key
  // and e. The server's signature thus also covers them, and a group altered on the way changes
  // the hash.
  if (IsGroupExchange()) {
    h.WriteUInt32(gexMin_);
    h.WriteUInt32(gexPreferred_);
    h.WriteUInt32(gexMax_);
    h.WriteMPInt(gexPrime_);
    h.WriteMPInt(generator_);
  }
  h.WriteMPInt(e_);
  h.WriteMPInt(f_);
  h.WriteMPIntBytes(sharedSecret_);
  exchangeHash_ = HashOf(h);
  FinishReply(hostKey, signature);
}

// Combines the server's point with the ephemeral private key, then hashes and verifies as the DH
// path does. Failures while decoding or multiplying are reported as a bad key share.
void TKeyExchanger::ProcessEcdhReply(const TSsh2Packet& packet) {
  RequireType(packet, SSH_MSG_KEXDH_REPLY);
  TBytes hostKey, signature;
  ReadMessage(packet, "KEX_ECDH_REPLY", [&](TSSH2DataReader& r) {
    hostKey = r.ReadString();
    qs_ = r.ReadString();
    signature = r.ReadString();
  });
  const TJxCustomECCryptography& ec = *ephemeral_.ECCryptography;
  std::unique_ptr<TJxCustomECPoint> shared;
  try {
    // Decoding refuses points off the curve; X25519 takes exactly 32 bytes.
    if (curve_ == TJxECName::x25519 && qs_.size() != 32)
      Protocol(seIllegalKeyShareParameters, "X25519 value of " + std::to_string(qs_.size()) + " bytes");
    const auto point = ec.DecodePoint(qs_);
    shared = ec.MulPoint(*point, TJxECPrivateKeyRef(ephemeral_.PrivateKey));
  } catch (const EJxError& e) {
    // The length error from above already has the right code and text. Other library errors are
    // given that code, with their own message kept as the detail.
    if (e.ErrorCode() == seIllegalKeyShareParameters) throw;
    Protocol(seIllegalKeyShareParameters, e.what());
  }
  // The private half has done its work once the shared point exists. If the block above throws,
  // the destructor clears it instead.
  ephemeral_.PrivateKey = std::monostate{};
  WipeBytes(sharedSecret_);
  if (const auto* x = dynamic_cast<const TJxECPointX25519*>(shared.get())) {
    const uint8_t* v = x->Value;
    const uint8_t* end = v + 32;
    // The secret is hashed as an mpint, which carries no needless leading zero bytes. A value
    // starting 00 00 7A is therefore stored as 30 bytes instead of 32. An all-zero result means
    // the server's value contributed nothing, and it is refused.
    const uint8_t* first = std::find_if(v, end, [](uint8_t b) { return b != 0; });
    if (first == end) throw EJxError(seIllegalKeyShareParameters);
    sharedSecret_.assign(first, end);
  } else {
    // On the NIST curves the shared secret is the x coordinate alone; y is not used.
    const auto& pt = dynamic_cast<const TJxECPointBI&>(*shared);
    sharedSecret_ = pt.X->GetBytes();
  }
  TSSH2DataStream h = HashPrefix(hostKey);
  h.WriteString(qc_);
  h.WriteString(qs_);
  h.WriteMPIntBytes(sharedSecret_);
  exchangeHash_ = HashOf(h);
  FinishReply(hostKey, signature);
}

// --- host key ---------------------------------------------------------------------------------

TBytes TKeyExchanger::ClientPublic() const { return IsEcdh() ? qc_ : e_.GetBytes(); }

TBytes TKeyExchanger::ServerPublic() const { return IsEcdh() ? qs_ : f_.GetBytes(); }

// The session id is set only after the host key has been accepted, and only once: later exchanges
// have new hashes but keep the first one as id. hostKeyBlob_ is filled before the check, so it
// also holds a key that is then refused.
void TKeyExchanger::FinishReply(const TBytes& hostKey, const TBytes& signature) {
  hostKeyBlob_ = hostKey;
  VerifyHostKey(hostKey, signature, exchangeHash_);
  if (sessionId_.empty()) sessionId_ = exchangeHash_;
}

// Works in three stages, each of which throws on failure: the names must fit the agreed algorithm,
// the signature must verify over the exchange hash, and the key must be the expected one or be
// accepted by the callback.
void TKeyExchanger::VerifyHostKey(const TBytes& hostKey, const TBytes& signatureBlob, const TBytes& hash) {
  TSshConnectionParameters& params = connection_->Parameters();
  // The key's type and the signature's name must both belong to the key
  // algorithm agreed on.
  const auto requireAgreedAlgorithm = [&](const std::string& name, const std::string& what) {
    bool same = false;
    try {
      // An unknown name makes the lookup throw. That counts as a mismatch, so unknown and merely
      // wrong names end in the same error below.
      same = CipherFactory::SSHNameToAsymmetricAlgorithm(name) == hostKeyAlgorithm_;
    } catch (const EJxError&) {
    }
    if (!same) Protocol(seVerifyHostKeyFailed, what + " " + name + " for " + hostKeyName_);
  };
  requireAgreedAlgorithm(TSshKeyBlob::TypeName(hostKey), "host key of type");

  std::string signatureName;
  TBytes signature;
  {
    TSSHDataReader r(signatureBlob);
    try {
      const auto name = r.ReadStringView();
      signatureName.assign(name.begin(), name.end());
      signature = r.ReadString();
    } catch (const EJxError& e) {
      if (e.ErrorCode() != seUnexpectedEOP) throw;
      Protocol(seInvalidMessage, "truncated host key signature");
    }
    RequireEnd(r, "the host key signature");
  }
  // A signature may carry another name than the one agreed, for instance rsa-sha2-256 instead of
  // rsa-sha2-512. It must belong to the same key algorithm and be in our own list, otherwise this
  // throws. Name and hash then follow the signature, since Verify needs the hash it was really
  // made with.
  if (!SameTextAscii(signatureName, hostKeyName_)) {
    requireAgreedAlgorithm(signatureName, "signature");
    hostKeyName_ = Negotiate(params.HostKeyAlgorithms, signatureName, seVerifyHostKeyFailed);
    TJxSSHConnectionInfoUtils::SetHostKeyAlgorithmName(*params.ClientInfo, hostKeyName_);
    signatureHash_ = CipherFactory::SSHSignatureNameToHash(hostKeyName_);
  }

  TJxKey serverKey;
  TSshKeyBlob::Import(serverKey, hostKey);
  // The signature over this exchange's hash shows that the server holds the private key. It is
  // checked before the acceptance step, so the callback is not asked about a key the server cannot
  // use.
  if (!TSshKeyBlob::Verify(serverKey, hash, signature, signatureHash_)) throw EJxError(seHostKeyNotVerifed);

  // Refusal is the default: with neither an expected key nor a callback the exchange fails. An
  // exception during the comparison counts as no match, and the callback is consulted only when
  // there was none.
  bool accepted = false;
  if (params.ExpectedHostKey != nullptr) {
    try {
      accepted = params.ExpectedHostKey->IsEqual(&serverKey);
    } catch (...) {
      accepted = false;
    }
  }
  if (!accepted && params.OnServerKeyValidate) params.OnServerKeyValidate(this, serverKey, accepted);
  // The refused key's fingerprint lets the user compare it with the one
  // the server's administrator publishes.
  if (!accepted)
    throw EJxError(std::string(JxErrorMessage(seHostKeyNotVerifed)) + ": the server's " +
                       TSshKeyBlob::TypeName(hostKey) + " key " + TSshKeyBlob::Fingerprint(hostKey) +
                       " is not the key expected for this host",
                   seHostKeyNotVerifed);
}

// --- NEWKEYS and keys ------------------------------------------------------------------------

void TKeyExchanger::SendNewKeys() {
  // Hands the outgoing keys over together with the message. The two directions change separately:
  // incoming packets keep their old protection until the server's NEWKEYS reaches ProcessNewKeys.
  connection_->SendNewKeys(GetOutgoingAlgorithms());
  state_ = ksNewKeysSent;
}

void TKeyExchanger::ProcessNewKeys(const TSsh2Packet& packet) {
  if (packet.PayloadLength() != 1 || packet.MessageType() != SSH_MSG_NEWKEYS)
    Protocol(seUnexpectedPacketType, "message " + std::to_string(packet.MessageType()) + " of " +
                                         std::to_string(packet.PayloadLength()) + " bytes where NEWKEYS was expected");
  // Deriving the incoming keys still reads sharedSecret_, so the wipe below has to come last. The
  // outgoing keys were already made in SendNewKeys.
  connection_->SetIncomingKeys(GetIncomingAlgorithms());
  state_ = ksFinished;
  // Nothing of the exchange is needed any more.
  WipeBytes(sharedSecret_);
}

// Hashes secret, exchange hash, letter and session id for the first block; each further block
// hashes secret, exchange hash and all key bytes so far. For 64 bytes SHA-256 needs two blocks,
// while SHA-1 needs four, 80 bytes cut down to 64. A length of 0 gives an empty key. sharedSecret_
// must not have been wiped yet.
TBytes TKeyExchanger::DeriveKey(char letter, int32_t length) const {
  const TJxHashKind kind = ExchangeHashKind(method_);
  TSSHDataStream prefix;
  prefix.WriteMPIntBytes(sharedSecret_);
  prefix.WriteBytes(exchangeHash_);
  TSSHDataStream first(prefix.Length() + 1 + static_cast<int32_t>(sessionId_.size()));
  first.WriteBytes(std::span<const uint8_t>(prefix.Buffer(), static_cast<size_t>(prefix.Length())));
  first.WriteByte(static_cast<uint8_t>(letter));
  first.WriteBytes(sessionId_);
  TBytes key = CipherFactory::CreateHash(kind)->ComputeHashBuffer(first.Buffer(), static_cast<size_t>(first.Length()));
  while (static_cast<int32_t>(key.size()) < length) {
    TSSHDataStream next;
    next.WriteBytes(std::span<const uint8_t>(prefix.Buffer(), static_cast<size_t>(prefix.Length())));
    next.WriteBytes(key);
    const TBytes more = CipherFactory::CreateHash(kind)->ComputeHashBuffer(next.Buffer(), static_cast<size_t>(next.Length()));
    key.insert(key.end(), more.begin(), more.end());
  }
  key.resize(static_cast<size_t>(std::max(length, 0)));
  return key;
}

// Builds the protection of one direction. The letters keep the six derived values apart: A, C and
// E are IV, cipher key and MAC key towards the server, B, D and F the same from the server.
// Swapping a pair would leave the two sides with different keys.
TSshDirectionKeys TKeyExchanger::MakeKeys(bool outgoing) {
  const SA cipher = outgoing ? cipherCS_ : cipherSC_;
  const HA mac = outgoing ? macCS_ : macSC_;
  const char ivLetter = outgoing ? 'A' : 'B', keyLetter = outgoing ? 'C' : 'D', macLetter = outgoing ? 'E' : 'F';
  const auto transform = [outgoing](TSymmetricAlgorithm& c) {
    return outgoing ? c.CreateEncryptor() : c.CreateDecryptor();
  };
  TSshDirectionKeys keys;
  if (cipher == SA::saChacha20Poly1305) {
    TBytes both = DeriveKey(keyLetter, 64);
    // One 64-byte derivation supplies both keys: the first half belongs to the body cipher, the
    // second to the header cipher that encrypts the length. No IV is derived for this cipher.
    TBytes bodyKey(both.begin(), both.begin() + 32), headerKey(both.begin() + 32, both.end());
    WipeBytes(both);
    TRef<TSymmetricAlgorithm> header = CipherFactory::CreateCipher(cipher, headerKey, {});
    TRef<TSymmetricAlgorithm> body = CipherFactory::CreateCipher(cipher, bodyKey, {});
    for (TSymmetricAlgorithm* c : {header.get(), body.get()})
      dynamic_cast<TCipher_Chacha20Poly1305&>(*c).RawPoly1305 = true;
    keys.Cipher = transform(*header);
    keys.ChaChaBodyCipher = transform(*body);
    keys.LengthInClear = true;
    WipeBytes(bodyKey);
    WipeBytes(headerKey);
  } else {
    TBytes iv = DeriveKey(ivLetter, CipherFactory::GetIVSize(cipher));
    TBytes key = DeriveKey(keyLetter, CipherFactory::GetKeySize(cipher));
    TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipher(cipher, key, iv);
    WipeBytes(iv);
    WipeBytes(key);
    keys.Cipher = transform(*c);
    // An AEAD cipher leaves keys.Mac unset, because its tag takes the MAC's place. For the others
    // the layout depends on the MAC: ETM leaves the length in clear, a plain HMAC does not.
    if (IsAead(cipher)) {
      keys.LengthInClear = true;
    } else {
      TBytes macKey = DeriveKey(macLetter, CipherFactory::GetHMACSize(mac));
      keys.Mac = CipherFactory::CreateHMAC(mac, macKey);
      WipeBytes(macKey);
      keys.LengthInClear = IsEtm(mac);
    }
  }
  const uint8_t compression = outgoing ? compressionCS_ : compressionSC_;
  // A new object is made for each direction and each exchange, so no compression history is shared
  // between them.
  if (compression != kSSHCompressionNone) keys.Compressor = std::make_shared<TJxZCompression>();
  return keys;
}

TSshDirectionKeys TKeyExchanger::GetOutgoingAlgorithms() { return MakeKeys(true); }

TSshDirectionKeys TKeyExchanger::GetIncomingAlgorithms() { return MakeKeys(false); }

// --- the two ways of running ---------------------------------------------------------------

bool TKeyExchanger::Run() {
  // The blocking form: it waits for each packet in turn and runs the exchange to its end, or
  // leaves by exception. It makes the same calls as Start and Step, so a change to the sequence
  // belongs in both places.
  serverFirst_ = false;
  SendKexInit();
  ParseKexInit(connection_->ReceivePacket());
  SendFirstMethodMessage();
  if (IsEcdh()) {
    ProcessEcdhReply(connection_->ReceivePacket());
  } else if (IsGroupExchange()) {
    ProcessGexGroup(connection_->ReceivePacket());
    SendGexInit();
    ProcessDHReply(connection_->ReceivePacket(), SSH_MSG_KEX_DH_GEX_REPLY);
  } else {
    ProcessDHReply(connection_->ReceivePacket(), SSH_MSG_KEXDH_REPLY);
  }
  SendNewKeys();
  ProcessNewKeys(connection_->ReceivePacket());
  return true;
}

void TKeyExchanger::Start() {
  // Opens an exchange from our side and returns at once; the packets that follow are to be passed
  // to Step one by one.
  serverFirst_ = false;
  SendKexInit();
}

// Advances the exchange by one received packet. state_ tells which message must come next, and the
// handlers throw on any other type. The state is changed by the Send methods and ProcessNewKeys,
// not here.
void TKeyExchanger::Step(TSsh2Packet& packet) {
  switch (state_) {
    case ksIdle:
      // A packet in the idle state means the server opened the exchange. Our KEXINIT must still go
      // out before the first method message, and both KEXINIT payloads must be stored before a
      // reply is hashed.
      serverFirst_ = true;
      ParseKexInit(packet);
      SendKexInit();
      SendFirstMethodMessage();
      break;
    case ksKexInitSent:
      ParseKexInit(packet);
      SendFirstMethodMessage();
      break;
    case ksDHInitSent:
      ProcessDHReply(packet, SSH_MSG_KEXDH_REPLY);
      SendNewKeys();
      break;
    case ksGexRequestSent:
      ProcessGexGroup(packet);
      // A group exchange needs one more round trip than the other methods: the group received here
      // is answered with our public value, and the reply arrives in the next state.
      SendGexInit();
      break;
    case ksGexInitSent:
      ProcessDHReply(packet, SSH_MSG_KEX_DH_GEX_REPLY);
      SendNewKeys();
      break;
    case ksEcdhInitSent:
      ProcessEcdhReply(packet);
      SendNewKeys();
      break;
    case ksNewKeysSent:
      ProcessNewKeys(packet);
      break;
    case ksFinished:
      // The object serves a single exchange. Once finished it accepts no further packet, and
      // another exchange needs a new one.
      Protocol(seUnexpectedPacketType, "message " + std::to_string(packet.MessageType()) + " after NEWKEYS");
  }
}

}  // namespace zq
