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

#include "pki/JxCertificate.h"
#include "tls/JxSSLTypes.h"
#include "tls/JxTlsCertificate.h"

namespace zq {

class TJxStorage;
class TTLSHelloExtensions;

// A certificate chain as the handshake sends or receives it, leaf first.
using TJxTlsCertificateList = std::vector<std::shared_ptr<TJxTlsCertificate>>;

// Extended-master-secret treatment of a server.
enum : uint8_t { kEmsOff = 0, kEmsWhenOffered = 1, kEmsRequired = 2 };

struct TJxSecuritySettings {
  // Asked for the local certificate chain (leaf first).
  // Asked with the certificate authorities a server's CertificateRequest
  // names (DER distinguished names, possibly none).
  using TCertificateRequestEvent =
      std::function<void(TObject* sender, const std::vector<TBytes>& authorities, TJxTlsCertificateList& chain)>;
  using TRemoteCertificateValidationEvent =
      std::function<void(TObject* sender, const TJxTlsCertificate* remote, const TJxTlsCertificateList& chain,
                         TJxCertificateStatusSet& errors)>;
  using TCertificateValidationNeededEvent = std::function<void(TObject* sender, bool& validate)>;
  using TObtainCRLEvent = TJxObtainCRLEvent;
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
  TJxStorage* TrustedStorage = nullptr;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  // The name the server's certificate must carry (a DNS name or an IP
  // address in text form); empty: no name check.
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
