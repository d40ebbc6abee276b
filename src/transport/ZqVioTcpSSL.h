// TZqVioTcpSSL: a TCP transport that switches to TLS in place by handing
// its connected socket to the system's OpenSSL 3 (libssl.so.3 and
// libcrypto.so.3, opened with dlopen on first use, so the module loads
// where they are missing). The MySQL session never selects it: TLS for the
// database runs through the library's own implementation. It is kept for
// callers that want OpenSSL's.
//
// Security: the server's chain is verified (SSL_VERIFY_PEER, trust anchors
// from the CA file or directory, else OpenSSL's default paths) and the
// certificate must name the host connected to (DNS name or IP address);
// the server name goes out as SNI. Diffie-Hellman parameters are
// OpenSSL's own.
//
// Invariants: the libraries stay loaded while any transport uses them;
// every entry point is bound by name, and a missing one raises "SSL
// function is not linked..." when called. Reads and writes go through
// OpenSSL exactly when IsSecure is true; a failed handshake leaves the
// transport plain with no OpenSSL connection object.
#pragma once

#include <string>

#include "transport/ZqVioTcp.h"

namespace zq {

namespace zqviotcpssl {
inline constexpr const char* SLibraryNotLoaded =
    "OpenSSL client library couldn't be loaded. Please install libssl.so.3 and libcrypto.so.3 (OpenSSL 3) where "
    "the dynamic loader finds them.";
inline constexpr const char* SFunctionNotLinked = "SSL function is not linked. You should update SSL client library.";
inline constexpr const char* SLibraryInitFailed = "SSL library initialization failed";
inline constexpr const char* SNewFailure = "SSL_new failure";
}  // namespace zqviotcpssl

class TZqVioTcpSSL : public TZqVioTcp {
 public:
  // Acquires the libraries (a loading failure raises from here).
  TZqVioTcpSSL(std::string host, int32_t port, TIPVersion ipVersion, std::string cipherList, std::string caPath,
               std::string caFile, std::string certFile, std::string keyFile);
  ~TZqVioTcpSSL() override;

  // True switches the connected socket to TLS: builds the context, runs
  // the handshake (raising its text on failure).
  void SetIsSecure(bool value);
  bool IsSecure() const { return isSecure_; }

  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Also true while OpenSSL holds decrypted bytes not yet read.
  bool WaitForData(int32_t timeout) override;

  // The negotiated version's name ("TLSv1.3"), empty before the handshake.
  std::string ProtocolVersion() const;

 private:
  void FreeConnection();

  bool isSecure_ = false;
  std::string keyFile_, certFile_, caFile_, caPath_, cipherList_;
  void* context_ = nullptr;
  const void* method_ = nullptr;
  void* connection_ = nullptr;
};

}  // namespace zq
