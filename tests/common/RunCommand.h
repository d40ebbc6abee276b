// Runs a shell command for a test and captures what it prints, for checks
// against an external tool (openssl, ssh-keygen, the mariadb client).
#pragma once

#include <string>

namespace zqtest {

// The command's standard output; empty when it cannot start or exits with
// a non-zero status.
std::string RunCapture(const std::string& command);

}  // namespace zqtest
