// Look-ups in the helper process: its path, the spawn, the wait, the answer.
#include "transport/ZqNameHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

extern char** environ;

namespace zq {

namespace {

constexpr char kHelperName[] = "mysql-resolve";
// How often a wait with neither deadline nor interrupt looks at `aborted`.
constexpr int64_t kAbortCheckMs = 100;

char gHelperPath[PATH_MAX + sizeof kHelperName];

// The folder of the object this code is in (the module, or a program that
// links the library), made absolute.
bool FindHelperPath() {
  Dl_info info{};
  char object[PATH_MAX] = {};
  if (::dladdr(reinterpret_cast<void*>(&FindHelperPath), &info) == 0 || !info.dli_fname || !info.dli_fname[0] ||
      !::realpath(info.dli_fname, object)) {
    // The main program names itself "" here.
    const ssize_t n = ::readlink("/proc/self/exe", object, sizeof object - 1);
    if (n <= 0) return false;
    object[n] = '\0';
  }
  std::string path(object);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  path.resize(slash + 1);
  path += kHelperName;
  if (path.size() >= sizeof gHelperPath) return false;
  std::memcpy(gHelperPath, path.c_str(), path.size() + 1);
  return true;
}

// Found while the library loads, once: no look-up asks the loader.
ZQ_MAKE_AT_LOAD(kHelperPathFound, FindHelperPath());

// The helper of one look-up, killed and reaped however the look-up ends.
class THelperProcess {
 public:
  ~THelperProcess() {
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  // Starts the helper with its answer going to a pipe; 0 or an errno value.
  int Start(char* const argv[]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    answer_ = fds[0];
    int writeEnd = fds[1];
    // Standard descriptors closed in this process could make the pipe's
    // write end 0..2; the helper's stdout must be another descriptor first.
    if (writeEnd <= STDERR_FILENO) {
      const int moved = ::fcntl(writeEnd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      const int code = errno;
      ::close(writeEnd);
      if (moved < 0) return code;
      writeEnd = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
      ::close(writeEnd);
      return rc;
    }
    rc = ::posix_spawnattr_init(&attr);
    if (rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(writeEnd);
      return rc;
    }
    // Nothing of this process goes with it but the pipe (as stdout); its
    // stdin and stderr are the null device (a helper left behind by a
    // process that exits holds no pipe of that process's reader open); its
    // signals are the defaults, unblocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv, environ);
    if (rc != 0) pid_ = 0;
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (rc == 0 && ::fcntl(answer_, F_SETFL, ::fcntl(answer_, F_GETFL) | O_NONBLOCK) != 0) rc = errno;
    return rc;
  }
  // Reads the answer to its end; 0, EAI_AGAIN (a bound or `aborted` came
  // first), or EAI_FAIL (an answer too long, a read that failed). Throws
  // EInterrupted.
  int ReadAnswer(TBytes& answer, const std::atomic<bool>* aborted) {
    const bool bounded = ThreadDeadline() || ThreadInterruptible();
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = ::read(answer_, buffer, sizeof buffer);
      if (n > 0) {
        if (answer.size() + static_cast<size_t>(n) > kNameHelperAnswerLimit) return EAI_FAIL;
        answer.insert(answer.end(), buffer, buffer + n);
        continue;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return EAI_FAIL;
      if (aborted && aborted->load()) return EAI_AGAIN;
      const int r = WaitDescriptor(answer_, POLLIN, bounded ? -1 : kAbortCheckMs);
      if (r < 0) return EAI_FAIL;
      if (r == 0 && ThreadDeadlinePassed()) return EAI_AGAIN;
    }
  }
  // Waits for the helper's end; whether it exited 0.
  bool Reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = 0;
    // ECHILD: the process ignores SIGCHLD, and the system reaped it.
    return r < 0 ? errno == ECHILD : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = 0;
  int answer_ = -1;
};

}  // namespace

const char* NameHelperPath() noexcept { return gHelperPath; }

int DecodeNameHelperAnswer(std::span<const uint8_t> answer, std::vector<TLookedUpAddress>& out) {
  out.clear();
  try {
    ByteReader r(answer);
    const int code = static_cast<int32_t>(r.U32LE());
    const int systemError = static_cast<int32_t>(r.U32LE());
    const uint16_t count = r.U16LE();
    for (uint16_t i = 0; i < count; ++i) {
      TLookedUpAddress a;
      switch (r.U8()) {
        case kNameHelperIPv4: {
          sockaddr_in in{};
          in.sin_family = AF_INET;
          r.Read(&in.sin_addr, 4);
          std::memcpy(&a.addr, &in, sizeof in);
          a.len = sizeof in;
          break;
        }
        case kNameHelperIPv6: {
          sockaddr_in6 in6{};
          in6.sin6_family = AF_INET6;
          r.Read(&in6.sin6_addr, 16);
          in6.sin6_scope_id = r.U32LE();
          std::memcpy(&a.addr, &in6, sizeof in6);
          a.len = sizeof in6;
          break;
        }
        default:
          out.clear();
          return EAI_FAIL;
      }
      out.push_back(a);
    }
    // A success names at least one address, a failure none; nothing follows.
    // The resolver's codes are 0 or negative.
    if (!r.AtEnd() || code > 0 || (code == 0) != (count > 0) || (code == EAI_SYSTEM && systemError <= 0)) {
      out.clear();
      return EAI_FAIL;
    }
    return code == EAI_SYSTEM ? systemError : code;
  } catch (const EReadPastEnd&) {
    out.clear();
    return EAI_FAIL;
  }
}

int ResolveInNameHelper(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
                        const std::atomic<bool>* aborted) {
  out.clear();
  if (!gHelperPath[0]) return ENOENT;
  // Arguments: the node ("-" and nothing else for none, "=" before any
  // other text), the family and the flags in decimal, and this process's
  // id (the helper ends with the thread that started it).
  const std::string nodeArg = node ? std::string("=") + node : std::string("-");
  const std::string family = std::to_string(hints.ai_family), flags = std::to_string(hints.ai_flags),
                    parent = std::to_string(::getpid());
  char* const argv[] = {gHelperPath, const_cast<char*>(nodeArg.c_str()), const_cast<char*>(family.c_str()),
                        const_cast<char*>(flags.c_str()), const_cast<char*>(parent.c_str()), nullptr};
  THelperProcess helper;
  if (const int rc = helper.Start(argv); rc != 0) return rc;
  TBytes answer;
  if (const int rc = helper.ReadAnswer(answer, aborted); rc != 0) return rc;
  if (!helper.Reap()) return EAI_FAIL;
  return DecodeNameHelperAnswer(answer, out);
}

}  // namespace zq
