// mysql-resolve: the helper program that looks host names up for the
// module, whose own process never enters the C library's resolver (see
// transport/ZqNameHelper.h). Each look-up follows the system's
// configuration (hosts file, name services, name servers) as any
// program's does.
//
// Usage: mysql-resolve --serve <parent pid>. Requests come on standard
// input, a socket, and each answer goes back on it (standard output is the
// same socket), one at a time, in the frames ZqNameHelper.h describes.
// Exits 0 when the socket reaches its end or the parent process (the one
// that asked for it, named by its id; the helper is not its child) has
// ended, watched through its process descriptor while the helper waits
// for a request (a copy of the socket left in a process the parent forked
// would otherwise keep the helper going); 2 on bad arguments or a
// malformed request, 1 when an answer could not be written.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "transport/ZqNameHelper.h"

namespace {

// Without a process descriptor (an old kernel), how often the parent's
// life is asked for while idle.
constexpr int kParentCheckMs = 1000;

// The parent: its process descriptor (-1: none, its id is asked instead).
int gParentFd = -1;
int gParent = 0;

bool ParentGone() {
  if (gParentFd >= 0) {
    pollfd p{gParentFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  return ::kill(gParent, 0) != 0 && errno == ESRCH;
}

bool ParseInt(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && at == end;
}

enum class TRead { Done, End, Failed };

// Reads exactly `count` bytes from standard input; End when the socket
// ends (or the parent is gone) before any byte of them.
TRead ReadExactly(uint8_t* into, size_t count) {
  size_t got = 0;
  while (got < count) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {gParentFd, POLLIN, 0}};
    const int r = ::poll(p, gParentFd >= 0 ? 2 : 1, gParentFd >= 0 ? -1 : kParentCheckMs);
    if (r < 0 && errno != EINTR) return TRead::Failed;
    if (p[0].revents == 0) {
      if (ParentGone()) return got == 0 ? TRead::End : TRead::Failed;
      continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, into + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return got == 0 ? TRead::End : TRead::Failed;
    if (n < 0) return TRead::Failed;
    got += static_cast<size_t>(n);
  }
  return TRead::Done;
}

bool WriteAll(const zq::TBytes& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::send(STDOUT_FILENO, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--serve") != 0 || !ParseInt(argv[2], gParent) || gParent <= 0) return 2;
  gParentFd = static_cast<int>(::syscall(SYS_pidfd_open, gParent, 0));
  if (gParentFd < 0 && errno == ESRCH) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    uint8_t head[4];
    const TRead r = ReadExactly(head, sizeof head);
    if (r == TRead::End) return 0;
    if (r == TRead::Failed) return 2;
    const uint32_t length = zq::ByteReader(std::span<const uint8_t>(head, sizeof head)).U32LE();
    if (length > zq::kNameHelperRequestLimit) return 2;
    zq::TBytes body(length);
    if (ReadExactly(body.data(), body.size()) != TRead::Done) return 2;
    zq::TNameHelperRequest request;
    if (!zq::DecodeNameHelperRequest(body, request)) return 2;
    addrinfo hints{};
    hints.ai_family = request.family;
    hints.ai_flags = request.flags;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const char* node = request.hasNode ? request.node.c_str() : nullptr;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(node, node ? nullptr : "0", &hints, &list);
    const int systemError = rc == EAI_SYSTEM ? (errno > 0 ? errno : EIO) : 0;
    const zq::TBytes answer = zq::EncodeNameHelperAnswer(rc, systemError, rc == 0 ? list : nullptr);
    if (list) ::freeaddrinfo(list);
    if (!WriteAll(zq::FrameNameHelperAnswer(request.number, answer))) return 1;
  }
}
