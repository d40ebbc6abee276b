// Raising helpers of the in-memory data; see MemErrors.h.
#include "memdata/MemErrors.h"

#include "support/ZqTypes.h"

namespace zq {

// Turns each kind of failure into a throw, so control never returns to the caller. Helpers given a
// name format it into a fixed daconsts text; the others move the caller's message into the
// exception.
void RaiseDataError(std::string message) { throw EZqError(0, std::move(message)); }

void RaiseInternalError(std::string message) { throw EAssertionFailed(std::move(message)); }

void RaiseNotAvailable(std::string_view feature) {
  throw EZqError(0, Format(daconsts::SNotAvailable, {feature}));
}

void RaiseAbstractFunction(std::string_view name) {
  throw EZqError(0, Format(daconsts::SFunctionMustBeOverriden, {name}));
}

void RaiseAbstractProcedure(std::string_view name) {
  throw EZqError(0, Format(daconsts::SProcedureMustBeOverriden, {name}));
}

}  // namespace zq
