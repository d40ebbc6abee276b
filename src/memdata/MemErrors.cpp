// Raising helpers of the in-memory data; see MemErrors.h.
#include "memdata/MemErrors.h"

namespace zq {

void RaiseDataError(std::string message) { throw EMemDataError(std::move(message)); }

void RaiseInternalError(std::string message) { throw EInternalError(std::move(message)); }

void RaiseNotAvailable(std::string_view feature) {
  throw EMemDataError(Format(daconsts::SNotAvailable, {feature}));
}

void RaiseAbstractFunction(std::string_view name) {
  throw EMemDataError(Format(daconsts::SFunctionMustBeOverriden, {name}));
}

void RaiseAbstractProcedure(std::string_view name) {
  throw EMemDataError(Format(daconsts::SProcedureMustBeOverriden, {name}));
}

}  // namespace zq
