// Option objects: copying, pool-key equality, system proxy lookup.
#include "transport/ZqVioOptions.h"

#include <tuple>

namespace zq {

const char* ProxyTypeName(TZqProxyType type) {
  switch (type) {
    case TZqProxyType::ptAll: return "all";
    case TZqProxyType::ptHttp: return "http";
    case TZqProxyType::ptHttps: return "https";
    case TZqProxyType::ptFtp: return "ftp";
    case TZqProxyType::ptSocks: return "socks";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so a compiler that checks enum switches can point out a new enumerator left without a
  // case.
  return "";
}

// The overrides below end here when the destination is of another class, so copying a TSSLOptions
// into a TSSHOptions raises an exception that names both.
void TZqPersistent::AssignTo(TZqPersistent& dest) const {
  throw Exception(Format("Cannot assign a %s to a %s", {ClassName(), dest.ClassName()}));
}

void TProxyOptions::AssignTo(TZqPersistent& dest) const {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which leaves
  // the error text to the base class.
  auto* d = dynamic_cast<TProxyOptions*>(&dest);
  if (!d) return TZqPersistent::AssignTo(dest);
  // Everything but the result of the last system proxy lookup.
  std::tie(d->Hostname, d->Port, d->Username, d->Password, d->SocksVersion, d->ResolveDNS, d->IsHttpRequest,
           d->UseSystemSettings, d->OnGetProxyType) =
      std::tie(Hostname, Port, Username, Password, SocksVersion, ResolveDNS, IsHttpRequest, UseSystemSettings,
               OnGetProxyType);
}

// A null other is unequal, never an error. OnGetProxyType cannot take part, because two
// std::function objects have no equality comparison.
bool TProxyOptions::IsEqual(const TProxyOptions* other) const {
  if (!other) return false;
  return std::tie(Hostname, Port, Username, Password, SocksVersion, IsHttpRequest, UseSystemSettings) ==
         std::tie(other->Hostname, other->Port, other->Username, other->Password, other->SocksVersion,
                  other->IsHttpRequest, other->UseSystemSettings);
}

// Both outputs are reset before the handler runs, so a caller reusing its variables gets an empty
// host and port 0 along with the false answer.
bool TProxyOptions::GetSystemProxy(std::string& host, int32_t& port) {
  host.clear();
  port = 0;
  TZqProxyType type = TZqProxyType::ptSocks;
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  if (OnGetProxyType) OnGetProxyType(type);
  // No system-wide proxy registry exists on this platform: the setting list
  // is always empty, so no entry of any type is found.
  SystemProxyFound = false;
  return false;
}

void THttpOptions::AssignTo(TZqPersistent& dest) const {
  auto* d = dynamic_cast<THttpOptions*>(&dest);
  if (!d) return TZqPersistent::AssignTo(dest);
  std::tie(d->Enabled, d->Url, d->Username, d->Password, d->Token, d->AuthenticationType,
           d->TrustServerCertificate) =
      std::tie(Enabled, Url, Username, Password, Token, AuthenticationType, TrustServerCertificate);
  // The pointer itself is not copied: the settings go into the proxy object the destination
  // already refers to, so neither side starts sharing the other's. With either pointer null, the
  // destination's proxy stays as it was.
  if (ProxyOptions && d->ProxyOptions) d->ProxyOptions->Assign(*ProxyOptions);
}

bool THttpOptions::IsEqual(const THttpOptions* other) const {
  if (!other) return false;
  return std::tie(Url, Username, Password, Token, AuthenticationType, TrustServerCertificate) ==
         std::tie(other->Url, other->Username, other->Password, other->Token, other->AuthenticationType,
                  other->TrustServerCertificate);
}

namespace {
// Builds a tuple of references, valid only while o lives. O deduces as const for a source or a
// comparison and as non-const for a destination, so one field list serves both AssignTo and
// IsEqual.
template <class O>
auto SslFields(O& o) {
  return std::tie(o.Enabled, o.CA, o.Cert, o.Key, o.KeyPassword, o.Cipher, o.IgnoreServerCertificateValidity,
                  o.IgnoreServerCertificateConstraints, o.IgnoreServerCertificateInsecurity,
                  o.TrustServerCertificate, o.TrustSelfSignedCertificate, o.WalletFileLocation,
                  o.WalletRegistryLocation, o.ServerCertDN, o.ServerName);
}

template <class O>
auto SshFields(O& o) {
  return std::tie(o.Enabled, o.Hostname, o.Port, o.Username, o.Password, o.ClientKey, o.ClientKeyPassword,
                  o.ServerKey, o.Path);
}
}  // namespace

void TSSLOptions::AssignTo(TZqPersistent& dest) const {
  auto* d = dynamic_cast<TSSLOptions*>(&dest);
  if (!d) return TZqPersistent::AssignTo(dest);
  // The left tuple is a temporary, but its elements refer to the members of d, so the assignment
  // writes into them.
  SslFields(*d) = SslFields(*this);
}

bool TSSLOptions::IsEqual(const TSSLOptions* other) const {
  return other && SslFields(*this) == SslFields(*other);
}

void TSSHOptions::AssignTo(TZqPersistent& dest) const {
  auto* d = dynamic_cast<TSSHOptions*>(&dest);
  if (!d) return TZqPersistent::AssignTo(dest);
  SshFields(*d) = SshFields(*this);
}

}  // namespace zq
