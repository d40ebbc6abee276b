// TClientHandshakeLayer: the client role of a TLS 1.0 to 1.3 handshake. It
// writes the ClientHello with its extensions, accepts the server's messages
// in the order the version allows (a table of what each message must
// follow), checks the ServerHello against what was offered, performs the
// client side of the key exchange (RSA key transport, finite-field
// Diffie-Hellman, elliptic-curve Diffie-Hellman with X25519 and the prime
// and binary curves, TLS 1.3 key shares of every group), answers a
// CertificateRequest, sends its flight (Certificate, ClientKeyExchange,
// CertificateVerify, ChangeCipherSpec, Finished), resumes sessions by
// session ID, ticket or TLS 1.3 pre-shared key, takes NewSessionTicket,
// and renegotiates securely (RFC 5746) on request.
//
// TLS 1.3: one HelloRetryRequest at most is answered, with the same
// client_random and session ID and a key share of the group asked for
// only; a ticket offered in the first ClientHello is offered again in the
// second with its age and binder computed anew over the new transcript
// (message_hash, HelloRetryRequest, the partial ClientHello), so a binder
// is never stale or empty. KeyUpdate is answered when the server asks.
//
// The handshake is an explicit state machine: LastMessage is the state, and
// ProcessMessage admits a message only from the states its row names; any
// other message ends the handshake with unexpected_message.
//
// Checks of what the server sends, beyond the message layouts: the version,
// suite and compression must be among those offered and the suite allowed
// for the version; every ServerHello extension must answer one offered;
// the extended master secret and renegotiation states of a resumed session
// must not change; the downgrade marker of RFC 8446 is refused; the
// certificate's key must be the suite's kind; a DHE group must be at least
// MinDHKeySize and at most 10,000 bits with 1 < g, Ys < p - 1 (the size
// checked before any arithmetic with it); an ECDHE curve must be one
// offered and its point on the curve.
//
// Invariants: the ephemeral private values, the pre-master secret and the
// Diffie-Hellman values are wiped as soon as the key exchange is done
// (ClearHandshakeData), and the transcript and master secret when the
// handshake completes.
#pragma once

#include <memory>

#include "crypto/JxBigInteger.h"
#include "crypto/JxECCryptography.h"
#include "tls/JxHandshakeLayer.h"

namespace zq {

class TTLSHelloExtension;

class TClientHandshakeLayer : public THandshakeLayer {
 public:
  TClientHandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options);
  ~TClientHandshakeLayer() override;

  void ClearHandshakeData() override;
  void StartHandshake() override;
  void Renegotiate() override;
  void ProcessMessage(THandshakeMessage& message) override;
  void AfterMessage(TJxHandshakeType type) override;
  // The ClientHello sent names TLS 1.3 among its supported versions.
  bool OfferedTls13() const override;

  bool HelloRetryRequested = false;
  bool CertificateRequested = false;

  // The last completed handshake was abbreviated (a session resumed).
  bool SessionResumed() const { return resumed_; }

  // Whether this role offers TLS 1.3 when it is enabled; until it speaks
  // the TLS 1.3 flight, a ClientHello never names it.
  static constexpr bool SpeaksTls13() { return true; }

  // The ECDH shared secret of an own key pair and a peer's point: the x
  // coordinate padded to the field size, or X25519's 32 bytes (an all-zero
  // result raises seIllegalKeyShareParameters).
  static TBytes ComputeECDHSecret(const TJxECKeyData& own, const TJxCustomECPoint& peer);

 private:
  void SendClientHello();
  void PrepareGroupExtensions();
  void ProcessServerHello(THandshakeMessage& message);
  void ProcessServerKeyExchange(THandshakeMessage& message);
  void ProcessCertificateRequest(THandshakeMessage& message);
  void ProcessServerHelloDone(THandshakeMessage& message);
  void ProcessNewSessionTicket(THandshakeMessage& message);
  void ProcessHelloRequest(THandshakeMessage& message);
  void ProcessFinished(THandshakeMessage& message);
  // The server's certificate, then the check that its key suits the suite.
  void ProcessServerCertificate(THandshakeMessage& message);
  void SendClientFlight();
  void SendClientKeyExchange();
  void CompleteHandshake();
  // TLS 1.3.
  void ProcessMessage13(THandshakeMessage& message);
  void ProcessServerHello13(const TBytes& sessionId);
  void ProcessHelloRetryRequest();
  void ComputeSharedSecret();
  void ProcessEncryptedExtensions(THandshakeMessage& message);
  // Certificate and CertificateVerify when asked for, Finished; after
  // the handshake (post-handshake authentication) no resumption secret.
  void SendClientFinished(bool postHandshake = false);
  // psk_key_exchange_modes and pre_shared_key for the session's first
  // ticket, when it is still within its lifetime; false when none is
  // offered (both extensions are then removed).
  bool AddPskExtensions();
  // The checks every extension the server answered with must pass
  // (ServerHello, HelloRetryRequest and EncryptedExtensions alike).
  void CheckAnsweredExtension(TTLSHelloExtension* e, bool& sawMaxFragment, bool& sawRecordSizeLimit);
  // The protocols this side may use (TLS 1.3 only where its protocol
  // object exists).
  TJxSSLProtocols EnabledProtocols() const;
  [[noreturn]] void Unexpected();

  std::unique_ptr<TBigInteger> dhPrime_, dhGenerator_, dhServerPublic_;
  std::unique_ptr<TJxECKeyData> ephemeralKey_;
  std::unique_ptr<TJxCustomECPoint> serverPoint_;
  bool resumed_ = false;
  // The ClientHello on the wire offered a ticket.
  bool pskOffered_ = false;
  TJxSSLProtocol version_ = TJxSSLProtocol::spTls12;
};

}  // namespace zq
