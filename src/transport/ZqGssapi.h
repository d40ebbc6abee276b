// The part of the GSSAPI C binding (RFC 2744) that single sign-on uses:
// its types, status and flag values, and the OIDs of the mechanisms and
// name types, declared here because the library itself is bound by name at
// run time (ZqSspi). Layouts are the binding's for LP64 Linux.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::gss {

using OM_uint32 = uint32_t;
struct TBuffer {
  size_t length;
  void* value;
};
struct TOid {
  OM_uint32 length;
  void* elements;
};
struct TOidSet {
  size_t count;
  TOid* elements;
};
using TName = void*;
using TContext = void*;
using TCredentials = void*;

inline constexpr int GSS_C_GSS_CODE = 1;
inline constexpr int GSS_C_MECH_CODE = 2;
inline constexpr int GSS_C_INITIATE = 1;
inline constexpr int GSS_C_ACCEPT = 2;
inline constexpr OM_uint32 GSS_C_INDEFINITE = 0xFFFFFFFFu;
inline constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2;
inline constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
inline constexpr OM_uint32 GSS_S_NO_CONTEXT = 8u << 16;
inline constexpr OM_uint32 GSS_S_FAILURE = 13u << 16;
inline constexpr OM_uint32 GSS_S_UNAVAILABLE = 16u << 16;
inline constexpr OM_uint32 kRoutineErrorMask = 0xFFu << 16;
// Calling and routine errors; the low half holds supplementary information.
constexpr bool IsError(OM_uint32 major) { return (major & 0xFFFF0000u) != 0; }

// OIDs as their DER contents octets.
inline uint8_t kSpnegoOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};                         // 1.3.6.1.5.5.2
inline uint8_t kKerberosOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};     // 1.2.840.113554.1.2.2
inline uint8_t kNtlmOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};  // 1.3.6.1.4.1.311.2.2.10
inline uint8_t kHostBasedServiceOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x04};   // ..1.2.1.4
inline uint8_t kKerberosPrincipalOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};  // ..1.2.2.1

template <size_t N>
TOid Oid(uint8_t (&bytes)[N]) {
  return TOid{static_cast<OM_uint32>(N), bytes};
}

}  // namespace zq::gss
