// The code of the EJxError an action raises, for tables of expected
// failures in the cryptography tests.
#pragma once

#include "transport/JxUtils.h"

namespace zqtest {

// Runs f and answers the code of the EJxError it raised (seSuccess for none);
// any other exception passes through and fails the test.
template <class F>
zq::TJxErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const zq::EJxError& e) {
    return e.ErrorCode();
  }
  return zq::seSuccess;
}

}  // namespace zqtest
