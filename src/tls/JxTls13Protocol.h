// The TLS 1.3 protocol object: the key schedule of RFC 8446 section 7.1 on
// HKDF (RFC 5869), and the TLS 1.3 forms of the messages whose contents
// depend on the version: CertificateRequest, Certificate,
// CertificateVerify, Finished, NewSessionTicket and the pre_shared_key
// binders. The handshake layers decide when each step runs.
//
// The hash of every computation is SHA-384 for a SHA-384 suite and SHA-256
// otherwise; it follows the session's suite as it stands.
//
// Invariants:
// - The schedule moves early -> handshake -> application -> resumption;
//   Secret holds Derive-Secret(stage, "derived") between stages and the
//   master secret after the application stage, and is wiped after the
//   resumption secret is derived. Every stage secret (early, handshake) is
//   wiped as soon as the next value is derived from it.
// - A handshake traffic secret is emptied once its Finished has been
//   written or checked; every secret replaced (KeyUpdate) is wiped first.
// - PSK binders cover the transcript so far (after a HelloRetryRequest:
//   the synthetic message_hash and the retry request) followed by the
//   ClientHello up to its binders: never a stale or zeroed binder.
// - No early data: no early traffic secret, no external-PSK binder key, no
//   exporter secret.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/JxHMAC.h"
#include "tls/JxTlsProtocol.h"

namespace zq {

// HKDF-Expand (RFC 5869 section 2.3) as a byte stream: T(1), T(2), ...
// under an HMAC keyed with the pseudo-random key.
// More than the 255 blocks HKDF allows raises seInvalidInputArgs.
class THMACDeriveKeyBytes : public TBlockDeriveBytes {
 public:
  // A missing hash class or an empty key raises seInvalidInputArgs.
  THMACDeriveKeyBytes(THashClass hashClass, std::span<const uint8_t> info, const TBytes& key);
  ~THMACDeriveKeyBytes() override;
  THMACDeriveKeyBytes(const THMACDeriveKeyBytes&) = delete;
  THMACDeriveKeyBytes& operator=(const THMACDeriveKeyBytes&) = delete;

  // Back to T(1).
  void Reset();

 private:
  void NextBlock() override;
  TRef<THMAC> hmac_;
  TBytes info_;  // info, then the counter byte
  TBytes previous_;
};

class TTls13HandshakeProtocol : public THandshakeProtocolService {
 public:
  using THandshakeProtocolService::THandshakeProtocolService;
  ~TTls13HandshakeProtocol() override;

  void RestartTranscript() override;
  std::unique_ptr<TCipherSuite> CreateCipherSuite(TJxSSLCipherAlgorithm suite, int direction) override;
  void SaveTranscriptHash() override;
  void ComputeEarlySecret(const TBytes& psk) override;
  void ComputeHandshakeSecret(const TBytes& shared) override;
  void ComputeApplicationSecrets() override;
  void ComputeResumptionSecret() override;
  void UpdateClientTrafficSecret() override;
  void UpdateServerTrafficSecret() override;
  void ComputeMasterSecret(const TBytes&, const TBytes&, std::string_view) override {}
  void WriteCertificateRequest(THandshakeMessage& message, const TJxDistinguishedNameDerList* authorities) override;
  std::unique_ptr<TJxDistinguishedNameDerList> ReadCertificateRequest(THandshakeMessage& message) override;
  void WriteCertificateList(THandshakeMessage& message, const TJxTlsCertificateList* list) override;
  void ReadCertificateList(THandshakeMessage& message, TJxTlsCertificateList& list) override;
  void WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void VerifyCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void WriteFinished(THandshakeMessage& message) override;
  void CheckFinished(const uint8_t* data, int32_t count) override;
  void WriteNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) override;
  void ReadNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) override;
  int SelectResumptionTicket(const THandshakeMessage& clientHello, const TTLSHelloExtensions& extensions,
                             TJxSSLSessionInfo& session) override;
  void WriteBinders(THandshakeMessage& message, const TBytes& resumptionSecret, const TBytes& nonce) override;
  TRef<THashAlgorithm> CreateHandshakeHash() override;
  TJxSSLProtocol GetProtocol() const override { return TJxSSLProtocol::spTls13; }

  // --- the RFC 8446 section 7.1 functions ---
  TBytes HKDFExtract(const TBytes& salt, const TBytes& ikm) const;
  TBytes HKDFExpand(const TBytes& prk, std::span<const uint8_t> info, int32_t length) const;
  // A context over 255 bytes sends decode_error (seInvalidInputArgs).
  TBytes HKDFExpandLabel(const TBytes& secret, std::string_view label, std::span<const uint8_t> context,
                         int32_t length);
  TBytes DeriveSecret(const TBytes& secret, std::string_view label, std::span<const uint8_t> transcriptHash);
  const TBytes& GetEmptyHash();
  int32_t GetHashSize() const;
  THashClass GetHashClass() const;
  // The binder of one ticket: the PSK from the resumption secret and the
  // ticket nonce, the early secret from it, then HMAC(binder finished key,
  // Hash(transcript so far || partial ClientHello)).
  TBytes ComputeBinder(const TBytes& resumptionSecret, const TBytes& nonce, std::span<const uint8_t> partialHello);
  // The same from the PSK itself.
  TBytes ComputeBinderFromPsk(const TBytes& psk, std::span<const uint8_t> partialHello);
  // The transcript hash of the suite's hash as it stands.
  const TBytes& TranscriptHash();

  // The schedule's state, for the handshake layers and their tests.
  const TBytes& Secret() const { return secret_; }
  const TBytes& BinderKey() const { return binderKey_; }
  const TBytes& ClientTrafficSecret() const { return clientTrafficSecret_; }
  const TBytes& ServerTrafficSecret() const { return serverTrafficSecret_; }
  const TBytes& ClientHandshakeTrafficSecret() const { return clientHandshakeTrafficSecret_; }
  const TBytes& ServerHandshakeTrafficSecret() const { return serverHandshakeTrafficSecret_; }
  const TBytes& ClientApplicationTrafficSecret() const { return clientApplicationTrafficSecret_; }
  const TBytes& ServerApplicationTrafficSecret() const { return serverApplicationTrafficSecret_; }
  const TBytes& ResumptionMasterSecret() const { return resumptionMasterSecret_; }
  const TBytes& CertificateRequestContext() const { return certificateRequestContext_; }
  // Installs known traffic secrets (a captured session's, in tests).
  void SetTrafficSecrets(const TBytes& clientSecret, const TBytes& serverSecret, bool handshake);

 private:
  // A fresh hash object of the suite's hash.
  TRef<THashAlgorithm> NewHash() const;
  TBytes FinishedValue(const TBytes& base);
  void WipeAll();

  TBytes emptyHash_;
  TBytes savedTranscriptHash_;
  TBytes secret_;
  TBytes binderKey_;
  TBytes binderFinishedKey_;
  TBytes clientTrafficSecret_, serverTrafficSecret_;
  TBytes clientHandshakeTrafficSecret_, serverHandshakeTrafficSecret_;
  TBytes clientApplicationTrafficSecret_, serverApplicationTrafficSecret_;
  TBytes resumptionMasterSecret_;
  TBytes certificateRequestContext_;
  TBytes peerCertificateRequestContext_;
  // The schemes the peer's CertificateRequest named (signature_algorithms):
  // the client's CertificateVerify uses one of them.
  std::vector<TJxSSLSignatureScheme> peerRequestSchemes_;
};

}  // namespace zq
