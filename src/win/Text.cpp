#include "win/Text.h"

#include <windows.h>

namespace win {
namespace {

// ASCII folds by itself, so a Turkish setting cannot part "i" from "I";
// other characters take the system's upper case (Windows 2000 has it).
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
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && Folded(a[i]) != Folded(b[i]))
            return false;
    }
    return true;
}

}  // namespace win
