// Option objects of the channels a connection can run over: the HTTP tunnel,
// a SOCKS or HTTP proxy, TLS and the SSH tunnel, plus the address-family
// choice of name resolution.
//
// Invariants: a freshly made object holds the documented defaults; AssignTo
// copies between objects of the same class only (anything else raises);
// IsEqual compares exactly the fields that decide whether two connections
// may share a pool (case-sensitive text comparison).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/SysUtils.h"

namespace zq {

enum class TIPVersion : uint8_t { ivIPv4, ivIPv6, ivIPBoth };

enum class TZqSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks5 };

// Which entry of the system proxy setting applies.
enum class TZqProxyType : uint8_t { ptAll, ptHttp, ptHttps, ptFtp, ptSocks };

// Entry names of the system proxy setting, indexed by TZqProxyType.
const char* ProxyTypeName(TZqProxyType type);

enum class THttpAuthenticationType : uint8_t { atBasic, atBearerToken };

// Base of the option objects: Assign asks the source to copy itself into
// this object; copying between different classes raises.
class TZqPersistent {
 public:
  virtual ~TZqPersistent() = default;
  virtual const char* ClassName() const noexcept = 0;
  void Assign(const TZqPersistent& source) { source.AssignTo(*this); }
  virtual void AssignTo(TZqPersistent& dest) const;
};

class TProxyOptions : public TZqPersistent {
 public:
  using TGetProxyTypeEvent = std::function<void(TZqProxyType& proxyType)>;

  const char* ClassName() const noexcept override { return "TProxyOptions"; }
  void AssignTo(TZqPersistent& dest) const override;
  bool IsEqual(const TProxyOptions* other) const;
  // The operating system's proxy setting as host and port; this platform
  // keeps no such setting, so there is never one to find.
  bool GetSystemProxy(std::string& host, int32_t& port);

  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  TZqSocksVersion SocksVersion = TZqSocksVersion::svNoSocks;
  bool ResolveDNS = true;
  bool IsHttpRequest = false;
  bool UseSystemSettings = false;
  bool SystemProxyFound = false;
  TGetProxyTypeEvent OnGetProxyType;
};

class THttpOptions : public TZqPersistent {
 public:
  const char* ClassName() const noexcept override { return "THttpOptions"; }
  void AssignTo(TZqPersistent& dest) const override;
  bool IsEqual(const THttpOptions* other) const;
  void SetProxyOptions(TProxyOptions* value) { ProxyOptions = value; }

  bool Enabled = false;
  std::string Url;
  std::string Username;
  std::string Password;
  std::string Token;
  THttpAuthenticationType AuthenticationType = THttpAuthenticationType::atBasic;
  bool TrustServerCertificate = false;
  TProxyOptions* ProxyOptions = nullptr;  // not owned
};

class TSSLOptions : public TZqPersistent {
 public:
  const char* ClassName() const noexcept override { return "TSSLOptions"; }
  void AssignTo(TZqPersistent& dest) const override;
  bool IsEqual(const TSSLOptions* other) const;

  bool Enabled = false;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string KeyPassword;
  std::string Cipher;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool TrustServerCertificate = false;
  bool TrustSelfSignedCertificate = false;
  std::string WalletFileLocation;
  std::string WalletRegistryLocation;
  std::string ServerCertDN;
  std::string ServerName;
};

class TSSHOptions : public TZqPersistent {
 public:
  const char* ClassName() const noexcept override { return "TSSHOptions"; }
  void AssignTo(TZqPersistent& dest) const override;

  bool Enabled = false;
  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ClientKey;
  std::string ClientKeyPassword;
  std::string ServerKey;
  std::string Path;
};

}  // namespace zq
