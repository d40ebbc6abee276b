// Registers the HTTP tunnel transport as the session's transport for
// connections whose HTTP options are enabled.
#include "python/module/HttpTunnel.h"

#include <mutex>

#include "http/ZqVioHttp.h"
#include "mysql/MySqlSession.h"

namespace zq {

void InstallHttpTunnel() {
  static std::once_flag once;
  std::call_once(once, [] {
    TMySqlSession::SetHttpVioFactory([](TZqIOHandler* ioHandler, const THttpOptions* httpOptions,
                                        const TProxyOptions* proxyOptions, const std::string& host, int32_t port,
                                        TIPVersion ipVersion) -> std::unique_ptr<TZqVio> {
      return std::make_unique<TZqVioHttp>(ioHandler, httpOptions, proxyOptions, host, port, ipVersion);
    });
  });
}

}  // namespace zq
