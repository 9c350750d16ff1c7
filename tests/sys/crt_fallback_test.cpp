// Our own versions of the runtime functions Windows 2000's msvcrt.dll may
// lack answer as the runtime's do (compared here against the runtime of
// this system, which has them).
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "win/Crt.h"

namespace {

using win::crt::OwnFormattedLength;
using win::crt::OwnToInt64;
using win::crt::OwnToUInt64;

struct Case {
    const wchar_t* text;
    int radix;
};

// The cases cover signs, leading blanks, text without digits, and values at and just past the
// limits of both 64-bit types. Radix 0 takes the base from the prefix: 017 is octal 15, 0x17 is 23
// and 17 stays decimal. "0x" and "0xg" have a prefix with no digit behind it.
const Case kCases[] = {
    {L"0", 10}, {L"-0", 10}, {L"42", 10}, {L"-42", 10}, {L"+7", 10}, {L"  12", 10}, {L"12x", 10},
    {L"x12", 10}, {L"", 10}, {L"-", 10}, {L"9223372036854775807", 10}, {L"9223372036854775808", 10},
    {L"-9223372036854775808", 10}, {L"-9223372036854775809", 10}, {L"18446744073709551615", 10},
    {L"18446744073709551616", 10}, {L"99999999999999999999999", 10}, {L"-1", 10}, {L"0x1F", 16},
    {L"1f", 16}, {L"0x", 16}, {L"0xg", 16}, {L"FFFFFFFFFFFFFFFF", 16}, {L"10000000000000000", 16},
    {L"017", 0}, {L"0x17", 0}, {L"17", 0}, {L"101", 2}, {L"zz", 36},
};

TEST(CrtFallback, IntegerConversionsMatchTheRuntime)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "\"" << std::wstring(c.text).c_str() << "\" radix " << c.radix);
        wchar_t* ownStop = nullptr;
        wchar_t* runtimeStop = nullptr;
        // A successful conversion does not clear errno, so it is zeroed before each call and saved
        // before the next one can change it.
        errno = 0;
        const long long own = OwnToInt64(c.text, &ownStop, c.radix);
        const int ownErrno = errno;
        errno = 0;
        const long long runtime = _wcstoi64(c.text, &runtimeStop, c.radix);
        EXPECT_EQ(own, runtime);
        // The stop position is compared as an offset into the text: 2 for "12x", 0 where nothing
        // was converted.
        EXPECT_EQ(ownStop - c.text, runtimeStop - c.text);
        // Only overflow has to agree; any other errno value may differ between the two.
        EXPECT_EQ(ownErrno == ERANGE, errno == ERANGE);

        errno = 0;
        const unsigned long long ownU = OwnToUInt64(c.text, &ownStop, c.radix);
        const int ownUErrno = errno;
        errno = 0;
        const unsigned long long runtimeU = _wcstoui64(c.text, &runtimeStop, c.radix);
        EXPECT_EQ(ownU, runtimeU);
        EXPECT_EQ(ownStop - c.text, runtimeStop - c.text);
        EXPECT_EQ(ownUErrno == ERANGE, errno == ERANGE);
    }
}

// A va_list can be walked only once, so each measurement gets its own call with the arguments
// repeated.
int Measure(bool own, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = own ? OwnFormattedLength(format, args) : _vscwprintf(format, args);
    va_end(args);
    return length;
}

TEST(CrtFallback, FormattedLengthMatchesTheRuntime)
{
    const std::wstring long_(5000, L'a');
    EXPECT_EQ(Measure(true, L""), Measure(false, L""));
    EXPECT_EQ(Measure(true, L"%d items", 1234), Measure(false, L"%d items", 1234));
    EXPECT_EQ(Measure(true, L"%s|%s", long_.c_str(), L"end"), Measure(false, L"%s|%s", long_.c_str(), L"end"));
    // A fixed number beside the comparisons, so that both sides being wrong in the same way would
    // still show.
    EXPECT_EQ(Measure(true, L"%s", long_.c_str()), 5000);
    // The width pads the single character to 255, and the next line goes one further, to test both
    // sides of the buffer's edge.
    EXPECT_EQ(Measure(true, L"%255s", L"x"), 255) << "exactly one scratch buffer's worth";
    EXPECT_EQ(Measure(true, L"%256s", L"x"), 256);
}

}  // namespace
