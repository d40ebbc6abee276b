// The HTTP tunnel as the module plugs it into the database session (which
// sits below the HTTP client in the building order).
#pragma once

namespace zq {

// Registers the tunnel transport with the session, once per process.
void InstallHttpTunnel();

}  // namespace zq
