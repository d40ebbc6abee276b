// Host-name look-ups in a helper process, and the answer it writes.
//
// The C library's resolver keeps process-wide locks (its configuration, its
// name-service modules, the local-address table) that a fork does not make
// anew; a child forked while a thread held one would wait on it for good.
// The module therefore never calls that resolver in its own process: a
// name is looked up by the helper program (`mysql-resolve`, installed beside
// the module), a process of its own, which looks it up with the same rules
// (the same hosts file, name services and name servers, the same
// environment) and writes the answer to a pipe. Nothing of it stays in this
// process for a fork to copy.
//
// Owns: the helper's path (found while the library loads), the spawn, the
// bounded wait for the answer, and the answer's format (written by the
// helper, read here).
//
// Invariants:
// - The spawn takes no lock of the C library's resolver: the path is known
//   beforehand and posix_spawn execs at once (no fork handler runs).
// - The helper is always reaped: on an answer, an error, a time-out, an
//   abort or an interrupt it is killed and waited for before the call
//   returns or throws.
// - The answer is read through ByteReader; anything malformed or larger
//   than kNameHelperAnswerLimit is a failure of the look-up (EAI_FAIL),
//   never an address.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "support/ByteIO.h"
#include "transport/ZqHostsFile.h"

namespace zq {

inline constexpr size_t kNameHelperAnswerLimit = 64 * 1024;
inline constexpr uint8_t kNameHelperIPv4 = 4;
inline constexpr uint8_t kNameHelperIPv6 = 6;

// The answer: getaddrinfo's result code (I32LE), errno for EAI_SYSTEM
// (I32LE), the count of addresses (U16LE) and each address: its kind (4 or
// 6), the address (4 or 16 bytes) and, for IPv6, the scope id (U32LE).
// Addresses of other families are left out.
inline TBytes EncodeNameHelperAnswer(int code, int systemError, const addrinfo* list) {
  ByteWriter w;
  w.U32LE(static_cast<uint32_t>(code)).U32LE(static_cast<uint32_t>(systemError));
  const size_t countAt = w.Placeholder(2);
  uint16_t count = 0;
  for (const addrinfo* ai = list; ai && count < 1024; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in a;
      std::memcpy(&a, ai->ai_addr, sizeof a);
      w.U8(kNameHelperIPv4).Bytes(&a.sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 a;
      std::memcpy(&a, ai->ai_addr, sizeof a);
      w.U8(kNameHelperIPv6).Bytes(&a.sin6_addr, 16).U32LE(a.sin6_scope_id);
    } else {
      continue;
    }
    ++count;
  }
  w.PatchLE(countAt, count, 2);
  // A success that left no address of ours is no success.
  if (code == 0 && count == 0) w.PatchLE(0, static_cast<uint32_t>(EAI_NONAME), 4);
  return w.Take();
}

// Reads an answer: the look-up's code (0, an EAI_ code, or an errno value
// for EAI_SYSTEM, as Resolve returns them) and, on success, the addresses.
// A malformed answer is EAI_FAIL.
int DecodeNameHelperAnswer(std::span<const uint8_t> answer, std::vector<TLookedUpAddress>& out);

// Looks node (null: the passive address) up in the helper, with hints'
// family and flags (a TCP stream is implied). The thread's deadline bounds
// the wait (EAI_AGAIN when it passes) and an interrupt ends it (throws
// EInterrupted); `aborted`, when given and set, ends it as well (EAI_AGAIN).
// A helper that cannot be started is the errno of the failure.
int ResolveInNameHelper(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
                        const std::atomic<bool>* aborted);

// The helper's path ("" when it could not be found beside this library).
const char* NameHelperPath() noexcept;

}  // namespace zq
