// The extension module's only exported symbol.
#include "python/Python_Module.h"

PyMODINIT_FUNC PyInit_mysql() { return zq::MySQLModuleBootstrap(); }
