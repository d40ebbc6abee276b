// The extension module's only exported symbol.
#include "python/Python_Module.h"
#include "python/module/HttpTunnel.h"
#include "python/module/SecureTransports.h"
#include "python/module/SshTunnel.h"

PyMODINIT_FUNC PyInit_mysql() {
  zq::InstallHttpTunnel();
  zq::InstallSshTunnel();
  zq::InstallSecureTransports();
  return zq::MySQLModuleBootstrap();
}
