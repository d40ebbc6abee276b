// TPythonArenaPrefault: while a fetch builds many rows at once, the arenas
// the object allocator takes for them are made present ahead of use instead
// of a page fault per 4 KiB as the objects fill them. On virtual machines
// the first touch of a page costs several times what the objects on it do
// (a fault in the guest and another in the hypervisor's page tables), and
// it is paid per 4 KiB page whatever the kernel's own prefaulting did.
//
// A large fetch gets a region sized from its rows' estimated bytes, handed out
// to the allocator an arena at a time; one or two helper threads make the
// region's arenas present and touch each page once (a read) ahead of the
// builder, so the cost of first touch runs beside the row building instead
// of inside it. A smaller fetch, or one on a single processor, has its
// arenas made present in one call as they are taken.
//
// Invariants:
// - Helpers never read an arena that was handed out: each arena of a region
//   is claimed once, by a helper (touched, then ready) or by the builder
//   (handed out untouched), through its atomic state; an arena is handed
//   out only when ready or claimed by the builder itself. Helpers call no
//   Python API and are joined before the outermost scope ends.
// - Arenas of a region that were not handed out are unmapped when the
//   outermost scope ends; a handed-out one is unmapped when the allocator
//   frees it, by this hook (every region arena freed elsewhere only leaks
//   its record: a region is forgotten once each of its arenas came back).
// - The allocator's hooks are swapped for a wrapper of the ones in place
//   while a scope is open, and stay while any region arena is out (their
//   free must see those); they are put back once neither holds. If someone
//   else replaced the hooks in between, theirs stay. Everything but the
//   helpers' touching runs with the GIL held; nested or interleaved scopes
//   (a type cast running Python code that fetches on another cursor) only
//   count.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zq {

class TPythonArenaPrefault {
 public:
  // Rows about to be built and the bytes of objects each takes in the
  // arenas (an estimate): below about an arena's worth the scope does
  // nothing (prefaulting a whole arena for a handful of rows would cost
  // more than it saves).
  TPythonArenaPrefault(long long rows, size_t bytesPerRow);
  ~TPythonArenaPrefault();
  TPythonArenaPrefault(const TPythonArenaPrefault&) = delete;
  TPythonArenaPrefault& operator=(const TPythonArenaPrefault&) = delete;

  // What the last outermost scope's region did, for tests: arenas the
  // region held, those handed out ready (touched by a helper), handed out
  // and touched by the builder itself, and the helpers it ran.
  struct TStats {
    const void* Base = nullptr;  // the region's first arena
    size_t ArenaSize = 0;
    size_t Arenas = 0;
    size_t HandedReady = 0;
    size_t HandedOwn = 0;
    int Helpers = 0;
  };
  static TStats LastStats();
  // Regions with arenas still out (each is forgotten when its last returns).
  static size_t LiveRegions();

 private:
  bool active_ = false;
};

}  // namespace zq
