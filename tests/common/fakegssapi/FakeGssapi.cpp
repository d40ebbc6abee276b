// A scripted GSSAPI library for the single-sign-on tests: the RFC 2744
// functions the client binds, with a context that takes a set number of
// legs, fails where it is told to, and logs every call, so the token loop
// of the client can be checked without a realm. Each output token is
// "leg<n>:" followed by the input token. Every handle and buffer it hands
// out is counted until released (fake_gss_live).
//
// Built twice: complete, and with ZQ_FAKE_GSSAPI_INCOMPLETE lacking
// gss_display_status (a library without every function the client needs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/ZqGssapi.h"

namespace {

using zq::gss::OM_uint32;
using Buffer = zq::gss::TBuffer;
using Oid = zq::gss::TOid;
using OidSet = zq::gss::TOidSet;

constexpr OM_uint32 kContinue = 1;
// RFC 2744 keeps routine errors in bits 16 to 23 of the status, so these cannot collide with
// kContinue, a supplementary bit in the low half.
constexpr OM_uint32 kBadName = 2u << 16;
constexpr OM_uint32 kNoCred = 7u << 16;
constexpr OM_uint32 kFailure = 13u << 16;
// A context flag returned through retFlags, not a status value.
constexpr OM_uint32 kMutual = 2;

struct Script {
  int legs = 2;
  // Legs count from 0, so -1 matches none and no leg fails.
  int failLeg = -1;
  bool failAcquire = false;
  bool noMutual = false;
} gScript;
std::string gLog;
// Raised for each name, credential, context and filled buffer handed out, and lowered by the
// release functions. fake_gss_configure leaves it alone, so a test compares it with the value it
// started from or expects 0.
int gLive = 0;

struct Context {
  int leg = 0;
};

std::string Hex(const void* data, size_t n) {
  std::string h;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
    h += b;
  }
  return h;
}

void Log(const std::string& line) { gLog += line + "\n"; }

void Give(Buffer* out, const std::string& bytes) {
  out->length = bytes.size();
  // At least one byte is allocated so that an empty buffer still has a non-null value;
  // gss_release_buffer counts a release only when value is set.
  out->value = std::malloc(bytes.empty() ? 1 : bytes.size());
  std::memcpy(out->value, bytes.data(), bytes.size());
  ++gLive;
}

}  // namespace

extern "C" {

// Sets the behaviour of the calls that follow and starts a new log. The state is global to the
// library, so contexts that are already open follow the new script too.
__attribute__((visibility("default"))) void fake_gss_configure(int legs, int failLeg, int failAcquire, int noMutual) {
  gScript.legs = legs;
  gScript.failLeg = failLeg;
  gScript.failAcquire = failAcquire != 0;
  gScript.noMutual = noMutual != 0;
  gLog.clear();
}

// The pointer refers to the live log; a later logged call or fake_gss_configure may invalidate it,
// so copy the text first.
__attribute__((visibility("default"))) const char* fake_gss_log() { return gLog.c_str(); }

__attribute__((visibility("default"))) int fake_gss_live() { return gLive; }

__attribute__((visibility("default"))) OM_uint32 gss_import_name(OM_uint32* minor, Buffer* name, Oid* type,
                                                                 void** out) {
  *minor = 0;
  // Built from pointer and length, since a GSSAPI buffer need not end in a null byte.
  std::string text(static_cast<const char*>(name->value), name->length);
  Log("import " + text + " type " + Hex(type->elements, type->length));
  // Refused after logging but before allocating, so the live count does not change.
  if (text.empty()) return kBadName;
  *out = new std::string(text);
  ++gLive;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_acquire_cred(OM_uint32* minor, void* name, OM_uint32,
                                                                  OidSet* mechs, int usage, void** cred, OidSet**,
                                                                  OM_uint32*) {
  *minor = 0;
  // The mechanism is logged in hex only when the set holds exactly one; otherwise "?" is written.
  Log("acquire usage " + std::to_string(usage) + " name " + (name ? "set" : "none") + " mech " +
      (mechs && mechs->count == 1 ? Hex(mechs->elements[0].elements, mechs->elements[0].length) : "?"));
  if (gScript.failAcquire) {
    *minor = 43;
    // Minor code 43 is the one gss_display_status turns into a message; no credential is created.
    return kNoCred;
  }
  *cred = new int(1);
  ++gLive;
  return 0;
}

// Plays one leg of the exchange. With legs = 2, the first call hands out "leg0:" plus its input
// and returns kContinue; the second hands out "leg1:" plus its input and returns 0. The caller
// passes the same ctx back each time, as it holds the leg counter.
__attribute__((visibility("default"))) OM_uint32 gss_init_sec_context(
    OM_uint32* minor, void* cred, void** ctx, void* target, Oid* mech, OM_uint32 flags, OM_uint32, void*,
    Buffer* input, Oid**, Buffer* output, OM_uint32* retFlags, OM_uint32*) {
  *minor = 0;
  // Cleared before any failure return, so a failed call leaves an output that can be released
  // without changing the live count.
  output->length = 0;
  output->value = nullptr;
  if (!cred || !target) return kFailure;
  // The context is created before the scripted failure is tested, so a failure on leg 0 still
  // leaves one that the caller must delete.
  if (!*ctx) {
    *ctx = new Context;
    ++gLive;
  }
  Context& c = *static_cast<Context*>(*ctx);
  std::string in = input ? std::string(static_cast<const char*>(input->value), input->length) : std::string();
  // Logs "none" for an absent input buffer, while a present but empty one logs no digits, so the
  // two can be told apart.
  Log("init leg " + std::to_string(c.leg) + " flags " + std::to_string(flags) + " mech " +
      Hex(mech->elements, mech->length) + " input " + (input ? Hex(in.data(), in.size()) : "none"));
  // The counter is not advanced here, so calling again with this context fails on the same leg.
  if (c.leg == gScript.failLeg) {
    *minor = 42;
    return kFailure;
  }
  Give(output, "leg" + std::to_string(c.leg) + ":" + in);
  // Increments before comparing: with legs = 2, leg 0 gives 1 >= 2, not last, and leg 1 gives 2 >=
  // 2, last. A value of 0 or 1 finishes on the first call.
  bool last = ++c.leg >= gScript.legs;
  if (retFlags) *retFlags = gScript.noMutual ? 0 : kMutual;
  return last ? 0 : kContinue;
}

__attribute__((visibility("default"))) OM_uint32 gss_release_buffer(OM_uint32* minor, Buffer* b) {
  *minor = 0;
  // A buffer with a null value was never counted, and clearing value makes a second release of the
  // same buffer do nothing.
  if (b && b->value) {
    std::free(b->value);
    b->value = nullptr;
    b->length = 0;
    --gLive;
  }
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  *minor = 0;
  delete static_cast<std::string*>(*name);
  *name = nullptr;
  --gLive;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_release_cred(OM_uint32* minor, void** cred) {
  *minor = 0;
  delete static_cast<int*>(*cred);
  *cred = nullptr;
  --gLive;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** ctx, Buffer*) {
  *minor = 0;
  delete static_cast<Context*>(*ctx);
  *ctx = nullptr;
  --gLive;
  return 0;
}

#ifndef ZQ_FAKE_GSSAPI_INCOMPLETE
// Type 1 explains a major status and type 2 a minor one; other values get their number as text.
// Setting more to 0 tells the caller that one message is all there is. The text is a counted
// buffer, which the caller must release.
__attribute__((visibility("default"))) OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type,
                                                                    Oid*, OM_uint32* more, Buffer* out) {
  *minor = 0;
  *more = 0;
  std::string text;
  if (type == 1 && status == kFailure) text = "Unspecified GSS failure.  Minor code may provide more information";
  else if (type == 1 && status == kNoCred) text = "No credentials were supplied";
  else if (type == 2 && status == 42) text = "Fake ticket expired";
  else if (type == 2 && status == 43) text = "Fake credentials cache not found";
  else text = "status " + std::to_string(status);
  Give(out, text);
  return 0;
}
#endif
}
