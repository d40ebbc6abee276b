// THandshakeLayer: the role-independent half of a TLS handshake as the
// record layer and the protocol objects see it: its state (randoms, session,
// flags, the version protocol object), the reassembly of handshake messages
// across records and their dispatch to the role, ChangeCipherSpec, alerts
// sent and received, close_notify, the handshaking flag, key updates, the
// messages both roles send (ChangeCipherSpec, Finished, Certificate,
// CertificateVerify, KeyUpdate) and the check of the peer's certificates.
// The client and server roles derive from it and supply the handshake
// itself (StartHandshake, Renegotiate, ProcessMessage, AfterMessage).
//
// Every error the peer caused goes out the same way: SendAlert writes the
// alert record, then raises EJxAlertError with the error code.
//
// Invariants: Handshaking is true from creation until the role completes
// the handshake; the record layer's handshake-idle event is reset while it
// is true and signalled while false. Lock guards only the close_notify
// transitions of LastMessage. A message being reassembled never grows past
// kMaxCertificateMessage (Certificate) or kMaxHandshakeMessage (any other
// type): a peer cannot make the layer hold more. Any message may span
// records and a record may hold several; a message that opens a flight
// begins a record and one after which keys may change ends one. Randoms,
// the pending key material and the protocol's secrets are wiped when the
// layer goes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "tls/JxHandshakeMessage.h"
#include "tls/JxSecurityOptions.h"

namespace zq {

class TRecordLayer;
class THandshakeProtocolService;
class TTLSHelloExtensions;
class TTLSKeyShareExtension;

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
  // The largest handshake message reassembled: a Certificate carries a
  // chain, every other message far less.
  static constexpr int32_t kMaxCertificateMessage = 256 * 1024;
  static constexpr int32_t kMaxHandshakeMessage = 64 * 1024;
  static constexpr int32_t kInitialReassemblySize = 32768;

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
  // One complete message, before it enters the transcript.
  virtual void ProcessMessage(THandshakeMessage& message) = 0;
  // After the message entered the transcript: the role's follow-up sends.
  virtual void AfterMessage(TJxHandshakeType type) = 0;

  // --- records -----------------------------------------------------------------
  // A handshake record's plaintext: reassembly across records, the record
  // alignment rules, ProcessMessage, the transcript, AfterMessage.
  virtual int ProcessHandshakeRecord(std::span<const uint8_t> record);
  // A ChangeCipherSpec record's plaintext: the read keys of the pending
  // suite take over (TLS 1.3: dropped between the handshake's messages,
  // and before the ServerHello by a client that offered TLS 1.3).
  virtual int ProcessChangeCipherSpec(std::span<const uint8_t> record);
  // Whether this side's hello offered TLS 1.3 (the client's answers).
  virtual bool OfferedTls13() const { return false; }
  // Bytes of an incomplete message held from earlier records.
  int32_t PendingCount() const { return pendingCount_; }
  // Whether every byte of the last handshake record belonged to
  // NewSessionTicket messages (those it held and the one it began).
  bool RecordHeldOnlyTickets() const { return recordHeldOnlyTickets_; }

  // --- shared --------------------------------------------------------------------
  // Two alert bytes as an alert record, then EJxAlertError(code).
  [[noreturn]] void SendAlert(TJxAlertDescription alert, TJxErrorCode code);
  // The same with a message of the caller's (the code's text and details).
  [[noreturn]] void SendAlert(TJxAlertDescription alert, TJxErrorCode code, std::string message);
  // An alert record's plaintext: fatal alerts raise seFailureAlert, a
  // close_notify is answered and ends reading (kRecordShutdown), other
  // warnings are ignored; not exactly two bytes is a decode_error, and
  // below TLS 1.3 a level other than warning or fatal an
  // illegal_parameter. In TLS 1.3 only close_notify and user_canceled are
  // warnings (any other raises seFailureAlert, whatever its level), and an
  // alert between the records of one handshake message is an
  // unexpected_message.
  int ProcessAlert(std::span<const uint8_t> record);
  // close_notify at warning level, once.
  void SendCloseNotify();
  // A renegotiation (below TLS 1.3) or key update, unless one runs.
  void StartKeyUpdate();
  // TLS 1.3 KeyUpdate; the own traffic secret advances and the new write
  // key is installed.
  virtual void SendKeyUpdate(bool requestUpdate);
  // A received KeyUpdate: one byte, 0 or 1; the peer's key advances.
  void ProcessKeyUpdate(THandshakeMessage& message);

  // --- messages of both roles -----------------------------------------------------
  // ChangeCipherSpec once per handshake; below TLS 1.3 the pending suite's
  // write half takes over.
  void SendChangeCipherSpec();
  void SendFinished();
  void SendCertificate(const TJxTlsCertificateList* list);
  void SendCertificateVerify(const TJxTlsCertificate* certificate);
  // The peer's certificate list: kept (leaf) and, unless switched off,
  // checked; a finding no ignore option covers ends the handshake.
  void ProcessCertificate(THandshakeMessage& message);
  void VerifyPeerCertificateVerify(THandshakeMessage& message);
  // The session suite's keys for one direction (kDirectionWrite, Read or
  // Both) installed in the record layer.
  void InstallCipherSuite(int direction);
  // Replaces the protocol object when the peer's hello fixes the version.
  void SetProtocol(TJxSSLProtocol version);
  // The last host name of the ClientHello's server_name extension.
  std::string GetServerName() const;
  const TJxTlsCertificate* GetLocalCertificate() const;
  void ClearSecrets();
  void SetHandshaking(bool value);
  bool Handshaking() const { return handshaking_; }
  // A handshake has completed on this connection (application data may
  // then come between the messages of a later one).
  bool Established() const { return established_; }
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
  TJxTlsCertificateList& Certificates() { return certificates_; }
  std::shared_ptr<TJxTlsCertificate> PeerCertificate;
  bool IsServer() const;
  // Key material waiting for the ChangeCipherSpec of each direction.
  std::unique_ptr<TCipherSuite> PendingCipherSuite;

  TJxHandshakeType LastMessage = TJxHandshakeType::htUnknown;
  bool ChangeCipherSpecSent = false;
  bool VersionFixed = false;
  bool FinishedSent = false;
  bool Resuming = false;
  bool ExtendedMasterSecret = false;
  bool PeerRequestedKeyUpdate = false;

  // The first four bytes of a hello random: the Unix time, big-endian.
  static void MakeRandomTime(uint8_t* out);
  // The server_random of a HelloRetryRequest: SHA-256("HelloRetryRequest")
  // (RFC 8446 4.1.3).
  static constexpr uint8_t kHelloRetryRandom[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

  // TLS 1.3: the (EC)DHE secret of this side's share of the group and the
  // peer's (RFC 8446 7.4.1: an FFDHE value must lie in 2..p-2; 7.4.2), from
  // it the handshake secret, and the handshake traffic keys of both
  // directions. A share missing on either side, or a bad value, ends the
  // handshake with illegal_parameter.
  void EnterHandshakeSecret(const TTLSKeyShareExtension* own, const TTLSKeyShareExtension* peer,
                            TJxKExNamedGroupType group);

 protected:
  // The chain check of the peer's certificates (TLS rules, trust anchors,
  // host name): a status set.
  virtual TJxCertificateStatusSet VerifyServerCertificate(TJxTlsCertificateList& list);

  std::recursive_mutex lock_;

 private:
  TRecordLayer* recordLayer_;
  TJxSecurityOptions* options_;
  std::unique_ptr<THandshakeProtocolService> protocol_;
  THandshakeMessage outMessage_;
  std::array<uint8_t, 64> randoms_{};
  TJxSSLSessionInfo sessionInfo_;
  TJxTlsCertificateList certificates_;
  TJxSSLProtocol provisionalVersion_ = TJxSSLProtocol::spTls1;
  // Read by writers on the owner's thread while the receive thread ends a
  // handshake (or starts a renegotiation).
  std::atomic<bool> handshaking_{true};
  std::atomic<bool> established_{false};
  bool keyUpdatePending_ = false;
  TBytes reassembly_;
  int32_t pendingCount_ = 0;
  // Whether the unfinished message in reassembly_ began a record.
  bool pendingBeganRecord_ = false;
  bool recordHeldOnlyTickets_ = false;
};

// The error a certificate status member is reported with.
TJxErrorCode CertificateStatusError(TJxCertificateStatus status);

}  // namespace zq
