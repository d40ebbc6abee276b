// Small building blocks the rest of the system is written against: the
// exception classes raised by argument checks, cancellation and the data
// formats of the secure library.
//
// Invariants: every class here derives directly from zq::Exception and
// carries only its message; ClassName() is the class's own name, which
// exception cloning relies on.
#pragma once

#include <string>

#include "support/SysUtils.h"

namespace zq {

// A bad argument; created with or without a message.
class ArgumentException : public Exception {
 public:
  ArgumentException() = default;
  explicit ArgumentException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "ArgumentException"; }
};

// An operation this object does not offer; raised without a message.
class NotSupportedException : public Exception {
 public:
  NotSupportedException() = default;
  explicit NotSupportedException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "NotSupportedException"; }
};

// Raised by a cancellation token whose cancellation was requested.
class OperationCanceledException : public Exception {
 public:
  explicit OperationCanceledException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "OperationCanceledException"; }
};

class InvalidDataException : public Exception {
 public:
  explicit InvalidDataException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "InvalidDataException"; }
};

class InvalidOperationException : public Exception {
 public:
  explicit InvalidOperationException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "InvalidOperationException"; }
};

class JSONException : public Exception {
 public:
  explicit JSONException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "JSONException"; }
};

}  // namespace zq
