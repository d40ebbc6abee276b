// The secure transports the module plugs into the layers below it, once per
// process: the TLS I/O handler of the database session, the TLS handler of
// https addresses (the HTTP client's secure connections), the HTTP tunnel
// under a TLS connection whose HTTP options are enabled, and the download
// of certificate revocation lists over the HTTP client.
#include "python/module/SecureTransports.h"

#include <mutex>

#include "http/ZqHttp.h"
#include "http/ZqVioHttp.h"
#include "mysql/MySqlSession.h"
#include "tls/SSLIOHandler.h"
#include "transport/ZqWebHandler.h"

namespace zq {

void InstallSecureTransports() {
  static std::once_flag once;
  std::call_once(once, [] {
    TMySqlSession::SetSSLIOHandlerFactory([] { return CreateSSLIOHandler(); });
    // Lives as long as the process: every https connection may use it.
    static TSSLIOHandler* https = new TSSLIOHandler();
    SetDefaultSecureIOHandler(https);
    SetSecureSocketTunnelFactory([](const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                    const std::string& host, int32_t port, TIPVersion ipVersion) {
      return std::unique_ptr<TZqVio>(
          std::make_unique<TZqVioHttp>(https, httpOptions, proxyOptions, host, port, ipVersion));
    });
    InstallCRLDownloader();
  });
}

}  // namespace zq
