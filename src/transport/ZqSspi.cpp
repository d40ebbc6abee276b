// The GSSAPI client of single sign-on: the library's functions bound by
// name (their RFC 2744 signatures), the loader, and the context exchange.
#include "transport/ZqSspi.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "transport/ZqGssapi.h"
#include "support/ProcessLocks.h"

namespace zq {

using namespace gss;

namespace {

// An out-of-range value falls through to the NTLM mechanism too. Callers keep the result in a
// local, because the library takes its address.
TOid MechanismOid(TZqSecurityPackage package) {
  switch (package) {
    case TZqSecurityPackage::Negotiate: return Oid(kSpnegoOid);
    case TZqSecurityPackage::Kerberos: return Oid(kKerberosOid);
    case TZqSecurityPackage::Ntlm: break;
  }
  return Oid(kNtlmOid);
}

// ---- the loader ----

struct TLoader {
  std::mutex lock;
  std::string name = TZqNTLMAuth::kDefaultLibraryName;
  // The name `handle` was opened under. It differs from `name` after SetLibraryName, until an
  // object opens the new one.
  std::string openedName;
  void* handle = nullptr;
};

TLoader& Loader() {
  static TLoader loader;
  return loader;
}
// Calling Loader() here builds the loader during static initialization, so the mutex exists when
// its entry is made.
const TProcessLockEntry kLoaderLockEntry(Loader().lock, TProcessLockRank::SspiLoader);

// Opens the library of that name once per name; a failure is tried again by
// the next object (the library may have been installed meanwhile).
void* OpenLibrary(const std::string& name, std::string& error) {
  TLoader& l = Loader();
  // Held across dlopen, so two objects created at once cannot both open the library and race to
  // store the handle.
  std::lock_guard<std::mutex> g(l.lock);
  if (l.handle && l.openedName == name) return l.handle;
  // RTLD_NOW makes an unresolved symbol fail here, as a load error with a text, instead of at a
  // later call.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    error = why ? why : name + ": cannot be loaded";
    return nullptr;
  }
  l.handle = h;  // a replaced handle stays loaded: objects may have bound it
  l.openedName = name;
  return h;
}

}  // namespace

// dlsym returns untyped addresses, so the compiler cannot check these signatures against the
// library. A non-null fn_ means that every slot is bound.
struct TZqNTLMAuth::TFunctions {
  OM_uint32 (*import_name)(OM_uint32*, TBuffer*, TOid*, TName*);
  OM_uint32 (*acquire_cred)(OM_uint32*, TName, OM_uint32, TOidSet*, int, TCredentials*, TOidSet**,
                            OM_uint32*);
  OM_uint32 (*init_sec_context)(OM_uint32*, TCredentials, TContext*, TName, TOid*, OM_uint32,
                                OM_uint32, void*, TBuffer*, TOid**, TBuffer*, OM_uint32*, OM_uint32*);
  OM_uint32 (*release_buffer)(OM_uint32*, TBuffer*);
  OM_uint32 (*release_name)(OM_uint32*, TName*);
  OM_uint32 (*release_cred)(OM_uint32*, TCredentials*);
  OM_uint32 (*delete_sec_context)(OM_uint32*, TContext*, TBuffer*);
  OM_uint32 (*display_status)(OM_uint32*, OM_uint32, int, TOid*, OM_uint32*, TBuffer*);
};

const char* SecurityPackageName(TZqSecurityPackage package) {
  switch (package) {
    case TZqSecurityPackage::Negotiate: return "negotiate";
    case TZqSecurityPackage::Kerberos: return "kerberos";
    case TZqSecurityPackage::Ntlm: break;
  }
  return "ntlm";
}

std::string TZqNTLMAuth::SetLibraryName(std::string name) {
  TLoader& l = Loader();
  std::lock_guard<std::mutex> g(l.lock);
  // After the swap the parameter holds the replaced name, which a caller can pass back to restore
  // it.
  std::swap(l.name, name);
  return name;
}

// A failed load does not throw: library_ stays null and lastError_ keeps the reason for
// LoadFunctions to report.
TZqNTLMAuth::TZqNTLMAuth() {
  {
    // This scope must end before OpenLibrary, which takes the same non-recursive mutex.
    TLoader& l = Loader();
    std::lock_guard<std::mutex> g(l.lock);
    libraryName_ = l.name;
  }
  library_ = OpenLibrary(libraryName_, lastError_);
}

TZqNTLMAuth::~TZqNTLMAuth() {
  // The three handles come only from calls through fn_, so without it there is nothing to release.
  if (!fn_) return;
  OM_uint32 minor = 0;
  if (context_) fn_->delete_sec_context(&minor, &context_, nullptr);
  if (target_) fn_->release_name(&minor, &target_);
  if (credentials_) fn_->release_cred(&minor, &credentials_);
}

uint32_t TZqNTLMAuth::FailText(uint32_t status, std::string text) {
  lastStatus_ = status;
  lastError_ = std::move(text);
  return status;
}

uint32_t TZqNTLMAuth::LoadFunctions() {
  if (fn_) return 0;
  if (!library_)
    return FailText(kUnavailable,
                    Format("Kerberos single sign-on needs the GSSAPI library %s (MIT Kerberos), which cannot be "
                           "loaded: %s",
                           {libraryName_, lastError_}));
  auto fn = std::make_unique<TFunctions>();
  bool ok = true;
  auto bind = [&](auto& slot, const char* name) {
    // After the first missing function the remaining calls do nothing, so the error text names
    // that one.
    if (!ok) return;
    void* p = ::dlsym(library_, name);
    if (!p) {
      ok = false;
      FailText(kUnavailable, Format("The GSSAPI library %s has no function %s", {libraryName_, name}));
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  bind(fn->import_name, "gss_import_name");
  bind(fn->acquire_cred, "gss_acquire_cred");
  bind(fn->init_sec_context, "gss_init_sec_context");
  bind(fn->release_buffer, "gss_release_buffer");
  bind(fn->release_name, "gss_release_name");
  bind(fn->release_cred, "gss_release_cred");
  bind(fn->delete_sec_context, "gss_delete_sec_context");
  bind(fn->display_status, "gss_display_status");
  // The partly filled table is dropped and fn_ stays null, so a later call binds from the start.
  if (!ok) return kUnavailable;
  fn_ = std::move(fn);
  return 0;
}

// Can be repeated: a handle already held is kept, so a retry after a failed name import does not
// acquire credentials again. For the same reason, changing Package or TargetName afterwards does
// not alter handles already made.
uint32_t TZqNTLMAuth::Initialize() {
  if (uint32_t status = LoadFunctions()) return status;
  OM_uint32 minor = 0;
  if (!credentials_) {
    TOid mech = MechanismOid(Package);
    TOidSet mechs{1, &mech};
    // The null name selects the default credentials, restricted to the one mechanism in the set.
    OM_uint32 major = fn_->acquire_cred(&minor, nullptr, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &credentials_,
                                        nullptr, nullptr);
    if (IsError(major)) return Fail(major, minor);
  }
  if (!target_) {
    TBuffer name{TargetName.size(), TargetName.data()};
    TOid type = HostBasedTarget ? Oid(kHostBasedServiceOid) : Oid(kKerberosPrincipalOid);
    OM_uint32 major = fn_->import_name(&minor, &name, &type, &target_);
    if (IsError(major)) return Fail(major, minor);
  }
  return 0;
}

uint32_t TZqNTLMAuth::GetInitialToken(TBytes& token) { return Step(nullptr, 0, true, token); }

uint32_t TZqNTLMAuth::GetNextToken(const uint8_t* data, size_t size, TBytes& token) {
  return Step(data, size, false, token);
}

uint32_t TZqNTLMAuth::Step(const uint8_t* data, size_t size, bool first, TBytes& token) {
  token.clear();
  if (!fn_ || !credentials_ || !target_) return FailText(GSS_S_NO_CONTEXT, "GSSAPI: the context is not initialized");
  // The first leg needs a null context and later legs an existing one. GetNextToken before
  // GetInitialToken gives first = false against a null context (true), so it is refused, as is any
  // call after completion.
  if (complete_ || first != (context_ == nullptr))
    return FailText(GSS_S_FAILURE, "GSSAPI: the server sent a token out of turn in the security-context exchange");
  TBuffer in{size, const_cast<uint8_t*>(data)};
  TBuffer out{0, nullptr};
  TOid mech = MechanismOid(Package);
  OM_uint32 minor = 0, flags = 0;
  // The library creates context_ on the first leg and updates it on later ones.
  OM_uint32 major = fn_->init_sec_context(&minor, credentials_, &context_, target_, &mech, GSS_C_MUTUAL_FLAG, 0,
                                          nullptr, first ? nullptr : &in, nullptr, &out, &flags, nullptr);
  // Copied and released before the status is examined, because a failing call may also produce a
  // token; returning earlier would leak the buffer.
  if (out.value) {
    const auto* p = static_cast<const uint8_t*>(out.value);
    token.assign(p, p + out.length);
    OM_uint32 ignored = 0;
    fn_->release_buffer(&ignored, &out);
  }
  if (IsError(major)) {
    token.clear();
    return Fail(major, minor);
  }
  // The mutual flag is judged only on the completing leg; until then the exchange is still open.
  if (major & GSS_S_CONTINUE_NEEDED) return 0;
  // Without the server's proof the peer could be anyone: a context that
  // completes without mutual authentication is refused.
  if (!(flags & GSS_C_MUTUAL_FLAG)) {
    token.clear();
    return FailText(GSS_S_FAILURE, "GSSAPI: the server did not authenticate itself (no mutual authentication)");
  }
  // The token may still be non-empty here, and the caller has to send it even though Complete() is
  // now true.
  complete_ = true;
  return 0;
}

std::string TZqNTLMAuth::DisplayStatus(uint32_t status, int type) const {
  std::string text;
  // The library's message cursor: zero asks for the first message, and a non-zero value afterwards
  // means more follow. Two messages "A" and "B" become "A; B".
  OM_uint32 more = 0;
  do {
    OM_uint32 minor = 0;
    TBuffer message{0, nullptr};
    OM_uint32 major = fn_->display_status(&minor, status, type, nullptr, &more, &message);
    // Keeps what was gathered so far; callers take an empty result as no text.
    if (IsError(major)) break;
    if (message.value && message.length) {
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(message.value), message.length);
    }
    fn_->release_buffer(&minor, &message);
  } while (more != 0);
  return text;
}

// The routine error's text, and the mechanism's detail where it has one
// (for an unspecified failure the detail is the whole message).
uint32_t TZqNTLMAuth::Fail(uint32_t major, uint32_t minor) {
  std::string routine = DisplayStatus(major & ~GSS_S_CONTINUE_NEEDED, GSS_C_GSS_CODE);
  std::string detail = minor ? DisplayStatus(minor, GSS_C_MECH_CODE) : std::string();
  std::string text;
  // With minor text "no ticket", major 0xD0000 (GSS_S_FAILURE) gives just "no ticket", while
  // 0x70000 (GSS_S_NO_CRED) gives the routine text, a colon and "no ticket".
  if (!detail.empty() && ((major & kRoutineErrorMask) == GSS_S_FAILURE || routine.empty())) text = detail;
  else if (!detail.empty()) text = routine + ": " + detail;
  else if (!routine.empty()) text = routine;
  else text = Format("status 0x%X, minor status %u", {major, minor});
  return FailText(major, "GSSAPI: " + text);
}

std::string TZqNTLMAuth::ErrorText(uint32_t status) const {
  // Only the latest failure has its full text stored. An older status gets the general text below,
  // without the mechanism's detail, since its minor status is not kept.
  if (status == lastStatus_ && !lastError_.empty()) return lastError_;
  if (fn_) {
    std::string text = DisplayStatus(status, GSS_C_GSS_CODE);
    if (!text.empty()) return "GSSAPI: " + text;
  }
  return Format("GSSAPI: status 0x%X", {status});
}

}  // namespace zq
