// The test-vector harness: reads JSON vector files under tests/vectors/ and
// turns their hex, ASCII and repeated fields into bytes. Every vector file
// of the project goes through it; vectors are never pasted into test code.
//
// A byte field `name` may be given as "name": "<hex>", or as
// "name_ascii": "<text>", and either may carry "name_repeat": N (the bytes N
// times over), so long published messages stay short in the files.
#pragma once

// The declarations alone: most users want the hex helpers, and the whole
// JSON library costs seconds per unit to compile; a unit that reads vector
// objects includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zqtest {

using json = nlohmann::json;

// Absolute path of a file under tests/vectors/.
std::string VectorPath(const std::string& relative);

// Parses a vector file; a missing or malformed file fails the calling test
// through a thrown std::runtime_error naming the file.
json LoadVectors(const std::string& relative);

// Rows of a plain-text vector file: '#' comment lines and empty lines are
// left out; each line is split at `sep`, or at runs of blanks when sep is 0.
// With maxFields > 0 the last field takes the rest of the line.
std::vector<std::vector<std::string>> LoadTable(const std::string& relative, char sep = 0, size_t maxFields = 0);

// Strict hex (either case, even length); anything else throws.
zq::TBytes FromHex(std::string_view hex);
std::string ToHex(const void* data, size_t size);
inline std::string ToHex(const zq::TBytes& b) { return ToHex(b.data(), b.size()); }

// The byte field `name` of a vector object in any of the forms above.
zq::TBytes BytesField(const json& obj, const std::string& name);
// Whether the object has the byte field `name` in any form.
bool HasBytesField(const json& obj, const std::string& name);

}  // namespace zqtest
