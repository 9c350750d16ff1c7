/*
 * Converts between reals and wide text. readReal checks the grammar itself, lets from_chars
 * compute the value and settles out-of-range input as infinity or zero. appendReal goes the other
 * way: parseFormat splits a printf-style format into a Conversion, a helper produces the digits of
 * the magnitude, and sign, prefix and padding are put round them last. The helpers for decimal
 * digits build on to_chars, but round by hand when isTie reports an exact half, because to_chars
 * rounds that case to even.
 */
#include "json/RealText.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace json::detail {

namespace {

bool isDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Past the last significant digit of any double; keeps wild widths and
// precisions from exhausting memory.
constexpr int fieldCap = 1100;

}  // namespace

bool readReal(const wchar_t* text, size_t length, double& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // The sign stays out of the copy made below, because from_chars accepts no leading plus.
    const size_t start = i;
    size_t integerDigits = 0;
    while (i < length && isDigit(text[i])) {
        ++i;
        ++integerDigits;
    }
    size_t fractionDigits = 0;
    if (i < length && text[i] == L'.') {
        ++i;
        while (i < length && isDigit(text[i])) {
            ++i;
            ++fractionDigits;
        }
    }
    // Digits on one side of the point are enough: 5. and .5 pass, a lone point doesn't.
    if (integerDigits + fractionDigits == 0)
        return false;
    long long exponent = 0;
    if (i < length && (text[i] == L'e' || text[i] == L'E')) {
        size_t j = i + 1;
        bool exponentNegative = false;
        if (j < length && (text[j] == L'+' || text[j] == L'-')) {
            exponentNegative = text[j] == L'-';
            ++j;
        }
        if (j >= length || !isDigit(text[j]))
            return false;
        while (j < length && isDigit(text[j])) {
            // Keeps the exponent below 10^10, so a long run of digits can't overflow it; the
            // remaining digits are still consumed.
            if (exponent < 1000000000)
                exponent = exponent * 10 + (text[j] - L'0');
            ++j;
        }
        if (exponentNegative)
            exponent = -exponent;
        i = j;
    }
    if (i != length)
        return false;

    std::string ascii(length - start, '\0');
    // Narrowing loses nothing: the checks above let only ASCII digits, a point, e or E and an
    // exponent sign through.
    for (size_t k = start; k < length; ++k)
        ascii[k - start] = static_cast<char>(text[k]);
    double magnitude = 0.0;
    const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), magnitude);
    if (result.ptr != ascii.data() + ascii.size())
        return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small: which one follows from the decimal
        // exponent of the first significant digit.
        long long place = 0;
        bool found = false;
        for (size_t k = 0; k < integerDigits && !found; ++k) {
            if (text[start + k] != L'0') {
                place = static_cast<long long>(integerDigits - 1 - k);
                found = true;
            }
        }
        for (size_t k = 0; k < fractionDigits && !found; ++k) {
            if (text[start + integerDigits + 1 + k] != L'0') {
                place = -static_cast<long long>(k + 1);
                found = true;
            }
        }
        // For 0.001e400 place is -3 and the sum 397, which means infinity; for 1e-400 the sum is
        // -400, which means zero. from_chars reports both with the same error and leaves magnitude
        // unchanged.
        magnitude = found && place + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        return false;
    }
    // Applied last so that -0 keeps its sign.
    value = negative ? -magnitude : magnitude;
    return true;
}

namespace {

// The defaults amount to a plain %f. appendReal falls back on them, with the caller's precision,
// when the format can't be used.
struct Conversion {
    std::wstring prefix;
    std::wstring suffix;
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1 none given
    bool starPrecision = false;
    wchar_t type = L'f';
};

// Consumes the whole run of digits but returns at most fieldCap. No digits give 0, so %.f means
// precision 0.
int readNumber(const std::wstring& f, size_t& i)
{
    int n = 0;
    while (i < f.size() && isDigit(f[i])) {
        if (n < fieldCap)
            n = n * 10 + (f[i] - L'0');
        ++i;
    }
    return n < fieldCap ? n : fieldCap;
}

// One floating conversion with literal text around it, or false.
bool parseFormat(const std::wstring& f, Conversion& c)
{
    // For "%-8.3f kg" this sets left, width 8, precision 3, type f and the suffix " kg". On
    // failure c may be half filled, so the caller has to reset it.
    bool found = false;
    size_t i = 0;
    while (i < f.size()) {
        std::wstring& literal = found ? c.suffix : c.prefix;
        if (f[i] != L'%') {
            literal += f[i++];
            continue;
        }
        // Tested before the check of found, so %% is still literal text after the conversion.
        if (i + 1 < f.size() && f[i + 1] == L'%') {
            literal += L'%';
            i += 2;
            continue;
        }
        if (found)
            return false;
        found = true;
        ++i;
        for (;; ++i) {
            if (i >= f.size())
                return false;
            const wchar_t flag = f[i];
            if (flag == L'-')
                c.left = true;
            else if (flag == L'+')
                c.plus = true;
            else if (flag == L' ')
                c.space = true;
            else if (flag == L'#')
                c.alternate = true;
            else if (flag == L'0')
                c.zero = true;
            else
                break;
        }
        // The only number supplied from outside is the precision, so a * for the width has no
        // value to take.
        if (f[i] == L'*')
            return false;
        c.width = readNumber(f, i);
        if (i < f.size() && f[i] == L'.') {
            ++i;
            if (i < f.size() && f[i] == L'*') {
                c.starPrecision = true;
                ++i;
            } else {
                c.precision = readNumber(f, i);
            }
        }
        if (i < f.size() && (f[i] == L'l' || f[i] == L'L'))
            ++i;
        if (i >= f.size())
            return false;
        const wchar_t type = f[i++];
        switch (type) {
        case L'f': case L'F': case L'e': case L'E': case L'g': case L'G': case L'a': case L'A':
            c.type = type;
            break;
        default:
            return false;
        }
    }
    return found;
}

std::string toChars(double magnitude, std::chars_format style, int precision)
{
    // Fixed text of the largest double has 309 integer digits.
    std::string buffer(static_cast<size_t>(precision < 0 ? 0 : precision) + 400, '\0');
    char* begin = buffer.data();
    const auto result = precision < 0
                            ? std::to_chars(begin, begin + buffer.size(), magnitude, style)
                            : std::to_chars(begin, begin + buffer.size(), magnitude, style, precision);
    buffer.resize(result.ec == std::errc() ? static_cast<size_t>(result.ptr - begin) : 0);
    return buffer;
}

// A marker that isn't found, such as '\0' in fixed text, puts the point at the end: 5 becomes 5.
// while 5e+00 becomes 5.e+00.
void insertPointBefore(std::string& text, char marker)
{
    if (text.find('.') != std::string::npos)
        return;
    const size_t at = text.find(marker);
    text.insert(at == std::string::npos ? text.size() : at, 1, '.');
}

// Whether rounding `magnitude` (finite, > 0) at the decimal place 10^place
// meets an exact tie: magnitude / 10^place = n + 1/2. With magnitude =
// odd * 2^e that needs e == place - 1, and for place > 0 also 5^place
// dividing the odd part.
bool isTie(double magnitude, long long place)
{
    // Zero has no set bit and would keep the loop below running forever.
    if (!(magnitude > 0.0))
        return false;
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    // Scaling by 2^53 makes the fraction an exact integer. For 2.5 it is 5 * 2^50, so bits ends as
    // 5 and low as 50; 2 - 53 + 50 = -1 equals place - 1 for place 0, a tie.
    auto bits = static_cast<unsigned long long>(std::ldexp(fraction, 53));
    int low = 0;
    while (!(bits & 1)) {
        bits >>= 1;
        ++low;
    }
    if (static_cast<long long>(exponent) - 53 + low != place - 1)
        return false;
    if (place <= 0)
        return true;
    // 5^23 exceeds 2^53 and so can't divide the odd part; up to 22 the power fits in 64 bits.
    if (place > 22)
        return false;
    unsigned long long power = 1;
    for (long long k = 0; k < place; ++k)
        power *= 5;
    // 25 at place 1 passes, as 25 % 5 is 0 and 25 / 10 is 2.5.
    return bits % power == 0;
}

// Adds one unit in the last digit of a decimal text ("1.99" to "2.00",
// "9" to "10").
void roundUp(std::string& digits)
{
    for (size_t k = digits.size(); k-- > 0;) {
        if (digits[k] == '.')
            continue;
        if (digits[k] != '9') {
            ++digits[k];
            return;
        }
        digits[k] = '0';
    }
    digits.insert(digits.begin(), '1');
}

// The digits of printf's %f and %e. Exact ties round away from zero, as the
// platform's printf does (the standard conversions round them to even).
std::string fixedText(double magnitude, int precision)
{
    if (!isTie(magnitude, -static_cast<long long>(precision)))
        return toChars(magnitude, std::chars_format::fixed, precision);
    // In a tie one more digit shows the value exactly, so nothing is rounded yet: 0.125 at
    // precision 2 loses its 5 and is raised from 0.12 to 0.13.
    std::string exact = toChars(magnitude, std::chars_format::fixed, precision + 1);  // ends in the 5
    exact.pop_back();
    if (!exact.empty() && exact.back() == '.')
        exact.pop_back();
    roundUp(exact);
    return exact;
}

int exponentOf(const std::string& scientific)
{
    const size_t e = scientific.find('e');
    return e == std::string::npos ? 0 : std::stoi(scientific.substr(e + 1));
}

std::string withExponent(const std::string& mantissa, int exponent)
{
    char text[16];
    std::snprintf(text, sizeof text, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return mantissa + text;
}

std::string scientificText(double magnitude, int precision)
{
    // The longer text gives the exponent that places the last kept digit, and in a tie its final
    // digit is the 5 to drop.
    const std::string longer = toChars(magnitude, std::chars_format::scientific, precision + 1);
    const int exponent = exponentOf(longer);
    if (!isTie(magnitude, static_cast<long long>(exponent) - precision))
        return toChars(magnitude, std::chars_format::scientific, precision);
    std::string mantissa = longer.substr(0, longer.find('e'));  // exact, ends in the 5
    mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.')
        mantissa.pop_back();
    roundUp(mantissa);
    int shifted = exponent;
    if (mantissa.size() > 1 && mantissa[1] != '.') {
        // Carried into a new digit ("9.9" became "10.0"): one place up.
        std::string digits;
        for (char c : mantissa)
            if (c != '.')
                digits += c;
        // 9.5 at precision 0 goes from 9 to 10 here; dropping the surplus zero leaves 1, and the
        // raised exponent gives 1e+01.
        digits.pop_back();
        mantissa = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
        ++shifted;
    }
    return withExponent(mantissa, shifted);
}

// printf's %g: significant digits, trailing zeros dropped unless '#'.
std::string generalText(double magnitude, int precision, bool alternate)
{
    const int p = precision == 0 ? 1 : precision;
    std::string text = scientificText(magnitude, p - 1);
    // The exponent must be read after rounding: 99.5 with two digits becomes 1.0e+02, so x is 2,
    // not 1, and the scientific form is kept.
    const int x = exponentOf(text);
    const bool fixed = p > x && x >= -4;
    // Keeps p significant digits: for 0.0001 and p = 6, x is -4 and 9 decimals are asked for.
    if (fixed)
        text = fixedText(magnitude, p - 1 - x);
    if (alternate) {
        insertPointBefore(text, fixed ? '\0' : 'e');
        return text;
    }
    const size_t e = fixed ? text.size() : text.find('e');
    std::string mantissa = text.substr(0, e);
    // Without a point the zeros belong to the number, as in 100.
    if (mantissa.find('.') != std::string::npos) {
        while (mantissa.back() == '0')
            mantissa.pop_back();
        if (mantissa.back() == '.')
            mantissa.pop_back();
    }
    return mantissa + text.substr(e);
}

}  // namespace

void appendReal(std::wstring& out, double value, const std::wstring& format, int precision)
{
    Conversion c;
    if (!parseFormat(format, c)) {
        c = Conversion();
        c.starPrecision = true;
    }
    int p = c.precision;
    if (c.starPrecision)
        p = precision < 0 ? -1 : (precision < fieldCap ? precision : fieldCap);
    const wchar_t lower = static_cast<wchar_t>(c.type | 0x20);
    // Hex keeps -1, which makes toChars write the shortest exact form.
    if (p < 0 && lower != L'a')
        p = 6;

    const double magnitude = std::fabs(value);
    std::string body;
    std::string radixPrefix;
    switch (lower) {
    case L'e':
        body = scientificText(magnitude, p);
        if (c.alternate)
            insertPointBefore(body, 'e');
        break;
    case L'g':
        body = generalText(magnitude, p, c.alternate);
        break;
    case L'a':
        body = toChars(magnitude, std::chars_format::hex, p);
        // Kept apart from the digits so that zero padding can go between them.
        radixPrefix = "0x";
        if (c.alternate)
            insertPointBefore(body, 'p');
        break;
    default:
        body = fixedText(magnitude, p);
        if (c.alternate)
            insertPointBefore(body, '\0');
        break;
    }
    if (c.type != lower) {
        for (char& ch : body)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 0x20);
        radixPrefix = radixPrefix.empty() ? "" : "0X";
    }
    std::string sign;
    // signbit also catches -0.0, which a comparison with zero would miss.
    if (std::signbit(value))
        sign = "-";
    else if (c.plus)
        sign = "+";
    else if (c.space)
        sign = " ";

    const size_t length = sign.size() + radixPrefix.size() + body.size();
    // For -3.14159 under %08.2f the sign and 3.14 take 5 places, so 3 zeros follow the sign:
    // -0003.14. Left alignment overrides zero fill.
    const size_t pad = static_cast<size_t>(c.width) > length ? static_cast<size_t>(c.width) - length : 0;
    out += c.prefix;
    if (!c.left && !c.zero)
        out.append(pad, L' ');
    for (char ch : sign)
        out += static_cast<wchar_t>(ch);
    for (char ch : radixPrefix)
        out += static_cast<wchar_t>(ch);
    if (!c.left && c.zero)
        out.append(pad, L'0');
    for (char ch : body)
        out += static_cast<wchar_t>(ch);
    if (c.left)
        out.append(pad, L' ');
    out += c.suffix;
}

}  // namespace json::detail
