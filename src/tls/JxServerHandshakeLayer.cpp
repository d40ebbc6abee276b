// The server role of the handshake (see JxServerHandshakeLayer.h).
#include "tls/JxServerHandshakeLayer.h"

#include <cstring>

#include "crypto/JxMontgomery.h"
#include "crypto/JxRNG.h"
#include "pki/JxCertificate.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLExtensions.h"

namespace zq {

namespace {

using H = TJxHandshakeType;
using AD = TJxAlertDescription;
using KX = TJxSuiteKeyExchange;
using P = TJxSSLProtocol;

constexpr int kMaxSessionIdLength = 32;
// A signalling value that shares the suite list but names no suite; ProcessClientHello notes it
// and never selects it.
constexpr uint16_t kRenegotiationInfoScsv = 0x00FF;


bool IsEcdhe(KX kx) { return kx == KX::ECDHE_RSA || kx == KX::ECDHE_ECDSA; }
// DH_anon counts as DHE because it runs the same key exchange. It differs in sending neither a
// certificate nor a signature.
bool IsDhe(KX kx) { return kx == KX::DHE_RSA || kx == KX::DH_anon; }

// Wipes the referenced bytes when the scope ends, also when an exception leaves it. It holds a
// reference, so the array must outlive the guard.
struct TWipe {
  TBytes& bytes;
  ~TWipe() { WipeBytes(bytes); }
};

}  // namespace

TServerHandshakeLayer::TServerHandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options)
    : THandshakeLayer(recordLayer, options) {
  // Reset also creates resumedSession_, which CheckResumption and the suite choice dereference
  // without a null check.
  Reset();
}

TServerHandshakeLayer::~TServerHandshakeLayer() {
  ClearHandshakeData();
  resumedSession_.reset();
}

void TServerHandshakeLayer::Reset() {
  // The resumed session object survives a reset and is reused; CheckResumption marks it not
  // resumable before each new attempt.
  THandshakeLayer::Reset();
  HelloRetryRequestSent = false;
  if (!resumedSession_) resumedSession_ = std::make_unique<TJxSSLSessionInfo>();
}

void TServerHandshakeLayer::ClearHandshakeData() {
  // Drops the key exchange secrets of one handshake. It runs at the end of each handshake and from
  // the destructor, so an aborted handshake leaves no premaster secret behind either.
  THandshakeLayer::ClearHandshakeData();
  WipeBytes(preMasterSecret_);
  ecdhKey_.reset();
  dhPrime_.reset();
  dhPrivate_.reset();
}

// SendAlert has to leave by exception. The checks in this class carry on without a return after it
// and would otherwise use missing keys or bad lengths.
void TServerHandshakeLayer::Unexpected() { SendAlert(AD::adUnexpectedMessage, seUnexpectedPacketType); }

// Asks the client for a new handshake and returns at once; the handshake itself starts when the
// client's hello arrives. TLS 1.3 has no renegotiation, and a running handshake is not disturbed,
// so both cases do nothing.
void TServerHandshakeLayer::Renegotiate() {
  if (GetProtocolVersion() == P::spTls13 || Handshaking()) return;
  TJxSecurityOptions& o = *Options();
  if (o.ClientHelloExtensions != nullptr)
    if (auto* reneg = o.ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>()) reneg->Renegotiating = true;
  // HelloRequest stays out of the transcript.
  THandshakeMessage& m = OutMessage();
  m.Init(H::htHelloRequest);
  m.Complete();
  RecordLayer()->SendHandshakeMessage(m);
}

// --- the acceptance table -------------------------------------------------------------------

void TServerHandshakeLayer::ProcessMessage(THandshakeMessage& message) {
  // LastMessage still names the message before this one, so each case below checks a pair of
  // previous and current type. The flight that follows a message is sent from AfterMessage.
  const H last = LastMessage;
  // False for the very first hello, as no version is settled yet. After a HelloRetryRequest,
  // SendServerHello has set VersionFixed, so the second hello is judged by the TLS 1.3 rule.
  const bool tls13 = VersionFixed && GetProtocolVersion() == P::spTls13;
  // A resumed handshake sends no CertificateRequest, so the client's Certificate must not be
  // expected there.
  const bool askedCertificate = Options()->RequestClientCertificate && !Resuming;
  switch (message.MessageType()) {
    case H::htClientHello:
      // TLS 1.3 accepts another hello only as the answer to a retry request. Earlier versions
      // accept one at the start or, as a renegotiation, after Finished.
      if (tls13 ? !(last == H::htClientHello && HelloRetryRequestSent) : (last != H::htUnknown && last != H::htFinished))
        Unexpected();
      // A hello on an established connection is dropped unless renegotiation is allowed. The
      // client's reply to Renegotiate passes here too, so that call has an effect only with
      // AllowRenegotiation set.
      ignoreHello_ = FinishedSent && !Handshaking() && !Options()->AllowRenegotiation;
      if (ignoreHello_) return;
      ProcessClientHello(message);
      break;
    case H::htCertificate:
      // certificateRequested_ is set by SendCertificateRequest and cleared by each hello, so a
      // certificate nobody asked for is refused.
      if (last != H::htClientHello || !certificateRequested_) Unexpected();
      ProcessCertificate(message);
      break;
    case H::htCertificateVerify:
      // The signature comes right after Certificate in TLS 1.3 but after ClientKeyExchange before
      // that. Without a peer certificate there is no key to verify it with.
      if (last != (tls13 ? H::htCertificate : H::htClientKeyExchange) || !PeerCertificate) Unexpected();
      VerifyPeerCertificateVerify(message);
      break;
    case H::htClientKeyExchange:
      // A client that was asked for a certificate has to send the Certificate message first, even
      // if its list is empty.
      if (tls13 || last != (askedCertificate ? H::htCertificate : H::htClientHello)) Unexpected();
      ProcessClientKeyExchange(message);
      break;
    case H::htFinished:
      if (tls13) {
        const bool ok = askedCertificate ? (last == H::htCertificate || last == H::htCertificateVerify)
                                         : last == H::htClientHello;
        // A client that presented a certificate must prove it holds the key, so Finished directly
        // after a non-empty Certificate is refused. After an empty one it is accepted.
        if (!ok || (last == H::htCertificate && PeerCertificate)) Unexpected();
      } else if (last != H::htChangeCipherSpec) {
        Unexpected();
      }
      ProcessClientFinished(message);
      break;
    case H::htKeyUpdate:
      // Key updates belong to an established TLS 1.3 connection; during the handshake the
      // application keys are not yet in use in both directions.
      if (!tls13 || !FinishedSent || Handshaking()) Unexpected();
      ProcessKeyUpdate(message);
      break;
    default:
      Unexpected();
  }
}

// Sends what a processed message calls for: the server's flight after a hello, the closing steps
// after Finished, the reply to a key update. ClientKeyExchange is answered with nothing, but its
// secret is turned into the master secret here.
void TServerHandshakeLayer::AfterMessage(TJxHandshakeType type) {
  switch (type) {
    case H::htClientHello:
      if (ignoreHello_) {
        // Refused without a word: the record keeps the connection's state.
        LastMessage = H::htFinished;
        return;
      }
      if (GetProtocolVersion() == P::spTls13)
        SendServerFlight13();
      else
        SendServerFlight();
      break;
    case H::htClientKeyExchange: {
      // The premaster secret is wiped even if the derivation throws.
      TWipe wipe{preMasterSecret_};
      Protocol()->CalcMasterSecret(preMasterSecret_);
      break;
    }
    case H::htFinished:
      FinishHandshake();
      break;
    case H::htKeyUpdate:
      if (PeerRequestedKeyUpdate) {
        // The request is cleared before the reply, and the reply asks for no update in return;
        // otherwise two peers would keep answering each other.
        PeerRequestedKeyUpdate = false;
        SendKeyUpdate(false);
      }
      break;
    default:
      break;
  }
}

// --- ClientHello -------------------------------------------------------------------------------

void TServerHandshakeLayer::ProcessClientHello(THandshakeMessage& m) {
  TJxSecurityOptions& o = *Options();
  // Both lists belong to the caller and are used throughout the handshake without further checks,
  // so a missing one stops it here.
  if (o.ClientHelloExtensions == nullptr || o.ServerHelloExtensions == nullptr) throw EJxError(seInvalidInputArgs);
  TTLSHelloExtensions& received = *o.ClientHelloExtensions;
  TTLSHelloExtensions& answer = *o.ServerHelloExtensions;
  // Has to be read now, because ChooseGroup13 clears the flag later. It separates the second hello
  // of a TLS 1.3 retry from a renegotiation, which both arrive with VersionFixed set.
  const bool secondHello = HelloRetryRequestSent;
  SetHandshaking(true);
  SetKeyUpdatePending(false);
  // FinishHandshake uses this flag to tell whether the server's Finished is still owed, so every
  // accepted hello starts with it false.
  FinishedSent = false;
  certificateRequested_ = false;
  resumed_ = false;

  const uint8_t major = static_cast<uint8_t>(m.ReadInt8()), minor = static_cast<uint8_t>(m.ReadInt8());
  if (major < 3) SendAlert(AD::adProtocolVersion, seNotAgreeOnProtocol);
  // Only a first estimate: a supported_versions extension replaces it below.
  ClientVersion = TJxSSLVersionHelper::VersionToProtocol(major, minor);
  // Randoms holds the client's 32 bytes first and the server's 32 bytes after them;
  // SendServerHello fills the second half.
  m.ReadBuffer(Randoms().data(), 32);
  const uint32_t idLength = m.ReadInt8();
  if (idLength > kMaxSessionIdLength) SendAlert(AD::adDecodeError, seInvalidMessage);
  // Echoed in the ServerHello for TLS 1.3 and for a resumed session; SendServerHello clears it for
  // a full handshake of an earlier version.
  SessionInfo().SessionID = m.ReadBytes(idLength);
  const uint32_t suitesLength = m.ReadInt16();
  // Each suite takes two bytes, so the length must be even and not zero, and it must fit in what
  // is left of the message. A length of 6 gives three suites, a length of 5 is a decode error.
  if (suitesLength == 0 || suitesLength % 2 != 0 || suitesLength > static_cast<uint32_t>(m.RestCount()))
    SendAlert(AD::adDecodeError, seInvalidMessage);
  std::vector<TJxSSLCipherAlgorithm> offered;
  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV stands for an empty renegotiation_info
  // (RFC 5746 3.3).
  bool scsv = false;
  for (uint32_t i = 0; i < suitesLength / 2; ++i) {
    const uint16_t code = static_cast<uint16_t>(m.ReadInt16());
    scsv = scsv || code == kRenegotiationInfoScsv;
    // Every code keeps its place, so the client's order of preference survives. Entries that map
    // to caNone are passed over when the suite is chosen.
    offered.push_back(TCipherSuites::CodeToCipherAlgorithm(code));
  }
  const uint32_t methods = m.ReadInt8();
  if (methods < 1 || methods > 3 || methods > static_cast<uint32_t>(m.RestCount()))
    SendAlert(AD::adDecodeError, seInvalidMessage);
  bool nullCompression = false, deflate = false;
  for (uint32_t i = 0; i < methods; ++i) {
    const uint32_t c = m.ReadInt8();
    if (c == 0)
      nullCompression = true;
    else if (c == 1)
      deflate = true;
    else
      throw EJxError(seInvalidCompressionAlgorithm);
  }

  ExtendedMasterSecret = false;
  signatureAlgorithmsOffered_ = supportedGroupsOffered_ = keyShareOffered_ = false;
  // Records whether the answer list held renegotiation_info before this hello. If it did, a first
  // hello that carries neither the extension nor the signalling suite is refused below.
  renegotiationInfoOwn_ = answer.Find<TTLSRenegotiationIndicationExtension>() != nullptr;
  // Starts from the protocol's full record size, so a limit from an earlier hello does not outlive
  // it; the extensions below may lower it again.
  RecordLayer()->SetMaxFragmentLength(16384);
  received.Clear();
  if (m.RestCount() > 0) {
    try {
      received.Parse(m, true);
    } catch (const EJxAlertError&) {
      // This error already stands for an alert; the handlers below would turn it into a second
      // one.
      throw;
    } catch (const EJxError& e) {
      SendAlert(e.ErrorCode() == seInvalidMessage ? AD::adDecodeError : AD::adIllegalParameter, e.ErrorCode());
    } catch (const std::exception&) {
      SendAlert(AD::adDecodeError, seInvalidMessage);
    }
    // The extension block has to end the message, so bytes after it are an error.
    if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
  }
  // The answer is made anew for every hello; what the options hold beyond
  // the extensions this layer manages (renegotiation_info, session_ticket)
  // stays.
  answer.Remove<TTLSSupportedVersionsExtension>();
  answer.Remove<TTLSKeyShareExtension>();
  answer.Remove<TTLSPreSharedKeyExtension>();
  answer.Remove<TTLSExtendedMasterSecretExtension>();
  answer.Remove<TTLSMaxFragmentLengthExtension>();
  answer.Remove<TTLSRecordSizeLimitExtension>();
  answer.Remove<TTLSSessionTicketExtension>();
  bool renegotiationInfo = false;
  // record_size_limit overrides max_fragment_length in whichever order the client sends them. Seen
  // first, it makes the loop skip the other; seen second, it removes the answer already made.
  bool sawRecordSizeLimit = false;
  for (int i = 0; i < received.Count(); ++i) {
    TTLSHelloExtension* e = received.Items(i);
    switch (e->GetExtensionType()) {
      case TTLSExtensionType::etSupportedVersions: {
        // Keeps only versions both sides know. With TLS 1.2 and 1.3 on both sides ClientVersion
        // becomes TLS 1.3, although the hello's own version field says 3.3.
        const TJxSSLProtocols common =
            static_cast<TJxSSLProtocols>(o.Protocols & static_cast<TTLSSupportedVersionsExtension*>(e)->Versions);
        if (common == 0) SendAlert(AD::adProtocolVersion, seNotAgreeOnProtocol);
        ClientVersion = TJxSSLVersionHelper::HighestProtocol(common);
        break;
      }
      case TTLSExtensionType::etExtendedMasterSecret:
        // With kEmsOff the client's offer is ignored, and the handshake then goes on as if it had
        // not been made.
        ExtendedMasterSecret = o.ExtendedMasterSecretMode != kEmsOff;
        break;
      case TTLSExtensionType::etMaxFragmentLength:
        if (!sawRecordSizeLimit) {
          auto* mfl = static_cast<TTLSMaxFragmentLengthExtension*>(e);
          RecordLayer()->SetMaxFragmentLength(mfl->GetMaxFragmentSize());
          answer.FindOrAdd<TTLSMaxFragmentLengthExtension>()->MaxFragmentLength = mfl->MaxFragmentLength;
        }
        break;
      case TTLSExtensionType::etRecordSizeLimit:
        sawRecordSizeLimit = true;
        answer.Remove<TTLSMaxFragmentLengthExtension>();
        // The client's limit applies even when this side has none configured; 16385 then stands in
        // for its own. The extension is answered only when there is a configured limit to
        // announce.
        RecordLayer()->SetRecordSizeLimits(static_cast<TTLSRecordSizeLimitExtension*>(e)->GetRecordSizeLimit(),
                                           o.RecordSizeLimit > 0 ? o.RecordSizeLimit : 16385, false);
        if (o.RecordSizeLimit > 0)
          answer.FindOrAdd<TTLSRecordSizeLimitExtension>()->SetRecordSizeLimit(static_cast<uint32_t>(o.RecordSizeLimit));
        break;
      case TTLSExtensionType::etRenegotiationInfo:
        renegotiationInfo = true;
        break;
      case TTLSExtensionType::etSignatureAlgorithms:
        signatureAlgorithmsOffered_ = true;
        break;
      case TTLSExtensionType::etSupportedGroups:
        supportedGroupsOffered_ = true;
        break;
      case TTLSExtensionType::etKeyShare:
        keyShareOffered_ = true;
        break;
      case TTLSExtensionType::etPreSharedKey:
        // RFC 8446 4.2.11: the last extension of the hello.
        if (i != received.Count() - 1) SendAlert(AD::adIllegalParameter, seInvalidMessage);
        break;
      default:
        break;
    }
  }

  // The version: the highest configured one not above the client's.
  TJxSSLProtocol version;
  if (!TJxSSLVersionHelper::SelectProtocol(o.Protocols, ClientVersion, version)) throw EJxError(seNotAgreeOnProtocol);
  // The retry was sent under TLS 1.3, so the second hello may not lead to another version.
  if (secondHello && version != P::spTls13) SendAlert(AD::adIllegalParameter, seNotAgreeOnProtocol);
  // A renegotiation must stay with the version the connection already runs.
  if (VersionFixed && version != GetProtocolVersion()) SendAlert(AD::adProtocolVersion, seNotAgreeOnProtocol);
  // The protocol is chosen once per connection; a second hello or a renegotiation goes on with the
  // existing one.
  if (!VersionFixed) SetProtocol(version);
  // TLS 1.3 can be negotiated only through supported_versions. A client that puts 3.4 in the old
  // version field without the extension is refused.
  if (version == P::spTls13 && received.Find<TTLSSupportedVersionsExtension>() == nullptr)
    SendAlert(AD::adProtocolVersion, seNotAgreeOnProtocol);

  Resuming = false;
  // A renegotiation is never resumed. The second hello after a retry is checked again, because
  // SendServerFlight13 dropped the first result.
  if (!VersionFixed || secondHello) CheckResumption(m);

  if (version == P::spTls13) {
    auto* versions = answer.FindOrAdd<TTLSSupportedVersionsExtension>();
    versions->SelectedVersion = P::spTls13;
    versions->HasSelectedVersion = true;
    // A TLS 1.3 hello needs all three here, even when it offers a ticket.
    if (!signatureAlgorithmsOffered_ || !supportedGroupsOffered_ || !keyShareOffered_)
      SendAlert(AD::adMissingExtension, seMissingExtension);
    // TLS 1.3 binds its secrets to the transcript by itself, so the extension is not answered. The
    // rule below that ties tickets to it applies to earlier versions only.
    ExtendedMasterSecret = false;
    answer.Remove<TTLSExtendedMasterSecretExtension>();
  } else {
    auto* own = answer.Find<TTLSRenegotiationIndicationExtension>();
    if (renegotiationInfo) {
      if (own == nullptr) {
        own = answer.FindOrAdd<TTLSRenegotiationIndicationExtension>();
      } else {
        // On a connection with a settled version the extension must prove knowledge of the
        // previous handshake; on a first hello it is checked as an initial one.
        own->Renegotiating = VersionFixed;
      }
      try {
        own->Check(*received.Find<TTLSRenegotiationIndicationExtension>());
      } catch (const EJxError& e) {
        SendAlert(AD::adHandshakeFailure, e.ErrorCode());
      }
    } else if (scsv && !VersionFixed) {
      // The signalling suite counts only in a first hello. In a renegotiation it falls through to
      // the next branch and is refused.
      answer.FindOrAdd<TTLSRenegotiationIndicationExtension>();
    } else if (renegotiationInfoOwn_ || VersionFixed) {
      SendAlert(AD::adMissingExtension, seRenegotiationDenied);
    }
    if (version == P::spSsl3) {
      // SSL 3.0 has no extended master secret, so even kEmsRequired is not enforced for it.
      ExtendedMasterSecret = false;
    } else if (o.ExtendedMasterSecretMode == kEmsRequired && !ExtendedMasterSecret) {
      SendAlert(AD::adHandshakeFailure, seExtendedMasterSecretModeRequired);
    } else if (ExtendedMasterSecret) {
      answer.FindOrAdd<TTLSExtendedMasterSecretExtension>();
    }
    // Tickets are honoured only with the extended master secret.
    if (!ExtendedMasterSecret) Resuming = false;
  }

  // The suite: the resumed session's, else the client's first one this
  // side allows for the version.
  TJxSSLSessionInfo& session = SessionInfo();
  TJxSSLCipherAlgorithm suite = TJxSSLCipherAlgorithm::caNone;
  if (Resuming) {
    // The session's suite must be offered again by the client. If it is not, the handshake becomes
    // a full one and a suite is chosen afresh.
    for (TJxSSLCipherAlgorithm s : offered)
      if (s == resumedSession_->CipherAlgorithm && s != TJxSSLCipherAlgorithm::caNone) suite = s;
    if (suite == TJxSSLCipherAlgorithm::caNone) Resuming = false;
  }
  if (suite == TJxSSLCipherAlgorithm::caNone) {
    for (TJxSSLCipherAlgorithm s : offered) {
      // The loop follows the client's order; the order of the configured suites does not matter.
      // If the client offers A, B and the options list B, A, then A wins, provided the version and
      // certificate fit.
      if (s == TJxSSLCipherAlgorithm::caNone || !SuiteInfo(s).AllowedFor(version)) continue;
      bool configured = false;
      for (TJxSSLCipherAlgorithm c : o.CipherAlgorithms) configured = configured || c == s;
      if (!configured) continue;
      // A suite that signs needs a key of its kind.
      const KX kx = SuiteInfo(s).KeyExchange;
      if (kx != KX::Any && kx != KX::DH_anon) {
        TJxTlsCertificateList chain;
        // The callback may run once for each candidate suite and again when the flight is sent, so
        // it must be repeatable and return the same chain. An ECDSA suite needs an EC key in the
        // leaf, the others an RSA key.
        if (o.OnCertificateRequest) o.OnCertificateRequest(nullptr, {}, chain);
        const TJxAsymmetricAlgorithm need =
            kx == KX::ECDHE_ECDSA ? TJxAsymmetricAlgorithm::aaEC : TJxAsymmetricAlgorithm::aaRSA;
        if (chain.empty() || chain.front()->KeyAlgorithm() != need) continue;
      }
      suite = s;
      break;
    }
  }
  if (suite == TJxSSLCipherAlgorithm::caNone) SendAlert(AD::adHandshakeFailure, seVerifyEncAlgFailed);
  if (IsEcdhe(SuiteInfo(suite).KeyExchange) && !supportedGroupsOffered_)
    SendAlert(AD::adMissingExtension, seMissingExtension);

  // Compression: none only (no compression method is built in).
  uint8_t compression = 0;
  if (o.Compression == TJxCompression::csRequired) {
    if (!deflate) SendAlert(AD::adHandshakeFailure, seVerifyCompressAlgFailed);
    SendAlert(AD::adHandshakeFailure, seVerifyCompressAlgFailed);
  } else if (!nullCompression) {
    SendAlert(version == P::spTls13 ? AD::adIllegalParameter : AD::adHandshakeFailure, seVerifyCompressAlgFailed);
  }

  // A renegotiation may not change the suite, the compression or the extended master secret, so
  // the new values are only compared with the session. A first hello and the second one after a
  // retry store them.
  if (VersionFixed && !secondHello) {
    if (suite != session.CipherAlgorithm) SendAlert(AD::adHandshakeFailure, seVerifyEncAlgFailed);
    if (compression != session.Compression) SendAlert(AD::adHandshakeFailure, seVerifyCompressAlgFailed);
    if (ExtendedMasterSecret != session.ExtendedMasterSecret)
      SendAlert(AD::adHandshakeFailure, seExtendedMasterSecretModeRequired);
  } else {
    session.CipherAlgorithm = suite;
    session.Compression = compression;
    session.ExtendedMasterSecret = ExtendedMasterSecret;
  }
  session.Protocol = version;

  // The hook runs last, when version, suite and extensions are settled but nothing has been sent
  // in answer to this hello, so a rejection still costs the client no more than an alert.
  if (o.OnClientHello) {
    bool reject = false;
    o.OnClientHello(nullptr, reject);
    if (reject) SendAlert(AD::adHandshakeFailure, seSSLNegotiationCommandFailed);
  }
}

// Decides whether the hello can continue an earlier session and fills resumedSession_ from its
// ticket. ProcessClientHello may still withdraw Resuming afterwards, when the extended master
// secret is missing or the suite is not offered.
void TServerHandshakeLayer::CheckResumption(const THandshakeMessage& m) {
  TJxSecurityOptions& o = *Options();
  TTLSHelloExtensions& received = *o.ClientHelloExtensions;
  TTLSHelloExtensions& answer = *o.ServerHelloExtensions;
  // Clears what an earlier hello left, so every early return below means a full handshake.
  resumedSession_->SetResumable(false);
  if (GetProtocolVersion() == P::spTls13) {
    if (received.Count() == 0 || received.Items(received.Count() - 1)->GetExtensionType() != TTLSExtensionType::etPreSharedKey)
      return;
    // Only with a fresh key exchange (psk_dhe_ke), which is all this side
    // does.
    const auto* modes = received.Find<TTLSPskKeyExchangeModesExtension>();
    if (modes == nullptr || !(modes->Modes & TTLSPskKeyExchangeModesExtension::kPskDheKe)) return;
    // Returns the position of the accepted ticket in the client's list, or a negative number. If
    // the second ticket is accepted, index is 1 and goes back as the selected identity.
    const int index = Protocol()->SelectResumptionTicket(m, received, *resumedSession_);
    if (index < 0) return;
    answer.FindOrAdd<TTLSPreSharedKeyExtension>()->SelectedIdentity = static_cast<uint16_t>(index);
    Resuming = true;
    return;
  }
  if (received.Find<TTLSSessionTicketExtension>() == nullptr) return;
  // This answer promises the client a new ticket; FinishHandshake looks for it before sending one
  // after a full handshake.
  if (o.TicketCount > 0) answer.FindOrAdd<TTLSSessionTicketExtension>();
  // Before TLS 1.3 a hello carries one ticket, so 0 is the only index that means success. A
  // session made under another version is not resumed.
  if (Protocol()->SelectResumptionTicket(m, received, *resumedSession_) == 0 &&
      resumedSession_->Protocol == GetProtocolVersion())
    Resuming = true;
}

// --- the server's flights -----------------------------------------------------------------------

void TServerHandshakeLayer::SendEmpty(TJxHandshakeType type) {
  THandshakeMessage& m = OutMessage();
  m.Init(type);
  m.Complete();
  // The message joins the transcript before it goes out, since both Finished values cover it.
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
}

void TServerHandshakeLayer::SendServerHello() {
  TJxSecurityOptions& o = *Options();
  TJxSSLSessionInfo& session = SessionInfo();
  const P version = GetProtocolVersion();
  uint8_t* serverRandom = Randoms().data() + 32;
  if (HelloRetryRequestSent) {
    // A HelloRetryRequest is a ServerHello with a fixed random value, by which the client
    // recognises it.
    std::memcpy(serverRandom, kHelloRetryRandom, 32);
  } else {
    // The time takes the first four bytes, and the other 28 are drawn at random from offset 4.
    MakeRandomTime(serverRandom);
    JxRandomGenerator()->Random(serverRandom + 4, 28);
    // Downgrade protection (RFC 8446 4.1.3).
    const bool tls13Enabled = o.HasProtocol(P::spTls13), tls12Enabled = o.HasProtocol(P::spTls12);
    // The mark replaces the last eight random bytes: seven letters at offsets 24 to 30 and a final
    // byte at 31. A server with TLS 1.3 enabled that settles on TLS 1.2 ends with 1; anything
    // below TLS 1.2 ends with 0. A newer client can thus notice a forced downgrade.
    if ((tls12Enabled || tls13Enabled) && version < P::spTls12) {
      std::memcpy(serverRandom + 24, "DOWNGRD", 7);
      serverRandom[31] = 0;
    } else if (tls13Enabled && version == P::spTls12) {
      std::memcpy(serverRandom + 24, "DOWNGRD", 7);
      serverRandom[31] = 1;
    }
  }
  // No session-ID resumption: below TLS 1.3 a full handshake names none.
  if (version != P::spTls13 && !Resuming) session.SessionID.clear();
  TJxVersionBytes v = TJxSSLVersionHelper::ProtocolToVersion(version);
  // TLS 1.3 is written as 3.3 in this field; the real version travels in supported_versions.
  if (v.Minor > 3) v.Minor = 3;
  THandshakeMessage& m = OutMessage();
  m.Init(H::htServerHello);
  m.WriteInt8(v.Major);
  m.WriteInt8(v.Minor);
  m.WriteBuf(serverRandom, 32);
  m.WriteBuf8(session.SessionID);
  m.WriteInt16(SuiteInfo(session.CipherAlgorithm).CodeValue());
  m.WriteInt8(session.Compression);
  o.ServerHelloExtensions->Write(m, true, version);
  m.Complete();
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
  // From here on a further hello is either the second one after a retry or a renegotiation, and
  // ProcessClientHello treats it so. For a retry it also makes the TLS 1.3 rules apply to that
  // second hello.
  VersionFixed = true;
}

void TServerHandshakeLayer::SendServerFlight() {
  TJxSecurityOptions& o = *Options();
  SendServerHello();
  if (Resuming) {
    // A short handshake takes its master secret from the ticket, and it must be in place before
    // ChangeCipherSpec and Finished use it. The server finishes first here, so FinishHandshake has
    // nothing left to send.
    Protocol()->SetMasterSecret(resumedSession_->MasterSecret());
    SessionInfo().SetMasterSecret(resumedSession_->MasterSecret());
    SendNewSessionTicket();
    SendChangeCipherSpec();
    SendFinished();
    return;
  }
  Certificates().clear();
  if (o.OnCertificateRequest) o.OnCertificateRequest(nullptr, {}, Certificates());
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  // An anonymous exchange has no certificate to show.
  if (kx != KX::DH_anon) SendCertificate(&Certificates());
  SendServerKeyExchange();
  if (o.RequestClientCertificate) SendCertificateRequest();
  // Ends the flight; the client answers next, with Certificate if asked and then
  // ClientKeyExchange.
  SendEmpty(H::htServerHelloDone);
}

void TServerHandshakeLayer::SendCertificateRequest() {
  THandshakeMessage& m = OutMessage();
  m.Init(H::htCertificateRequest);
  Protocol()->WriteCertificateRequest(m, nullptr);
  m.Complete();
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
  // Lets ProcessMessage accept the client's Certificate.
  certificateRequested_ = true;
}

void TServerHandshakeLayer::SendServerKeyExchange() {
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  const auto* groups = Options()->ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
  const TJxTlsCertificate* own = GetLocalCertificate();
  if (kx == KX::RSA) {
    // RSA key transport sends no ServerKeyExchange, but the private key is needed later to decrypt
    // the client's secret, so its absence is reported now.
    if (own == nullptr || !own->HasPrivateKey()) SendAlert(AD::adHandshakeFailure, seCertificateMustBePrivate);
    return;
  }
  if (kx != KX::DH_anon && (own == nullptr || !own->HasPrivateKey()))
    SendAlert(AD::adHandshakeFailure, seCertificateMustBePrivate);
  THandshakeMessage& m = OutMessage();
  m.Init(H::htServerKeyExchange);
  if (IsDhe(kx)) {
    int index = 0;  // ffdhe2048 unless the client names a group
    if (groups != nullptr)
      for (int i = 0; i < groups->Count; ++i)
        if (IsFFDHEGroup(groups->GetGroup(i))) {
          // The index counts from ffdhe2048, so that group gives 0 and the group numbered next
          // gives 1. The first finite-field group in the client's list wins.
          index = static_cast<int>(groups->GetGroup(i)) - static_cast<int>(TJxKExNamedGroupType::kex_ffDHE2048);
          break;
        }
    const TBigInteger& p = GetFFDHEPrime(index);
    // The private exponent is shorter than the prime: 128 bytes, or 1024 bits, for a prime of 2048
    // bits or more, otherwise 64 bytes.
    TBytes x(p.BitCount() >= 2048 ? 128 : 64);
    TWipe wipe{x};
    JxRandomGenerator()->Random(x.data(), static_cast<int32_t>(x.size()));
    // Brings the first byte into the range 1 to 127: 200 becomes 100, and 0 becomes 1. The
    // exponent is therefore never zero.
    if (x[0] > 127) x[0] = static_cast<uint8_t>(x[0] / 2);
    if (x[0] == 0) x[0] = 1;
    dhPrime_ = std::make_unique<TBigInteger>(p);
    dhPrivate_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(x));
    const TMontgomeryModulus modulus(p);
    // The full width of the array is passed as the exponent size, 1024 for 128 bytes, so it does
    // not depend on the value drawn.
    const TBigInteger y = modulus.PowSecret(GetFFDHEGenerator(), *dhPrivate_, static_cast<int>(x.size()) * 8);
    m.WriteBuf16(p.GetBytesPadded(-1));
    m.WriteBuf16(GetFFDHEGenerator().GetBytesPadded(-1));
    m.WriteBuf16(y.GetBytesPadded(-1));
  } else {
    TJxKExNamedGroupType group = TJxKExNamedGroupType::kex_x25519;
    if (groups != nullptr)
      for (int i = 0; i < groups->Count; ++i)
        if (!IsFFDHEGroup(groups->GetGroup(i))) {
          group = groups->GetGroup(i);
          break;
        }
    // The key pair is kept until ClientKeyExchange arrives, where ProcessClientKeyExchange
    // combines it with the client's point.
    ecdhKey_ = std::make_unique<TJxECKeyData>();
    ecdhKey_->CurveName = TCipherSuites::NamedGroupToCurve(group);
    ecdhKey_->ECCryptography = std::shared_ptr<TJxCustomECCryptography>(CreateECCryptography(ecdhKey_->CurveName));
    ecdhKey_->ECCryptography->GenerateKeyPair(*ecdhKey_, nullptr);
    m.WriteInt8(3);  // named_curve
    m.WriteInt16(NamedGroupCode(group));
    m.WriteBuf8(ecdhKey_->ECCryptography->EncodePoint(*ecdhKey_->PublicPoint));
  }
  // The signature covers the parameters written above, so it comes after all of them. It ties the
  // fresh key to the certificate.
  if (kx != KX::DH_anon) Protocol()->SignServerKeyExchange(m, own);
  m.Complete();
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
}

// Fills preMasterSecret_ by the method of the negotiated suite, using the key
// SendServerKeyExchange left behind. AfterMessage derives the master secret from it and wipes it.
void TServerHandshakeLayer::ProcessClientKeyExchange(THandshakeMessage& m) {
  const KX kx = SuiteInfo(SessionInfo().CipherAlgorithm).KeyExchange;
  WipeBytes(preMasterSecret_);
  if (IsDhe(kx)) {
    if (!dhPrime_ || !dhPrivate_) Unexpected();
    const TBigInteger yc = TBigInteger::CreateFromBytes(m.ReadBytes(m.ReadInt16()));
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    // The client's value must lie between 2 and p - 2. Values such as 0, 1 and p - 1 would force a
    // shared secret that anyone can predict.
    if (!yc.Greater(one) || !yc.Less(dhPrime_->Subtract(one)))
      SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
    const TMontgomeryModulus modulus(*dhPrime_);
    const int n = (dhPrime_->BitCount() + 7) / 8;
    preMasterSecret_ = modulus.PowSecret(yc, *dhPrivate_, dhPrivate_->BitCount() + 8).GetBytesPadded(-1);
    // A result more than eight bytes shorter than the prime is refused. With a 2048-bit prime n is
    // 256, so fewer than 248 bytes end the handshake.
    if (static_cast<int>(preMasterSecret_.size()) < n - 8) SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
  } else if (IsEcdhe(kx)) {
    if (!ecdhKey_) Unexpected();
    const uint32_t length = m.ReadInt8();
    // The point's length is checked against the message before it is read.
    if (length > static_cast<uint32_t>(m.RestCount())) SendAlert(AD::adDecodeError, seInvalidMessage);
    std::unique_ptr<TJxCustomECPoint> point;
    try {
      point = ecdhKey_->ECCryptography->DecodePoint(m.ReadBytes(length));
      preMasterSecret_ = TClientHandshakeLayer::ComputeECDHSecret(*ecdhKey_, *point);
    } catch (const EJxAlertError&) {
      throw;
    } catch (const EJxError&) {
      // A point that cannot be decoded or used is the client's error and is answered as an illegal
      // parameter.
      SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
    }
  } else if (kx == KX::RSA) {
    // SSL 3.0 sends the encrypted secret without a length, so it takes the whole rest of the
    // message; later versions put two length bytes before it.
    const TBytes encrypted =
        GetProtocolVersion() == P::spSsl3 ? m.ReadBytes(m.RestCount()) : m.ReadBytes(m.ReadInt16());
    const TJxTlsCertificate* own = GetLocalCertificate();
    TJxCertificate* x509 = X509Of(own);
    if (own == nullptr || x509 == nullptr) SendAlert(AD::adHandshakeFailure, seServerCertificateNotSpecified);
    // Whatever goes wrong, the handshake goes on with a random secret and
    // fails at Finished: no answer tells a padding error from a good one
    // (RFC 5246 7.4.7.1).
    TBytes random(48);
    // Drawn before the decryption is tried, so a replacement is ready whatever its outcome.
    JxRandomGenerator()->Random(random.data(), 48);
    TBytes decrypted;
    try {
      decrypted = x509->Decrypt(encrypted);
    } catch (const std::exception&) {
      decrypted.clear();
    }
    const TJxVersionBytes v = TJxSSLVersionHelper::ProtocolToVersion(ClientVersion);
    // The secret must be 48 bytes and start with the client's version, the minor number capped at
    // 3. With ClientVersion at TLS 1.2 it has to begin with 3, 3.
    const bool good = decrypted.size() == 48 && decrypted[0] == v.Major && decrypted[1] == (v.Minor > 3 ? 3 : v.Minor);
    preMasterSecret_ = good ? decrypted : random;
    WipeBytes(decrypted);
    WipeBytes(random);
  } else {
    Unexpected();
  }
  if (m.RestCount() != 0) SendAlert(AD::adDecodeError, seInvalidMessage);
  // The ephemeral keys serve a single exchange; a second ClientKeyExchange would find none and be
  // refused.
  dhPrivate_.reset();
  ecdhKey_.reset();
}

// --- TLS 1.3 ------------------------------------------------------------------------------------------

void TServerHandshakeLayer::ChooseGroup13() {
  TJxSecurityOptions& o = *Options();
  const auto* groups = o.ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
  const auto* shares = o.ClientHelloExtensions->Find<TTLSKeyShareExtension>();
  if (groups == nullptr || shares == nullptr) SendAlert(AD::adMissingExtension, seVerifyKeyExAlgFailed);
  // NamedGroups is a bit mask indexed by the group's enum value: a group with value 8 is allowed
  // when bit 8 is set.
  auto allowed = [&](TJxKExNamedGroupType g) { return ((o.NamedGroups >> static_cast<unsigned>(g)) & 1u) != 0; };
  bool found = false;
  TJxKExNamedGroupType group = TJxKExNamedGroupType::kex_x25519;
  // A group the client already sent a share for comes first, as it saves a round trip. The client
  // must also list it among its supported groups.
  for (int i = 0; i < shares->Count && !found; ++i)
    if (allowed(shares->GetGroup(i)) && groups->Contains(shares->GetGroup(i))) {
      group = shares->GetGroup(i);
      found = true;
    }
  // The flag is read and cleared together, so after this method it speaks of the current hello
  // only.
  const bool retried = HelloRetryRequestSent;
  HelloRetryRequestSent = false;
  if (!found) {
    // One retry request at most (RFC 8446 4.1.4).
    if (retried) SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
    // No share fits, so the first allowed group of the client's list is requested. If x25519 is
    // allowed and listed but came without a share, the retry asks for it.
    for (int i = 0; i < groups->Count && !found; ++i)
      if (allowed(groups->GetGroup(i))) {
        group = groups->GetGroup(i);
        found = true;
      }
    if (!found) SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
    HelloRetryRequestSent = true;
  }
  auto* own = o.ServerHelloExtensions->FindOrAdd<TTLSKeyShareExtension>();
  if (own->Count == 0)
    own->Add(group);
  else if (own->GetGroup(0) != group)
    SendAlert(AD::adIllegalParameter, seVerifyKeyExAlgFailed);
  // Marks the share as belonging to a retry, where only the group is named and no key is sent.
  own->HelloRetryRequest = HelloRetryRequestSent;
}

void TServerHandshakeLayer::SendServerFlight13() {
  TJxSecurityOptions& o = *Options();
  TTLSHelloExtensions& answer = *o.ServerHelloExtensions;
  // Nothing of the earlier versions' answer belongs in TLS 1.3.
  answer.Remove<TTLSRenegotiationIndicationExtension>();
  answer.Remove<TTLSSessionTicketExtension>();
  answer.Remove<TTLSExtendedMasterSecretExtension>();
  // Must run before SendServerHello, which writes either a normal hello or a retry request
  // depending on the flag set here.
  ChooseGroup13();
  if (HelloRetryRequestSent) {
    // The transcript starts again from the first hello's hash (RFC 8446
    // 4.4.1); a ticket is judged again with the second hello.
    answer.Remove<TTLSPreSharedKeyExtension>();
    Resuming = false;
    // The hash has to be saved before the restart discards the transcript it is taken from.
    Protocol()->SaveTranscriptHash();
    Protocol()->RestartTranscript();
    SendServerHello();
    SendChangeCipherSpec();
    // The share asked for is made with the second hello.
    answer.Remove<TTLSKeyShareExtension>();
    // The handshake stays open; the next message has to be the second hello, which comes through
    // this method again.
    return;
  }
  // Without a ticket the key schedule starts from an empty pre-shared key.
  if (!Resuming) Protocol()->ComputeEarlySecret({});
  SendServerHello();
  SendChangeCipherSpec();
  // The handshake keys depend on the transcript up to and including ServerHello, so they can be
  // derived only after it has been sent. Everything below goes out under them.
  ComputeSharedSecret13();

  THandshakeMessage& m = OutMessage();
  m.Init(H::htEncryptedExtensions);
  answer.Write(m, true, P::spTls13);
  // The message needs its two-byte list length even when no extension is left to send.
  if (answer.Count() == 0) m.WriteInt16(0);
  m.Complete();
  Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
  // A resumed session is authenticated by its ticket, so neither side sends a certificate.
  if (!Resuming) {
    if (o.RequestClientCertificate) SendCertificateRequest();
    Certificates().clear();
    if (o.OnCertificateRequest) o.OnCertificateRequest(nullptr, {}, Certificates());
    SendCertificate(&Certificates());
    if (const TJxTlsCertificate* own = GetLocalCertificate()) {
      if (!own->HasPrivateKey()) SendAlert(AD::adHandshakeFailure, seCertificateMustBePrivate);
      // Signs the transcript so far, the certificate included, so it has to follow
      // SendCertificate.
      SendCertificateVerify(own);
    }
  }
  SendFinished();
  Protocol()->ComputeApplicationSecrets();
  // Only the sending side moves to the application keys here. The client's remaining messages
  // still come under the handshake keys, so reading changes in FinishHandshake.
  InstallCipherSuite(kDirectionWrite);
}

void TServerHandshakeLayer::ComputeSharedSecret13() {
  const auto* mine = Options()->ServerHelloExtensions->Find<TTLSKeyShareExtension>();
  // A ServerHello names exactly one group; ChooseGroup13 put it there.
  if (mine == nullptr || mine->Count != 1) SendAlert(AD::adIllegalParameter, seIllegalKeyShareParameters);
  EnterHandshakeSecret(mine, Options()->ClientHelloExtensions->Find<TTLSKeyShareExtension>(), mine->GetGroup(0));
}

// --- the end of the handshake -------------------------------------------------------------------------

void TServerHandshakeLayer::ProcessClientFinished(THandshakeMessage& m) {
  const auto body = m.Body();
  if (auto* reneg = Options()->ServerHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
    reneg->SetClientVerifyData(body.data(), body.size());
  Protocol()->CheckFinished(body.data(), static_cast<int32_t>(body.size()));
}

void TServerHandshakeLayer::SendNewSessionTicket() {
  // SSL 3.0 has no session tickets, so callers may call this for any version.
  if (GetProtocolVersion() == P::spSsl3) return;
  THandshakeMessage& m = OutMessage();
  m.Init(H::htNewSessionTicket);
  Protocol()->WriteNewSessionTicket(m, SessionInfo());
  m.Complete();
  // Before TLS 1.3 the ticket precedes the server's Finished and is covered by it. In TLS 1.3 it
  // is sent after the handshake and stays out of the transcript.
  if (GetProtocolVersion() != P::spTls13) Protocol()->AddMessage(m);
  RecordLayer()->SendHandshakeMessage(m);
}

void TServerHandshakeLayer::FinishHandshake() {
  TJxSecurityOptions& o = *Options();
  resumed_ = Resuming;
  if (GetProtocolVersion() == P::spTls13) {
    // The client's Finished was the last message under the handshake keys, so reading now moves to
    // the application keys.
    InstallCipherSuite(kDirectionRead);
    // Tickets are derived from this secret, so it comes before the loop that sends them.
    Protocol()->ComputeResumptionSecret();
    for (int i = 0; i < o.TicketCount; ++i) SendNewSessionTicket();
  } else if (!FinishedSent) {
    // A ticket is sent only if the ServerHello promised one, and it must go out before the cipher
    // change.
    if (o.ServerHelloExtensions->Find<TTLSSessionTicketExtension>() != nullptr && o.TicketCount > 0)
      SendNewSessionTicket();
    SendChangeCipherSpec();
    SendFinished();
  }
  // The secrets are cleared last, after the final message and key change that need them. resumed_
  // keeps the outcome for later queries.
  SetHandshaking(false);
  ClearHandshakeData();
  ClearSecrets();
}

}  // namespace zq
