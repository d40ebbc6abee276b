// Runs a shell command for a test and captures what it prints, for checks
// against an external tool (openssl, ssh-keygen, the mariadb client).
#pragma once

#include <string>
#include <vector>

#include "support/SysUtils.h"

namespace zqtest {

// The command's standard output; empty when it cannot start or exits with
// a non-zero status.
std::string RunCapture(const std::string& command);

struct CommandResult {
  int status = -1;     // exit status; -1 when the command could not be run
  std::string output;  // standard output (standard error is not captured)
};

// The command's standard output and exit status.
CommandResult RunCommand(const std::string& command);

// Whether an executable of that name is on PATH.
bool HaveTool(const std::string& name);

// Whole files as bytes, for the inputs and outputs of the tools.
void WriteFileBytes(const std::string& path, const zq::TBytes& data);
zq::TBytes ReadFileBytes(const std::string& path);

// The folder a fixture script (run as `bash script folder` from the source
// tree) fills, made once per build tree beside the test program and named
// by prefix and a digest of the script and its other inputs, so that a
// changed script makes a new one. Parallel test processes each build into
// a folder of their own and the first to finish publishes it. Empty when
// the script fails.
std::string FixtureFolder(const std::string& script, const std::string& prefix,
                          const std::vector<std::string>& otherInputs = {});

// A fresh private directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zqtest
