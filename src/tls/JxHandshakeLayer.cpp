// The role-independent handshake layer (see JxHandshakeLayer.h).
#include "tls/JxHandshakeLayer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "crypto/JxMontgomery.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "pki/JxCRL.h"
#include "support/ZqWait.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxTlsCertificateChain.h"

namespace zq {

namespace {

constexpr uint8_t kAlertCodes[TJxAlertDescriptionCount] = {0,  10, 20, 21, 22, 30, 40, 42, 43, 44, 45,
                                                           46, 47, 48, 49, 50, 51, 60, 70, 71, 80, 86,
                                                           90, 100, 109, 110, 112, 113, 115, 116, 120};

}  // namespace

uint8_t AlertCode(TJxAlertDescription alert) { return kAlertCodes[static_cast<size_t>(alert)]; }

uint8_t AlertLevel(TJxAlertDescription alert) {
  const int i = static_cast<int>(alert);
  return (i >= 7 && i <= 11) || i == 22 || i == 23 ? 1 : 2;
}

THandshakeLayer::THandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options)
    : recordLayer_(recordLayer), options_(options) {
  if (recordLayer == nullptr || options == nullptr) throw EJxError(seInvalidInputArgs);
  if (!JxRandomGenerator()) throw Exception("Internal Error");
  if (options->TicketLifetime > TJxSecurityOptions::kMaxTicketLifetime)
    options->TicketLifetime = TJxSecurityOptions::kMaxTicketLifetime;
  // A saved session is resumed only at a version still enabled, and its
  // version's protocol object speaks the resuming ClientHello.
  const bool resume = options->SessionInfo != nullptr && options->SessionInfo->Resumable &&
                      options->HasProtocol(options->SessionInfo->Protocol);
  if (resume) options->SessionInfo->AssignTo(sessionInfo_);
  const TJxSSLProtocol first = resume ? sessionInfo_.Protocol : TJxSSLVersionHelper::LowestProtocol(options->Protocols);
  provisionalVersion_ = first;
  if (auto p = CreateHandshakeProtocol(first, this, options->IsServer)) SetProtocolObject(std::move(p));
}

THandshakeLayer::~THandshakeLayer() {
  if (protocol_) protocol_->ClearSecrets();
  SecureZero(randoms_.data(), randoms_.size());
  PendingCipherSuite.reset();
  if (!reassembly_.empty()) SecureZero(reassembly_.data(), reassembly_.size());
}

void THandshakeLayer::Reset() {
  ChangeCipherSpecSent = false;
  Resuming = false;
}

void THandshakeLayer::ClearHandshakeData() {
  SecureZero(randoms_.data(), randoms_.size());
  PendingCipherSuite.reset();
}

bool THandshakeLayer::IsServer() const { return options_->IsServer; }

TJxSSLProtocol THandshakeLayer::GetProtocolVersion() const {
  return protocol_ ? protocol_->GetProtocol() : provisionalVersion_;
}

void THandshakeLayer::SetProtocolObject(std::unique_ptr<THandshakeProtocolService> protocol) {
  protocol_ = std::move(protocol);
  if (protocol_) sessionInfo_.Protocol = protocol_->GetProtocol();
}

void THandshakeLayer::SetProvisionalVersion(TJxSSLProtocol version) {
  provisionalVersion_ = version;
  sessionInfo_.Protocol = version;
  if (protocol_ && protocol_->GetProtocol() != version) {
    if (auto p = CreateHandshakeProtocol(version, this, options_->IsServer)) {
      p->TakeOver(*protocol_);
      SetProtocolObject(std::move(p));
    } else {
      protocol_.reset();
    }
  }
}

void THandshakeLayer::SetProtocol(TJxSSLProtocol version) {
  if (VersionFixed) {
    if (version != GetProtocolVersion()) SendAlert(TJxAlertDescription::adProtocolVersion, seNotAgreeOnProtocol);
    return;
  }
  if (!options_->HasProtocol(version)) SendAlert(TJxAlertDescription::adProtocolVersion, seNotAgreeOnProtocol);
  if (protocol_ && version == protocol_->GetProtocol()) return;
  std::unique_ptr<THandshakeProtocolService> p = CreateHandshakeProtocol(version, this, options_->IsServer);
  if (!p) SendAlert(TJxAlertDescription::adProtocolVersion, seNotAgreeOnProtocol);
  if (protocol_) p->TakeOver(*protocol_);
  provisionalVersion_ = version;
  SetProtocolObject(std::move(p));
}

void THandshakeLayer::ClearSecrets() {
  if (protocol_) protocol_->ClearSecrets();
}

std::string THandshakeLayer::GetServerName() const {
  const TTLSHelloExtensions* hello = options_->ClientHelloExtensions;
  if (hello == nullptr) return {};
  const auto* e = hello->Find<TTLSServerNameExtension>();
  if (e == nullptr || e->ServerNames.empty()) return {};
  return e->ServerNames.back();
}

const TJxTlsCertificate* THandshakeLayer::GetLocalCertificate() const {
  return certificates_.empty() ? nullptr : certificates_.front().get();
}

// --- receiving ----------------------------------------------------------------------

namespace {

// Messages that open a flight begin a record: what would come before them
// in their first record was sent under other conditions than they set up.
bool MustStartRecord(TJxHandshakeType t) {
  return t == TJxHandshakeType::htClientHello || t == TJxHandshakeType::htServerHello ||
         t == TJxHandshakeType::htEndOfEarlyData || t == TJxHandshakeType::htKeyUpdate;
}

// Messages after which the peer's keys may change end a record, so that no
// record holds bytes of two protections (RFC 8446 5.1); a TLS 1.3
// ServerHello is one of them, a TLS 1.2 one is followed by the rest of its
// flight. Either may span several records (RFC 8446 5.1, RFC 5246 6.2.1).
bool MustEndRecord(TJxHandshakeType t, TJxSSLProtocol protocol) {
  return t == TJxHandshakeType::htClientHello || t == TJxHandshakeType::htEndOfEarlyData ||
         t == TJxHandshakeType::htFinished || t == TJxHandshakeType::htKeyUpdate ||
         (t == TJxHandshakeType::htServerHello && protocol == TJxSSLProtocol::spTls13);
}

}  // namespace

int THandshakeLayer::ProcessHandshakeRecord(std::span<const uint8_t> record) {
  std::lock_guard<std::recursive_mutex> guard(recordLayer_->ProtectLock());
  if (record.empty()) SendAlert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  if (!protocol_) SendAlert(TJxAlertDescription::adProtocolVersion, seNotAgreeOnProtocol);
  const bool continued = pendingCount_ > 0;
  // Where this record's bytes begin among those parsed.
  const size_t recordStart = continued ? static_cast<size_t>(pendingCount_) : 0;
  std::span<const uint8_t> data = record;
  if (continued) {
    const size_t need = static_cast<size_t>(pendingCount_) + record.size();
    if (reassembly_.size() < need) reassembly_.resize(need);
    std::memcpy(reassembly_.data() + pendingCount_, record.data(), record.size());
    data = std::span<const uint8_t>(reassembly_.data(), need);
  }
  // Whether the message at an offset began a record: bytes left from
  // earlier records are one unfinished message, at offset 0.
  auto beganRecord = [&](size_t at) { return at == recordStart || (at == 0 && pendingBeganRecord_); };
  size_t offset = 0;
  // The record continues a ticket, or its first message is one.
  recordHeldOnlyTickets_ = TJxLayersHelper::HandshakeTypeFromCode(data[0]) == TJxHandshakeType::htNewSessionTicket;
  while (data.size() - offset >= 4) {
    ByteReader header(data.subspan(offset, 4));
    const TJxHandshakeType type = TJxLayersHelper::HandshakeTypeFromCode(header.U8());
    if (type != TJxHandshakeType::htNewSessionTicket) recordHeldOnlyTickets_ = false;
    const uint32_t length = header.U24BE();
    const uint32_t cap = type == TJxHandshakeType::htCertificate ? kMaxCertificateMessage : kMaxHandshakeMessage;
    if (length > cap) SendAlert(TJxAlertDescription::adIllegalParameter, seInvalidMessageLength);
    if (length > data.size() - offset - 4) break;
    if (MustStartRecord(type) && !beganRecord(offset))
      SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
    const bool endsRecord = offset + 4 + length == data.size();
    THandshakeMessage message = THandshakeMessage::CreateFromData(data, offset);
    ProcessMessage(message);
    // After the message: a ServerHello has chosen the version.
    if (!endsRecord && MustEndRecord(type, protocol_->GetProtocol()))
      SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
    LastMessage = type;
    // Neither HelloRequest nor the messages after a TLS 1.3 handshake
    // (tickets, key updates) belong to a transcript.
    const bool tls13Ticket =
        type == TJxHandshakeType::htNewSessionTicket && protocol_->GetProtocol() == TJxSSLProtocol::spTls13;
    if (type != TJxHandshakeType::htHelloRequest && type != TJxHandshakeType::htKeyUpdate && !tls13Ticket)
      protocol_->AddMessage(message);
    AfterMessage(type);
    offset += 4 + length;
  }
  const size_t rest = data.size() - offset;
  if (rest > 0) {
    // The part of a message that has not fully arrived; the cap above was
    // checked once its header was complete.
    pendingBeganRecord_ = beganRecord(offset);
    if (TJxLayersHelper::HandshakeTypeFromCode(data[offset]) != TJxHandshakeType::htNewSessionTicket)
      recordHeldOnlyTickets_ = false;
    if (reassembly_.size() < rest) reassembly_.resize(std::max<size_t>(rest, kInitialReassemblySize));
    std::memmove(reassembly_.data(), data.data() + offset, rest);
  }
  pendingCount_ = static_cast<int32_t>(rest);
  return kRecordContinue;
}

int THandshakeLayer::ProcessChangeCipherSpec(std::span<const uint8_t> record) {
  std::lock_guard<std::recursive_mutex> guard(recordLayer_->ProtectLock());
  using H = TJxHandshakeType;
  const bool compatibilityRecord = record.size() == 1 && record[0] == 1;
  // A client that offered TLS 1.3 does not know the version until the
  // ServerHello; the compatibility-mode record may come first and is
  // dropped as TLS 1.3 has it (RFC 8446 5: any time after the first
  // ClientHello), though never between the records of a ServerHello cut
  // in parts (5.1).
  if (compatibilityRecord && !IsServer() && LastMessage == H::htClientHello && !Established() && OfferedTls13() &&
      pendingCount_ == 0)
    return kRecordHandled;
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13) {
    // The compatibility-mode record, dropped unread anywhere between the
    // messages of the handshake, from the first ClientHello until the
    // peer's Finished (RFC 8446 5); never between the records of one
    // message (5.1), nor before or after the handshake. Any other value
    // is refused as an unexpected record (5), not as a malformed one.
    const bool peerFinished = LastMessage == H::htFinished || Established();
    if (!compatibilityRecord || pendingCount_ > 0 || LastMessage == H::htUnknown || peerFinished)
      SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
    return kRecordHandled;
  }
  if (!compatibilityRecord) SendAlert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  bool expected;
  if (IsServer()) {
    expected = LastMessage == (Resuming ? H::htClientHello
                               : PeerCertificate ? H::htCertificateVerify
                                                 : H::htClientKeyExchange);
  } else if (Resuming) {
    expected = LastMessage == H::htServerHello || LastMessage == H::htNewSessionTicket;
  } else {
    expected = LastMessage == H::htServerHelloDone || LastMessage == H::htNewSessionTicket;
  }
  // New keys in the middle of a message would split it between two
  // protections.
  if (!expected || pendingCount_ > 0) SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
  if (!PendingCipherSuite) PendingCipherSuite = protocol_->CreateCipherSuite(sessionInfo_.CipherAlgorithm, kDirectionBoth);
  recordLayer_->SetReadProtection(std::move(PendingCipherSuite->ReadCipher), PendingCipherSuite->ReadIV,
                                  std::move(PendingCipherSuite->ReadMAC));
  LastMessage = H::htChangeCipherSpec;
  return kRecordHandled;
}

// --- messages of both roles ------------------------------------------------------------

void THandshakeLayer::SendChangeCipherSpec() {
  if (ChangeCipherSpecSent) return;
  ChangeCipherSpecSent = true;
  const uint8_t one = 1;
  recordLayer_->WriteRecords(&one, 1, TJxContentType::ctChangeCipherSpec);
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13) return;
  if (!PendingCipherSuite) PendingCipherSuite = protocol_->CreateCipherSuite(sessionInfo_.CipherAlgorithm, kDirectionBoth);
  recordLayer_->SetWriteProtection(std::move(PendingCipherSuite->WriteCipher), PendingCipherSuite->WriteIV,
                                   std::move(PendingCipherSuite->WriteMAC));
}

void THandshakeLayer::SendFinished() {
  outMessage_.Init(TJxHandshakeType::htFinished);
  protocol_->WriteFinished(outMessage_);
  outMessage_.Complete();
  TTLSHelloExtensions* own = IsServer() ? options_->ServerHelloExtensions : options_->ClientHelloExtensions;
  if (own != nullptr)
    if (auto* reneg = own->Find<TTLSRenegotiationIndicationExtension>()) {
      const auto body = outMessage_.Body();
      if (IsServer())
        reneg->SetServerVerifyData(body.data(), body.size());
      else
        reneg->SetClientVerifyData(body.data(), body.size());
    }
  protocol_->AddMessage(outMessage_);
  recordLayer_->SendHandshakeMessage(outMessage_);
  FinishedSent = true;
  ChangeCipherSpecSent = false;
}

void THandshakeLayer::SendCertificate(const TJxTlsCertificateList* list) {
  outMessage_.Init(TJxHandshakeType::htCertificate);
  protocol_->WriteCertificateList(outMessage_, list);
  outMessage_.Complete();
  protocol_->AddMessage(outMessage_);
  recordLayer_->SendHandshakeMessage(outMessage_);
}

void THandshakeLayer::SendCertificateVerify(const TJxTlsCertificate* certificate) {
  outMessage_.Init(TJxHandshakeType::htCertificateVerify);
  protocol_->WriteCertificateVerify(outMessage_, certificate);
  outMessage_.Complete();
  protocol_->AddMessage(outMessage_);
  recordLayer_->SendHandshakeMessage(outMessage_);
}

void THandshakeLayer::SendKeyUpdate(bool requestUpdate) {
  outMessage_.Init(TJxHandshakeType::htKeyUpdate);
  outMessage_.WriteInt8(requestUpdate ? 1 : 0);
  outMessage_.Complete();
  recordLayer_->SendHandshakeMessage(outMessage_);
  if (IsServer())
    protocol_->UpdateServerTrafficSecret();
  else
    protocol_->UpdateClientTrafficSecret();
  InstallCipherSuite(kDirectionWrite);
}

void THandshakeLayer::ProcessKeyUpdate(THandshakeMessage& message) {
  if (message.RestCount() != 1) SendAlert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  keyUpdatePending_ = false;
  const uint32_t value = message.ReadInt8();
  if (value > 1) SendAlert(TJxAlertDescription::adIllegalParameter, seInvalidMessage);
  PeerRequestedKeyUpdate = value == 1;
  if (IsServer())
    protocol_->UpdateClientTrafficSecret();
  else
    protocol_->UpdateServerTrafficSecret();
  InstallCipherSuite(kDirectionRead);
}

void THandshakeLayer::EnterHandshakeSecret(const TTLSKeyShareExtension* own, const TTLSKeyShareExtension* peer,
                                           TJxKExNamedGroupType group) {
  auto find = [group](const TTLSKeyShareExtension* list) -> const TJxKeyShareEntry* {
    if (list != nullptr)
      for (int i = 0; i < list->Count; ++i)
        if (list->GetGroup(i) == group) return &list->Entry(i);
    return nullptr;
  };
  const TJxKeyShareEntry* mine = find(own);
  const TJxKeyShareEntry* theirs = find(peer);
  if (mine == nullptr || theirs == nullptr)
    SendAlert(TJxAlertDescription::adIllegalParameter, seIllegalKeyShareParameters);
  TBytes shared;
  struct Wipe {
    TBytes& b;
    ~Wipe() { WipeBytes(b); }
  } wipe{shared};
  if (IsFFDHEGroup(group)) {
    const TBigInteger& p = GetFFDHEPrime(static_cast<int>(group) - static_cast<int>(TJxKExNamedGroupType::kex_ffDHE2048));
    const TBigInteger* y = theirs->DHPublic.get();
    const TBigInteger* x = mine->DHPrivate.get();
    // 1 < Y < p - 1: the values that would fix the shared secret are refused.
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    if (y == nullptr || x == nullptr || !y->Greater(one) || !y->Less(p.Subtract(one)))
      SendAlert(TJxAlertDescription::adIllegalParameter, seWrongExtensionData);
    const TMontgomeryModulus modulus(p);
    shared = modulus.PowSecret(*y, *x, p.BitCount() / 2).GetBytesPadded((p.BitCount() + 7) / 8);
  } else {
    if (!mine->Key || !theirs->PeerPoint) SendAlert(TJxAlertDescription::adIllegalParameter, seIllegalKeyShareParameters);
    try {
      shared = TClientHandshakeLayer::ComputeECDHSecret(*mine->Key, *theirs->PeerPoint);
    } catch (const EJxError& e) {
      SendAlert(TJxAlertDescription::adIllegalParameter, e.ErrorCode());
    }
  }
  protocol_->ComputeHandshakeSecret(shared);
  InstallCipherSuite(kDirectionBoth);
}

void THandshakeLayer::InstallCipherSuite(int direction) {
  std::unique_ptr<TCipherSuite> cs = protocol_->CreateCipherSuite(sessionInfo_.CipherAlgorithm, direction);
  if (direction != kDirectionRead)
    recordLayer_->SetWriteProtection(std::move(cs->WriteCipher), cs->WriteIV, std::move(cs->WriteMAC));
  if (direction != kDirectionWrite)
    recordLayer_->SetReadProtection(std::move(cs->ReadCipher), cs->ReadIV, std::move(cs->ReadMAC));
}

// --- the peer's certificates -----------------------------------------------------------

TJxErrorCode CertificateStatusError(TJxCertificateStatus status) {
  switch (status) {
    case csOtherError: return seCertificateNotValid;
    case csExpired: return seCertNotValidityPeriod;
    case csInsecureSignature: return seInsecureSignature;
    case csForbiddenSignature: return seForbiddenSignature;
    case csInvalidPolicies: return seInvalidPolicies;
    case csUnknownCriticalExtension: return seUnknownCriticalExtension;
    case csCRLNotFound: return seCRLNotFound;
    case csCRLIsNotValid: return seCRLIsNotValid;
    case csCertificateIsRevoked: return seCertificateIsRevoked;
    case csInvalidBasicConstraints: return seCertCANotValid;
    case csInvalidKeyUsage: return seCertKeyUsageNotValid;
    case csIssuerNotEqualSubject: return seIssuerNotEqualSubject;
    case csInvalidSubjectName: return seInvalidSubjectName;
    case csUntrustedRoot: return seCertNotTrusted;
    case csInvalidSignature: return seCertSignatureNotValid;
    default: return seCertificateNotValid;
  }
}

void THandshakeLayer::ProcessCertificate(THandshakeMessage& message) {
  PeerCertificate.reset();
  TJxTlsCertificateList list;
  protocol_->ReadCertificateList(message, list);
  if (list.empty()) {
    if (!IsServer()) SendAlert(TJxAlertDescription::adDecodeError, sePeerCertificateNotReceived);
    if (options_->OnRemoteCertificateValidation) {
      TJxCertificateStatusSet status = 0;
      options_->OnRemoteCertificateValidation(nullptr, nullptr, list, status);
      if (status != 0) SendAlert(TJxAlertDescription::adBadCertificate, seCertificateNotValid);
    }
    return;
  }
  PeerCertificate = list.front();
  sessionInfo_.PeerCertificate = PeerCertificate;
  const TJxAsymmetricAlgorithm algorithm = PeerCertificate->KeyAlgorithm();
  if (algorithm == TJxAsymmetricAlgorithm::aaDSA)
    SendAlert(TJxAlertDescription::adHandshakeFailure, seInvalidPublicKeyAlgorithm);
  if (algorithm == TJxAsymmetricAlgorithm::aaRSA && PeerCertificate->KeyBitCount() < 1024)
    SendAlert(TJxAlertDescription::adInsufficientSecurity, seErrorPublicKeyLength);
  bool validate = true;
  if (options_->OnCertificateValidationNeeded) options_->OnCertificateValidationNeeded(nullptr, validate);
  if (options_->TrustServerCertificate) validate = false;
  if (!validate) return;
  // What the check notes beside a status bit (a revocation status left
  // open for want of support) ends the message of that bit.
  const TJxCertificateCheckNotes notes;
  TJxCertificateStatusSet status = VerifyServerCertificate(list);
  if (options_->IgnoreServerCertificateValidity) status &= ~(StatusBit(csOtherError) | StatusBit(csExpired));
  if (options_->IgnoreServerCertificateConstraints)
    status &= ~(StatusBit(csInvalidBasicConstraints) | StatusBit(csInvalidKeyUsage));
  if (options_->IgnoreServerCertificateInsecurity) status &= ~StatusBit(csInsecureSignature);
  for (int bit = csInvalidSignature; bit >= csOtherError; --bit)
    if (status & (1u << bit)) {
      const TJxErrorCode code = CertificateStatusError(static_cast<TJxCertificateStatus>(bit));
      const std::string& note = notes.Of(static_cast<TJxCertificateStatus>(bit));
      const std::string& said = notes.MessageOf(static_cast<TJxCertificateStatus>(bit));
      SendAlert(TJxAlertDescription::adBadCertificate, code,
                !said.empty()  ? said
                : note.empty() ? std::string(JxErrorMessage(code))
                               : std::string(JxErrorMessage(code)) + ": " + note);
    }
}

TJxCertificateStatusSet THandshakeLayer::VerifyServerCertificate(TJxTlsCertificateList& list) {
  if (list.empty()) SendAlert(TJxAlertDescription::adHandshakeFailure, seCertificateNotExists);
  options_->CheckReceivedChain = true;
  // The name the owner expects wins; without one, the name the ClientHello
  // asked for.
  if (options_->HostName.empty()) options_->HostName = GetServerName();
  // A revocation list fetched for the check takes no longer than the
  // connection may wait, and neither does the check itself: the signature
  // trials of a chain are work between two reads that the peer prices.
  // Both end by the connect's own deadline too, when it comes first: a
  // list read in full or a download cut off at that point is the time-out,
  // not a list that is missing.
  using TClock = TJxCertificateCheckDeadline::TClock;
  const TClock::time_point now = TClock::now();
  std::optional<TClock::time_point> until;
  if (options_->ReceiveTimeout > 0) until = now + std::chrono::milliseconds(options_->ReceiveTimeout);
  if (const auto connect = ThreadDeadline(); connect && (!until || *connect < *until)) until = connect;
  // In milliseconds, at least 1 once bounded (0: no bound).
  const int64_t bound =
      until ? std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count()) : 0;
  const TJxCRLDownloadTimeout timeout(static_cast<int>(std::min<int64_t>(bound, INT32_MAX)));
  const TJxCertificateCheckDeadline deadline(bound);
  TJxCertificateStatusSet status = 0;
  try {
    status = TJxTLSCertificateChain::VerifyChain(list, *options_);
  } catch (const EJxError&) {
    if (!TJxCertificateCheckDeadline::Passed()) throw;
  }
  if (TJxCertificateCheckDeadline::Passed())
    SendAlert(TJxAlertDescription::adInternalError, seConnectionTimeout,
              Format("The server's certificate chain was not checked within %d seconds, the connection's time-out",
                     {(static_cast<int64_t>(options_->ReceiveTimeout) + 999) / 1000}));
  return status;
}

void THandshakeLayer::VerifyPeerCertificateVerify(THandshakeMessage& message) {
  protocol_->VerifyCertificateVerify(message, PeerCertificate.get());
}

void THandshakeLayer::SendAlert(TJxAlertDescription alert, TJxErrorCode code) {
  SendAlert(alert, code, std::string(JxErrorMessage(code)));
}

void THandshakeLayer::SendAlert(TJxAlertDescription alert, TJxErrorCode code, std::string message) {
  // TLS 1.3 has two closure alerts; every other one is an error alert,
  // sent as fatal (RFC 8446 6.2).
  const bool closure = alert == TJxAlertDescription::adCloseNotify || alert == TJxAlertDescription::adUserCanceled;
  const uint8_t level = GetProtocolVersion() == TJxSSLProtocol::spTls13 && !closure ? 2 : AlertLevel(alert);
  const uint8_t bytes[2] = {level, AlertCode(alert)};
  try {
    recordLayer_->WriteRecords(bytes, 2, TJxContentType::ctAlert);
  } catch (const std::exception&) {
    // The alert is a courtesy; the error it announces is what counts.
  }
  throw EJxAlertError(std::move(message), code);
}

int THandshakeLayer::ProcessAlert(std::span<const uint8_t> record) {
  if (record.size() != 2) SendAlert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  const uint8_t level = record[0], description = record[1];
  const auto failure = [description] {
    return EJxError(Format(JxErrorMessage(seFailureAlert), {static_cast<int>(description)}), seFailureAlert);
  };
  if (level == 2) throw failure();
  const bool tls13 = GetProtocolVersion() == TJxSSLProtocol::spTls13;
  // Below TLS 1.3 the level tells what the alert is, and there are two
  // (RFC 5246 7.2); TLS 1.3 goes by the description alone (RFC 8446 6).
  if (!tls13 && level != 1)
    SendAlert(TJxAlertDescription::adIllegalParameter, seInvalidMessage,
              Format("Protocol error: an alert of level %d, neither warning nor fatal", {static_cast<int>(level)}));
  if (tls13) {
    bool insideMessage;
    {
      std::lock_guard<std::recursive_mutex> guard(recordLayer_->ProtectLock());
      insideMessage = pendingCount_ > 0;
    }
    // No record comes between the records of one handshake message (RFC
    // 8446 5.1).
    if (insideMessage) SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
    // TLS 1.3 knows two closure alerts; every other one is an error
    // whatever level it says (RFC 8446 6).
    if (description != AlertCode(TJxAlertDescription::adCloseNotify) &&
        description != AlertCode(TJxAlertDescription::adUserCanceled))
      throw failure();
  }
  if (description != AlertCode(TJxAlertDescription::adCloseNotify)) return kRecordContinue;
  bool answer = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (LastMessage == TJxHandshakeType::htShutdownSent || LastMessage == TJxHandshakeType::htShutdownComplete) {
      LastMessage = TJxHandshakeType::htShutdownComplete;
    } else {
      LastMessage = TJxHandshakeType::htShutdownReceived;
      answer = true;
    }
  }
  if (answer) SendCloseNotify();
  return kRecordShutdown;
}

void THandshakeLayer::SendCloseNotify() {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (LastMessage == TJxHandshakeType::htShutdownSent || LastMessage == TJxHandshakeType::htShutdownComplete) return;
    LastMessage = LastMessage == TJxHandshakeType::htShutdownReceived ? TJxHandshakeType::htShutdownComplete
                                                                       : TJxHandshakeType::htShutdownSent;
  }
  const uint8_t bytes[2] = {1, 0};
  recordLayer_->WriteRecords(bytes, 2, TJxContentType::ctAlert);
}

void THandshakeLayer::StartKeyUpdate() {
  if (handshaking_ || keyUpdatePending_) return;
  keyUpdatePending_ = true;
  if (GetProtocolVersion() == TJxSSLProtocol::spTls13)
    SendKeyUpdate(true);
  else
    Renegotiate();
}


void THandshakeLayer::SetHandshaking(bool value) {
  if (value == handshaking_) return;
  handshaking_ = value;
  if (!value) established_ = true;
  if (value)
    recordLayer_->HandshakeIdleEvent().ResetEvent();
  else
    recordLayer_->HandshakeIdleEvent().SetEvent();
}

void THandshakeLayer::MakeRandomTime(uint8_t* out) {
  const uint32_t t = static_cast<uint32_t>(GetUnixTime());
  WriteUInt32BE(t, out, 0);
}

}  // namespace zq
