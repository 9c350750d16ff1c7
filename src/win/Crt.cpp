/*
 * Measures formatted text and turns wide text into 64-bit integers, using the msvcrt.dll function
 * when the lookup finds one. Each wrapper looks its function up on first use and keeps the answer,
 * null included, so the choice holds for the life of the process. Both own conversions share one
 * parser that yields an unsigned magnitude and flags; they then apply the sign and report overflow
 * through errno.
 */
#include "win/Crt.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cwctype>
#include <vector>

#include "win/SystemLibrary.h"

namespace win::crt {
namespace {

template <typename F>
F Runtime(const char* name)
{
    return Export<F>(GetModuleHandleW(L"msvcrt.dll"), name);
}

using LengthFn = int(__cdecl*)(const wchar_t*, va_list);
using Int64Fn = long long(__cdecl*)(const wchar_t*, wchar_t**, int);
using UInt64Fn = unsigned long long(__cdecl*)(const wchar_t*, wchar_t**, int);

int DigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'Z')
        return c - L'A' + 10;
    // Above the largest radix, 36, so the closing null and other non-digits end the digit loop.
    return 99;
}

// The common part of both conversions: magnitude, sign and where it stopped.
// overflow: the magnitude passed limit.
unsigned long long Parse(const wchar_t* text, wchar_t** stop, int radix, unsigned long long limit, bool& negative,
                         bool& overflow)
{
    const wchar_t* p = text;
    negative = false;
    overflow = false;
    while (std::iswspace(*p))
        ++p;
    if (*p == L'+' || *p == L'-')
        negative = *p++ == L'-';
    if ((radix == 0 || radix == 16) && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
        p += 2;
        radix = 16;
    } else if (radix == 0) {
        // The leading 0 is not skipped, so a lone "0" still counts as a number.
        radix = p[0] == L'0' ? 8 : 10;
    }
    unsigned long long value = 0;
    const wchar_t* digits = p;
    if (radix >= 2 && radix <= 36) {
        for (; DigitValue(*p) < radix; ++p) {
            const unsigned digit = static_cast<unsigned>(DigitValue(*p));
            // Tests before multiplying, so value never wraps. With limit 9223372036854775808,
            // radix 10 and value 922337203685477580, digit 8 fits and digit 9 overflows. The loop
            // runs on after an overflow so that stop lands behind the last digit.
            if (value > (limit - digit) / static_cast<unsigned>(radix))
                overflow = true;
            else
                value = value * static_cast<unsigned>(radix) + digit;
        }
    }
    // Without a digit, stop goes back to the very start, before skipped spaces and sign.
    if (stop)
        *stop = const_cast<wchar_t*>(p == digits ? text : p);
    return value;
}

}  // namespace

int OwnFormattedLength(const wchar_t* format, va_list args)
{
    // _vsnwprintf answers -1 while the buffer is too small.
    std::vector<wchar_t> scratch(256);
    for (;;) {
        // Formatting uses up a va_list, so each retry needs a fresh copy.
        va_list attempt;
        va_copy(attempt, args);
        const int written = _vsnwprintf(scratch.data(), scratch.size(), format, attempt);
        va_end(attempt);
        if (written >= 0 && static_cast<size_t>(written) < scratch.size())
            return written;
        // A format error also gives -1, so growth must end: the last size tried is 536870912
        // characters.
        if (scratch.size() > INT_MAX / 4)
            return -1;
        scratch.resize(scratch.size() * 2);
    }
}

long long OwnToInt64(const wchar_t* text, wchar_t** stop, int radix)
{
    bool negative = false;
    bool overflow = false;
    // One above LLONG_MAX, so that the magnitude of LLONG_MIN passes; the next check refuses it
    // without a minus.
    const unsigned long long magnitude =
        Parse(text, stop, radix, static_cast<unsigned long long>(LLONG_MAX) + 1, negative, overflow);
    if (!negative && magnitude > static_cast<unsigned long long>(LLONG_MAX))
        overflow = true;
    if (overflow) {
        errno = ERANGE;
        return negative ? LLONG_MIN : LLONG_MAX;
    }
    // Negating while unsigned avoids signed overflow for LLONG_MIN.
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

unsigned long long OwnToUInt64(const wchar_t* text, wchar_t** stop, int radix)
{
    bool negative = false;
    bool overflow = false;
    const unsigned long long magnitude = Parse(text, stop, radix, ULLONG_MAX, negative, overflow);
    if (overflow) {
        errno = ERANGE;
        return ULLONG_MAX;
    }
    // A minus wraps around: "-1" gives ULLONG_MAX without setting errno.
    return negative ? 0 - magnitude : magnitude;
}

int FormattedLength(const wchar_t* format, va_list args)
{
    static const auto runtime = Runtime<LengthFn>("_vscwprintf");
    return runtime ? runtime(format, args) : OwnFormattedLength(format, args);
}

long long ToInt64(const wchar_t* text, wchar_t** stop, int radix)
{
    static const auto runtime = Runtime<Int64Fn>("_wcstoi64");
    return runtime ? runtime(text, stop, radix) : OwnToInt64(text, stop, radix);
}

unsigned long long ToUInt64(const wchar_t* text, wchar_t** stop, int radix)
{
    static const auto runtime = Runtime<UInt64Fn>("_wcstoui64");
    return runtime ? runtime(text, stop, radix) : OwnToUInt64(text, stop, radix);
}

}  // namespace win::crt
