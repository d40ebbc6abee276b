// getrandom(2) in a loop over interrupted and short reads (requests above
// 256 bytes may be cut short); /dev/urandom only where the call is missing.
#include "crypto/JxSystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/SysUtils.h"

namespace zq {

namespace {

bool ReadUrandom(uint8_t* p, size_t n) {
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  const size_t got = std::fread(p, 1, n, f);
  std::fclose(f);
  return got == n;
}

}  // namespace

void SystemRandomBytes(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS && ReadUrandom(p, n)) return;
      throw Exception(Format("Cannot read the system random source: %s", {std::strerror(errno)}));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace zq
