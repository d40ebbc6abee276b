// The text of the exception a piece of test code raises, or
// "(no exception)": for checking exact failure messages in one line.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zqtest {

inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace zqtest
