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

// The next line of r (without its end), its comment ("#" on) left out.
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
  if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return line;
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\f\v";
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

// Whether the switch asks the hosts file first and takes its answer: one
// "hosts:" line, whose first service is "files" with no action after it.
bool HostsFileFirst(std::string_view nsswitch) {
  ByteReader r(nsswitch);
  int lines = 0;
  bool first = false;
  while (!r.AtEnd()) {
    std::vector<std::string_view> fields = Fields(NextLine(r));
    if (fields.empty() || fields[0].substr(0, 6) != "hosts:") continue;
    ++lines;
    // "hosts:files" names its first service in the same field.
    if (fields[0].size() > 6)
      fields[0].remove_prefix(6);
    else
      fields.erase(fields.begin());
    first = !fields.empty() && fields[0] == "files" && (fields.size() == 1 || fields[1].substr(0, 1) != "[");
  }
  return lines == 1 && first;
}

}  // namespace

bool HostsFileAnswer(std::string_view nsswitch, std::string_view hosts, const char* node, int family,
                     std::vector<TLookedUpAddress>& out) {
  out.clear();
  if (!node || (family != AF_INET && family != AF_INET6) || !HostsFileFirst(nsswitch)) return false;
  const std::string_view name(node);
  ByteReader r(hosts);
  TLookedUpAddress found;
  int matches = 0;
  while (!r.AtEnd()) {
    const std::vector<std::string_view> fields = Fields(NextLine(r));
    if (fields.size() < 2) continue;
    bool named = false;
    for (size_t i = 1; i < fields.size() && !named; ++i) named = SameNameAscii(fields[i], name);
    if (!named) continue;
    const std::string address(fields[0]);
    in_addr v4{};
    in6_addr v6{};
    if (family == AF_INET && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr = v4;
      std::memcpy(&found.addr, &in, sizeof in);
      found.len = sizeof in;
    } else if (family == AF_INET6 && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = v6;
      std::memcpy(&found.addr, &in6, sizeof in6);
      found.len = sizeof in6;
    } else if (::inet_pton(family == AF_INET ? AF_INET6 : AF_INET, address.c_str(), &v6) == 1) {
      continue;  // an address of the other family: the resolver leaves it out too
    } else {
      return false;  // a spelling the resolver may read otherwise
    }
    // Several addresses are ordered by the resolver's own rules.
    if (++matches > 1) return false;
  }
  if (matches != 1) return false;
  out.push_back(found);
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
