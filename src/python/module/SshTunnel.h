// The SSH tunnel as the module plugs it into the database session (which
// sits below the SSH client in the building order), with the HTTP tunnel
// as the SSH client's transport when its HTTP options are enabled.
#pragma once

namespace zq {

// Registers the SSH I/O handler with the session and the HTTP tunnel with
// the SSH client, once per process.
void InstallSshTunnel();

}  // namespace zq
