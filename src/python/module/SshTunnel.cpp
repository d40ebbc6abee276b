// Registers the SSH I/O handler for connections whose SSH options are
// enabled, and the HTTP tunnel transport for SSH connections made through
// an HTTP tunnel script.
#include "python/module/SshTunnel.h"

#include <mutex>

#include "http/ZqVioHttp.h"
#include "ssh/JxSSHClient.h"
#include "ssh/SSHIOHandler.h"

namespace zq {

void InstallSshTunnel() {
  static std::once_flag once;
  std::call_once(once, [] {
    TSSHIOHandler::Register();
    // The SSH connection's own traffic is encrypted: the tunnel script is
    // reached without a TLS handler of its own.
    TJxSSHClient::SetHttpTransportFactory([](const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                             const std::string& host, int32_t port,
                                             TIPVersion ipVersion) -> std::unique_ptr<TZqVio> {
      return std::make_unique<TZqVioHttp>(nullptr, httpOptions, proxyOptions, host, port, ipVersion);
    });
  });
}

}  // namespace zq
