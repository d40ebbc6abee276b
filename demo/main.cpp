// Demonstration of what the driver has so far: reads the server greeting of
// the MariaDB server named by MYSQL_TEST_HOST/MYSQL_TEST_PORT and decodes its
// first fields with the system's byte reader.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ByteIO.h"

int main() {
  const char* host = std::getenv("MYSQL_TEST_HOST");
  const char* port = std::getenv("MYSQL_TEST_PORT");
  if (!host || !port) {
    std::fprintf(stderr, "set MYSQL_TEST_HOST and MYSQL_TEST_PORT (scripts/demo.sh does)\n");
    return 2;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return 1;
  int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::perror("connect");
    return 1;
  }
  freeaddrinfo(res);
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n <= 0) return 1;
  try {
    zq::ByteReader r(buf, static_cast<size_t>(n));
    uint32_t len = r.U24LE();
    uint8_t seq = r.U8();
    zq::ByteReader body = r.Sub(len);
    uint8_t proto = body.U8();
    std::string version(body.NulStr());
    uint32_t thread = body.U32LE();
    std::printf("greeting: %u bytes, sequence %u, protocol %u, server \"%s\", connection id %u\n", len, seq,
                proto, version.c_str(), thread);
  } catch (const zq::Exception& e) {
    std::fprintf(stderr, "malformed greeting: %s\n", e.what());
    return 1;
  }
  return 0;
}
