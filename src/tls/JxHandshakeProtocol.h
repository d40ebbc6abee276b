// THandshakeProtocolService: the base of the per-version protocol objects a
// handshake layer delegates to. It owns the handshake transcript (every
// message sent or received, hashed on demand), the master secret, the
// version-independent message bodies (certificate lists, CertificateRequest,
// the MD5+SHA-1 signatures of SSL 3.0 to TLS 1.1) and the session tickets a
// server issues: 192-byte blobs, AES-128-CBC encrypted and HMAC-SHA-256
// authenticated under process-wide keys that rotate daily.
//
// Invariants: the transcript and master secret are overwritten with zeros
// by ClearSecrets and at destruction, and move (not copy) to the protocol
// object of another version. Ticket MACs are compared in constant time; a
// ticket problem never raises, it only refuses the ticket. Ticket ages are
// unsigned 32-bit arithmetic (exact across the wrap).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/JxCipherSuites.h"
#include "crypto/JxHashAlgorithm.h"
#include "tls/JxHandshakeLayer.h"
#include "tls/JxSSLExtensions.h"

namespace zq {

// Directions of CreateCipherSuite.
enum : int { kDirectionWrite = 0, kDirectionRead = 1, kDirectionBoth = 2 };

// The DER encodings of distinguished names (a CertificateRequest's
// certificate_authorities).
using TJxDistinguishedNameDerList = std::vector<TBytes>;

class THandshakeProtocolService {
 public:
  static constexpr int32_t kTicketSize = 192;

  THandshakeProtocolService(THandshakeLayer* owner, bool serverSide);
  virtual ~THandshakeProtocolService();
  THandshakeProtocolService(const THandshakeProtocolService&) = delete;
  THandshakeProtocolService& operator=(const THandshakeProtocolService&) = delete;

  // Takes over the transcript and master secret of the object this one
  // replaces (the source keeps empty arrays).
  void TakeOver(THandshakeProtocolService& source);

  // --- version-specific (empty or abstract here) ---
  virtual void RestartTranscript() {}
  virtual std::unique_ptr<TCipherSuite> CreateCipherSuite(TJxSSLCipherAlgorithm suite, int direction) = 0;
  virtual void SaveTranscriptHash() {}
  virtual void ComputeEarlySecret(const TBytes&) {}
  virtual void ComputeHandshakeSecret(const TBytes&) {}
  virtual void ComputeApplicationSecrets() {}
  virtual void ComputeResumptionSecret() {}
  virtual void UpdateClientTrafficSecret() {}
  virtual void UpdateServerTrafficSecret() {}
  virtual void ComputeMasterSecret(const TBytes& preMasterSecret, const TBytes& seed, std::string_view label) = 0;
  virtual void WriteCertificateRequest(THandshakeMessage& message, const TJxDistinguishedNameDerList* authorities);
  // The authorities (possibly empty), or null when the server names none of
  // the signing types this side can use.
  virtual std::unique_ptr<TJxDistinguishedNameDerList> ReadCertificateRequest(THandshakeMessage& message);
  virtual void WriteSignatureSchemes(THandshakeMessage&) {}
  virtual void ReadSignatureSchemes(THandshakeMessage&) {}
  virtual void WriteCertificateList(THandshakeMessage& message, const TJxTlsCertificateList* list);
  virtual void ReadCertificateList(THandshakeMessage& message, TJxTlsCertificateList& list);
  virtual void WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate);
  virtual void SignServerKeyExchange(THandshakeMessage& message, const TJxTlsCertificate* certificate);
  // The parameters end at the message's read position.
  virtual void VerifyServerKeyExchange(THandshakeMessage& message, const TJxTlsCertificate* certificate);
  virtual void VerifyCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate);
  virtual void WriteFinished(THandshakeMessage& message) = 0;
  virtual void CheckFinished(const uint8_t* data, int32_t count) = 0;
  virtual void WriteNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session);
  virtual void ReadNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session);
  // Below TLS 1.3: 0 when the ClientHello's SessionTicket extension holds a
  // ticket this server accepts (its master secret is taken over), else -1.
  // TLS 1.3: the index of the pre_shared_key identity accepted, or -1.
  virtual int SelectResumptionTicket(const THandshakeMessage& clientHello, const TTLSHelloExtensions& extensions,
                                     TJxSSLSessionInfo& session);
  // TLS 1.3 client: fills the binder reserved at the end of a completed
  // ClientHello with one pre_shared_key identity (the ticket's resumption
  // secret and nonce).
  virtual void WriteBinders(THandshakeMessage&, const TBytes& /*resumptionSecret*/, const TBytes& /*nonce*/) {}
  virtual TRef<THashAlgorithm> CreateHandshakeHash() = 0;
  virtual TJxSSLProtocol GetProtocol() const = 0;

  // --- shared ---
  THandshakeLayer* Owner() const { return owner_; }
  bool ServerSide() const { return serverSide_; }
  TJxSSLCipherAlgorithm GetCipherAlgorithm() const;
  void ClearSecrets();
  void SetMasterSecret(const TBytes& secret);
  const TBytes& MasterSecret() const { return masterSecret_; }
  void AddMessage(const THandshakeMessage& message);
  void AddHandshakeData(const uint8_t* data, int32_t count);
  std::span<const uint8_t> Transcript() const { return {transcript_.data(), static_cast<size_t>(transcriptLength_)}; }
  // The transcript's hash as it stands (computed again only after new
  // messages).
  const TBytes& GetHandshakeHash();
  // Master secret from the pre-master secret: extended (RFC 7627) when the
  // layer uses extended_master_secret; kept in the session for resumption
  // when the server gave a ticket extension or a session id.
  void CalcMasterSecret(const TBytes& preMasterSecret);

  // Tickets (server).
  std::unique_ptr<TJxNewSessionTicketExt> CreateNewSessionTicket(TJxSSLSessionInfo& session);
  bool DecryptSessionTicket(const TBytes& ticket, TJxSSLSessionInfo& session, uint32_t obfuscatedAge = 0);

 protected:
  // The layer's SendAlert.
  [[noreturn]] void Alert(TJxAlertDescription alert, TJxErrorCode code);
  // The index-th (from 1) certificate of a received list: one that does
  // not decode is a decode_error (seInvalidMessage), one whose key is
  // beyond the key bounds a bad_certificate with the reason (seBrokenKey).
  std::shared_ptr<TJxTlsCertificate> ImportReceivedCertificate(std::span<const uint8_t> der, size_t index);
  // MD5 and SHA-1 of the given parts, concatenated (the signature digest
  // before TLS 1.2).
  TBytes Md5Sha1(std::initializer_list<std::span<const uint8_t>> parts) const;

  THandshakeLayer* owner_;
  bool serverSide_;
  TBytes transcript_;
  int32_t transcriptLength_ = 0;
  int32_t hashedLength_ = -1;
  TBytes transcriptHash_;
  TBytes masterSecret_;
  TRef<THashAlgorithm> hashObject_;
};

// The protocol object of a version (TLS 1.0 to 1.2 here); null for a
// version whose protocol object is not available.
std::unique_ptr<THandshakeProtocolService> CreateHandshakeProtocol(TJxSSLProtocol protocol, THandshakeLayer* owner,
                                                                   bool serverSide);

// The process-wide ticket keys: the current pair, rotated after 86400
// seconds (the previous pair stays valid for one more period). For tests:
// force a rotation now.
void RotateTicketKeysForTesting();

}  // namespace zq
