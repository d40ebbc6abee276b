// The role-independent handshake layer (see JxHandshakeLayer.h).
#include "tls/JxHandshakeLayer.h"

#include <ctime>

#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxLayers.h"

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
  if (options->SessionInfo != nullptr && options->SessionInfo->Resumable) options->SessionInfo->AssignTo(sessionInfo_);
  const TJxSSLProtocol lowest = TJxSSLVersionHelper::LowestProtocol(options->Protocols);
  provisionalVersion_ = lowest;
  if (auto p = CreateHandshakeProtocol(lowest, this, options->IsServer)) SetProtocolObject(std::move(p));
}

THandshakeLayer::~THandshakeLayer() {
  if (protocol_) protocol_->ClearSecrets();
  SecureZero(randoms_.data(), randoms_.size());
}

void THandshakeLayer::Reset() {
  ChangeCipherSpecSent = false;
  Resuming = false;
}

void THandshakeLayer::ClearHandshakeData() { SecureZero(randoms_.data(), randoms_.size()); }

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

void THandshakeLayer::SendAlert(TJxAlertDescription alert, TJxErrorCode code) {
  const uint8_t bytes[2] = {AlertLevel(alert), AlertCode(alert)};
  try {
    recordLayer_->WriteRecords(bytes, 2, TJxContentType::ctAlert);
  } catch (const std::exception&) {
    // The alert is a courtesy; the error it announces is what counts.
  }
  throw EJxAlertError(code);
}

int THandshakeLayer::ProcessAlert(std::span<const uint8_t> record) {
  if (record.size() != 2) SendAlert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  const uint8_t level = record[0], description = record[1];
  if (level == 2) throw EJxError(Format(JxErrorMessage(seFailureAlert), {static_cast<int>(description)}), seFailureAlert);
  if (description != 0) return kRecordContinue;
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

void THandshakeLayer::SendKeyUpdate(bool) { throw EJxError(seInvalidOperation); }

void THandshakeLayer::SetHandshaking(bool value) {
  if (value == handshaking_) return;
  handshaking_ = value;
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
