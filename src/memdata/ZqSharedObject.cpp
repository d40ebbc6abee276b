// TZqSharedObject; see ZqSharedObject.h.
#include "memdata/ZqSharedObject.h"

#include "memdata/MemErrors.h"

namespace zq {

std::string TZqSharedObject::GetAsString() const { RaiseAbstractFunction("TZqSharedObject.GetAsString"); }

void TZqSharedObject::SetAsString(std::string_view /*text*/) { isNull_ = false; }

}  // namespace zq
