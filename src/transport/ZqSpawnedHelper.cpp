// The children of a name helper's spawn (see ZqSpawnedHelper.h). Built
// without sanitizer instrumentation (src/transport/CMakeLists.txt).
#include "transport/ZqSpawnedHelper.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// The C library's own entry, under the name that sanitizer run-times do not
// intercept: their clone interceptor runs fork bookkeeping in the child,
// which with CLONE_VM would be the spawning process's own state.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace zq {

namespace {

// The kernel's sigaction record (x86-64 and the other Linux ABIs with
// rt_sigaction): a zero record is SIG_DFL with no flags.
struct TKernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The helper until it execs: every signal back to its default and
// unblocked, a session of its own (no terminal's signal reaches it), the
// socket as standard input and output, the null device as standard error,
// and no other descriptor of the spawning process.
int HelperChild(void* argument) {
  TSpawnedHelper* s = static_cast<TSpawnedHelper*>(argument);
  const TKernelSigaction byDefault{};
  for (long sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, 8L);
  ::syscall(SYS_setsid);
  if (::syscall(SYS_dup2, static_cast<long>(s->socket), 0L) < 0 ||
      ::syscall(SYS_dup2, static_cast<long>(s->socket), 1L) < 0 ||
      ::syscall(SYS_dup2, static_cast<long>(s->null), 2L) < 0) {
    s->error = errno > 0 ? errno : EBADF;
    ::syscall(SYS_exit_group, 127L);
  }
  if (::syscall(SYS_close_range, 3L, ~0UL, 0L) != 0)
    for (long fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &none, nullptr, 8L);
  ::syscall(SYS_execve, s->path, s->argv, s->envp);
  s->error = errno > 0 ? errno : ENOEXEC;
  ::syscall(SYS_exit_group, 127L);
  return 127;
}

}  // namespace

namespace {

// The intermediate process: starts the helper and exits.
int IntermediateChild(void* argument) {
  TSpawnedHelper* s = static_cast<TSpawnedHelper*>(argument);
  if (__clone(HelperChild, s->helperStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD, s, &s->pidfd) < 0)
    s->error = errno > 0 ? errno : EAGAIN;
  ::syscall(SYS_exit_group, 0L);
  return 0;
}

}  // namespace

pid_t StartSpawnIntermediate(void* stack, TSpawnedHelper& spawn) {
  return __clone(IntermediateChild, stack, CLONE_VM | CLONE_VFORK | CLONE_FILES, &spawn);
}

}  // namespace zq
