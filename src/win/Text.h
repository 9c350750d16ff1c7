#pragma once
// Text comparisons of the kind Windows names need.
#include <string_view>

namespace win {

// Equal character by character once each is upper-cased, the way the system
// compares file, pipe and host names: no linguistic rule can make two
// different names equal, and ASCII folds by itself whatever the locale.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace win
