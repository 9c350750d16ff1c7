#include "win/Text.h"

#include <windows.h>

namespace win {

bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace win
