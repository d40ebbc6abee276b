// Single sign-on tokens: the client side of a security-context exchange
// (Kerberos, or SPNEGO negotiating it) over the system's GSSAPI library,
// MIT Kerberos's libgssapi_krb5, opened with dlopen on first use so the
// module loads where it is missing; authentication then fails with a text
// that says so.
//
// The logged-on user's credentials are used (the Kerberos ticket cache that
// KRB5CCNAME or the realm's defaults name); no user name or password passes
// through here. The caller sends each token it gets to the server and hands
// every token the server answers to GetNextToken until Complete() is true;
// the number of legs is the mechanism's business, not fixed.
//
// Invariants: a failed call leaves its message in ErrorText(status) (the
// library's own texts for GSSAPI failures); the context asks for mutual
// authentication and is complete only when the server has proved that it
// holds the service principal's key; every buffer and handle the library
// hands out is released by the object that received it. The library handle
// is process-wide and never unloaded (objects keep entry points bound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/SysUtils.h"

namespace zq {

// The security packages and their GSSAPI mechanisms: negotiate is SPNEGO
// (RFC 4178), kerberos the Kerberos V5 mechanism (RFC 4121), ntlm the
// NTLMSSP mechanism (present only where a GSSAPI module provides it).
enum class TZqSecurityPackage : uint8_t { Negotiate = 0, Kerberos = 1, Ntlm = 2 };

// "negotiate", "kerberos" or "ntlm".
const char* SecurityPackageName(TZqSecurityPackage package);

class TZqNTLMAuth {
 public:
  // The library name the loader opens unless a test names another.
  static constexpr const char* kDefaultLibraryName = "libgssapi_krb5.so.2";
  // The status returned when the library or one of its functions is
  // missing (GSS_S_UNAVAILABLE); ErrorText says which.
  static constexpr uint32_t kUnavailable = 16u << 16;  // GSS_S_UNAVAILABLE

  TZqNTLMAuth();
  virtual ~TZqNTLMAuth();
  TZqNTLMAuth(const TZqNTLMAuth&) = delete;
  TZqNTLMAuth& operator=(const TZqNTLMAuth&) = delete;

  TZqSecurityPackage Package = TZqSecurityPackage::Ntlm;
  // The service to authenticate to: a Kerberos principal name
  // ("service/host@REALM"), or with HostBasedTarget a host-based service
  // name ("service@host").
  std::string TargetName;
  bool HostBasedTarget = false;

  // Binds the library's entry points; 0 or kUnavailable.
  virtual uint32_t LoadFunctions();
  // LoadFunctions, then the user's credentials for the package and the
  // target's name; 0 or the status of the call that failed.
  virtual uint32_t Initialize();
  // The first token; 0 or the failure status.
  uint32_t GetInitialToken(TBytes& token);
  // The answer to the server's token (empty when the mechanism has nothing
  // to send); 0 while the exchange goes on or once it is complete, else the
  // failure status.
  uint32_t GetNextToken(const uint8_t* data, size_t size, TBytes& token);
  uint32_t GetNextToken(const TBytes& in, TBytes& token) { return GetNextToken(in.data(), in.size(), token); }
  // True once the context is established and the server authenticated.
  bool Complete() const { return complete_; }
  // The message of a status this object returned: the library's texts for
  // the status and the mechanism's detail, or the loader's failure.
  std::string ErrorText(uint32_t status) const;

  // Test seam: the library the loader opens from now on (an object already
  // created keeps its own); returns the name it replaces.
  static std::string SetLibraryName(std::string name);

 private:
  struct TFunctions;
  uint32_t Step(const uint8_t* data, size_t size, bool first, TBytes& token);
  uint32_t Fail(uint32_t major, uint32_t minor);
  uint32_t FailText(uint32_t status, std::string text);
  std::string DisplayStatus(uint32_t status, int type) const;

  void* library_ = nullptr;
  std::string libraryName_;
  std::unique_ptr<TFunctions> fn_;
  void* credentials_ = nullptr;
  void* context_ = nullptr;
  void* target_ = nullptr;
  bool complete_ = false;
  uint32_t lastStatus_ = 0;
  std::string lastError_;
};

}  // namespace zq
