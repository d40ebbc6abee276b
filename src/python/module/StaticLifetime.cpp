// The module's static objects live as long as the process.
//
// CPython never unloads an extension module, and at exit it ends without
// waiting for daemon threads: such a thread may be anywhere in this module's
// native code (reading a result, connecting, in a TLS or SSH exchange,
// closing, in a pool) while the main thread runs exit(), for as long as its
// work takes. exit() runs the destructors of static objects, and a thread
// that still used one (the client API objects, the converter tables, the
// pool manager list, the random generators...) would read freed memory. So
// none of the module's static objects is ever destroyed: the module is
// linked with --wrap=__cxa_atexit, which turns every registration of a
// static object's destructor made by the module's own code (objects at
// namespace scope at load time, function-local statics at their first use)
// into a call of the function below, which keeps nothing. The operating
// system takes the memory back with the process; nothing in those
// destructors has an effect beyond the process (idle pooled sessions are
// closed by the interpreter's exit hook, which frees nothing either).
//
// Invariants:
// - Only the module's link is wrapped: the C and C++ runtimes, the
//   interpreter and other extension modules keep their own exit handlers.
// - Destructors of thread-local objects (__cxa_thread_atexit) still run when
//   their thread ends: a thread frees its own state only.

// The signature of the C++ runtime's registration; the name is the one the
// linker's --wrap gives the module's references to it.
extern "C" __attribute__((visibility("hidden"))) int __wrap___cxa_atexit(void (*)(void*), void*, void*) {
  return 0;
}
