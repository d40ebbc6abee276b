// Short forms for big integers written in the arithmetic tests' tables:
// from hexadecimal text or a machine integer, and back to hexadecimal.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/JxBigInteger.h"

namespace zqtest {

inline zq::TBigInteger H(const std::string& hex) { return zq::TBigInteger::CreateFromString(hex, 16); }
inline zq::TBigInteger I(int64_t v) { return zq::TBigInteger::CreateFromInt64(v); }
inline std::string Hex(const zq::TBigInteger& x) { return x.ToStringRadix(16); }

}  // namespace zqtest
