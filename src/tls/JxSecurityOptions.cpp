// Security options (see JxSecurityOptions.h).
#include "tls/JxSecurityOptions.h"

namespace zq {

// Slices both objects to TJxSecuritySettings, so a field added to that struct is copied without
// touching this method. Clone and Assign both end here.
void TJxSecurityOptions::AssignTo(TJxSecurityOptions& dest) const {
  if (&dest == this) return;
  static_cast<TJxSecuritySettings&>(dest) = static_cast<const TJxSecuritySettings&>(*this);
}

std::unique_ptr<TJxPersistent> TJxSecurityOptions::Clone() const {
  auto o = std::make_unique<TJxSecurityOptions>();
  AssignTo(*o);
  return o;
}

void TJxSecurityOptions::Assign(const TJxPersistent* source) {
  // AssignError must not return for a foreign or null source, because the cast below relies on the
  // class check.
  if (!IsClassOf<TJxSecurityOptions>(source)) AssignError(source);
  static_cast<const TJxSecurityOptions*>(source)->AssignTo(*this);
}

}  // namespace zq
