// The run-time conversion errors: text that is no number or date, a date or
// time out of range, a Variant that cannot become the type asked for.
// Every value module of support/ raises these, so callers catch one family.
#pragma once

#include "support/SysUtils.h"

namespace zq {

// Text, number or date that cannot be converted.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// A Variant operation the value's type does not allow.
class EVariantError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EVariantError"; }
};

// "Could not convert variant of type (%s) into type (%s)" and
// "Invalid variant type cast".
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  const char* ClassName() const noexcept override { return "EVariantTypeCastError"; }
};

// A Variant value outside the range of the type asked for.
class EVariantOverflowError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  const char* ClassName() const noexcept override { return "EVariantOverflowError"; }
};

// Internal consistency check failed: "<message> (<file>, line <n>)".
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EAssertionFailed"; }
};

}  // namespace zq
