#pragma once
// C runtime functions that msvcrt.dll of Windows 2000 may lack (they came
// with later runtimes): looked up at run time, with our own version where
// the system's runtime has none. The own versions are exported for tests.
#include <cstdarg>
#include <cwchar>

namespace win::crt {

// As _vscwprintf: the length the formatted text would have, or -1.
int FormattedLength(const wchar_t* format, va_list args);
// As _wcstoi64 and _wcstoui64 (radix 2 to 36, or 0 for the prefix's).
long long ToInt64(const wchar_t* text, wchar_t** stop, int radix);
unsigned long long ToUInt64(const wchar_t* text, wchar_t** stop, int radix);

// The versions used where the runtime has none.
int OwnFormattedLength(const wchar_t* format, va_list args);
long long OwnToInt64(const wchar_t* text, wchar_t** stop, int radix);
unsigned long long OwnToUInt64(const wchar_t* text, wchar_t** stop, int radix);

}  // namespace win::crt
