// Running a test step in a forked child (the embedded server can start only
// once per process and leaves threads and signal handlers behind), and a
// fresh data folder for it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

namespace zqtest {

inline // Runs f in a child process, which owns everything the embedded server
// starts (threads, signal handlers, its memory); f answers "" for success,
// "SKIP: reason", or a failure text.
std::string RunInChild(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = f();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    if (::write(fds[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += " (child ended with status " + std::to_string(status) + ")";
  return out;
}

// A new folder under /tmp with a data folder ("data") that
// mariadb-install-db prepared and an empty "tmp"; "" when the tool failed,
// with its output in *failure (the folder is then removed).
inline std::string EmbeddedDataFolder(std::string* failure) {
  char tmpl[] = "/tmp/zqembXXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) {
    *failure = "mkdtemp failed";
    return "";
  }
  const std::string dir = made;
  // The bootstrap's temporary tables go to the folder's own "tmp", not to
  // /tmp beside every other server the tests start.
  std::filesystem::create_directories(dir + "/tmp");
  const std::string install = "mariadb-install-db --no-defaults --user=\"$(id -un)\" --datadir=" + dir +
                              "/data --tmpdir=" + dir +
                              "/tmp --auth-root-authentication-method=normal --skip-test-db >" + dir +
                              "/install.log 2>&1";
  if (std::system(install.c_str()) != 0) {
    std::ifstream log(dir + "/install.log");
    *failure = "mariadb-install-db could not prepare a data folder:\n" +
               std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    return "";
  }
  return dir;
}

}  // namespace zqtest
