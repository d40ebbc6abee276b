// MySQL connection-string keys; see MyConnectionString.h.
#include "mysql/MyConnectionString.h"

#include "mysql/MyClasses.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// These three wrap a literal as the Variant default that the AddParam calls below take after the
// key's kind. The wrapper has to suit that kind: S() goes with cpString, B() with cpBoolean, and
// I() with cpInteger and also cpEnumeration, whose default is given as a number and not as a name.
Variant S() { return Variant::String(std::string()); }
Variant I(int32_t v) { return Variant::Integer(v); }
Variant B(bool v) { return Variant::Boolean(v); }

}  // namespace

// The table holds names without numbers, so a name's place in the list is what ties it to a value:
// mpDefault is 0, mpTCP 1, mpSSLHttp 6. Inserting or reordering names shifts the values after
// them, and the default I(0) of the Protocol key with them. The static is built once and lives to
// the end of the process, so its address can be handed to AddParam.
const TEnumTypeInfo& MyProtocolTypeInfo() {
  static const TEnumTypeInfo info{"TMyProtocol",
                                  {"mpDefault", "mpTCP", "mpPipe", "mpMemory", "mpSSL", "mpHttp", "mpSSLHttp"}};
  return info;
}
// Left to the first caller, the table would be built at first use, with other threads that arrive
// meanwhile waiting on the static's guard.
ZQ_MAKE_AT_LOAD(kProtocolInfoMade, MyProtocolTypeInfo());

// ivIPv4 stands first, so a string without the IP Version key means IPv4 and not both families.
const TEnumTypeInfo& IPVersionTypeInfo() {
  static const TEnumTypeInfo info{"TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}};
  return info;
}
ZQ_MAKE_AT_LOAD(kIPVersionInfoMade, IPVersionTypeInfo());

const TEnumTypeInfo& AnsiQuotesModeTypeInfo() {
  static const TEnumTypeInfo info{"TAnsiQuotesMode", {"aqDefault", "aqAllow", "aqDenied"}};
  return info;
}
ZQ_MAKE_AT_LOAD(kAnsiQuotesInfoMade, AnsiQuotesModeTypeInfo());

// The names carry the prefix "sv", which is passed along with this table when Proxy Socks Version
// is added, so that a string can say "Socks5" for svSocks5. A name added here needs the same
// prefix.
const TEnumTypeInfo& SocksVersionTypeInfo() {
  static const TEnumTypeInfo info{"TZqSocksVersion", {"svNoSocks", "svSocks4", "svSocks5"}};
  return info;
}
ZQ_MAKE_AT_LOAD(kSocksInfoMade, SocksVersionTypeInfo());

const TEnumTypeInfo& HttpAuthenticationTypeInfo() {
  static const TEnumTypeInfo info{"THttpAuthenticationType", {"atBasic", "atBearerToken"}};
  return info;
}
ZQ_MAKE_AT_LOAD(kHttpAuthInfoMade, HttpAuthenticationTypeInfo());

// Registers the keys that derived builders share. The base runs first so that its keys are in
// place, and an override has to call this one in the same way or lose both sets. The braces list
// further spellings of one key: "UID=app" and "User Name=app" both set propUserID.
void TCustomMyConnectionStringBuilder::InitParams() {
  TZqConnectionStringBuilder::InitParams();
  AddParam(2, "User ID", {"UserID", "UID", "User", "User Name", "UserName"}, propUserID, cpString, S());
  AddParam(2, "Password", {"PWD"}, propPassword, cpString, S());
  AddParam(2, "Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"},
           propConnectionTimeout, cpInteger, I(15));
  AddParam(2, "Use Unicode", {"UseUnicode"}, propUseUnicode, cpBoolean, B(false));
  AddParam(2, "Character Set", {"CharacterSet", "Charset"}, propCharacterSet, cpString, S());
}

// The check has to come before the conversion: afterwards a misspelt name and the default look
// alike. "Protocol=mpTPC" would come out of the base as 0, the same as mpDefault.
void TCustomMyConnectionStringBuilder::TextToValue(const TConnectionStringParam& param, const std::string& text,
                                                   Variant& value) {
  // The base takes an unknown enumeration name as the default; a misspelt
  // protocol must not silently become another one (an empty value is the
  // default).
  CheckEnumerationText(param, text);
  TZqConnectionStringBuilder::TextToValue(param, text, value);
}

// Adds the keys for the server address, SSL, HTTP, proxy and SSH on top of the shared ones. Each
// key fills a property of its own, and nothing here checks one against another, so combinations
// that exclude each other pass through this table.
void TMyConnectionStringBuilder::InitParams() {
  TCustomMyConnectionStringBuilder::InitParams();
  AddParam(2, "Data Source", {"Host", "Server"}, propDataSource, cpString, S());
  AddParam(2, "Database", {}, propDatabase, cpString, S());
  // 3306 is the standard MySQL port.
  AddParam(2, "Port", {}, propPort, cpInteger, I(3306));
  AddParam(2, "Compress", {}, propCompress, cpBoolean, B(false));
  AddParam(2, "Protocol", {}, propProtocol, cpEnumeration, I(0), &MyProtocolTypeInfo());
  AddParam(2, "Embedded", {}, propEmbedded, cpBoolean, B(false));
  AddParam(2, "IP Version", {"IPVersion"}, propIPVersion, cpEnumeration, I(0), &IPVersionTypeInfo());
  AddParam(2, "Interactive", {}, propInteractive, cpBoolean, B(false));
  AddParam(2, "AnsiQuotesMode", {"AnsiQuotesMode"}, propAnsiQuotesMode, cpEnumeration, I(0),
           &AnsiQuotesModeTypeInfo());
  // Separate from Protocol=mpSSL: setting either key leaves the other's property as it was.
  AddParam(2, "Use SSL", {"UseSSL"}, propUseSSL, cpBoolean, B(false));
  AddParam(2, "SSL CA Cert", {"SSL CACert", "SSLCA", "SSLCACert"}, propSSLCACert, cpString, S());
  AddParam(2, "SSL Cert", {"SSLCert"}, propSSLCert, cpString, S());
  AddParam(2, "SSL Key", {"SSLKey"}, propSSLKey, cpString, S());
  AddParam(2, "SSL Key Password", {"SSLKeyPassword"}, propSSLKeyPassword, cpString, S());
  // The "Chipher" spellings are accepted on purpose as aliases; without them, strings written that
  // way would no longer reach this property.
  AddParam(2, "SSL Cipher List",
           {"SSL Cipher", "SSL Chipher List", "SSL CipherList", "SSL ChipherList", "SSLCipherList", "SSLChipherList"},
           propSSLCipherList, cpString, S());
  // Certificates are checked unless the string turns a check off.
  AddParam(2, "Ignore Server Certificate Validity", {"SSLIgnoreServerCertificateValidity"},
           propIgnoreServerCertificateValidity, cpBoolean, B(false));
  AddParam(2, "Ignore Server Certificate Constraints", {"SSLIgnoreServerCertificateConstraints"},
           propIgnoreServerCertificateConstraints, cpBoolean, B(false));
  AddParam(2, "Trust Server Certificate", {"SSLTrustServerCertificate"}, propTrustServerCertificate, cpBoolean,
           B(false));
  AddParam(2, "Ignore Server Certificate Insecurity", {"SSLIgnoreServerCertificateInsecurity"},
           propIgnoreServerCertificateInsecurity, cpBoolean, B(false));
  AddParam(2, "Use Http", {"UseHttp"}, propUseHttp, cpBoolean, B(false));
  AddParam(2, "Http Url", {"HttpUrl"}, propHttpUrl, cpString, S());
  AddParam(2, "Http User Name", {"Http Username", "HttpUsername"}, propHttpUserName, cpString, S());
  AddParam(2, "Http Password", {"HttpPassword"}, propHttpPassword, cpString, S());
  AddParam(2, "Http Token", {"HttpToken"}, propHttpToken, cpString, S());
  // The default 0 is atBasic, and giving an Http Token does not change it here; a bearer token
  // needs this key set to atBearerToken as well.
  AddParam(2, "Http Authentication Type", {"HttpAuthenticationType"}, propHttpAuthenticationType, cpEnumeration,
           I(0), &HttpAuthenticationTypeInfo());
  // Concerns the HTTP connection only and has its own property, apart from Trust Server
  // Certificate above.
  AddParam(2, "Http Trust Server Certificate", {"HttpTrustServerCertificate"}, propHttpTrustServerCertificate,
           cpBoolean, B(false));
  AddParam(2, "Proxy Host Name", {"Proxy Hostname", "ProxyHostname"}, propProxyHostName, cpString, S());
  // Unlike the MySQL and SSH ports, no usual port is assumed: 0 means that none was given.
  AddParam(2, "Proxy Port", {"ProxyPort"}, propProxyPort, cpInteger, I(0));
  AddParam(2, "Proxy User Name", {"Proxy Username", "ProxyUsername"}, propProxyUserName, cpString, S());
  AddParam(2, "Proxy Password", {"ProxyPassword"}, propProxyPassword, cpString, S());
  // How the proxy is spoken to ("NoSocks": HTTP CONNECT, "Socks4", "Socks5")
  // and whether a SOCKS5 proxy gets the target's address or its name.
  AddParam(2, "Proxy Socks Version", {"ProxySocksVersion"}, propProxySocksVersion, cpEnumeration, I(0),
           &SocksVersionTypeInfo(), "sv");
  // The only boolean key of this builder's own tables that is on by default.
  AddParam(2, "Proxy Resolve DNS", {"ProxyResolveDNS"}, propProxyResolveDNS, cpBoolean, B(true));
  AddParam(2, "Use SSH", {"UseSSH"}, propUseSSH, cpBoolean, B(false));
  AddParam(2, "SSH Host Name", {"SSH Hostname", "SSHHostname"}, propSSHHostName, cpString, S());
  // 22 is the standard SSH port.
  AddParam(2, "SSH Port", {"SSHPort"}, propSSHPort, cpInteger, I(22));
  AddParam(2, "SSH User Name", {"SSH Username", "SSHUsername"}, propSSHUserName, cpString, S());
  AddParam(2, "SSH Password", {"SSHPassword"}, propSSHPassword, cpString, S());
  AddParam(2, "SSH Client Key", {"SSH ClientKey", "SSHClientKey"}, propSSHClientKey, cpString, S());
  AddParam(2, "SSH Client Key Password", {"SSH ClientKeyPassword", "SSHClientKeyPassword"},
           propSSHClientKeyPassword, cpString, S());
  AddParam(2, "SSH Server Key", {"SSH ServerKey", "SSHServerKey"}, propSSHServerKey, cpString, S());
  AddParam(2, "SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, propSSHStoragePath, cpString, S());
  // Off by default because clear-text authentication hands the server the password itself,
  // readable on a link without encryption.
  AddParam(2, "Allow Clear Text Password", {"AllowClearTextPassword"}, propAllowClearTextPassword, cpBoolean,
           B(false));
  // Off by default because a key fetched over an unencrypted link could come from someone other
  // than the server; Server Public Key File names a local copy instead.
  AddParam(2, "Allow Public Key Retrieval", {"AllowPublicKeyRetrieval"}, propAllowPublicKeyRetrieval, cpBoolean,
           B(false));
  AddParam(2, "Server Public Key File", {"ServerPublicKeyFile"}, propServerPublicKeyFile, cpString, S());
}

}  // namespace zq
