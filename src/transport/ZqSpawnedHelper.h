// The two short-lived processes that start a name helper (ZqNameHelper.h):
// code that runs in a child sharing this process's memory until it execs
// or exits.
//
// Owns: the record the spawning thread and the children share, and the
// children's code.
//
// Invariants:
// - The children make raw system calls only: no library state, no lock,
//   no allocation, and (this unit is built without sanitizer
//   instrumentation) no sanitizer run-time call, which would act on the
//   spawning thread's state.
// - The spawning thread blocks every signal before the first clone, so no
//   handler of this process runs in a child.
#pragma once

#include <sys/types.h>

namespace zq {

// Prepared before the first clone and shared until the helper execs: what
// it runs, its descriptors (the socket becomes its standard input and
// output, the null device its standard error), its stack, and what comes
// back (`error`: a failed step's errno value; `pidfd`: the helper's process
// descriptor, made in the spawning process's descriptor table).
struct TSpawnedHelper {
  const char* path;
  char* const* argv;
  char* const* envp;
  int socket;
  int null;
  void* helperStack;
  volatile int error;
  int pidfd;
};

// Starts the intermediate process on `stack` (the top of a stack of its
// own) with CLONE_VM | CLONE_VFORK | CLONE_FILES and no exit signal, and
// returns once it has ended (its id; -1 with errno set when it could not
// start): it starts the helper (CLONE_VM | CLONE_VFORK | CLONE_PIDFD, on
// spawn.helperStack), which execs, and exits without exec'ing itself, so
// that its end sends no signal and the helper, its orphan, goes to the
// system's reaper, never to the spawning process. The caller blocks every
// signal around the call and then waits for the intermediate (__WCLONE).
pid_t StartSpawnIntermediate(void* stack, TSpawnedHelper& spawn);

}  // namespace zq
