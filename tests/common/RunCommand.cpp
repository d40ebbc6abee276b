// See RunCommand.h.
#include "common/RunCommand.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace zqtest {

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int raw = pclose(p);
  // pclose returns a wait status, not an exit code: on Linux an exit with 3 arrives as 768, which
  // WEXITSTATUS turns back into 3. A shell ended by a signal has no exit code and is reported as
  // -1.
  r.status = raw == -1 ? -1 : (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
  return r;
}

std::string RunCapture(const std::string& command) {
  CommandResult r = RunCommand(command);
  if (r.status != 0) r.output.clear();
  return r.output;
}

bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

void WriteFileBytes(const std::string& path, const zq::TBytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

zq::TBytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return zq::TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string FixtureFolder(const std::string& script, const std::string& prefix,
                          const std::vector<std::string>& otherInputs) {
  std::string text;
  for (const std::string& input : otherInputs) {
    const zq::TBytes b = ReadFileBytes(input);
    text.append(b.begin(), b.end());
  }
  const zq::TBytes body = ReadFileBytes(script);
  // A script that cannot be opened reads as zero bytes, so a missing and an empty script both end
  // here before anything runs.
  if (body.empty()) return std::string();
  text.append(body.begin(), body.end());
  char digest[32];
  std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>()(text));
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string target = (exe.parent_path() / (prefix + "-" + digest)).string();
  // The marker is touched only after the script has succeeded, so its presence means a complete
  // folder.
  if (std::filesystem::exists(target + "/done")) return target;
  // A sibling of the target, so the rename stays within one file system; the process id keeps
  // parallel builders apart.
  const std::string temp = target + ".tmp" + std::to_string(getpid());
  const CommandResult r =
      RunCommand("mkdir -p " + temp + " && bash " + script + " " + temp + " >/dev/null 2>&1 && touch " + temp + "/done");
  if (r.status != 0) return std::string();
  std::error_code ec;
  // The rename fails when another process has already published a filled target. This copy is then
  // dropped, and the marker check below accepts the other one.
  std::filesystem::rename(temp, target, ec);
  if (ec) std::filesystem::remove_all(temp, ec);
  return std::filesystem::exists(target + "/done") ? target : std::string();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zqtest.XXXXXX";
  // If mkdtemp fails, path_ stays empty, which the destructor reads as nothing to remove.
  if (char* p = mkdtemp(tmpl)) path_ = p;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace zqtest
