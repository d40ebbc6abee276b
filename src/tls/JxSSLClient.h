// TJxSSLClient: the TLS client as a component. It owns one secure
// connection (JxSecureSocket.h): a socket of its own over TCP or the HTTP
// tunnel (Connect), or a connection over two callbacks of the caller
// (TJxSSLClientUtils::ConnectOverLink). A connection starts in plain mode;
// SetIsSecure(true) builds the TLS settings from the component and runs the
// handshake on the open connection. Also here: TJxSSLSecurityOptions (the
// certificate-check switches and the switches that add or remove hello
// extensions), TJxSSLClientOptions (a settings bundle copied into a client)
// and the default cipher-suite list.
//
// Certificate checking: the server's chain is checked against the CA
// certificate named in the storage (or given as an object), the system
// stores, or the storage itself (TrustStorageCertificates); the name the
// certificate must carry is SecurityOptions.ServerName when set, else the
// host connected to. Every finding fails the handshake unless an Ignore
// switch covers it or TrustServerCertificate turns the check off.
//
// Invariants: settings that shape the handshake cannot change while TLS is
// active, nor the target while connected (seClientOpened). The connection
// is freed before anything it refers to (storages, certificates, lists).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/JxCRL.h"
#include "pki/JxStorage.h"
#include "support/JxThread.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxSSLTypes.h"
#include "tls/JxSecureSocket.h"

namespace zq {

class TJxSSLClient;

// The user's check of the server certificate: the leaf, the chain that was
// checked (leaf first) and the findings, which it may change.
using TJxRemoteCertificateValidationEvent =
    std::function<void(const void* sender, TJxCertificate* remoteCertificate,
                       const std::vector<TJxCertificate*>& certificateList, TJxCertificateStatusSet& errors)>;

// The default suites of the TLS client, in order of preference.
const std::vector<TJxSSLCipherAlgorithm>& DefaultClientCipherSuites();
// The same list as the component's collection.
void FillDefaultCipherSuites(TJxSSLCipherSuites& suites, const std::vector<TJxSSLCipherAlgorithm>& list);

class TJxSSLSecurityOptions {
 public:
  // Works on the extension list (not owned; required).
  explicit TJxSSLSecurityOptions(TTLSHelloExtensions* extensions);
  TJxSSLSecurityOptions(const TJxSSLSecurityOptions&) = delete;
  TJxSSLSecurityOptions& operator=(const TJxSSLSecurityOptions&) = delete;

  bool AllowLoadCRLByHttp = true;
  bool DisableCRLValidation = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  bool TrustStorageCertificates = false;
  bool UseClientInitiatedRenegotiation = false;
  // The host name sent in server_name and checked in the certificate.
  std::string ServerName;
  // Subject parts the certificate must carry (checked by the TLS I/O
  // handler).
  std::string ServerCertificateDN;

  // Views of the extension list.
  bool GetUseExtendedMasterSecret() const;
  void SetUseExtendedMasterSecret(bool value);
  bool GetUseSecureSessionResumption() const;
  void SetUseSecureSessionResumption(bool value);
  bool GetUseSecureRenegotiation() const;
  void SetUseSecureRenegotiation(bool value);
  bool GetUseSignatureAlgorithmsExtension() const;
  void SetUseSignatureAlgorithmsExtension(bool value);

  void Assign(const TJxSSLSecurityOptions& source);
  TTLSHelloExtensions& Extensions() const { return *extensions_; }

 private:
  TTLSHelloExtensions* extensions_;
};

// Everything a client takes from AssignOptions.
class TJxSSLClientOptions {
 public:
  TJxSSLClientOptions();
  TJxSSLClientOptions(const TJxSSLClientOptions&) = delete;
  TJxSSLClientOptions& operator=(const TJxSSLClientOptions&) = delete;

  std::vector<TJxSSLCipherAlgorithm> CipherSuites;
  TJxSSLProtocols Protocols;
  TJxStorage* Storage = nullptr;
  std::string ClientCertificateName;
  std::string CACertificateName;
  bool AllowLoadCRLByHttp = true;
  bool DisableCRLValidation = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  bool TrustStorageCertificates = false;
  bool UseClientInitiatedRenegotiation = false;
  std::string ServerName;
  bool UseSecureSessionResumption = false;
  bool DisableInsertEmptyFragment = false;
  TTLSHelloExtensions& HelloExtensions() { return *extensions_; }
  TJxRemoteCertificateValidationEvent OnServerCertificateValidation;
  TJxObtainCRLEvent OnObtainCRL;

  void Assign(const TJxSSLClientOptions& source);

 private:
  std::unique_ptr<TTLSHelloExtensions> extensions_;
};

class TJxSSLClient {
 public:
  using TNotifyEvent = std::function<void(TJxSSLClient* sender)>;
  using TErrorEvent = std::function<void(TJxSSLClient* sender, const std::exception& error)>;

  TJxSSLClient();
  ~TJxSSLClient();
  TJxSSLClient(const TJxSSLClient&) = delete;
  TJxSSLClient& operator=(const TJxSSLClient&) = delete;

  // --- settings ---
  const std::string& BindAddress() const { return bindAddress_; }
  void SetBindAddress(const std::string& value);
  const std::string& HostName() const { return hostName_; }
  void SetHostName(const std::string& value);
  int32_t Port() const { return port_; }
  void SetPort(int32_t value);
  // Seconds; also the receive time-out of the connection; applies at once.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  THttpOptions& HttpOptions() { return *httpOptions_; }
  TProxyOptions& ProxyOptions() { return *proxyOptions_; }
  bool BackgroundReceive() const { return backgroundReceive_; }
  void SetBackgroundReceive(bool value);
  const std::string& CertName() const { return certName_; }
  void SetCertName(const std::string& value);
  const std::string& CACertName() const { return caCertName_; }
  void SetCACertName(const std::string& value);
  TJxStorage* Storage() const { return storage_; }
  // Disconnects first.
  void SetStorage(TJxStorage* value);
  // The storage owned by this client (a file or wallet storage made for
  // it); also set as Storage.
  void SetOwnedStorage(std::unique_ptr<TJxStorage> storage);
  // Certificates given as objects rather than storage names (files read
  // by the TLS I/O handler); owned. The client certificate needs its
  // private key.
  void SetCACertificate(std::unique_ptr<TJxCertificate> certificate);
  void SetCertificate(std::unique_ptr<TJxCertificate> certificate);
  TJxCertificate* CACertificateObject() const { return caCertificate_.get(); }
  TJxCertificate* CertificateObject() const { return certificate_.get(); }
  TJxSSLCipherSuites& CipherSuites() { return *cipherSuites_; }
  void SetCipherSuites(const std::vector<TJxSSLCipherAlgorithm>& suites);
  TJxCompression Compression() const { return compression_; }
  void SetCompression(TJxCompression value);
  TJxSSLProtocols Protocols() const { return protocols_; }
  void SetProtocols(TJxSSLProtocols value);
  bool DisableInsertEmptyFragment() const { return disableInsertEmptyFragment_; }
  void SetDisableInsertEmptyFragment(bool value);
  bool DisableCloseSocketOnShutdownAlert() const { return disableCloseSocketOnShutdownAlert_; }
  void SetDisableCloseSocketOnShutdownAlert(bool value);
  int32_t MinDHKeySize() const { return minDHKeySize_; }
  void SetMinDHKeySize(int32_t bits);
  TJxSSLSecurityOptions& SecurityOptions() { return *securityOptions_; }
  TTLSHelloExtensions& ClientHelloExtensions() { return *helloExtensions_; }
  TTLSHelloExtensions& ServerHelloExtensions() { return *serverHelloExtensions_; }
  TJxEventCallMode EventsCallMode() const { return eventsCallMode_; }
  void SetEventsCallMode(TJxEventCallMode value);
  TIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion value);
  const std::string& UserAgent() const { return userAgent_; }
  void SetUserAgent(const std::string& value) { userAgent_ = value; }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TJxRemoteCertificateValidationEvent OnServerCertificateValidation;
  TJxObtainCRLEvent OnObtainCRL;
  TErrorEvent OnAsyncError;
  TNotifyEvent GetOnAsyncReceive() const { return onAsyncReceive_; }
  void SetOnAsyncReceive(TNotifyEvent event);

  // --- connection ---
  void Connect() { SetConnected(true, nullptr); }
  void Disconnect() { SetConnected(false, nullptr); }
  void ConnectCancellable(CancellationToken* token) { SetConnected(true, token); }
  bool GetConnected() const;
  void SetConnected(bool value, CancellationToken* token);
  void SetIsSecure(bool value);
  bool GetIsSecure() const;
  void Renegotiate();
  int32_t Read(uint8_t* buffer, int32_t count);
  int32_t ReadNoWait(uint8_t* buffer, int32_t count);
  int32_t Write(const uint8_t* buffer, int32_t count);
  bool WaitForData(int32_t timeoutMs);
  // A session to resume on the next SetIsSecure(true).
  void SetSessionInfo(const TJxSSLSessionInfo* value);
  // A copy of the session of the live TLS connection (null before TLS).
  std::unique_ptr<TJxSSLSessionInfo> GetSessionInfo() const;
  // The live connection's last handshake resumed a session.
  bool SessionResumed() const;
  // The pending error of the connection, or null.
  std::exception_ptr GetLastException() const;
  void AssignOptions(const TJxSSLClientOptions& options);
  // Copies the settings into another client.
  void AssignTo(TJxSSLClient& dest) const;
  TCustomSecureConnection* Connection() const { return connection_.get(); }

 private:
  friend class TJxSSLClientUtils;

  void DoConnect(CancellationToken* token);
  void DoDisconnect();
  void CheckCertificates();
  void CheckNotConnected() const;
  void CheckNotSecure() const;
  // The client certificate chosen for a server's CertificateRequest.
  void SelectClientCertificate(const std::vector<TBytes>& authorities, TJxTlsCertificateList& chain);
  void RelayAsyncReceive();
  void NotifyAsyncReceive();
  // Wires a new connection's callbacks.
  void PrepareConnection(TCustomSecureConnection& c);
  bool ClosedForReading() const;

  std::string bindAddress_, hostName_, userAgent_;
  int32_t port_ = 0;
  int32_t timeout_ = 30;
  std::unique_ptr<TProxyOptions> proxyOptions_;
  std::unique_ptr<THttpOptions> httpOptions_;
  bool backgroundReceive_ = true;
  std::unique_ptr<TJxSSLSessionInfo> sessionInfo_;
  std::string certName_, caCertName_;
  TJxStorage* storage_ = nullptr;
  std::unique_ptr<TJxStorage> ownedStorage_;
  std::unique_ptr<TJxCertificate> caCertificate_, certificate_;
  std::unique_ptr<TJxSSLCipherSuites> cipherSuites_;
  TJxCompression compression_ = TJxCompression::csNone;
  TJxSSLProtocols protocols_;
  bool disableInsertEmptyFragment_ = false;
  bool disableCloseSocketOnShutdownAlert_ = false;
  int32_t minDHKeySize_ = 1024;
  std::unique_ptr<TTLSHelloExtensions> helloExtensions_, serverHelloExtensions_;
  std::unique_ptr<TJxSSLSecurityOptions> securityOptions_;
  TJxEventCallMode eventsCallMode_ = TJxEventCallMode::ecAsynchronous;
  TIPVersion ipVersion_ = TIPVersion::ivIPv4;
  TNotifyEvent onAsyncReceive_;
  std::atomic<bool> relayPosted_{false};
  std::unique_ptr<TCustomSecureConnection> connection_;
};

class TJxSSLClientUtils {
 public:
  // Connects the client over a link of the caller: OnReceive returns the
  // bytes read (below 1: the link is closed), OnSend sends them all.
  static void ConnectOverLink(TJxSSLClient& client, TSecureConnection::TReceiveEvent onReceive,
                              TSecureConnection::TSendEvent onSend);
};

}  // namespace zq
