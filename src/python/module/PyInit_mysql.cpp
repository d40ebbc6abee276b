// The extension module's only exported symbol.
#include "python/Python_Module.h"
#include "python/module/HttpTunnel.h"
#include "python/module/SecureTransports.h"
#include "python/module/SshTunnel.h"

// The transports are installed inside the bootstrap's error handling: the
// interpreter that calls here is C, and a failure must reach it as
// ImportError.
PyMODINIT_FUNC PyInit_mysql() {
  return zq::MySQLModuleBootstrap([] {
    zq::InstallHttpTunnel();
    zq::InstallSshTunnel();
    zq::InstallSecureTransports();
  });
}
