// mysql-resolve: the helper program that looks one host name up for the
// module, whose own process never enters the C library's resolver (see
// transport/ZqNameHelper.h). The look-up follows the system's configuration
// (hosts file, name services, name servers) as any program's does.
//
// Usage: mysql-resolve -|=<node> <family> <flags> <parent pid>; the answer
// goes to stdout in the format EncodeNameHelperAnswer writes. Exits 0 once
// the answer is written (whatever the look-up found), 2 on bad arguments,
// 1 when the answer could not be written. It ends with the thread that
// started it (a process that exits leaves no look-up behind), and at once
// when that is already gone.
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "transport/ZqNameHelper.h"

namespace {

bool ParseInt(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && at == end;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (argv[1][0] != '-' && argv[1][0] != '=') || (argv[1][0] == '-' && argv[1][1] != '\0'))
    return 2;
  addrinfo hints{};
  int parent = 0;
  if (!ParseInt(argv[2], hints.ai_family) || !ParseInt(argv[3], hints.ai_flags) || !ParseInt(argv[4], parent))
    return 2;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const char* node = argv[1][0] == '=' ? argv[1] + 1 : nullptr;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(node, node ? nullptr : "0", &hints, &list);
  const int systemError = rc == EAI_SYSTEM ? errno : 0;
  zq::TBytes answer = zq::EncodeNameHelperAnswer(rc, systemError, rc == 0 ? list : nullptr);
  if (list) ::freeaddrinfo(list);
  size_t written = 0;
  while (written < answer.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, answer.data() + written, answer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    written += static_cast<size_t>(n);
  }
  return 0;
}
