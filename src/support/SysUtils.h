// Run-time basics every subsystem is written against: the root exception
// class that carries a message, the array aliases of the byte- and
// number-oriented routines, and Format, the printf-style message builder
// used by every "%s"-style text of the system.
//
// Invariants: Exception::what() is always the UTF-8 message given at
// construction (or set later by SetMessage); Format never reads past its
// argument list: a directive without an argument is left in the output.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

using TBytes = std::vector<uint8_t>;
using TIntArr = std::vector<int32_t>;
using TLongWordArr = std::vector<uint32_t>;

// Root of every exception the system raises; only a message.
class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }

  // Class name as the system reports it (used by exception cloning and by
  // messages that name the class); subclasses override.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// One argument of Format: an integer, a floating value or text.
class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Float, Text };

  FormatArg(int v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(long v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(long long v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(double v) : kind_(Kind::Float), f_(v) {}
  FormatArg(const char* v) : kind_(Kind::Text), s_(v ? v : "") {}
  FormatArg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::Text), s_(v) {}

  Kind kind() const { return kind_; }
  int64_t AsSigned() const;
  uint64_t AsUnsigned() const;
  double AsFloat() const;
  std::string AsText() const;

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
  std::string_view s_;
};

// printf-style formatting over typed arguments: %s %d %u %x %X %f %g %e %%,
// with flags, width and precision ("%.2d", "%-10s", "%08X"). An integer given
// to %s prints in decimal; text given to %d is printed as text.
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

}  // namespace zq
