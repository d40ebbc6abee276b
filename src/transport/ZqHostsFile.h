// The hosts file read in this process, where it alone decides a look-up.
//
// A name the hosts file answers needs no resolver: read here it costs no
// process and takes no lock of the C library's. The file is read only
// where the answer is certain to be the resolver's own; in any doubt the
// caller asks the resolver (in the name helper, ZqNameHelper.h).
//
// Owns: the address type a look-up yields, the name-service switch check,
// and the hosts-file reader.
//
// Invariants:
// - The files are read through ByteReader, bounded in size; a file that is
//   not a regular file or is larger than the bound decides nothing.
// - An answer is given only when the resolver would give exactly it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zq {

// An address as getaddrinfo gives it (the port is the caller's to set).
struct TLookedUpAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// An IPv4 or IPv6 address (with its scope) as a look-up yields it.
TLookedUpAddress LookedUpAddress(const in_addr& address);
TLookedUpAddress LookedUpAddress(const in6_addr& address, uint32_t scope = 0);

// The hosts file's answer, read here (no process, no lock of the C
// library's), where it alone decides what the resolver would answer: the
// name-service switch's one "hosts:" line asks "files" first with no action
// after it, node is no number the C library reads as one, and the file,
// read as the C library reads it, gives node one address of `family`
// (on one line or several; AF_INET or AF_INET6, any other family is the
// helper's). For
// IPv4 a "::1" line gives 127.0.0.1 and an IPv4-mapped line its IPv4
// address. False when any of that does not hold, or a line that names node
// (or any text beyond ASCII) leaves it open: the helper then asks the
// resolver. The second form reads the texts given.
bool HostsFileAnswer(const char* node, int family, std::vector<TLookedUpAddress>& out);
bool HostsFileAnswer(std::string_view nsswitch, std::string_view hosts, const char* node, int family,
                     std::vector<TLookedUpAddress>& out);

}  // namespace zq
