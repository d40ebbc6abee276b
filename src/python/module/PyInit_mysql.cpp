// The extension module's only exported symbol.
#include "python/Python_Module.h"
#include "python/module/HttpTunnel.h"

PyMODINIT_FUNC PyInit_mysql() {
  zq::InstallHttpTunnel();
  return zq::MySQLModuleBootstrap();
}
