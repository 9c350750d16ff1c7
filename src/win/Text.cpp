#include "win/Text.h"

#include <windows.h>

#include "win/SystemLibrary.h"

namespace win {
namespace {

// What Windows 2000 has: the upper case of each character, compared by
// value. ASCII folds by itself, so a Turkish setting cannot part "i" from "I".
wchar_t Folded(wchar_t c)
{
    if (c < 0x80)
        return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    wchar_t upper = c;
    return LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, &c, 1, &upper, 1) == 1 ? upper : c;
}

}  // namespace

bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    // The invariant locale comes with Windows XP; before it the call fails.
    if (!TestAbsent("LOCALE_INVARIANT")) {
        const int order = CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                                         b.data(), static_cast<int>(b.size()));
        if (order != 0)
            return order == CSTR_EQUAL;
    }
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Folded(a[i]) != Folded(b[i]))
            return false;
    }
    return true;
}

}  // namespace win
