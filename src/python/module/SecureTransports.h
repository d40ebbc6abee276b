// Installs the module's secure transports (see SecureTransports.cpp).
#pragma once

namespace zq {

void InstallSecureTransports();

}  // namespace zq
