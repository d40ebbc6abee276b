// Python oracle runner: script and input go to temporary files, the output
// is read back through a pipe.
#include "common/PythonOracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace zqtest {

// The output is cut into lines here, newline characters removed, so the result can be compared
// with expected lines by index.
std::vector<std::string> RunPythonOracle(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/zqoracleXXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "cannot create a temporary directory";
    return {};
  }
  const std::string base(dir);
  const std::string scriptPath = base + "/oracle.py", inputPath = base + "/input.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before python3 is started.
  std::ofstream(scriptPath) << script;
  std::ofstream(inputPath, std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 " + scriptPath + " < " + inputPath;
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot start python3";
  } else {
    // Kept outside the read loop, so a line split across two reads is joined again.
    std::string cur;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      for (size_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(buf[i]);
        }
      }
    }
    // Output "a\nb" gives a and b; "a\n" gives only a, with no empty line after it.
    if (!cur.empty()) lines.push_back(cur);
    int rc = pclose(p);
    if (rc != 0) ADD_FAILURE() << "python3 oracle failed with status " << rc;
  }
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(scriptPath.c_str());
  std::remove(inputPath.c_str());
  rmdir(dir);
  return lines;
}

}  // namespace zqtest
