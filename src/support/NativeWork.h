// Threads of an embedder at work inside the library while the embedder runs
// its own threads beside them (the Python layer: a thread that released the
// interpreter lock for a network wait or for decoding a result). Process
// exit gives such work a moment to end before the static objects it uses go.
//
// Owns: the process-wide count of pieces of work begun and not yet ended,
// and each thread's own share of it.
//
// Invariants:
// - The count is the sum of every live thread's share; a thread ends only
//   work that it began itself.
// - A child of fork() runs only the thread that forked. Its count is that
//   thread's share alone: the work of its parent's other threads never ends
//   in the child (those threads do not exist there), and an exit that waited
//   for it would wait its whole grace for nothing.
#pragma once

#include <cstdint>

namespace zq {

// The calling thread begins (ends) a piece of work that exit waits for.
// Pieces nest; each Begin is matched by one End on the same thread.
void BeginNativeWork() noexcept;
void EndNativeWork() noexcept;

// Pieces of work begun and not ended, in the whole process.
int32_t NativeWorkCount() noexcept;

// Waits up to `ms` for every piece of work to end (at exit, before the
// process's static objects go: the work of a daemon thread may still use
// them); false when some still runs.
bool WaitNativeWorkDone(uint32_t ms) noexcept;

}  // namespace zq
