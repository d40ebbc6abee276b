// Host-name look-ups in a helper process, and the frames it is asked and
// answers in.
//
// The C library's resolver keeps process-wide locks (its configuration, its
// name-service modules, the local-address table) that a fork does not make
// anew; a child forked while a thread held one would wait on it for good.
// The module therefore never calls that resolver in its own process: a
// name is looked up by the helper program (`mysql-resolve`, installed beside
// the module), a process of its own, which looks it up with the same rules
// (the same hosts file, name services and name servers, the same
// environment). Nothing of the resolver's stays in this process for a fork
// to copy.
//
// A helper is started on a process's first look-up and kept: each look-up
// is one request and one answer over a socket pair. Look-ups of several
// threads at once each take a helper of their own (one is started when
// none is idle); a few idle ones are kept.
//
// Owns: the helper's path (found while the library loads), the helpers of
// this process (started, kept, killed and reaped here), the bounded wait
// for an answer, and the request and answer frames (written and read here
// and by the helper).
//
// Invariants:
// - The helpers belong to the process that started them. A forked child
//   never uses its parent's helpers or touches their state (it may be in
//   any state a parent thread left it in): it sees another process id and
//   starts a set of its own.
// - A helper is never a child of this process, so the program's own
//   handling of its children (wait(), waitpid(-1, ...), SIGCHLD) never
//   meets it: an intermediate process that shares this one's memory and
//   descriptors starts it and exits without exec'ing (a clone child whose
//   end sends no signal; this unit waits for it by its id), and the
//   helper, orphaned, goes to the system's reaper. It is known here by a
//   process descriptor (pidfd), so a signal never reaches a later process
//   with its id. It is in a session of its own (no terminal's signal
//   reaches it) and ends when its request socket reaches its end or when
//   the process that started it has ended (it watches that process's own
//   descriptor).
// - The spawn takes no lock of the C library's resolver: the path is known
//   beforehand and the child execs at once (no fork handler runs).
// - Frames carry their own length, and an answer names the request it
//   answers: the end of an answer never rests on a descriptor being
//   closed (a process forked meanwhile may hold a copy of it).
// - A helper whose look-up is given up (a bound, an abort, an interrupt),
//   that answers out of turn, ends or writes anything malformed is killed
//   and waited for within a bound (kNameHelperReapMs); it never answers a
//   later look-up.
// - Frames are read through ByteReader and bounded (kNameHelperAnswerLimit,
//   kNameHelperRequestLimit); an answer with an address of a family not
//   asked for is malformed, never an address.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
// *malformed, when given, tells a malformed answer from the resolver's own
// EAI_FAIL.
int DecodeNameHelperAnswer(std::span<const uint8_t> answer, std::vector<TLookedUpAddress>& out,
                           bool* malformed = nullptr);

// A request: the frame's length (U32LE, of what follows), the request's
// number (U32LE), the family and the flags (I32LE each), whether a node is
// given (U8 0 or 1) and the node (U16LE length and its bytes, at most
// kNameHelperNodeLimit, no NUL). An answer frame: its length (U32LE), the
// number of the request it answers (U32LE) and the answer as
// EncodeNameHelperAnswer writes it.
inline constexpr size_t kNameHelperNodeLimit = 1025;
inline constexpr size_t kNameHelperRequestLimit = 32 + kNameHelperNodeLimit;
inline constexpr int kNameHelperReapMs = 1000;

struct TNameHelperRequest {
  uint32_t number = 0;
  int family = AF_UNSPEC;
  int flags = 0;
  bool hasNode = false;
  std::string node;
};

inline TBytes EncodeNameHelperRequest(const TNameHelperRequest& request) {
  ByteWriter w;
  const size_t lengthAt = w.Placeholder(4);
  w.U32LE(request.number)
      .U32LE(static_cast<uint32_t>(request.family))
      .U32LE(static_cast<uint32_t>(request.flags))
      .U8(request.hasNode ? 1 : 0)
      .U16LE(static_cast<uint16_t>(request.node.size()))
      .Str(request.node);
  w.PatchLE(lengthAt, w.Size() - 4, 4);
  return w.Take();
}

// Reads a request's body (the frame without its length); false when it is
// malformed.
inline bool DecodeNameHelperRequest(std::span<const uint8_t> body, TNameHelperRequest& out) {
  try {
    ByteReader r(body);
    out.number = r.U32LE();
    out.family = static_cast<int32_t>(r.U32LE());
    out.flags = static_cast<int32_t>(r.U32LE());
    const uint8_t hasNode = r.U8();
    const uint16_t length = r.U16LE();
    if (hasNode > 1 || length > kNameHelperNodeLimit || (!hasNode && length != 0)) return false;
    out.hasNode = hasNode == 1;
    out.node = std::string(r.Str(length));
    return r.AtEnd() && out.node.find('\0') == std::string::npos;
  } catch (const EReadPastEnd&) {
    return false;
  }
}

inline TBytes FrameNameHelperAnswer(uint32_t number, std::span<const uint8_t> answer) {
  ByteWriter w;
  w.U32LE(static_cast<uint32_t>(answer.size() + 4)).U32LE(number).Bytes(answer);
  return w.Take();
}


// How long a look-up may wait for its answer.
struct TNameHelperWait {
  // Unset: no bound of its own (the thread's deadline still holds).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by another thread: the look-up ends (EAI_AGAIN).
  const std::atomic<bool>* aborted = nullptr;
};

// The helpers of one process, started from one program path.
class TNameHelpers {
 public:
  explicit TNameHelpers(std::string path);
  // Kills and reaps the helpers kept (never those of another process).
  ~TNameHelpers();
  TNameHelpers(const TNameHelpers&) = delete;
  TNameHelpers& operator=(const TNameHelpers&) = delete;

  // Looks node (null: the passive address) up with hints' family and
  // flags (a TCP stream is implied): 0, an EAI_ code, or an errno value
  // for EAI_SYSTEM and for a helper that could not be started. The wait's
  // deadline and the thread's bound the wait (EAI_AGAIN when one passes)
  // and an interrupt ends it (throws EInterrupted). Where the helper itself
  // failed (not started, ended, garbled or out-of-family answer) *failure
  // says so, naming the program and its path; else it is cleared.
  int Resolve(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
              const TNameHelperWait& wait, std::string* failure);

  const std::string& Path() const { return path_; }
  // The process that made this set (a forked child's copy is not its own).
  pid_t Owner() const { return owner_; }
  // The process ids of the helpers kept idle now.
  std::vector<pid_t> IdleHelpers();

 private:
  struct TLink;
  // Ends the helper: closes its socket, kills it and waits up to
  // kNameHelperReapMs for its end.
  void Kill(TLink& link);

  const std::string path_;
  const pid_t owner_;
  std::atomic<uint32_t> nextNumber_{1};
  // Guards idle_ only; held for no wait and no spawn.
  std::mutex lock_;
  std::vector<std::unique_ptr<TLink>> idle_;
};

// This process's helpers (the program beside the library): made on first
// use and anew in a forked child, whose parent's set is left untouched.
TNameHelpers& ProcessNameHelpers();

// Looks a name up in this process's helpers (see TNameHelpers::Resolve).
int ResolveInNameHelper(const char* node, const addrinfo& hints, std::vector<TLookedUpAddress>& out,
                        const TNameHelperWait& wait, std::string* failure = nullptr);

// The helper's path ("" when it could not be found beside this library).
const char* NameHelperPath() noexcept;

}  // namespace zq
