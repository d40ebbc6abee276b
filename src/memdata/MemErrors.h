// Errors of the in-memory data: the message texts callers rely on, the
// internal consistency error, and the single place where each kind of error
// is raised, so that every unit of this folder fails the same way.
#pragma once

#include <string>
#include <string_view>

#include "support/ConvertError.h"
#include "support/SysUtils.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SNeedBlobType = "Field is not BLOB";
inline constexpr const char* SInvalidBlob = "Invalid BLOB";
inline constexpr const char* SBlobMustBeCached = "Blob must be in cached mode";
inline constexpr const char* SInvalidSharedObject = "Invalid SharedObject";
inline constexpr const char* SFieldNotFound = "Field %s not found";
inline constexpr const char* SMemoryCantBeAllocated = "Memory can't be allocated for %s rows, size of %s each";
inline constexpr const char* SNotAvailable = "%s is not available in this build of the in-memory data";
inline constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
inline constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
}  // namespace daconsts

// Data-access messages are raised as EZqError with error code 0.
[[noreturn]] void RaiseDataError(std::string message);
// A broken internal invariant (item markers, reference words, piece
// ownership): EAssertionFailed with a message naming the check. It guards
// against misuse of the API, never against user data.
[[noreturn]] void RaiseInternalError(std::string message);
// A feature whose code has not been linked into the data layer (sorting,
// cached updates, filter expressions) was asked for.
[[noreturn]] void RaiseNotAvailable(std::string_view feature);
// An abstract operation was called; name is "Class.Method".
[[noreturn]] void RaiseAbstractFunction(std::string_view name);
[[noreturn]] void RaiseAbstractProcedure(std::string_view name);

}  // namespace zq
