// The elliptic-curve differential oracle of the curve tests:
// tests/vectors/ec/ec_oracle.py, answering through python3-cryptography and
// the openssl command line (see the script for its requests).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/PythonOracle.h"
#include "common/Vectors.h"

namespace zqtest {

// One answer line per request line; an empty byte field goes as "-".
inline std::vector<std::string> AskEcOracle(const std::vector<std::string>& requests) {
  std::ifstream in(VectorPath("ec/ec_oracle.py"));
  std::stringstream script;
  script << in.rdbuf();
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  return RunPythonOracle(script.str(), input);
}

inline std::string HexOrDash(const zq::TBytes& b) { return b.empty() ? "-" : ToHex(b); }

}  // namespace zqtest
