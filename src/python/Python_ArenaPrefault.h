// TPythonArenaPrefault: while a fetch builds many rows at once, the arenas
// the object allocator maps for them are made present in one call instead of
// a page fault per 4 KiB. The rows fill those arenas at once, and on virtual
// machines a fault costs several times what the objects themselves do.
//
// The allocator's arena hooks are swapped for a wrapper of the ones in place
// and put back when the outermost scope ends; everything happens with the
// GIL held, and nested or interleaved scopes (a type cast running Python
// code that fetches on another cursor) only count. If someone else replaced
// the hooks in between, theirs stay. Arenas are freed by the hooks that were
// in place, so an arena taken inside a scope may be freed outside it.
#pragma once

#include <Python.h>

namespace zq {

class TPythonArenaPrefault {
 public:
  // Rows and columns about to be built: below a few arenas' worth the scope
  // does nothing (prefaulting a whole arena for a handful of rows would
  // cost more than it saves).
  TPythonArenaPrefault(long long rows, long long columns);
  ~TPythonArenaPrefault();
  TPythonArenaPrefault(const TPythonArenaPrefault&) = delete;
  TPythonArenaPrefault& operator=(const TPythonArenaPrefault&) = delete;

 private:
  bool active_ = false;
};

}  // namespace zq
