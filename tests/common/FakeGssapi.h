// The scripted GSSAPI library (common/fakegssapi) in the system library's
// place for the life of one object: its script, its call log and its count
// of handles and buffers not yet released.
#pragma once

#include <dlfcn.h>

#include <string>

#include "transport/ZqSspi.h"
#include "TestPaths.h"

namespace zqtest {

class FakeGssapi {
 public:
  explicit FakeGssapi(const char* path = ZQ_FAKE_GSSAPI)
      : old_(zq::TZqNTLMAuth::SetLibraryName(path)), handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) return;
    configure_ = reinterpret_cast<void (*)(int, int, int, int)>(::dlsym(handle_, "fake_gss_configure"));
    log_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_gss_log"));
    live_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_gss_live"));
  }
  ~FakeGssapi() {
    zq::TZqNTLMAuth::SetLibraryName(old_);
    if (handle_) ::dlclose(handle_);
  }
  FakeGssapi(const FakeGssapi&) = delete;
  FakeGssapi& operator=(const FakeGssapi&) = delete;

  bool Ready() const { return configure_ && log_ && live_; }
  // A context of `legs` legs that fails at leg failLeg (-1: never); the
  // log starts afresh.
  void Script(int legs, int failLeg = -1, bool failAcquire = false, bool noMutual = false) {
    configure_(legs, failLeg, failAcquire, noMutual);
  }
  std::string Log() const { return log_(); }
  int Live() const { return live_(); }

 private:
  std::string old_;
  void* handle_;
  void (*configure_)(int, int, int, int) = nullptr;
  const char* (*log_)() = nullptr;
  int (*live_)() = nullptr;
};

}  // namespace zqtest
