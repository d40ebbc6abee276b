// TSSLIOHandler: the I/O handler through which a database connection runs
// over TLS. The session wraps it in a TZqVioHandler; Connect makes one TLS
// client per connection (the handle), configured from the handler's
// settings and the connection's TSSLOptions, and opens it in plain mode
// (over TCP, or over InternalIOHandler when another handler carries the
// connection); the session switches TLS on in-band with SetIsSecure.
//
// Database settings, and how they differ from a general TLS client:
// - Protocols: TLS 1.2 (and TLS 1.3 where its protocol object exists);
//   TLS 1.0 and 1.1 are not offered (RFC 8996).
// - Suites: "SSL Cipher List" when given (OpenSSL names such as
//   ECDHE-RSA-AES128-GCM-SHA256, IANA names, or this library's suite
//   names, separated by ':', ',', ';' or blanks; DEFAULT or HIGH stand for
//   the default list, ALL for every suite the client knows; names of
//   suites this library lacks and OpenSSL's '!', '-', '+' and '@' terms
//   are skipped; a list that names no known suite is an error), else the
//   default list, which leaves out 3DES and RC4.
// - The server's certificate is checked by default: chain to the CA file
//   (or the system's trust anchors), validity, CA constraints, and the host
//   name connected to (ServerName when one is given). "Trust Server
//   Certificate" turns every check off; the "Ignore Server Certificate ..."
//   keys turn single checks off. Giving a CA file never turns a check off.
// - Certificates and keys come from files (CA, Cert, Key with KeyPassword),
//   the handler's Storage (CertName, CACertName), or an Oracle wallet.
//
// Invariants: the handler keeps no per-connection state beyond the last
// client's address (informative); each handle owns its client and, over an
// inner handler, the transport to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/JxSSLClient.h"
#include "transport/ZqIOHandler.h"

namespace zq {

// The suites a cipher list names (see the file comment); raises EJxError
// (seInvalidCipherAlgorithm) with the list in the message when it names
// none this library has.
std::vector<TJxSSLCipherAlgorithm> ParseCipherList(std::string_view list);
// The default suites of the database road.
const std::vector<TJxSSLCipherAlgorithm>& DefaultDatabaseCipherSuites();

// The configured subject check: the certificate's subject text (RDNs
// joined by "; ") against a list of "type=value" parts separated by ",",
// in any order, exact text (ST= counts as S=). True when they match.
bool SubjectMatchesList(const std::string& subjectText, const std::string& list);

class TSSLIOHandle : public TZqIOHandle {
 public:
  ~TSSLIOHandle() override;
  TJxSSLClient& Client() const { return *client_; }

 private:
  friend class TSSLIOHandler;
  std::unique_ptr<TZqVioHandler> innerVio_;
  std::unique_ptr<TJxSSLClient> client_;
};

class TSSLIOHandler : public TZqIOHandler {
 public:
  TSSLIOHandler();
  ~TSSLIOHandler() override;

  // --- settings ---
  TJxSSLCipherSuites& CipherSuites() { return *cipherSuites_; }
  TJxSSLProtocols Protocols = 0;
  TJxStorage* Storage = nullptr;  // not owned
  std::string CertName;
  std::string CACertName;
  TJxRemoteCertificateValidationEvent OnServerCertificateValidation;
  TTLSHelloExtensions& HelloExtensions() { return *helloExtensions_; }
  TJxSSLSecurityOptions& SecurityOptions() { return *securityOptions_; }
  bool DisableInsertEmptyFragment = true;
  // Another handler that carries the connection (not owned); the session
  // sets it through SetInternalIOHandler.
  TZqIOHandler* InternalIOHandler = nullptr;
  // The client of the last Connect (informative; not owned).
  const TJxSSLClient* LastClient() const { return lastClient_; }

  // --- the I/O-handler contract ---
  std::string GetHandlerType() const override { return "ssl"; }
  void SetInternalIOHandler(TZqIOHandler* handler) override { InternalIOHandler = handler; }
  std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port, const THttpOptions* httpOptions,
                                       const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                       const TSSHOptions* sshOptions, TIPVersion ipVersion) override;
  void Disconnect(TZqIOHandle* handle) override;
  void Renegotiate(TZqIOHandle* handle) override;
  void SetIsSecure(TZqIOHandle* handle, bool value) override;
  bool GetIsSecure(TZqIOHandle* handle) override;
  int32_t ReadNoWait(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Read(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(TZqIOHandle* handle, const uint8_t* buffer, int32_t offset, int32_t count) override;
  bool WaitForData(TZqIOHandle* handle, int32_t timeout) override;
  int32_t GetTimeout(TZqIOHandle* handle) override;
  void SetTimeout(TZqIOHandle* handle, int32_t value) override;

 private:
  static TJxSSLClient& ClientOf(TZqIOHandle* handle);
  // The certificate files of the options go into the client.
  void LoadFiles(TJxSSLClient& client, const TSSLOptions& ssl);
  void ValidationRelay(const std::string& subjectList, TJxCertificate* remote,
                       const std::vector<TJxCertificate*>& list, TJxCertificateStatusSet& status);

  std::unique_ptr<TTLSHelloExtensions> helloExtensions_;
  std::unique_ptr<TJxSSLCipherSuites> cipherSuites_;
  std::unique_ptr<TJxSSLSecurityOptions> securityOptions_;
  const TJxSSLClient* lastClient_ = nullptr;
};

// A TLS handler for the database road, as the session's factory makes it.
std::unique_ptr<TZqIOHandler> CreateSSLIOHandler();

}  // namespace zq
