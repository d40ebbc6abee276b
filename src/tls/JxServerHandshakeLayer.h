// TServerHandshakeLayer: the server role of a TLS handshake, SSL 3.0 to
// TLS 1.3. It answers a ClientHello: version (supported_versions for TLS
// 1.3), suite in the client's order among those configured, compression,
// extensions; runs the server side of the RSA, DHE (RFC 7919 groups), ECDHE
// and TLS 1.3 key exchanges (with one HelloRetryRequest at most), issues
// session tickets under the process-wide ticket keys and accepts them for
// resumption (a ticket below TLS 1.3, a pre_shared_key identity whose
// binder verifies in TLS 1.3). Session IDs are never used for resumption.
//
// The handshake is an explicit state machine: LastMessage is the state and
// ProcessMessage admits a message only from the states its row names; any
// other message ends the handshake with unexpected_message.
//
// Checks of what the client sends: a session ID of at most 32 bytes, at
// least one suite, one to three compression methods, pre_shared_key last,
// the TLS 1.3 extensions present, a key share for the group chosen, FFDHE
// values in 2..p-1 and no all-zero X25519 result. A failed RSA decryption
// of the pre-master secret never raises: a random one takes its place and
// the Finished check fails (RFC 5246 7.4.7.1).
//
// Invariants: the ephemeral private values and the pre-master secret are
// wiped as soon as the shared secret is derived (ClearHandshakeData), the
// transcript and master secret once the handshake completes; at most one
// HelloRetryRequest is sent per handshake.
#pragma once

#include <memory>

#include "crypto/JxBigInteger.h"
#include "crypto/JxECCryptography.h"
#include "tls/JxHandshakeLayer.h"

namespace zq {

class TServerHandshakeLayer : public THandshakeLayer {
 public:
  TServerHandshakeLayer(TRecordLayer* recordLayer, TJxSecurityOptions* options);
  ~TServerHandshakeLayer() override;

  void Reset() override;
  void ClearHandshakeData() override;
  // A server waits for the ClientHello.
  void StartHandshake() override {}
  // A HelloRequest (below TLS 1.3).
  void Renegotiate() override;
  void ProcessMessage(THandshakeMessage& message) override;
  void AfterMessage(TJxHandshakeType type) override;

  bool HelloRetryRequestSent = false;
  // The version from the ClientHello (the highest common one when the
  // client sent supported_versions).
  TJxSSLProtocol ClientVersion = TJxSSLProtocol::spSsl3;
  // The last completed handshake resumed a session.
  bool SessionResumed() const { return resumed_; }

 private:
  void ProcessClientHello(THandshakeMessage& message);
  void CheckResumption(const THandshakeMessage& message);
  void ChooseGroup13();
  void SendServerHello();
  void SendServerFlight();
  void SendServerFlight13();
  void ComputeSharedSecret13();
  void SendServerKeyExchange();
  void ProcessClientKeyExchange(THandshakeMessage& message);
  void ProcessClientFinished(THandshakeMessage& message);
  void FinishHandshake();
  void SendNewSessionTicket();
  void SendCertificateRequest();
  void SendEmpty(TJxHandshakeType type);
  [[noreturn]] void Unexpected();

  TBytes preMasterSecret_;
  std::unique_ptr<TBigInteger> dhPrime_, dhPrivate_;
  std::unique_ptr<TJxECKeyData> ecdhKey_;
  std::unique_ptr<TJxSSLSessionInfo> resumedSession_;
  bool signatureAlgorithmsOffered_ = false;
  bool supportedGroupsOffered_ = false;
  bool keyShareOffered_ = false;
  bool ignoreHello_ = false;       // a ClientHello after the handshake, not answered
  bool certificateRequested_ = false;
  bool resumed_ = false;
  bool renegotiationInfoOwn_ = false;
};

}  // namespace zq
