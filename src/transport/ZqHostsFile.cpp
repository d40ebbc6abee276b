// The hosts file and the name-service switch, read in this process.
#include "transport/ZqHostsFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/ByteIO.h"

namespace zq {

namespace {

// Files the resolver's configuration is read from, and the most of one read.
constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
constexpr char kHostsPath[] = "/etc/hosts";
constexpr size_t kConfigurationLimit = 1024 * 1024;

// A regular file of at most kConfigurationLimit bytes, whole.
bool ReadConfiguration(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kConfigurationLimit;
  text.clear();
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    ok = text.size() <= kConfigurationLimit;
  }
  ::close(fd);
  return ok;
}

// The blanks of the C library's field splitting (isspace in the C locale;
// a line never holds its '\n').
constexpr std::string_view kSpace = " \t\r\f\v";

// The next line of r (without its end) as the C library reads it: a C
// string, so a NUL ends it, with its comment ("#" on) left out.
std::string_view NextLine(ByteReader& r) {
  const size_t start = r.Position();
  size_t length = 0;
  while (!r.AtEnd() && r.PeekU8() != '\n') {
    r.Skip(1);
    ++length;
  }
  r.Seek(start);
  std::string_view line = r.Str(length);
  if (!r.AtEnd()) r.Skip(1);
  line = line.substr(0, line.find('\0'));
  return line.substr(0, line.find('#'));
}

// line without the characters of `set` at its start.
std::string_view SkipPrefix(std::string_view line, std::string_view set) {
  return line.substr(std::min(line.find_first_not_of(set), line.size()));
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;
       at = line.find_first_not_of(kSpace, at)) {
    const size_t end = std::min(line.find_first_of(kSpace, at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the switch asks the hosts file first and takes its answer. The
// C library reads a line's database name up to a blank or ':' (blanks and
// colons may follow it), the last line of a database wins, and a service
// name runs up to a blank or the '[' of its actions. Here exactly one line
// may name the hosts database in any case (a second one, or one a reader
// might take for it, leaves the answer to the resolver), spelled "hosts",
// and its first service is "files" with no action after it.
bool HostsFileFirst(std::string_view nsswitch) {
  constexpr std::string_view kNameEnd = " \t\r\f\v:";
  ByteReader r(nsswitch);
  int lines = 0;
  bool first = false;
  while (!r.AtEnd()) {
    const std::string_view line = SkipPrefix(NextLine(r), kSpace);
    const std::string_view name = line.substr(0, std::min(line.find_first_of(kNameEnd), line.size()));
    if (!SameNameAscii(name, "hosts")) continue;
    ++lines;
    const std::string_view services = SkipPrefix(line.substr(name.size()), kNameEnd);
    const std::string_view service = services.substr(0, std::min(services.find_first_of("[ \t\r\f\v"), services.size()));
    const std::string_view after = SkipPrefix(services.substr(service.size()), kSpace);
    first = name == "hosts" && service == "files" && (after.empty() || after[0] != '[');
  }
  return lines == 1 && first;
}

template <class TSocketAddress>
TLookedUpAddress Stored(const TSocketAddress& address) {
  TLookedUpAddress a;
  std::memcpy(&a.addr, &address, sizeof address);
  a.len = sizeof address;
  return a;
}

// What the C library makes of the address of a hosts line that names the
// node, for a look-up of `family` (no AI_V4MAPPED): 1 the address (in
// found), 0 a line it leaves out, -1 a text that is no address at all
// (left to the resolver). For IPv4 it maps "::1" to 127.0.0.1 and an
// IPv4-mapped IPv6 address to its IPv4 address, and leaves out any other
// IPv6 address; for IPv6 it leaves out IPv4 addresses.
int LineAddress(const std::string& address, int family, TLookedUpAddress& found) {
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  if (!isV4 && !isV6) return -1;
  if (family == AF_INET6) {
    if (!isV6) return 0;
    found = LookedUpAddress(v6);
    return 1;
  }
  if (isV6) {
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    else if (IN6_IS_ADDR_LOOPBACK(&v6))
      v4.s_addr = htonl(INADDR_LOOPBACK);
    else
      return 0;
  }
  found = LookedUpAddress(v4);
  return 1;
}

}  // namespace

TLookedUpAddress LookedUpAddress(const in_addr& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  return Stored(in);
}

TLookedUpAddress LookedUpAddress(const in6_addr& address, uint32_t scope) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = address;
  in6.sin6_scope_id = scope;
  return Stored(in6);
}

bool HostsFileAnswer(std::string_view nsswitch, std::string_view hosts, const char* node, int family,
                     std::vector<TLookedUpAddress>& out) {
  out.clear();
  if (!node || (family != AF_INET && family != AF_INET6) || !HostsFileFirst(nsswitch)) return false;
  const std::string_view name(node);
  // A host the C library reads as a number (inet_aton's forms: "127.1",
  // "0x7f.1", "010.0.0.1"; any IPv6 form) never reaches the hosts file;
  // and bytes beyond ASCII are split and compared by the locale's rules.
  in_addr number{};
  if (name.empty() || ::inet_aton(node, &number) != 0 || name.find(':') != std::string_view::npos ||
      !Ascii(name))
    return false;
  ByteReader r(hosts);
  TLookedUpAddress first, found;
  int matches = 0;
  while (!r.AtEnd()) {
    const std::string_view line = NextLine(r);
    if (!Ascii(line)) return false;
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    bool named = false;
    for (size_t i = 1; i < fields.size() && !named; ++i) named = SameNameAscii(fields[i], name);
    if (!named) continue;
    const int read = LineAddress(std::string(fields[0]), family, found);
    if (read < 0) return false;  // a spelling the resolver may read otherwise
    if (read == 0) continue;
    // Several addresses are ordered by the resolver's own rules; the same
    // address twice ("127.0.0.1 localhost" and "::1 localhost" for IPv4)
    // is one whatever the order.
    if (matches > 0 && (first.len != found.len || std::memcmp(&first.addr, &found.addr, found.len) != 0)) return false;
    if (matches++ == 0) first = found;
  }
  if (matches == 0) return false;
  out.push_back(first);
  return true;
}

bool HostsFileAnswer(const char* node, int family, std::vector<TLookedUpAddress>& out) {
  out.clear();
  if (!node || (family != AF_INET && family != AF_INET6)) return false;
  std::string nsswitch, hosts;
  return ReadConfiguration(kNsswitchPath, nsswitch) && ReadConfiguration(kHostsPath, hosts) &&
         HostsFileAnswer(nsswitch, hosts, node, family, out);
}

}  // namespace zq
