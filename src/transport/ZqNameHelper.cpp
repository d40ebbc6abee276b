// Look-ups in the helper processes: their path, the spawn, the request and
// the bounded wait for its answer, the helpers kept, and the frames.
#include "transport/ZqNameHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/ProcessLocks.h"
#include "support/ZqWait.h"
#include "transport/ZqSpawnedHelper.h"
#include "transport/ZqVioSocket.h"

extern char** environ;

namespace zq {

namespace {

constexpr char kHelperName[] = "mysql-resolve";
// How often a wait for an answer looks at `aborted` and at the helper's end.
constexpr int64_t kSliceMs = 100;
// Idle helpers kept; one more than that is ended once it has answered.
constexpr size_t kIdleKept = 4;
constexpr size_t kSpawnStackSize = 64 * 1024;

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

// A close-on-exec descriptor of at least 3 for fd (closed when moved): the
// child's dup2 onto 0..2 must not overwrite one it still has to copy.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  ::close(fd);
  errno = code;
  return moved;
}

// A 16-byte aligned top of a stack of kSpawnStackSize bytes at base.
void* StackTop(char* base) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(base) + kSpawnStackSize) & ~uintptr_t{15});
}

// Whether the process of pidfd has ended, waiting up to ms for it.
bool EndedWithin(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r >= 0) return r == 1;
    if (errno != EINTR) return false;
  }
}

// Starts the helper at path on its end of a socket pair. Gives its process
// descriptor, or -1 with `error` the errno value of the failure.
int SpawnHelper(const std::string& path, int socket, int& error) {
  const int null = AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null < 0) {
    error = errno;
    return -1;
  }
  std::string parent = std::to_string(::getpid()), program = path, mode = "--serve";
  char* const argv[] = {program.data(), mode.data(), parent.data(), nullptr};
  std::unique_ptr<char[]> stacks(new (std::nothrow) char[2 * kSpawnStackSize]);
  if (!stacks) {
    ::close(null);
    error = ENOMEM;
    return -1;
  }
  TSpawnedHelper spawn{program.c_str(), argv, environ, socket, null, StackTop(stacks.get() + kSpawnStackSize), 0, -1};
  // No handler of this process may run in a child while it shares the
  // memory: every signal is blocked from before the clone until the
  // helper has exec'd and the intermediate has ended (CLONE_VFORK, twice:
  // this thread waits until then).
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t intermediate = StartSpawnIntermediate(StackTop(stacks.get()), spawn);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(null);
  if (intermediate < 0) {
    error = cloneError;
    return -1;
  }
  // Its end sent no signal and only a wait for clone children sees it.
  int status = 0;
  while (::waitpid(intermediate, &status, __WCLONE) < 0 && errno == EINTR) {
  }
  if (spawn.error != 0 || spawn.pidfd < 0) {
    if (spawn.pidfd >= 0) ::close(spawn.pidfd);
    error = spawn.error != 0 ? spawn.error : EAGAIN;
    return -1;
  }
  return spawn.pidfd;
}

std::string HelperText(const std::string& path) { return "the name helper " + path; }

}  // namespace

const char* NameHelperPath() noexcept { return gHelperPath; }

int DecodeNameHelperAnswer(std::span<const uint8_t> answer, std::vector<TLookedUpAddress>& out, bool* malformed) {
  out.clear();
  if (malformed) *malformed = true;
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
    if (malformed) *malformed = false;
    return code == EAI_SYSTEM ? systemError : code;
  } catch (const EReadPastEnd&) {
    out.clear();
    return EAI_FAIL;
  }
}

// One helper: its process descriptor and this end of its socket pair.
struct TNameHelpers::TLink {
  int pidfd = -1;
  int socket = -1;
  bool answered = false;  // has answered a look-up before
  ~TLink() {
    if (socket >= 0) ::close(socket);
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

enum class TAsked { Answered, GaveUp, Ended, Malformed };

// Sends the request and reads its answer frame's body (the number checked
// and left out). Ended: the helper closed its end or is gone. Throws
// EInterrupted.
TAsked Ask(int socket, int pidfd, std::span<const uint8_t> request, uint32_t number, const TNameHelperWait& wait,
           TBytes& answer) {
  using Clock = std::chrono::steady_clock;
  auto waitFor = [&](short events) {
    for (;;) {
      int64_t slice = kSliceMs;
      if (wait.deadline) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*wait.deadline - Clock::now()).count();
        if (left <= 0) return TAsked::GaveUp;
        slice = std::min(slice, left);
      }
      if (WaitDescriptor(socket, events, slice) != 0) return TAsked::Answered;  // ready, or poll failed: the call tells
      if (wait.aborted && wait.aborted->load()) return TAsked::GaveUp;
      if (ThreadDeadlinePassed()) return TAsked::GaveUp;
      // A copy of the helper's end held elsewhere (a process forked while
      // it started) keeps its end from showing here: ask the kernel.
      if (EndedWithin(pidfd, 0)) return TAsked::Ended;
    }
  };
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const TAsked r = waitFor(POLLOUT); r != TAsked::Answered) return r;
      continue;
    }
    return TAsked::Ended;
  }
  // The helper answers only after it has read the request: wait first.
  // Most answers come in one piece, read at once into `first`; the rest of
  // a longer one is read to its end. The helper writes nothing but the
  // answer: a byte past it is malformed.
  uint8_t first[512];
  size_t got = 0, need = 8;
  answer.clear();
  for (;;) {
    if (const TAsked r = waitFor(POLLIN); r != TAsked::Answered) return r;
    uint8_t* into = need <= sizeof first ? first + got : answer.data() + got;
    const size_t room = need <= sizeof first ? sizeof first - got : need - got;
    const ssize_t n = ::recv(socket, into, room, MSG_DONTWAIT);
    if (n == 0) return TAsked::Ended;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return TAsked::Ended;
    }
    got += static_cast<size_t>(n);
    if (got >= 8 && need == 8) {
      ByteReader r(std::span<const uint8_t>(first, 8));
      const uint32_t length = r.U32LE();
      if (r.U32LE() != number || length < 4 || length - 4 > kNameHelperAnswerLimit) return TAsked::Malformed;
      need = 4 + size_t{length};
      if (need > sizeof first) {
        answer.assign(first, first + got);
        answer.resize(need);
      }
    }
    if (got > need) return TAsked::Malformed;
    if (got == need) break;
  }
  if (need <= sizeof first) answer.assign(first, first + need);
  answer.erase(answer.begin(), answer.begin() + 8);
  return TAsked::Answered;
}

}  // namespace

TNameHelpers::TNameHelpers(std::string path) : path_(std::move(path)), owner_(::getpid()) {}

TNameHelpers::~TNameHelpers() {
  if (::getpid() != owner_) return;  // a forked child's copy: not its helpers
  std::vector<std::unique_ptr<TLink>> idle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle.swap(idle_);
  }
  for (auto& link : idle) Kill(*link);
}

void TNameHelpers::Kill(TLink& link) {
  if (link.socket >= 0) {
    ::close(link.socket);
    link.socket = -1;
  }
  if (link.pidfd < 0) return;
  // The descriptor names this very process (never a later one with its
  // id); the system's reaper reaps it once it has ended.
  if (!EndedWithin(link.pidfd, 0)) {
    ::syscall(SYS_pidfd_send_signal, link.pidfd, SIGKILL, nullptr, 0);
    EndedWithin(link.pidfd, kNameHelperReapMs);
  }
  ::close(link.pidfd);
  link.pidfd = -1;
}

std::vector<pid_t> TNameHelpers::IdleHelpers() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<pid_t> pids;
  for (const auto& link : idle_) {
    // The id behind a process descriptor, as the kernel tells it.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(link->pidfd));
    std::string line;
    while (std::getline(info, line))
      if (line.rfind("Pid:", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
  }
  return pids;
}

int TNameHelpers::Resolve(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
                          const TNameHelperWait& wait, std::string* failure) {
  out.clear();
  if (failure) failure->clear();
  auto failed = [&](int code, const std::string& text) {
    if (failure) *failure = text;
    return code;
  };
  if (path_.empty()) return failed(ENOENT, "the name helper mysql-resolve is not found beside the module");
  TNameHelperRequest request;
  request.number = nextNumber_.fetch_add(1);
  request.family = hints.ai_family;
  request.flags = hints.ai_flags;
  request.hasNode = node != nullptr;
  if (node) request.node = node;
  if (request.node.size() > kNameHelperNodeLimit) return EAI_NONAME;  // longer than any name the resolver takes
  const TBytes frame = EncodeNameHelperRequest(request);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<TLink> link;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!idle_.empty()) {
        link = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!link) {
      link = std::make_unique<TLink>();
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failed(errno, HelperText(path_) + " could not be started: " + SysErrorMessage(errno));
      link->socket = AboveStandard(pair[0]);
      const int theirs = AboveStandard(pair[1]);
      int error = 0;
      if (link->socket < 0 || theirs < 0) {
        error = errno;
        if (theirs >= 0) ::close(theirs);
      } else {
        link->pidfd = SpawnHelper(path_, theirs, error);
        ::close(theirs);
      }
      if (link->pidfd < 0) {
        return failed(error, HelperText(path_) + " could not be started: " + SysErrorMessage(error));
      }
    }
    // However the wait ends (an interrupt throws), a helper not given back
    // is killed and reaped.
    struct TKeep {
      TNameHelpers& helpers;
      std::unique_ptr<TLink>& link;
      ~TKeep() {
        if (link) helpers.Kill(*link);
      }
    } keep{*this, link};
    TBytes answer;
    const TAsked asked = Ask(link->socket, link->pidfd, frame, request.number, wait, answer);
    if (asked == TAsked::GaveUp) return EAI_AGAIN;
    if (asked == TAsked::Ended) {
      // A kept helper that ended while idle is started anew, once.
      if (link->answered && attempt == 0) continue;
      return failed(EAI_FAIL, HelperText(path_) + " ended without an answer");
    }
    bool malformed = asked == TAsked::Malformed;
    int code = EAI_FAIL;
    if (!malformed) code = DecodeNameHelperAnswer(answer, out, &malformed);
    if (malformed) return failed(EAI_FAIL, HelperText(path_) + " gave an answer that could not be read");
    // The resolver never answers a family it was not asked for.
    for (const TLookedUpAddress& a : out) {
      if (hints.ai_family != AF_UNSPEC && a.addr.ss_family != hints.ai_family) {
        out.clear();
        return failed(EAI_FAIL, HelperText(path_) + " answered with an address of a family not asked for");
      }
    }
    link->answered = true;
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < kIdleKept) idle_.push_back(std::move(link));
    return code;
  }
}

namespace {

// This process's helpers; a forked child makes its own, and keeps its
// parent's (left as they were, never used) reachable from it.
struct TProcessHelpers {
  TProcessHelpers(const char* path, TProcessHelpers* before) : helpers(path), previous(before) {}
  TNameHelpers helpers;
  TProcessHelpers* previous;
};
std::atomic<TProcessHelpers*> gProcessHelpers{nullptr};

}  // namespace

TNameHelpers& ProcessNameHelpers() {
  const pid_t self = ::getpid();
  TProcessHelpers* current = gProcessHelpers.load(std::memory_order_acquire);
  while (!current || current->helpers.Owner() != self) {
    auto* made = new TProcessHelpers(gHelperPath, current);
    if (gProcessHelpers.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made->helpers;
    delete made;  // another thread of this process made the set first: it has no helper yet
  }
  return current->helpers;
}

int ResolveInNameHelper(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
                        const TNameHelperWait& wait, std::string* failure) {
  return ProcessNameHelpers().Resolve(node, hints, out, wait, failure);
}

}  // namespace zq
