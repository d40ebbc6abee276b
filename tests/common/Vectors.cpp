// Reading of the JSON vector files (nlohmann-json) and the hex helpers.
#include <nlohmann/json.hpp>

#include "common/Vectors.h"
#include "TestPaths.h"

#include <fstream>
#include <stdexcept>

namespace zqtest {

std::string VectorPath(const std::string& relative) { return std::string(ZQ_TEST_VECTORS_DIR) + "/" + relative; }

json LoadVectors(const std::string& relative) {
  const std::string path = VectorPath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open vector file " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    // Rethrown so that the message names the file, which the parser's own error does not know.
    throw std::runtime_error("malformed vector file " + path + ": " + e.what());
  }
}

namespace {
// Returns 0 to 15, or -1 for any other character, which lets FromHex test both digits of a pair by
// sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

zq::TBytes FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + std::string(hex));
  zq::TBytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit in: " + std::string(hex));
    // For "a7", hi is 10 and lo is 7, giving 10 * 16 + 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string ToHex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

bool HasBytesField(const json& obj, const std::string& name) {
  return obj.contains(name) || obj.contains(name + "_ascii");
}

// The hex form wins when an object carries both forms. A field in neither form throws, so callers
// with optional fields ask HasBytesField first.
zq::TBytes BytesField(const json& obj, const std::string& name) {
  zq::TBytes unit;
  if (obj.contains(name)) {
    unit = FromHex(obj.at(name).get<std::string>());
  } else if (obj.contains(name + "_ascii")) {
    const std::string s = obj.at(name + "_ascii").get<std::string>();
    unit.assign(s.begin(), s.end());
  } else {
    throw std::runtime_error("vector has no field " + name);
  }
  // The repeat count applies to the decoded bytes, not to the text: "0a" repeated 3 times gives
  // three bytes. A count of 0 gives an empty result.
  if (!obj.contains(name + "_repeat")) return unit;
  const size_t n = obj.at(name + "_repeat").get<size_t>();
  zq::TBytes out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

std::vector<std::vector<std::string>> LoadTable(const std::string& relative, char sep, size_t maxFields) {
  std::ifstream in(VectorPath(relative));
  if (!in) throw std::runtime_error("cannot open vector file " + relative);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row;
    size_t i = 0;
    // The bound includes line.size() so that a trailing separator yields a last empty field: "a,"
    // split at ',' gives "a" and "".
    while (i <= line.size()) {
      if (sep == 0) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Only blanks were left, so trailing blanks add no field when sep is 0.
        if (i == line.size()) break;
      }
      // With maxFields 2, "a b c" gives "a" and then "b c", because the second field runs to the
      // end of the line. Otherwise the field ends at the next separator; min turns a failed search
      // (npos) into the line's length.
      size_t end = (maxFields && row.size() + 1 == maxFields) ? line.size()
                   : sep ? std::min(line.find(sep, i), line.size())
                         : std::min(line.find_first_of(" \t", i), line.size());
      row.push_back(line.substr(i, end - i));
      // Steps over the separator; after the last field this passes line.size() and ends the loop.
      i = end + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zqtest
