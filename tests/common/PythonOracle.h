// Runs a Python script as an independent oracle: the test writes its input
// lines, the script (using only the standard library: datetime, zoneinfo,
// decimal, struct) prints one expected line per input line.
#pragma once

#include <string>
#include <vector>

namespace zqtest {

// Runs `script` with /usr/bin/python3, feeding `input` on stdin; returns the
// lines it printed. Fails the current test (and returns nothing) when Python
// cannot run or exits with an error.
std::vector<std::string> RunPythonOracle(const std::string& script, const std::string& input);

}  // namespace zqtest
