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
    TMySqlSession::SetHttpVioFactory(CreateHttpTunnel);
  });
}

}  // namespace zq
