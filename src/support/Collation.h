// The one locale collation of the system: ordering and case folding of
// text the way a user would sort it, independent of the environment.
//
// The collation locale is fixed: en_US.UTF-8 when the system has it (the
// setup script generates it), else C.UTF-8 (code-point order). It is made
// once with newlocale and never installed process-wide, so LANG, LC_ALL and
// setlocale calls have no effect on any result here. Texts whose collation
// weights are equal but whose code points differ are ordered by code point,
// so only identical texts (after case folding, when asked for) compare
// equal. A NUL ends a text, as it ends a C comparison.
//
// Every routine may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// Name of the locale the collation was made from ("en_US.UTF-8",
// "C.UTF-8", or "" when neither exists and code-point order is used).
const char* CollationLocaleName();

// -1, 0 or 1. ignoreCase folds both texts to upper case first.
int CollateUtf16(std::u16string_view a, std::u16string_view b, bool ignoreCase);
// Narrow text is UTF-8; malformed sequences read as U+FFFD.
int CollateUtf8(std::string_view a, std::string_view b, bool ignoreCase);

// Upper case by the collation locale's character classes.
std::u16string UpperCaseUtf16(std::u16string_view text);
std::string UpperCaseUtf8(std::string_view text);

}  // namespace zq
