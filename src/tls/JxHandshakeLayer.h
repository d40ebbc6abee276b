// THandshakeLayer: the role-independent half of a TLS handshake as the
// record layer and the protocol objects see it: its state (randoms, session,
// flags, the version protocol object), alerts sent and received,
// close_notify, the handshaking flag and key-update requests. The client
// and server roles derive from it and supply the handshake itself
// (StartHandshake, Renegotiate, ProcessMessage, AfterMessage) and the
// handling of handshake and ChangeCipherSpec records.
//
// Every error the peer caused goes out the same way: SendAlert writes the
// alert record, then raises EJxAlertError with the error code.
//
// Invariants: Handshaking is true from creation until the role completes
// the handshake; the record layer's handshake-idle event is reset while it
// is true and signalled while false. Lock guards only the close_notify
// transitions of LastMessage. Randoms and the protocol's secrets are wiped
// when the layer goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tls/JxHandshakeMessage.h"
#include "tls/JxSecurityOptions.h"

namespace zq {

class TRecordLayer;
class THandshakeProtocolService;
class TTLSHelloExtensions;

// The alert an error was answered with is already on the wire.
class EJxAlertError : public EJxError {
 public:
  using EJxError::EJxError;
  const char* ClassName() const noexcept override { return "EJxAlertError"; }
};

enum class TJxAlertDescription : uint8_t {
  adCloseNotify,
  adUnexpectedMessage,
  adBadRecordMac,
  adDecryptionFailed,
  adRecordOverflow,
  adDecompressionFailure,
  adHandshakeFailure,
  adBadCertificate,
  adUnsupportedCertificate,
  adCertificateRevoked,
  adCertificateExpired,
  adCertificateUnknown,
  adIllegalParameter,
  adUnknownCA,
  adAccessDenied,
  adDecodeError,
  adDecryptError,
  adExportRestriction,
  adProtocolVersion,
  adInsufficientSecurity,
  adInternalError,
  adInappropriateFallback,
  adUserCanceled,
  adNoRenegotiation,
  adMissingExtension,
  adUnsupportedExtension,
  adUnrecognizedName,
  adBadCertificateStatusResponse,
  adUnknownPskIdentity,
  adCertificateRequired,
  adNoApplicationProtocol,
};
inline constexpr int TJxAlertDescriptionCount = 31;

// The wire code of an alert description and the level SendAlert sends it
// with (1 warning, 2 fatal).
uint8_t AlertCode(TJxAlertDescription alert);
uint8_t AlertLevel(TJxAlertDescription alert);

// Status results of the record handlers.
enum : int { kRecordContinue = 0, kRecordHandled = 2, kRecordShutdown = 3 };

class THandshakeLayer {
 public:
  // Both arguments are required (seInvalidInputArgs).
  THandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options);
  virtual ~THandshakeLayer();
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;

  // --- the roles' part -------------------------------------------------------
  virtual void Reset();
  virtual void ClearHandshakeData();
  virtual void StartHandshake() = 0;
  virtual void Renegotiate() = 0;
  // A handshake record's plaintext (reassembly, dispatch).
  virtual int ProcessHandshakeRecord(std::span<const uint8_t> record) = 0;
  // A ChangeCipherSpec record's plaintext.
  virtual int ProcessChangeCipherSpec(std::span<const uint8_t> record) = 0;

  // --- shared --------------------------------------------------------------------
  // Two alert bytes as an alert record, then EJxAlertError(code).
  [[noreturn]] void SendAlert(TJxAlertDescription alert, TJxErrorCode code);
  // An alert record's plaintext: fatal alerts raise seFailureAlert, a
  // close_notify is answered and ends reading (kRecordShutdown), other
  // warnings are ignored; not exactly two bytes is a decode_error.
  int ProcessAlert(std::span<const uint8_t> record);
  // close_notify at warning level, once.
  void SendCloseNotify();
  // A renegotiation (below TLS 1.3) or key update, unless one runs.
  void StartKeyUpdate();
  // TLS 1.3 KeyUpdate; the role installs the new write key.
  virtual void SendKeyUpdate(bool requestUpdate);
  void SetHandshaking(bool value);
  bool Handshaking() const { return handshaking_; }
  bool KeyUpdatePending() const { return keyUpdatePending_; }
  void SetKeyUpdatePending(bool value) { keyUpdatePending_ = value; }

  // The negotiated (or, before that, the provisional) protocol version.
  TJxSSLProtocol GetProtocolVersion() const;
  THandshakeProtocolService* Protocol() const { return protocol_.get(); }
  // Takes over a protocol object (the version's class) and records its
  // version in the session.
  void SetProtocolObject(std::unique_ptr<THandshakeProtocolService> protocol);
  // The version reported while no protocol object of that version exists.
  void SetProvisionalVersion(TJxSSLProtocol version);

  TRecordLayer* RecordLayer() const { return recordLayer_; }
  TJxSecurityOptions* Options() const { return options_; }
  TJxSSLSessionInfo& SessionInfo() { return sessionInfo_; }
  // client_random in bytes 0 to 31, server_random in 32 to 63.
  std::array<uint8_t, 64>& Randoms() { return randoms_; }
  THandshakeMessage& OutMessage() { return outMessage_; }
  TJxCertificateList& Certificates() { return certificates_; }
  std::shared_ptr<TJxTlsCertificate> PeerCertificate;
  bool IsServer() const;

  TJxHandshakeType LastMessage = TJxHandshakeType::htUnknown;
  bool ChangeCipherSpecSent = false;
  bool VersionFixed = false;
  bool FinishedSent = false;
  bool Resuming = false;
  bool ExtendedMasterSecret = false;
  bool PeerRequestedKeyUpdate = false;

  // The first four bytes of a hello random: the Unix time, big-endian.
  static void MakeRandomTime(uint8_t* out);

 protected:
  std::recursive_mutex lock_;

 private:
  TRecordLayer* recordLayer_;
  TJxSecurityOptions* options_;
  std::unique_ptr<THandshakeProtocolService> protocol_;
  THandshakeMessage outMessage_;
  std::array<uint8_t, 64> randoms_{};
  TJxSSLSessionInfo sessionInfo_;
  TJxCertificateList certificates_;
  TJxSSLProtocol provisionalVersion_ = TJxSSLProtocol::spTls1;
  bool handshaking_ = true;
  bool keyUpdatePending_ = false;
};

}  // namespace zq
