#pragma once
// Text comparisons of the kind Windows names need.
#include <string_view>

namespace win {

// Equal when compared case-insensitively under the invariant locale, as file,
// program, font and host names are compared by the system.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace win
