// The OID name table and its lookup (see JxOidNames.h for the sources).
#include "crypto/JxOidNames.h"

#include <algorithm>
#include <iterator>

namespace zq {

namespace {

struct TOidName {
  std::string_view oid;
  std::string_view name;
};

constexpr TOidName kNames[] = {
#include "crypto/JxOidNameTable.inc"
};

// Text order with ASCII letters folded (OIDs hold digits and dots only, so
// this is the table's plain order).
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool SortedOnce() {
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (!(kNames[i - 1].oid < kNames[i].oid)) return false;
  return true;
}
static_assert(SortedOnce(), "the OID name table must be sorted by OID text without duplicates");

}  // namespace

std::string OidToDescription(std::string_view oid) {
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), oid,
                             [](const TOidName& row, std::string_view key) { return CompareNoCase(row.oid, key) < 0; });
  if (it != std::end(kNames) && CompareNoCase(it->oid, oid) == 0) return std::string(it->name);
  return {};
}

std::string OidDisplayName(std::string_view oid) {
  std::string name = OidToDescription(oid);
  return name.empty() ? std::string(oid) : name;
}

size_t OidNameCount() { return std::size(kNames); }

}  // namespace zq
