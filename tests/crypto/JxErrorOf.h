// The EJxError code a call raises (seSuccess when it raises none), for the
// cryptography tests that check which error an input gets.
#pragma once

#include <functional>

#include "support/JxConsts.h"
#include "transport/JxUtils.h"

namespace zqtest {

inline zq::TJxErrorCode JxErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zq::EJxError& e) {
    return e.ErrorCode();
  }
  return zq::seSuccess;
}

}  // namespace zqtest
