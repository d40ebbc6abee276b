// Error raising and small utilities of the secure-communication library.
//
// EJxError is the one exception the library fails with: a message plus a
// TJxErrorCode (seInternalError when made from a bare message).
// CloneException copies an exception captured on one thread so that another
// thread can raise it later; the copy shares nothing with the original.
// Every lock of the library is a std::recursive_mutex (re-entrant for its
// owner), taken through Lock/Unlock or, preferably, a scoped guard, so
// that it is released on every path.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/JxConsts.h"
#include "support/SysUtils.h"

namespace zq {

class EJxError : public Exception {
 public:
  // The code's own text, placeholders unfilled, and the code.
  explicit EJxError(TJxErrorCode code) : Exception(std::string(JxErrorMessage(code))), errorCode_(code) {}
  // A format text filled with its arguments, and the code.
  EJxError(std::string_view fmt, std::initializer_list<FormatArg> args, TJxErrorCode code)
      : Exception(Format(fmt, args)), errorCode_(code) {}
  // A message built by the caller (for example a code's text followed by
  // details), and the code.
  EJxError(std::string message, TJxErrorCode code) : Exception(std::move(message)), errorCode_(code) {}
  // A bare message; the code is seInternalError.
  explicit EJxError(std::string message) : Exception(std::move(message)), errorCode_(seInternalError) {}

  TJxErrorCode ErrorCode() const noexcept { return errorCode_; }
  void SetErrorCode(TJxErrorCode code) noexcept { errorCode_ = code; }

  const char* ClassName() const noexcept override { return "EJxError"; }

 private:
  TJxErrorCode errorCode_;
};

// A copy of E that a handler cannot tell from E: same class (for the
// classes the library re-raises across threads), message and the class's
// own data. Any other class, subclasses of those included, becomes a plain
// zq::Exception with E's message; a non-zq exception likewise, with its
// what(). Null for null. Never raises for a non-null E (short of memory).
std::exception_ptr CloneException(const std::exception* e);
// The same for an exception held as a pointer (for example from
// std::current_exception()).
std::exception_ptr CloneException(const std::exception_ptr& e);

inline void Lock(std::recursive_mutex& cs) { cs.lock(); }
inline void Unlock(std::recursive_mutex& cs) { cs.unlock(); }

// The value of the environment variable HOME; empty when it is not set.
std::string GetHomePath();

// Clears list and appends the non-empty pieces of text between separators.
// With trim, tabs, line feeds, carriage returns and blanks around each piece
// are removed first, and a piece made only of them is dropped.
void SplitString(std::vector<std::string>& list, std::string_view text, char separator, bool trim);

// Local time minus UTC now, in whole minutes (east of Greenwich positive).
int GetLocalUTCOffsetMinutes();
// The same as a date-time difference: a fraction of a day.
double GetLocalUTCOffset();

// Seconds since 1970-01-01 00:00 UTC, milliseconds dropped. UTC, not the
// local clock: the TLS hello and ticket times it feeds are defined in UTC.
int64_t GetUnixTime();
// Whole seconds from 1970-01-01 00:00 to a date-time value (days since
// 1899-12-30, time of day as the fraction), in the value's own time scale.
int64_t UnixTimeFromDateTime(double dateTime);

}  // namespace zq
