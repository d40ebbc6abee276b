// The client role of the TLS 1.0 to 1.2 handshake (see
// JxClientHandshakeLayer.h).
#include "tls/JxClientHandshakeLayer.h"

#include <cstring>

#include "crypto/JxMontgomery.h"
#include "crypto/JxRNG.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLExtensions.h"

namespace zq {

namespace {

using H = TJxHandshakeType;
using AD = TJxAlertDescription;
using KX = TJxSuiteKeyExchange;

// The length byte of a ServerHello's session ID is held to this before the ID itself is read.
constexpr int kMaxSessionIdLength = 32;
// TLS 1.3 tickets kept per session.
constexpr int kMaxTickets = 4;
// The largest TLS 1.2 DHE prime taken from a server: OpenSSL's limit, above
// the largest standard group (ffdhe8192).
constexpr int kMaxDHPrimeBits = 10000;

// The last eight bytes of a server random that announce a downgrade
// (RFC 8446 4.1.3): "DOWNGRD" then 1 (to TLS 1.2) or 0 (below).
constexpr uint8_t kDowngradeMarker[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};


// TLS 1.3 suites carry KX::Any and so count in neither this test nor the next;
// PrepareGroupExtensions asks for KX::Any by itself.
bool IsEcdhe(KX kx) { return kx == KX::ECDHE_RSA || kx == KX::ECDHE_ECDSA; }
// The anonymous suites count here because they share the message layout and the arithmetic of
// DHE_RSA; callers test DH_anon separately where a certificate or a signature is at stake.
bool IsDhe(KX kx) { return kx == KX::DHE_RSA || kx == KX::DH_anon; }

// The group list of a first ClientHello with elliptic-curve suites.
constexpr TJxKExNamedGroupType kDefaultGroups[] = {
    TJxKExNamedGroupType::kex_x25519,    TJxKExNamedGroupType::kex_secp384r1, TJxKExNamedGroupType::kex_secp256r1,
    TJxKExNamedGroupType::kex_secp521r1, TJxKExNamedGroupType::kex_sect571r1, TJxKExNamedGroupType::kex_sect571k1,
    TJxKExNamedGroupType::kex_sect409r1, TJxKExNamedGroupType::kex_sect409k1, TJxKExNamedGroupType::kex_sect283r1,
    TJxKExNamedGroupType::kex_sect283k1, TJxKExNamedGroupType::kex_secp256k1,
};

// Holds a reference, so it wipes what the buffer contains when the scope ends, by return or by
// exception. Declare it after its buffer: destruction runs in reverse order and the buffer must
// still exist. Contents replaced earlier are not covered and need a WipeBytes of their own.
struct TWipe {
  TBytes& bytes;
  ~TWipe() { WipeBytes(bytes); }
};

}  // namespace

TClientHandshakeLayer::TClientHandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options)
    : THandshakeLayer(recordLayer, options) {
  Reset();
}

// The key exchange members belong to this class and are gone once the base destructor runs, so
// they are dropped here.
TClientHandshakeLayer::~TClientHandshakeLayer() { ClearHandshakeData(); }

// Ends the life of the key exchange values. SendClientKeyExchange has already dropped them in a
// handshake that got that far; this covers one that stopped between the server's parameters and
// the client's answer. Resetting an empty pointer does nothing, so repeated calls do no harm.
void TClientHandshakeLayer::ClearHandshakeData() {
  THandshakeLayer::ClearHandshakeData();
  dhPrime_.reset();
  dhGenerator_.reset();
  dhServerPublic_.reset();
  ephemeralKey_.reset();  // the private value wipes itself
  serverPoint_.reset();
}

TJxSSLProtocols TClientHandshakeLayer::EnabledProtocols() const {
  TJxSSLProtocols p = Options()->Protocols;
  // TLS 1.3 only with a suite of its own to offer: a server that takes
  // the version would find none in common.
  bool tls13Suite = false;
  for (TJxSSLCipherAlgorithm s : Options()->CipherAlgorithms)
    tls13Suite = tls13Suite || SuiteInfo(s).AllowedFor(TJxSSLProtocol::spTls13);
  if ((p & ProtocolBit(TJxSSLProtocol::spTls13)) && (!SpeaksTls13() || !tls13Suite))
    p = static_cast<TJxSSLProtocols>(p & ~ProtocolBit(TJxSSLProtocol::spTls13));
  return p;
}

// Answers from the extension list of the last ClientHello, not from the options. This holds
// because SendClientHello removes supported_versions whenever it does not offer TLS 1.3.
bool TClientHandshakeLayer::OfferedTls13() const {
  const TTLSHelloExtensions* hello = Options()->ClientHelloExtensions;
  const auto* versions = hello != nullptr ? hello->Find<TTLSSupportedVersionsExtension>() : nullptr;
  return versions != nullptr && (versions->Versions & ProtocolBit(TJxSSLProtocol::spTls13)) != 0;
}

// Callers have no return after this and would go straight on to process the refused message, so
// they rely on SendAlert leaving by an exception.
void TClientHandshakeLayer::Unexpected() { SendAlert(AD::adUnexpectedMessage, seUnexpectedPacketType); }

void TClientHandshakeLayer::StartHandshake() { SendClientHello(); }

// A call during a handshake is ignored, and both refusals throw before any state changes. The
// Renegotiating mark set here makes SendClientHello leave the session ID empty.
void TClientHandshakeLayer::Renegotiate() {
  if (Handshaking()) return;
  TTLSHelloExtensions* hello = Options()->ClientHelloExtensions;
  if (hello == nullptr) throw EJxError(seInvalidInputArgs);
  auto* reneg = hello->Find<TTLSRenegotiationIndicationExtension>();
  if (reneg == nullptr || !reneg->SecureRenegotiation) throw EJxError(seRenegotiationDenied);
  reneg->Renegotiating = true;
  // Writers wait for the new keys: a peer may refuse data that comes
  // between its handshake messages.
  SetHandshaking(true);
  SendClientHello();
}

// --- ClientHello ------------------------------------------------------------------------

void TClientHandshakeLayer::PrepareGroupExtensions() {
  // SendClientHello calls this only while the version is open. After a HelloRetryRequest the lists
  // hold exactly what the server asked for, and filling them again would undo that.
  TJxSecurityOptions& o = *Options();
  TTLSHelloExtensions& hello = *o.ClientHelloExtensions;
  const TJxSSLProtocols enabled = EnabledProtocols();
  bool ecc = false;
  // A suite counts only if one of its protocols is enabled: an ECDHE suite for TLS 1.2 alone does
  // not bring the extensions into a hello that is limited to TLS 1.0.
  for (TJxSSLCipherAlgorithm s : o.CipherAlgorithms) {
    const TJxCipherSuiteInfo& info = SuiteInfo(s);
    if ((info.Protocols & enabled) && (IsEcdhe(info.KeyExchange) || info.KeyExchange == KX::Any)) ecc = true;
  }
  if (!ecc) {
    hello.Remove<TTLSEllipticCurvePointFormatsExtension>();
    hello.Remove<TTLSSupportedGroupsExtension>();
    return;
  }
  hello.FindOrAdd<TTLSEllipticCurvePointFormatsExtension>()->PointFormats =
      TTLSEllipticCurvePointFormatsExtension::kUncompressed;
  TTLSSupportedGroupsExtension* groups = hello.Find<TTLSSupportedGroupsExtension>();
  if (groups == nullptr) {
    groups = hello.FindOrAdd<TTLSSupportedGroupsExtension>();
    // Drawn only when the extension is created, so later hellos from the same list repeat the
    // value. One random byte gives 1 to 16 with equal odds, as 256 is a multiple of 16: 0 gives 1
    // and 255 gives 16.
    uint8_t r = 0;
    JxRandomGenerator()->Random(&r, 1);
    groups->GreaseIndex = static_cast<uint8_t>(1 + r % 16);
  }
  hello.FindOrAdd<TTLSGreaseExtension>();
  // A list that already has entries is the caller's choice and stays as it is; in that case no
  // finite-field groups and no key share are added here either.
  if (groups->Count == 0) {
    for (TJxKExNamedGroupType g : kDefaultGroups) groups->Add(g);
    if (enabled & ProtocolBit(TJxSSLProtocol::spTls13)) {
      for (int i = 0; i < kFFDHEGroupCount; ++i) groups->AddFFDHE(i);
      TTLSKeyShareExtension* shares = hello.FindOrAdd<TTLSKeyShareExtension>();
      // One share keeps the hello small. A server that prefers another group of the list answers
      // with a HelloRetryRequest, and ProcessHelloRetryRequest then puts that group here.
      if (shares->Count == 0) shares->Add(TJxKExNamedGroupType::kex_x25519);
      shares->GreaseIndex = groups->GreaseIndex;
    }
  }
}

void TClientHandshakeLayer::SendClientHello() {
  // Covers three cases. With the version open, it offers every enabled suite. With a resumable
  // session, it fixes the version itself and offers that session alone. With the version already
  // fixed on entry, it is the second hello after a HelloRetryRequest or a renegotiation and
  // repeats the session's suite. The extension list outlives a single hello, so whatever does not
  // apply this time has to be removed, not just left unset.
  TJxSecurityOptions& o = *Options();
  if (o.ClientHelloExtensions == nullptr) throw EJxError(seInvalidInputArgs);
  TTLSHelloExtensions& hello = *o.ClientHelloExtensions;
  // Cleared for every hello because later steps decide by them. A renegotiation starts after a
  // handshake that sent its Finished; with the old mark left on, CompleteHandshake could not tell
  // an abbreviated handshake from a full one.
  FinishedSent = false;
  CertificateRequested = false;
  ExtendedMasterSecret = false;
  resumed_ = false;
  if (!VersionFixed) {
    PrepareGroupExtensions();
    if (SessionInfo().Resumable && !SessionInfo().MasterSecret().empty()) {
      // The secret is handed over before the server has agreed to resume. If it declines, a full
      // handshake replaces it through CalcMasterSecret or, in TLS 1.3, through a new early secret.
      Protocol()->SetMasterSecret(SessionInfo().MasterSecret());
      VersionFixed = true;
      Resuming = true;
    } else {
      Resuming = false;
    }
  } else {
    // Also reached by the second hello of a resuming TLS 1.3 handshake. From then on pskOffered_
    // alone remembers that a ticket is in play.
    Resuming = false;
  }
  const TJxSSLProtocols enabled = EnabledProtocols();
  const bool tls13Enabled = (enabled & ProtocolBit(TJxSSLProtocol::spTls13)) != 0;
  auto* reneg = hello.Find<TTLSRenegotiationIndicationExtension>();
  const bool renegotiating = reneg != nullptr && reneg->Renegotiating;

  TJxVersionBytes version;
  std::vector<TJxSSLCipherAlgorithm> suites;
  TBytes compression;
  if (VersionFixed) {
    version = TJxSSLVersionHelper::ProtocolToVersion(GetProtocolVersion());
    // With a single suite on offer the server has no choice left, and ProcessServerHello refuses
    // any other.
    suites.push_back(SessionInfo().CipherAlgorithm);
    // A list of one method, 0, which is null compression in TLS.
    compression = TBytes{0};
  } else {
    version = TJxSSLVersionHelper::ProtocolToVersion(TJxSSLVersionHelper::HighestProtocol(enabled));
    for (TJxSSLCipherAlgorithm s : o.CipherAlgorithms)
      if (SuiteInfo(s).Protocols & enabled) suites.push_back(s);
    if (suites.empty()) throw EJxError(seInvalidCipherAlgorithm);
    compression = TJxCompressionHelper::GetCompressionMethods(o.Compression);
    // A cookie answers a HelloRetryRequest, so one found now is left over in a reused list. It is
    // refused before anything is sent.
    if (hello.Find<TTLSCookieExtension>() != nullptr) throw EJxError(seCookiesInInitialClientHello);
  }
  if (version.Minor > 3) version.Minor = 3;  // TLS 1.3 says 1.2 here

  TJxSSLSessionInfo& session = SessionInfo();
  // ProcessServerHello13 compares the server's echo with this value. The second hello after a
  // retry finds the version fixed and skips this block, so it repeats the same ID, as TLS 1.3
  // requires.
  if (!VersionFixed && tls13Enabled) {
    session.SessionID.assign(32, 0);
    JxRandomGenerator()->Random(session.SessionID.data(), 32);
  }
  if ((!VersionFixed && tls13Enabled) || (VersionFixed && GetProtocolVersion() == TJxSSLProtocol::spTls13)) {
    auto* versions = hello.FindOrAdd<TTLSSupportedVersionsExtension>();
    // A fixed version is listed alone. An open hello adds TLS 1.2 when that is enabled, while
    // lower versions are not listed: with TLS 1.0 to 1.3 enabled the list holds 1.3 and 1.2.
    versions->Versions = ProtocolBit(TJxSSLProtocol::spTls13);
    if (!VersionFixed && (enabled & ProtocolBit(TJxSSLProtocol::spTls12)))
      versions->Versions |= ProtocolBit(TJxSSLProtocol::spTls12);
  } else {
    // Left in the list, an old entry would go out with this hello and make OfferedTls13 answer
    // true.
    hello.Remove<TTLSSupportedVersionsExtension>();
  }
  const bool retry = VersionFixed && HelloRetryRequested && tls13Enabled;
  // A ticket of a TLS 1.3 session: offered by a resuming ClientHello, and
  // again after a HelloRetryRequest with its binder over the new
  // transcript.
  const bool offerTicket = tls13Enabled && VersionFixed && GetProtocolVersion() == TJxSSLProtocol::spTls13 &&
                           (retry ? pskOffered_ : Resuming);
  // A ticket offered in the first hello can expire before the second, so the mark takes the new
  // result. TLS 1.3 wants pre_shared_key as the last extension: put nothing new into the list
  // between this call and hello.Write.
  pskOffered_ = offerTicket && AddPskExtensions();
  if (!pskOffered_) {
    hello.Remove<TTLSPreSharedKeyExtension>();
    hello.Remove<TTLSPskKeyExchangeModesExtension>();
  }
  // The second hello must repeat the random of the first. Randoms() holds the client's 32 bytes
  // first, here a time of four bytes and 28 random ones, and the server's 32 behind them.
  if (!retry) {
    MakeRandomTime(Randoms().data());
    JxRandomGenerator()->Random(Randoms().data() + 4, 28);
  }

  THandshakeMessage& m = OutMessage();
  m.Init(H::htClientHello);
  m.WriteInt8(version.Major);
  m.WriteInt8(version.Minor);
  m.WriteBuf(Randoms().data(), 32);
  // A renegotiation asks for a new session: resuming the old one inside it
  // would skip the key exchange it is there for.
  if (renegotiating)
    m.WriteInt8(0);
  else
    m.WriteBuf8(session.SessionID);
  // The place of the suite list's length, which is filled in once the list is written. Three
  // suites take 6 bytes, so the end is at + 8 and the stored length is 8 - 2 = 6.
  const int32_t at = m.EndPosition();
  m.AddSpace(2);
  for (TJxSSLCipherAlgorithm s : suites) m.WriteInt16(SuiteInfo(s).CodeValue());
  m.SetInt16(static_cast<uint32_t>(m.EndPosition() - at - 2), at);
  m.WriteBuf8(compression);
  hello.Write(m, false, GetProtocolVersion());
  m.Complete();
  // A binder is a MAC over the hello in front of it, so it is made when everything else in the
  // message is final, and before AddMessage takes the message into the transcript.
  if (pskOffered_) {
    const TJxNewSessionTicket* ticket = session.Tickets.Items(0);
    Protocol()->WriteBinders(m, session.MasterSecret(), ticket->Nonce);
  }
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
  // ProcessMessage now accepts a ServerHello and nothing else, also when the version is already
  // TLS 1.3.
  LastMessage = H::htClientHello;
}

bool TClientHandshakeLayer::AddPskExtensions() {
  // Returns false when there is no ticket, no secret or only an expired ticket; the caller then
  // removes both PSK extensions, so nothing needs undoing here.
  TJxSSLSessionInfo& session = SessionInfo();
  if (session.Tickets.Count() == 0 || session.MasterSecret().empty()) return false;
  // Only the first ticket is offered, which is why the server may select no identity but 0.
  // SendClientHello takes the nonce for the binder from the same entry.
  const TJxNewSessionTicket* ticket = session.Tickets.Items(0);
  // Unsigned: a clock set back gives a huge age, not a young ticket.
  const uint32_t age = static_cast<uint32_t>(GetUnixTime()) - ticket->CreationTime;
  // The lifetime itself is already too old: with 7200 seconds, an age of 7199 passes and 7200 does
  // not. A creation time 5 seconds ahead of the clock gives an age of 4294967291 and is refused
  // too.
  if (age >= ticket->Lifetime) return false;
  TTLSHelloExtensions& hello = *Options()->ClientHelloExtensions;
  // Only with a fresh key exchange: a ticket alone would give up forward
  // secrecy.
  hello.FindOrAdd<TTLSPskKeyExchangeModesExtension>()->Modes = TTLSPskKeyExchangeModesExtension::kPskDheKe;
  // Taken out first so that the identity of an earlier hello does not stay beside the new one.
  hello.Remove<TTLSPreSharedKeyExtension>();
  auto* psk = hello.FindOrAdd<TTLSPreSharedKeyExtension>();
  // The key is bound to the hash of the suite it was made with; every suite that does not use
  // SHA-384 is treated as SHA-256.
  psk->HashAlgorithm = SuiteInfo(session.CipherAlgorithm).Hash == hkSHA384 ? hkSHA384 : hkSHA256;
  psk->AddIdentity(*ticket);
  return true;
}

// --- the acceptance table -------------------------------------------------------------------

void TClientHandshakeLayer::ProcessMessage(THandshakeMessage& message) {
  // LastMessage still names the message before this one, and each case states which predecessors
  // it allows. A ServerHello is judged here even in TLS 1.3, since its predecessor is the
  // ClientHello; what follows goes to ProcessMessage13. A second ServerHello after a retry comes
  // here as well, because SendClientHello has set LastMessage back.
  const H last = LastMessage;
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13 && last != H::htClientHello) {
    ProcessMessage13(message);
    return;
  }
  switch (message.MessageType()) {
    case H::htHelloRequest:
      if (last != H::htFinished) Unexpected();
      ProcessHelloRequest(message);
      break;
    case H::htServerHello:
      if (last != H::htClientHello) Unexpected();
      ProcessServerHello(message);
      break;
    case H::htNewSessionTicket:
      // In an abbreviated handshake the ticket follows the ServerHello, in a full one the
      // ServerHelloDone. Resuming is still right here when the server declined the session: its
      // Certificate or its ServerHelloDone has cleared it by then.
      if (last != (Resuming ? H::htServerHello : H::htServerHelloDone)) Unexpected();
      ProcessNewSessionTicket(message);
      break;
    case H::htCertificate:
      if (last != H::htServerHello) Unexpected();
      ProcessServerCertificate(message);
      break;
    case H::htServerKeyExchange:
      // An anonymous suite has no Certificate, so its parameters come straight after the
      // ServerHello; with any other suite a Certificate must come first.
      if (last != (SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange == KX::DH_anon ? H::htServerHello
                                                                                        : H::htCertificate))
        Unexpected();
      ProcessServerKeyExchange(message);
      break;
    case H::htCertificateRequest:
      if (last != H::htCertificate && last != H::htServerKeyExchange) Unexpected();
      ProcessCertificateRequest(message);
      break;
    case H::htServerHelloDone:
      // Allowed directly after the Certificate because RSA suites send no ServerKeyExchange.
      // ProcessServerHelloDone checks whether the chosen suite needed one.
      if (last != H::htCertificate && last != H::htServerKeyExchange && last != H::htCertificateRequest)
        Unexpected();
      ProcessServerHelloDone(message);
      break;
    case H::htFinished:
      // Finished must be the first message under the new keys, so it is refused unless the cipher
      // change came right before it.
      if (last != H::htChangeCipherSpec) Unexpected();
      ProcessFinished(message);
      break;
    default:
      Unexpected();
  }
}

void TClientHandshakeLayer::ProcessMessage13(THandshakeMessage& message) {
  // FinishedSent divides this table: tickets and key updates are accepted only after the client's
  // Finished, the server's own flight only before it.
  const H last = LastMessage;
  switch (message.MessageType()) {
    case H::htEncryptedExtensions:
      if (last != H::htServerHello || FinishedSent) Unexpected();
      ProcessEncryptedExtensions(message);
      break;
    case H::htCertificateRequest:
      // After the handshake only when post_handshake_auth was offered.
      if (FinishedSent ? Options()->ClientHelloExtensions->Find<TTLSPostHandshakeAuthExtension>() == nullptr
                       : last != H::htEncryptedExtensions)
        Unexpected();
      ProcessCertificateRequest(message);
      break;
    case H::htCertificate:
      // A handshake resumed with a ticket is authenticated by the key, so it has no Certificate.
      // Resuming is the server's decision here, set by ProcessServerHello13, and no longer the
      // client's offer.
      if (FinishedSent || Resuming || (last != H::htEncryptedExtensions && last != H::htCertificateRequest))
        Unexpected();
      ProcessCertificate(message);
      break;
    case H::htCertificateVerify:
      if (FinishedSent || last != H::htCertificate) Unexpected();
      VerifyPeerCertificateVerify(message);
      break;
    case H::htFinished:
      // Without a ticket a CertificateVerify must come directly before, so a server cannot leave
      // out the proof that it holds its certificate's key.
      if (FinishedSent || last != (Resuming ? H::htEncryptedExtensions : H::htCertificateVerify)) Unexpected();
      ProcessFinished(message);
      break;
    case H::htNewSessionTicket:
      if (!FinishedSent) Unexpected();
      ProcessNewSessionTicket(message);
      break;
    case H::htKeyUpdate:
      if (!FinishedSent) Unexpected();
      ProcessKeyUpdate(message);
      break;
    default:
      Unexpected();
  }
}

void TClientHandshakeLayer::AfterMessage(TJxHandshakeType type) {
  // Acts on messages that the Process methods have checked and stored: the answering flights, key
  // changes and renegotiation start here. A CertificateRequest during the TLS 1.3 handshake gets
  // no answer yet; CompleteHandshake sends it along with the client's Finished.
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13) {
    switch (type) {
      case H::htServerHello:
        // The compatibility-mode record (RFC 8446 D.4), once per handshake.
        SendChangeCipherSpec();
        // ProcessHelloRetryRequest must come first: it rewrites the group and share lists that
        // SendClientHello then writes out.
        if (HelloRetryRequested) {
          ProcessHelloRetryRequest();
          SendClientHello();
        } else {
          ComputeSharedSecret();
        }
        return;
      case H::htCertificateRequest:
        if (FinishedSent) {
          // Post-handshake authentication: the answer, then nothing more
          // of the transcript is needed.
          SendClientFinished(true);
          ClearSecrets();
        }
        return;
      case H::htFinished:
        CompleteHandshake();
        return;
      case H::htKeyUpdate:
        // Cleared before the answer goes out, so one request leads to one answer.
        if (PeerRequestedKeyUpdate) {
          PeerRequestedKeyUpdate = false;
          SendKeyUpdate(false);
        }
        return;
      default:
        return;
    }
  }
  switch (type) {
    case H::htHelloRequest:
      if (LastMessage == H::htHelloRequest && !Handshaking()) Renegotiate();
      break;
    case H::htServerHelloDone:
      SendClientFlight();
      break;
    case H::htFinished:
      CompleteHandshake();
      break;
    default:
      break;
  }
}

// --- ServerHello ------------------------------------------------------------------------------

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& m) {
  // The order matters: fixed fields first, then the parsed extensions, then the version, and only
  // then the checks that depend on the version. It ends with the version fixed, so the next
  // ServerHello of the handshake must repeat the same suite, compression and version.
  TJxSecurityOptions& o = *Options();
  if (o.ServerHelloExtensions == nullptr || o.ClientHelloExtensions == nullptr) throw EJxError(seInvalidInputArgs);
  TTLSHelloExtensions& offered = *o.ClientHelloExtensions;
  TTLSHelloExtensions& answered = *o.ServerHelloExtensions;
  SetKeyUpdatePending(false);
  SetHandshaking(true);
  TJxSSLSessionInfo& session = SessionInfo();

  // Each declarator is evaluated in full before the next, so the major byte is read first.
  const uint8_t major = static_cast<uint8_t>(m.ReadInt8()), minor = static_cast<uint8_t>(m.ReadInt8());
  if (major < 3) SendAlert(AD::adProtocolVersion, seNotAgreeOnProtocol);
  TJxSSLProtocol version = TJxSSLVersionHelper::VersionToProtocol(major, minor);
  // Goes behind the client's random, to bytes 32 to 63.
  m.ReadBuffer(Randoms().data() + 32, 32);
  // A HelloRetryRequest has the form of a ServerHello and is told apart only by this fixed random.
  const bool retry = std::memcmp(Randoms().data() + 32, kHelloRetryRandom, 32) == 0;
  // One HelloRetryRequest per handshake (RFC 8446 4.1.4).
  if (retry && HelloRetryRequested) Unexpected();
  // Written for every ServerHello, so the real one after a retry clears it again.
  HelloRetryRequested = retry;
  const uint32_t idLength = m.ReadInt8();
  if (idLength > kMaxSessionIdLength) throw EJxError(seInvalidMessage);
  const TBytes sessionId = m.ReadBytes(idLength);

  const TJxSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherAlgorithm(static_cast<uint16_t>(m.ReadInt16()));
  bool known = false;
  // The caNone test keeps a code without a known suite from matching, even if the configured list
  // itself contains caNone.
  for (TJxSSLCipherAlgorithm s : o.CipherAlgorithms) known = known || (s == suite && suite != TJxSSLCipherAlgorithm::caNone);
  if (!known) SendAlert(AD::adIllegalParameter, seVerifyEncAlgFailed);
  const uint8_t compression = TJxCompressionHelper::MethodToCompression(static_cast<uint8_t>(m.ReadInt8()));
  // With the version fixed, the answer has to repeat what the hello offered or the retry request
  // chose. Otherwise the server's choice becomes the session's.
  if (VersionFixed) {
    if (suite != session.CipherAlgorithm) SendAlert(AD::adIllegalParameter, seVerifyEncAlgFailed);
    if (compression != session.Compression) SendAlert(AD::adIllegalParameter, seVerifyCompressAlgFailed);
  } else {
    session.CipherAlgorithm = suite;
    session.Compression = compression;
    session.DisableInsertEmptyFragment = o.DisableInsertEmptyFragment;
  }

  // The list belongs to the options and may still hold the answers of an earlier handshake.
  // ProcessEncryptedExtensions, by contrast, appends to it.
  answered.Clear();
  // Handlers go from the most specific to the most general. An alert error passes unchanged so
  // that it does not cause a second alert; malformed data becomes decode_error, and a well-formed
  // but unacceptable value illegal_parameter.
  try {
    answered.Parse(m, false);
  } catch (const EJxAlertError&) {
    throw;
  } catch (const EJxError& e) {
    SendAlert(e.ErrorCode() == seInvalidMessage ? AD::adDecodeError : AD::adIllegalParameter, e.ErrorCode());
  } catch (const std::exception&) {
    SendAlert(AD::adDecodeError, seInvalidMessage);
  }
  if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
  // The version first: the other extensions are judged by it.
  if (auto* versions = answered.Find<TTLSSupportedVersionsExtension>()) {
    // A TLS 1.3 server keeps 1.2 in the old version field, and may send this extension only if the
    // client did.
    if (version != TJxSSLProtocol::spTls12 || offered.Find<TTLSSupportedVersionsExtension>() == nullptr)
      throw EJxError(Format(JxErrorMessage(seUnsupportedExtension), {"43"}), seUnsupportedExtension);
    if (versions->SelectedVersion != TJxSSLProtocol::spTls13) throw EJxError(seWrongExtensionData);
    version = TJxSSLProtocol::spTls13;
  }
  // A retry request is a TLS 1.3 message only.
  if (retry && version != TJxSSLProtocol::spTls13) SendAlert(AD::adIllegalParameter, seIllegalRandomParameter);
  // CheckAnsweredExtension reads this member, so it has to be set before the loop.
  version_ = version;
  // The two extensions exclude each other in whichever order they arrive, so both marks live
  // across the whole loop.
  bool sawMaxFragment = false, sawRecordSizeLimit = false;
  for (int i = 0; i < answered.Count(); ++i) {
    TTLSHelloExtension* e = answered.Items(i);
    if (e->GetExtensionType() == TTLSExtensionType::etCookie) {
      // Only a retry request asks for a cookie; the next ClientHello echoes it.
      if (!retry) throw EJxError(Format(JxErrorMessage(seUnsupportedExtension), {e->ClassName()}), seUnsupportedExtension);
      if (offered.Find<TTLSCookieExtension>() != nullptr) throw EJxError(seCookiesInInitialClientHello);
      offered.FindOrAdd<TTLSCookieExtension>()->Cookie = static_cast<TTLSCookieExtension*>(e)->Cookie;
      continue;
    }
    CheckAnsweredExtension(e, sawMaxFragment, sawRecordSizeLimit);
  }

  SetProtocol(version);

  if (version == TJxSSLProtocol::spTls13) {
    // May clear VersionFixed when the server did not take the ticket. The version check and the
    // key schedule below depend on the new value, so this call must stay ahead of them.
    ProcessServerHello13(sessionId);
  } else {
    session.SessionID = sessionId;
    HelloRetryRequested = false;
    // A session made with an extended master secret must be continued with one, and a session made
    // without must stay without.
    if (VersionFixed && session.ExtendedMasterSecret != ExtendedMasterSecret)
      throw EJxError(Format(JxErrorMessage(seUnsupportedExtension), {TTLSExtendedMasterSecretExtension::kClassName}),
                     seUnsupportedExtension);
    session.ExtendedMasterSecret = ExtendedMasterSecret;
    // Once secure renegotiation has been agreed on, a ServerHello that leaves out the indication
    // is refused.
    if (auto* reneg = offered.Find<TTLSRenegotiationIndicationExtension>())
      if (reneg->SecureRenegotiation && answered.Find<TTLSRenegotiationIndicationExtension>() == nullptr)
        throw EJxError(seRenegotiationDenied);
  }
  if (VersionFixed && version != session.Protocol) SendAlert(AD::adIllegalParameter, seNotAgreeOnProtocol);
  session.Protocol = version;

  // Downgrade protection (RFC 8446 4.1.3): a server that speaks a higher
  // version than it chose says so in its random.
  const TJxSSLProtocols enabled = EnabledProtocols();
  // The server's random fills bytes 32 to 63 of the 64, so its last eight start at 56. The seven
  // marker bytes are compared first, tail[7] then names the version.
  const uint8_t* tail = Randoms().data() + 56;
  if (!retry && std::memcmp(tail, kDowngradeMarker, 7) == 0) {
    // For example, a client with TLS 1.3 enabled that is given 1.2 with a final 1 stops here. One
    // limited to TLS 1.2 that is given 1.1 with a final 0 stops at the next test.
    if ((enabled & ProtocolBit(TJxSSLProtocol::spTls13)) && version < TJxSSLProtocol::spTls13 &&
        (tail[7] == 0 || tail[7] == 1))
      SendAlert(AD::adIllegalParameter, seIllegalRandomParameter);
    if ((enabled & ProtocolBit(TJxSSLProtocol::spTls12)) && version < TJxSSLProtocol::spTls12 && tail[7] == 0)
      SendAlert(AD::adIllegalParameter, seIllegalRandomParameter);
  }
  if (!SuiteInfo(suite).AllowedFor(version)) throw EJxError(seInvalidCipherAlgorithm);
  // Entered when no ticket is in use: on the first answer to an open hello, or after
  // ProcessServerHello13 has cleared VersionFixed. With a ticket taken, the schedule goes on from
  // the key already in it.
  if (version == TJxSSLProtocol::spTls13 && !VersionFixed) {
    // The schedule without a key; after a retry request the transcript
    // starts again from the first ClientHello's hash (RFC 8446 4.4.1).
    Protocol()->SaveTranscriptHash();
    Protocol()->ComputeEarlySecret({});
    if (retry) Protocol()->RestartTranscript();
  }
  VersionFixed = true;
}

void TClientHandshakeLayer::CheckAnsweredExtension(TTLSHelloExtension* e, bool& sawMaxFragment,
                                                   bool& sawRecordSizeLimit) {
  // A server may answer only what the hello offered. The first group of types below is refused
  // even if offered, because those have no place in a server's answer. Record size limits take
  // effect on the record layer at once.
  TTLSHelloExtensions& offered = *Options()->ClientHelloExtensions;
  const TTLSExtensionType type = e->GetExtensionType();
  if (type == TTLSExtensionType::etUnknown)
    throw EJxError(Format(JxErrorMessage(seUnknownExtensionClass), {std::to_string(e->GetExtensionCode())}),
                   seUnknownExtensionClass);
  if (type == TTLSExtensionType::etSignatureAlgorithms || type == TTLSExtensionType::etSignatureAlgorithmsCert ||
      type == TTLSExtensionType::etPostHandshakeAuth || type == TTLSExtensionType::etCookie ||
      offered.FindByType(type) == nullptr)
    throw EJxError(Format(JxErrorMessage(seUnsupportedExtension), {e->ClassName()}), seUnsupportedExtension);
  switch (type) {
    case TTLSExtensionType::etExtendedMasterSecret:
      // TLS 1.3 always derives its secrets from the transcript, so the answer has no effect there.
      ExtendedMasterSecret = version_ != TJxSSLProtocol::spTls13;
      break;
    case TTLSExtensionType::etMaxFragmentLength: {
      const auto* mine = offered.Find<TTLSMaxFragmentLengthExtension>();
      const auto* theirs = static_cast<TTLSMaxFragmentLengthExtension*>(e);
      // The server has to repeat the very length that was offered. The pointer to the client's own
      // extension is not null, as FindByType above found an offer of this type.
      if (sawRecordSizeLimit || theirs->MaxFragmentLength != mine->MaxFragmentLength)
        SendAlert(AD::adIllegalParameter, seWrongExtensionData);
      sawMaxFragment = true;
      RecordLayer()->SetMaxFragmentLength(theirs->GetMaxFragmentSize());
      break;
    }
    case TTLSExtensionType::etRecordSizeLimit: {
      if (sawMaxFragment) SendAlert(AD::adIllegalParameter, seWrongExtensionData);
      sawRecordSizeLimit = true;
      const auto* mine = offered.Find<TTLSRecordSizeLimitExtension>();
      const auto* theirs = static_cast<TTLSRecordSizeLimitExtension*>(e);
      // The server's limit goes first and the client's own second. The version matters because in
      // TLS 1.3 the limit also counts the content type byte and the padding.
      RecordLayer()->SetRecordSizeLimits(theirs->GetRecordSizeLimit(), mine->GetRecordSizeLimit(),
                                         version_ == TJxSSLProtocol::spTls13);
      break;
    }
    case TTLSExtensionType::etRenegotiationInfo:
      // TLS 1.3 has no renegotiation at all.
      if (version_ == TJxSSLProtocol::spTls13) throw EJxError(seRenegotiationDenied);
      // Compares the server's indication with the one kept in the client's list, where
      // ProcessFinished stored the verify data of the last handshake. A mismatch must end in
      // handshake_failure, so that any error is turned into that alert.
      try {
        offered.Find<TTLSRenegotiationIndicationExtension>()->Check(
            *static_cast<TTLSRenegotiationIndicationExtension*>(e));
      } catch (const EJxError& err) {
        SendAlert(AD::adHandshakeFailure, err.ErrorCode());
      }
      break;
    default:
      break;
  }
}

// --- TLS 1.3 ------------------------------------------------------------------------------------------

void TClientHandshakeLayer::ProcessServerHello13(const TBytes& sessionId) {
  // Turns the client's offer of a ticket into the server's decision: on return Resuming tells
  // whether the key is in use. This runs for a retry request as well, which always leaves Resuming
  // false.
  TTLSHelloExtensions& answered = *Options()->ServerHelloExtensions;
  TJxSSLSessionInfo& session = SessionInfo();
  ExtendedMasterSecret = false;
  session.ExtendedMasterSecret = false;
  // Compatibility mode: the server echoes the session ID sent.
  if (sessionId != session.SessionID) SendAlert(AD::adIllegalParameter, seIllegalSessionIDParameter);
  if (HelloRetryRequested && answered.Find<TTLSKeyShareExtension>() == nullptr)
    SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
  const auto* psk = answered.Find<TTLSPreSharedKeyExtension>();
  // The only identity offered is 0, and a retry request selects none.
  if (psk != nullptr && (!pskOffered_ || HelloRetryRequested || psk->SelectedIdentity != 0))
    SendAlert(AD::adIllegalParameter, seInvalidMessage);
  // Both marks are needed: SendClientHello clears Resuming in the second hello after a retry, but
  // pskOffered_ still tells that the ticket was offered there.
  const bool offeredKey = pskOffered_ || Resuming;
  Resuming = psk != nullptr;
  // A ticket not taken: the handshake goes on in full, with the early
  // secret made again without a key.
  if (!Resuming && offeredKey) VersionFixed = false;
}

void TClientHandshakeLayer::ProcessHelloRetryRequest() {
  // Changes only the client's own lists; AfterMessage sends the new hello afterwards. The version
  // is fixed by now, so PrepareGroupExtensions does not run and fill the lists again.
  TTLSHelloExtensions& offered = *Options()->ClientHelloExtensions;
  TTLSHelloExtensions& answered = *Options()->ServerHelloExtensions;
  auto* shares = offered.Find<TTLSKeyShareExtension>();
  const auto* asked = answered.Find<TTLSKeyShareExtension>();
  auto* groups = offered.Find<TTLSSupportedGroupsExtension>();
  if (shares == nullptr || asked == nullptr || asked->Count != 1 || groups == nullptr)
    SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
  const TJxKExNamedGroupType group = asked->GetGroup(0);
  // The group must be one offered, and one without a share already: a
  // request for a share that was sent changes nothing.
  if (!groups->Contains(group)) SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
  for (int i = 0; i < shares->Count; ++i)
    if (shares->GetGroup(i) == group) SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
  // The second key_share holds exactly the share asked for (RFC 8446
  // 4.2.8): no GREASE entry beside it.
  const uint8_t grease = groups->GreaseIndex;
  // The group list shrinks to the one group too, so later hellos from the same list offer only
  // that group. The GREASE value is saved and set again around Clear.
  groups->Clear();
  groups->GreaseIndex = grease;
  groups->Add(group);
  shares->Clear();
  shares->Add(group);
}

void TClientHandshakeLayer::ComputeSharedSecret() {
  // The client's extension supplies the private half and the server's the public one. Exactly one
  // server share is allowed, as its group decides which of the client's keys is used.
  const auto* theirs = Options()->ServerHelloExtensions->Find<TTLSKeyShareExtension>();
  if (theirs == nullptr || theirs->Count != 1) SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
  EnterHandshakeSecret(Options()->ClientHelloExtensions->Find<TTLSKeyShareExtension>(), theirs, theirs->GetGroup(0));
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(THandshakeMessage& m) {
  // The answer joins the ServerHello's in one list; an extension sent in
  // both is a duplicate the list refuses.
  TTLSHelloExtensions& answered = *Options()->ServerHelloExtensions;
  // Only what this message adds is checked. With two extensions from the ServerHello already in
  // the list, the loop starts at index 2; from 0 it would refuse the ServerHello's own key_share.
  const int first = answered.Count();
  try {
    answered.Parse(m, false);
  } catch (const EJxAlertError&) {
    throw;
  } catch (const std::exception&) {
    SendAlert(AD::adIllegalParameter, seWrongExtensionData);
  }
  if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
  bool sawMaxFragment = false, sawRecordSizeLimit = false;
  for (int i = first; i < answered.Count(); ++i) {
    TTLSHelloExtension* e = answered.Items(i);
    const TTLSExtensionType type = e->GetExtensionType();
    // What belongs in the ServerHello has no place here (RFC 8446 4.2).
    if (type == TTLSExtensionType::etKeyShare || type == TTLSExtensionType::etPreSharedKey ||
        type == TTLSExtensionType::etSupportedVersions || type == TTLSExtensionType::etCookie)
      SendAlert(AD::adIllegalParameter, seUnsupportedExtension);
    CheckAnsweredExtension(e, sawMaxFragment, sawRecordSizeLimit);
  }
}

void TClientHandshakeLayer::SendClientFinished(bool postHandshake) {
  // The order Certificate, CertificateVerify, Finished is fixed, since each later message covers
  // the earlier ones. A client without a certificate still answers with an empty Certificate and
  // leaves out the CertificateVerify.
  if (CertificateRequested) {
    SendCertificate(&Certificates());
    if (!Certificates().empty()) {
      const TJxTlsCertificate* own = Certificates().front().get();
      if (!own->HasPrivateKey()) throw EJxError(seCertificateMustBePrivate);
      SendCertificateVerify(own);
    }
    CertificateRequested = false;
  }
  SendFinished();
  SetHandshaking(false);
  // The resumption secret covers the transcript up to and including the client's Finished, so it
  // cannot be computed earlier. Authentication after the handshake does not make a new one.
  if (!postHandshake) Protocol()->ComputeResumptionSecret();
}

// --- the server's certificate and key exchange ---------------------------------------------------

void TClientHandshakeLayer::ProcessServerCertificate(THandshakeMessage& message) {
  // A Certificate means a full handshake, whatever session was offered.
  Resuming = false;
  ProcessCertificate(message);
  // The key must be the kind the suite authenticates with.
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  // Apart from ECDHE_ECDSA, the suites that reach this check with a certificate all use an RSA
  // key: RSA, DHE_RSA and ECDHE_RSA.
  const TJxAsymmetricAlgorithm need =
      kx == KX::ECDHE_ECDSA ? TJxAsymmetricAlgorithm::aaEC : TJxAsymmetricAlgorithm::aaRSA;
  if (PeerCertificate && kx != KX::DH_anon && PeerCertificate->KeyAlgorithm() != need)
    SendAlert(AD::adHandshakeFailure, seInvalidPublicKeyAlgorithm);
}

void TClientHandshakeLayer::ProcessServerKeyExchange(THandshakeMessage& m) {
  // Reads the server's parameters, checks them and, for a curve, makes the client's own key pair.
  // The signature follows the parameters in the message, so it is verified last, but still before
  // the client answers with anything derived from them.
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  if (kx != KX::DH_anon) {
    if (kx == KX::RSA) throw EJxError(seErrorServerKeyExchangeNonExportable);
    if (!PeerCertificate) throw EJxError(seServerCertificateNotReceived);
  }
  if (IsDhe(kx)) {
    // Each value has a length of two bytes in front. Separate statements keep the reads in the
    // order of the message: p, g, Ys.
    const TBytes p = m.ReadBytes(m.ReadInt16());
    const TBytes g = m.ReadBytes(m.ReadInt16());
    const TBytes ys = m.ReadBytes(m.ReadInt16());
    dhPrime_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(p));
    dhGenerator_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(g));
    dhServerPublic_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(ys));
    // The group's size is p's; Ys may be sent without its leading zero
    // bytes, and its range is checked below.
    if (dhPrime_->BitCount() < Options()->MinDHKeySize) throw EJxError(seErrorDiffieHelmanKeyLength);
    // The server chooses the group and the client pays for it: two
    // exponentiations modulo p. A prime longer than any group in use is
    // refused before either runs.
    if (dhPrime_->BitCount() > kMaxDHPrimeBits)
      SendAlert(AD::adIllegalParameter, seErrorDiffieHelmanKeyLength,
                Format("The Diffie-Hellman group of the server has %d bits, at most %d are accepted",
                       {dhPrime_->BitCount(), kMaxDHPrimeBits}));
    // A group element in 2..p-2: 0, 1 and p-1 would fix the shared secret.
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger pMinus1 = dhPrime_->Subtract(one);
    // Both bounds are exclusive: with p = 23 the values 2 to 21 pass, while 1 and 22 do not.
    auto inRange = [&](const TBigInteger& v) { return v.Greater(one) && v.Less(pMinus1); };
    // An even p cannot be a usable prime, and the Montgomery arithmetic in SendClientKeyExchange
    // needs an odd modulus.
    if (!dhPrime_->IsOdd() || !inRange(*dhGenerator_) || !inRange(*dhServerPublic_))
      SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
  } else if (IsEcdhe(kx)) {
    // Type 3 is a named curve, the only form taken; curves described by explicit parameters are
    // refused.
    if (m.ReadInt8() != 3) throw EJxError(seECurveDomainTypeNotSupported);
    const TJxKExNamedGroupType group = TCipherSuites::CodeToNamedGroup(static_cast<uint16_t>(m.ReadInt16()));
    // The server must take one of the curves offered (RFC 8422 5.4).
    const auto* offered = Options()->ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
    if (offered == nullptr || !offered->Contains(group)) SendAlert(AD::adIllegalParameter, seInvalidEllipticCurveName);
    const int size = NamedGroupTable()[static_cast<size_t>(group)].Size;
    // An X25519 point is 32 bare bytes. The others come uncompressed, a format byte and two
    // coordinates: a size of 32 gives 65 bytes. Compressed points fail the length check, in line
    // with the one point format the hello offers.
    const uint32_t expected = group == TJxKExNamedGroupType::kex_x25519 ? 32u : static_cast<uint32_t>(2 * size + 1);
    const uint32_t length = m.ReadInt8();
    if (length != expected || length > static_cast<uint32_t>(m.RestCount())) throw EJxError(seInvalidMessage);
    const TBytes point = m.ReadBytes(length);
    ephemeralKey_ = std::make_unique<TJxECKeyData>();
    ephemeralKey_->CurveName = TCipherSuites::NamedGroupToCurve(group);
    ephemeralKey_->ECCryptography = std::shared_ptr<TJxCustomECCryptography>(CreateECCryptography(ephemeralKey_->CurveName));
    try {
      serverPoint_ = ephemeralKey_->ECCryptography->DecodePoint(point);
    } catch (const EJxError&) {
      SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
    }
    // Made after the server's point has been decoded, so a bad point ends the handshake before a
    // key is generated.
    ephemeralKey_->ECCryptography->GenerateKeyPair(*ephemeralKey_, nullptr);
  } else {
    SendAlert(AD::adUnexpectedMessage, seUnexpectedPacketType);
  }
  if (kx != KX::DH_anon) Protocol()->VerifyServerKeyExchange(m, PeerCertificate.get());
  if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
}

void TClientHandshakeLayer::ProcessCertificateRequest(THandshakeMessage& m) {
  std::unique_ptr<TJxDistinguishedNameDerList> authorities = Protocol()->ReadCertificateRequest(m);
  if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
  // Drops what an earlier request selected. If the callback is absent or adds nothing, the list
  // stays empty and the client answers with an empty Certificate.
  Certificates().clear();
  if (authorities && Options()->OnCertificateRequest) Options()->OnCertificateRequest(nullptr, *authorities, Certificates());
  CertificateRequested = !Resuming;
}

void TClientHandshakeLayer::ProcessServerHelloDone(THandshakeMessage& m) {
  if (m.RestCount() != 0) throw EJxError(seInvalidMessage);
  // Only a full handshake has this message. An anonymous suite sends no Certificate that would
  // have cleared the mark, and ProcessMessage needs it cleared to accept a ticket next.
  Resuming = false;
  // Every suite but the anonymous ones needs the certificate, and those
  // with an ephemeral key the ServerKeyExchange that carries it.
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  if (kx != KX::DH_anon && !PeerCertificate) SendAlert(AD::adHandshakeFailure, seServerCertificateNotReceived);
  // SendClientKeyExchange uses the Diffie-Hellman values without a test of its own and relies on
  // this one. Ys is stored last of the three, so its presence implies p and g.
  if ((IsDhe(kx) && !dhServerPublic_) || (IsEcdhe(kx) && !serverPoint_))
    SendAlert(AD::adUnexpectedMessage, seUnexpectedPacketType);
}

// --- the client's flight ------------------------------------------------------------------------------

void TClientHandshakeLayer::SendClientFlight() {
  // The order is fixed by the protocol. CertificateVerify signs all messages so far, including the
  // ClientKeyExchange, so it cannot go out together with the Certificate.
  if (CertificateRequested) SendCertificate(&Certificates());
  SendClientKeyExchange();
  if (CertificateRequested && !Certificates().empty()) {
    const TJxTlsCertificate* own = Certificates().front().get();
    if (!own->HasPrivateKey()) throw EJxError(seCertificateMustBePrivate);
    SendCertificateVerify(own);
  }
  // Must stand directly before Finished, which is the first message under the new keys.
  SendChangeCipherSpec();
  SendFinished();
  // The empty record before the first data keeps the IV of TLS 1.0's CBC
  // records from being known in advance (the later versions send an
  // explicit IV with every record).
  const TJxCipherSuiteInfo& info = SuiteInfo(SessionInfo().CipherAlgorithm);
  if (info.Mode == kSuiteModeCBC && !Options()->DisableInsertEmptyFragment &&
      GetProtocolVersion() <= TJxSSLProtocol::spTls1)
    RecordLayer()->WriteRecords(nullptr, 0, TJxContentType::ctApplicationData);
}

TBytes TClientHandshakeLayer::ComputeECDHSecret(const TJxECKeyData& own, const TJxCustomECPoint& peer) {
  // Returns the x coordinate alone, in the fixed length of the field. Every failure comes out as
  // the same error code, which SendClientKeyExchange turns into an alert.
  std::unique_ptr<TJxCustomECPoint> shared;
  try {
    shared = own.ECCryptography->MulPoint(peer, TJxECPrivateKeyRef(own.PrivateKey));
  } catch (const EJxError&) {
    throw EJxError(seIllegalKeyShareParameters);
  }
  if (const auto* x = dynamic_cast<const TJxECPointX25519*>(shared.get())) {
    TBytes out(x->Value, x->Value + 32);
    // An all-zero result means that the peer sent a point of small order and the secret would not
    // depend on the client's key. All 32 bytes are combined without an early exit, so the time
    // taken tells nothing about them.
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    if (any == 0) throw EJxError(seIllegalKeyShareParameters);
    return out;
  }
  const auto* bi = dynamic_cast<const TJxECPointBI*>(shared.get());
  // The point at infinity has no x coordinate and so yields no secret.
  if (bi == nullptr || bi->IsInfinity() || !bi->X) throw EJxError(seIllegalKeyShareParameters);
  // In projective form X is not yet the true coordinate. The conversion changes its argument, so
  // it works on a copy.
  if (!bi->IsAffine()) {
    auto* cbi = dynamic_cast<TJxECCryptographyBI*>(own.ECCryptography.get());
    TJxECPointBI affine(*bi);
    cbi->ToAffine(affine);
    return own.ECCryptography->IntegerToFieldBytes(*affine.X);
  }
  return own.ECCryptography->IntegerToFieldBytes(*bi->X);
}

void TClientHandshakeLayer::SendClientKeyExchange() {
  // Each branch writes the public part into the message and leaves the shared secret in preMaster,
  // which the guard below wipes on every way out.
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  THandshakeMessage& m = OutMessage();
  m.Init(H::htClientKeyExchange);
  TBytes preMaster;
  TWipe wipe{preMaster};
  if (IsDhe(kx)) {
    const TBigInteger& p = *dhPrime_;
    // The length of p in whole bytes: 2048 bits give 256, 2049 bits give 257.
    const int n = (p.BitCount() + 7) / 8;
    const TMontgomeryModulus modulus(p);
    // The private exponent has 512 bits for a prime below 2048 bits and 1024 bits from there on.
    // It is much shorter than p, which keeps the two exponentiations affordable.
    const size_t xLength = p.BitCount() < 2048 ? 64 : 128;
    TBytes x(xLength);
    TWipe wipeX{x};
    TBigInteger yc;
    // Z is used as it is, without its leading zero bytes stripped (RFC
    // 5246 8.1.2): x is drawn again until Z has none, so that peers that
    // strip and peers that do not agree.
    for (int attempt = 0;; ++attempt) {
      // If p fills its top byte, Z comes out short about once in 256 draws. Sixty-four short ones
      // in a row point to a broken generator or a bad group, so the loop gives up.
      if (attempt == 64) throw EJxError(seInternalError);
      JxRandomGenerator()->Random(x.data(), static_cast<int32_t>(x.size()));
      // Keeps the top byte within 1 to 127: 200 becomes 100, 128 becomes 64 and 0 becomes 1. The
      // exponent is therefore never zero and always spans the full length of the buffer.
      if (x[0] >= 128) x[0] = static_cast<uint8_t>(x[0] / 2);
      if (x[0] == 0) x[0] = 1;
      const TBigInteger secret = TBigInteger::CreateFromBytes(x);
      // The full width of the buffer, 512 or 1024, rather than the exponent's own bit count, which
      // would tell something about the secret.
      const int bits = static_cast<int>(xLength) * 8;
      TBigInteger z = modulus.PowSecret(*dhServerPublic_, secret, bits);
      // The guard sees only the last contents of the buffer, so a rejected Z has to be wiped
      // before the next one replaces it.
      WipeBytes(preMaster);
      preMaster = z.GetBytesPadded(-1);
      // The length without padding shows a leading zero byte: with n = 256, a Z of 255 bytes is
      // dropped and x drawn again. The public value is computed only for the x that is kept.
      if (static_cast<int>(preMaster.size()) != n) continue;
      yc = modulus.PowSecret(*dhGenerator_, secret, bits);
      break;
    }
    m.WriteBuf16(yc.GetBytesPadded(n));
  } else if (IsEcdhe(kx)) {
    if (!ephemeralKey_ || !serverPoint_) SendAlert(AD::adHandshakeFailure, seIllegalKeyShareParameters);
    m.WriteBuf8(ephemeralKey_->ECCryptography->EncodePoint(*ephemeralKey_->PublicPoint));
    try {
      preMaster = ComputeECDHSecret(*ephemeralKey_, *serverPoint_);
    } catch (const EJxError& e) {
      SendAlert(AD::adIllegalParameter, e.ErrorCode());
    }
  } else if (kx == KX::RSA) {
    if (!PeerCertificate) throw EJxError(seServerCertificateNotReceived);
    // The RSA premaster secret is two version bytes and 46 random ones.
    preMaster.assign(48, 0);
    // The highest version enabled, not the one agreed on, lets the server notice that a hello was
    // altered to force a lower version. The minor byte is capped at 3, just as in the hello.
    const TJxVersionBytes v =
        TJxSSLVersionHelper::ProtocolToVersion(TJxSSLVersionHelper::HighestProtocol(EnabledProtocols()));
    preMaster[0] = v.Major;
    preMaster[1] = v.Minor > 3 ? 3 : v.Minor;
    JxRandomGenerator()->Random(preMaster.data() + 2, 46);
    const TBytes encrypted = PeerCertificate->EncryptPKCS1(preMaster);
    // SSL 3.0 sends the encrypted secret without a length in front; TLS added the two bytes.
    if (GetProtocolVersion() == TJxSSLProtocol::spSsl3)
      m.WriteBuf(encrypted);
    else
      m.WriteBuf16(encrypted);
  } else {
    throw EJxError(seInvalidCipherAlgorithm);
  }
  m.Complete();
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
  // After the message entered the transcript: an extended master secret
  // covers the ClientKeyExchange.
  Protocol()->CalcMasterSecret(preMaster);
  // The master secret exists now, so the values it came from are dropped at once and not kept
  // until the handshake ends.
  dhPrime_.reset();
  dhGenerator_.reset();
  dhServerPublic_.reset();
  ephemeralKey_.reset();
  serverPoint_.reset();
}

// --- the end of the handshake ---------------------------------------------------------------------------

void TClientHandshakeLayer::ProcessFinished(THandshakeMessage& m) {
  // The verify data is stored for a later renegotiation, whose hello and answer must repeat it to
  // prove that both handshakes belong to the same connection.
  const auto body = m.Body();
  if (auto* reneg = Options()->ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
    reneg->SetServerVerifyData(body.data(), body.size());
  Protocol()->CheckFinished(body.data(), static_cast<int32_t>(body.size()));
}

void TClientHandshakeLayer::CompleteHandshake() {
  // Runs after the server's Finished has been checked. In TLS 1.3 the client's last flight goes
  // out from here; in the older versions only an abbreviated handshake still has something to
  // send.
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13) {
    // The application secrets cover the transcript up to the server's
    // Finished; the client's Finished still goes under the handshake keys.
    Protocol()->ComputeApplicationSecrets();
    if (!FinishedSent) SendClientFinished();
    // Must follow the client's Finished: installed earlier, the application keys would protect
    // that message and the server could not read it.
    InstallCipherSuite(kDirectionBoth);
    resumed_ = Resuming;
    // Tickets come after the handshake, each for this connection's
    // resumption secret: what the session held is spent.
    SessionInfo().SetResumable(false);
    ClearHandshakeData();
    // Post-handshake authentication needs the transcript while it may come.
    const bool postHandshakeAuth =
        Options()->ClientHelloExtensions->Find<TTLSPostHandshakeAuthExtension>() != nullptr && !CertificateRequested;
    if (!postHandshakeAuth) ClearSecrets();
    return;
  }
  // In a full handshake SendClientFlight has already sent the client's Finished. If it is still
  // due, the server finished first, which happens only when a session is resumed. This is noted
  // before the sending below.
  const bool abbreviated = !FinishedSent;
  if (!FinishedSent) {
    SendChangeCipherSpec();
    SendFinished();
  }
  resumed_ = abbreviated;
  TJxSSLSessionInfo& session = SessionInfo();
  // A session can be offered again only with a secret and something to name it by, a session ID or
  // a ticket.
  session.SetResumable(!session.MasterSecret().empty() && (!session.SessionID.empty() || session.Tickets.Count() > 0));
  // Writers were held back while the keys changed; they may go on only now that the client's
  // Finished is out.
  SetHandshaking(false);
  ClearHandshakeData();
  ClearSecrets();
}

void TClientHandshakeLayer::ProcessNewSessionTicket(THandshakeMessage& m) {
  // The versions differ in when a ticket comes. In TLS 1.3 it follows the handshake and may come
  // repeatedly; before that it is a handshake message, at most one, and the server must have
  // announced it in its ServerHello.
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13) {
    TJxSSLSessionInfo& session = SessionInfo();
    // A few tickets are plenty: the first is the one offered.
    if (session.Tickets.Count() >= kMaxTickets) return;
    Protocol()->ReadNewSessionTicket(m, session);
    // CompleteHandshake turned this off, so a TLS 1.3 session becomes resumable only with the
    // first ticket of its own connection.
    session.Resumable = !session.MasterSecret().empty();
    return;
  }
  if (Options()->ServerHelloExtensions->Find<TTLSSessionTicketExtension>() == nullptr)
    throw EJxError(seSessionTicketDenied);
  // A new ticket replaces the one the session held (RFC 5077 3.3).
  SessionInfo().Tickets.Clear();
  Protocol()->ReadNewSessionTicket(m, SessionInfo());
}

void TClientHandshakeLayer::ProcessHelloRequest(THandshakeMessage& m) {
  // Only checks whether the request may be followed; the new ClientHello is sent from AfterMessage
  // through Renegotiate. A request that arrives during a handshake is ignored, as the protocol
  // allows.
  if (m.RestCount() != 0) throw EJxError(seInvalidMessage);
  if (Handshaking()) return;
  auto* reneg = Options()->ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>();
  if (reneg == nullptr || !reneg->SecureRenegotiation) throw EJxError(seRenegotiationDenied);
}

}  // namespace zq
