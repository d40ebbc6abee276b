// TJxSecurityOptions: the settings of one secure connection. The TLS client
// component fills one when it switches TLS on; the handshake layer, its
// protocol objects, the record layer and the controller read it.
//
// Invariants: the options only refer to the extension lists, certificates,
// storage and saved session they name (never own or free them); AssignTo
// copies the suite array and every value, and shares those references.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls/JxSSLTypes.h"
#include "tls/JxTlsCertificate.h"

namespace zq {

class TTLSHelloExtensions;

// Bit n for TJxCertificateStatus ordinal n (csOtherError 1 .. csInvalidSignature 15).
using TJxCertificateStatusSet = uint16_t;
using TJxCertificateList = std::vector<std::shared_ptr<TJxTlsCertificate>>;

// Extended-master-secret treatment of a server.
enum : uint8_t { kEmsOff = 0, kEmsWhenOffered = 1, kEmsRequired = 2 };

struct TJxSecuritySettings {
  // Asked for the local certificate chain (leaf first).
  using TCertificateRequestEvent = std::function<void(TObject* sender, TJxCertificateList& chain)>;
  using TRemoteCertificateValidationEvent =
      std::function<void(TObject* sender, const TJxTlsCertificate* remote, const TJxCertificateList& chain,
                         TJxCertificateStatusSet& errors)>;
  using TCertificateValidationNeededEvent = std::function<void(TObject* sender, bool& validate)>;
  using TObtainCRLEvent = std::function<void(TObject* sender, const TJxTlsCertificate* certificate)>;
  using TClientHelloEvent = std::function<void(TObject* sender, bool& reject)>;
  // Server ticket hooks replacing the built-in ticket protection.
  using TEncryptTicketEvent = std::function<void(TObject* sender, const TJxSSLSessionInfo& session, TBytes& ticket)>;
  using TDecryptTicketEvent =
      std::function<void(TObject* sender, const TBytes& ticket, TJxSSLSessionInfo& session, bool& accepted)>;
  using TGetTicketKeysEvent = std::function<void(TObject* sender, TBytes& keyName, TBytes& key)>;
  using TFindTicketKeyEvent = std::function<void(TObject* sender, const TBytes& ticket, TBytes& key)>;

  std::vector<TJxSSLCipherAlgorithm> CipherAlgorithms;
  TJxCompression Compression = TJxCompression::csNone;
  TJxSSLProtocols Protocols = 0;
  bool IsServer = false;
  TCertificateRequestEvent OnCertificateRequest;
  TRemoteCertificateValidationEvent OnRemoteCertificateValidation;
  TObtainCRLEvent OnObtainCRL;
  TCertificateValidationNeededEvent OnCertificateValidationNeeded;
  std::shared_ptr<TJxTlsCertificate> CACertificate;
  TObject* TrustedStorage = nullptr;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  std::string HostName;
  bool CheckReceivedChain = false;
  bool DisableInsertEmptyFragment = false;
  bool DisableCloseSocketOnShutdownAlert = false;
  bool BackgroundReceive = false;
  bool BackgroundProcessing = false;
  int32_t MinDHKeySize = 1024;
  bool UseClientInitiatedRenegotiation = false;
  int32_t ReceiveTimeout = 0;  // milliseconds
  uint8_t ExtendedMasterSecretMode = kEmsWhenOffered;
  TTLSHelloExtensions* ClientHelloExtensions = nullptr;
  TTLSHelloExtensions* ServerHelloExtensions = nullptr;
  TJxSSLSessionInfo* SessionInfo = nullptr;
  bool AllowRenegotiation = false;
  int32_t RecordSizeLimit = 0;
  TObject* CertificateAuthorities = nullptr;
  bool RequestClientCertificate = false;
  int32_t TicketLifetime = 600;  // seconds
  int32_t TicketCount = 0;
  uint32_t NamedGroups = 0x7FF00F01u;
  TClientHelloEvent OnClientHello;
  TEncryptTicketEvent OnEncryptTicket;
  TDecryptTicketEvent OnDecryptTicket;
  TGetTicketKeysEvent OnGetTicketKeys;
  TFindTicketKeyEvent OnFindTicketKey;

};

class TJxSecurityOptions : public TJxPersistent, public TJxSecuritySettings {
  ZQ_CLASS(TJxSecurityOptions, TJxPersistent)

 public:
  static constexpr int32_t kMaxTicketLifetime = 604800;  // 7 days

  void AssignTo(TJxSecurityOptions& dest) const;
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;
  bool HasProtocol(TJxSSLProtocol p) const { return (Protocols & ProtocolBit(p)) != 0; }
};

}  // namespace zq
