// Random documents, mutated, read with every combination of flags. The
// reader must not crash or read outside the text, must agree with the
// character-by-character dialect, must fail only with one of its messages
// at a position inside the text, and every success must write back to a
// text that reads to the same value.
//
// The seed is printed; CORVID_JSON_SEED=<number> repeats a run and
// CORVID_JSON_DOCS=<count> changes its length.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <set>
#include <string>

#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"
#include "json/PreviousReader.h"
#include "json/ReferenceReader.h"

using json::JsonParseError;
using json::JsonValue;
using jsontest::Dump;
using jsontest::Show;

namespace {

// CheckFailure looks messages up here by exact text, so a change of wording in the reader needs
// the same change in this set.
const std::set<std::wstring> messages = {
    L"Empty string.",
    L"Invalid first character, expected array, object or comment.",
    L"Invalid comment block.",
    L"Invalid separator at start of object.",
    L"Invalid extra separator, expected object name.",
    L"Invalid end of object, expected another object name after separator.",
    L"Invalid single quote.",
    L"Invalid unquoted object name.",
    L"Invalid end of object name, expected colon not found.",
    L"Invalid end of string.",
    L"Invalid string format.",
    L"Invalid separator at start of array.",
    L"Invalid extra separator, expected value.",
    L"Invalid end of array, expected another value after separator.",
    L"Invalid control character.",
    L"Invalid whitespace character.",
    L"Invalid character after a matching close.",
    L"Invalid format, matching closing character not found.",
};

// The position in this array is the bit number in the test's combination counter. A sixth flag
// would also need the loop bounds 5 and 32 raised.
const unsigned flagBits[] = {json::AllowUnquotedNames, json::AllowHexNumbers, json::AllowLeadingZeros,
                             json::AllowWhitespaceControls, json::AllowSingleQuotes};

// The splitmix64 step: neighbouring inputs such as seed and seed + 1 come out far apart, so
// consecutive documents do not start from similar generator states.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// An unset or empty variable gives the fallback. Base 0 lets strtoull take decimal, 0x hexadecimal
// and leading-zero octal; text that is no number gives 0.
uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// Each choice is drawn from rng_, so a seed stands for one document and its mutations. Adding,
// removing or reordering a draw changes what older seeds produce. Document picks the mode that the
// building methods read from strict_; Mutate works on plain text and ignores it.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Strict documents use only what every flag combination accepts, so
    // that their mutations start from valid text.
    std::wstring Document()
    {
        // Has to come first, because Gap, Object and Array below already consult strict_.
        strict_ = Chance(40);
        std::wstring out;
        if (Chance(20))
            out += Gap();
        out += Chance(50) ? Object(0) : Array(0);
        if (Chance(20))
            out += strict_ ? L" " : Gap();
        return out;
    }

    // Applies one to three edits in turn, each to the result of the one before. The argument is a
    // copy, so the caller can mutate the same original again.
    std::wstring Mutate(std::wstring text)
    {
        const int edits = 1 + Below(3);
        for (int e = 0; e < edits; ++e) {
            // May equal the size, which is a valid place to insert, to erase nothing or to cut
            // nothing. Replacing a character needs a real one, hence the test in case 0.
            const size_t at = text.empty() ? 0 : Below(static_cast<int>(text.size()) + 1);
            switch (Below(5)) {
            case 0:
                if (at < text.size())
                    text[at] = Interesting();
                break;
            case 1:
                text.insert(text.begin() + at, Interesting());
                break;
            case 2:
                text.erase(at, 1 + Below(3));
                break;
            case 3:
                // Cuts the tail off, which leaves arrays, objects, strings or comments unclosed.
                text.resize(at);
                break;
            default: {
                if (text.empty())
                    break;
                // Repeats up to 20 characters of the text at another place; substr stops at the
                // end if fewer are left. Below must not get 0, so an empty text leaves the case
                // above.
                const size_t from = Below(static_cast<int>(text.size()));
                const std::wstring slice = text.substr(from, 1 + Below(20));
                text.insert(at, slice);
                break;
            }
            }
        }
        return text;
    }

private:
    // Gives 0 to n - 1. n must be positive, since 0 would divide by zero.
    int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    bool Chance(int percent) { return Below(100) < percent; }

    template <size_t N>
    const wchar_t* Pick(const wchar_t* const (&choices)[N])
    {
        return choices[Below(static_cast<int>(N))];
    }

    wchar_t Interesting()
    {
        static const wchar_t pool[] = L"\"'\\/*{}[],: \n\r\t\v\f\x01\x1F\x7F\x85\xA0\x3000\xD800\xDC00\xFFFF"
                                      L"0123456789.eExX+-abtrufnlsq";
        // The element count of pool includes the terminating null of the literal; the - 1 keeps it
        // from being drawn.
        return pool[Below(static_cast<int>(sizeof pool / sizeof pool[0]) - 1)];
    }

    std::wstring Gap()
    {
        static const wchar_t* const gaps[] = {L" ", L"  ", L"\t", L"\n", L"\r\n", L"\v", L"\f", L"/* c */", L"/**/",
                                              L"/*/", L"// line\n", L"/*\n*/", L"\xA0"};
        // Without tabs, line breaks, vertical tabs, form feeds and the line comment, which ends in
        // a line break: those depend on the flags.
        static const wchar_t* const strictGaps[] = {L" ", L"  ", L"/* c */", L"/**/", L"/*/", L"\xA0"};
        std::wstring out;
        const int n = Below(3);
        for (int i = 0; i < n; ++i)
            out += strict_ ? Pick(strictGaps) : Pick(gaps);
        return out;
    }

    // About 70% nothing, 21% one space and 9% a Gap, which is itself empty one time in three.
    std::wstring Ws() { return Chance(70) ? std::wstring() : Chance(70) ? L" " : Gap(); }

    // After a value: a comment would become part of a bare value.
    std::wstring TrailingWs() { return strict_ ? (Chance(50) ? L"" : L" ") : (Chance(50) ? std::wstring() : Ws()); }

    // Joins up to five pieces. The loose list adds malformed escapes, raw control characters, both
    // quotes and a lone backslash, which can swallow the closing quote; the strict list has none
    // of these.
    std::wstring Text(wchar_t quote)
    {
        static const wchar_t* const pieces[] = {
            L"a", L"Zq", L"09", L" ", L"\\\"", L"\\\\", L"\\/", L"\\b", L"\\f", L"\\n", L"\\r", L"\\t", L"\\u00e9",
            L"\\u12", L"\\uZZZZ", L"\\q", L"\\'", L"\t", L"\n", L"\v", L"\x01", L"\x7F", L"\xD83D\xDE00", L"\xD800",
            L"\xDC00", L"\xE9", L"\x3000", L"/", L"*", L",", L":", L"}", L"]", L"{", L"[", L"'", L"\"", L"\\"};
        static const wchar_t* const strictPieces[] = {
            L"a", L"Zq", L"09", L" ", L"\\\"", L"\\\\", L"\\/", L"\\b", L"\\f", L"\\n", L"\\r", L"\\t",
            L"\\u00e9", L"\xD83D\xDE00", L"\xD800", L"\xE9", L"\x3000", L"/", L"*", L",", L":", L"}", L"{", L"'"};
        std::wstring out;
        const int n = Below(6);
        for (int i = 0; i < n; ++i) {
            std::wstring piece = strict_ ? Pick(strictPieces) : Pick(pieces);
            // A bare quote of the enclosing kind would end the string early. Four times in five it
            // is defused, as an escaped double quote or as x; otherwise it stays and breaks the
            // document. Strict text does not get here, as its pieces hold no bare double quote.
            if (piece.size() == 1 && piece[0] == quote && Chance(80))
                piece = quote == L'"' ? L"\\\"" : L"x";
            out += piece;
        }
        return out;
    }

    std::wstring Quoted()
    {
        // Single quotes need AllowSingleQuotes, so strict documents use double ones.
        const wchar_t quote = strict_ || Chance(75) ? L'"' : L'\'';
        return quote + Text(quote) + quote;
    }

    std::wstring Name()
    {
        if (!strict_ && Chance(20)) {
            // Some of these hold a quote or comment marks inside the name, where a reader has to
            // decide whether the name goes on.
            static const wchar_t* const bare[] = {L"abc", L"a_b", L"x1", L"true", L"a/b", L"k\"q", L"n/*c*/", L"m//z\n",
                                                  L"\xE9t\xE9"};
            return Pick(bare);
        }
        return Quoted();
    }

    std::wstring Number()
    {
        // Many entries sit at the edge of a type: 127 and 128, 2147483648 just past int32,
        // 9223372036854775807 and the next number around the int64 limit, 18446744073709551616
        // just past uint64. The reals include overflow (1.0e400), underflow (1.0e-400) and
        // malformed forms.
        static const wchar_t* const numbers[] = {
            L"0", L"1", L"-1", L"127", L"128", L"-129", L"255", L"300", L"32768", L"70000", L"2147483648",
            L"-2147483649", L"5000000000", L"9223372036854775807", L"9223372036854775808", L"18446744073709551615",
            L"18446744073709551616", L"-9223372036854775809", L"00", L"007", L"-05", L"0x1F", L"0XfF",
            L"0x8000000000000000", L"0x", L"1.5", L"-1.5", L"0.0", L"-0.0", L"0.1", L"1.5e3", L"1e5", L"2.5E-3",
            L"1.0e-39", L"3.4028234663852886e38", L"3.5e38", L"1.0e308", L"1.0e400", L"1.0e-400", L"5.", L".5",
            L"+2.5", L"1.5e", L"1.2.3", L"1 2", L"0.123456789012345678"};
        // No hexadecimal, no leading zeros and nothing malformed, so no flag decides whether these
        // are accepted.
        static const wchar_t* const strictNumbers[] = {
            L"0", L"1", L"-1", L"127", L"128", L"-129", L"255", L"300", L"32768", L"70000", L"2147483648",
            L"5000000000", L"9223372036854775807", L"18446744073709551615", L"-1.5", L"0.0", L"-0.0", L"0.1",
            L"1.5e3", L"2.5E-3", L"1.0e-39", L"3.5e38", L"1.0e308", L"0.123456789012345678"};
        return strict_ ? Pick(strictNumbers) : Pick(numbers);
    }

    std::wstring Value(int depth)
    {
        // From depth 4 on, choices 7 to 9 are out of reach, which ends the recursion. Object(0)
        // leads at most to Object(4), whose values may still be an empty pair of brackets: six
        // levels in all.
        const int choice = Below(depth < 4 ? 10 : 7);
        switch (choice) {
        case 0:
        case 1:
        case 2:
            return Quoted();
        case 3:
        case 4:
            return Number();
        case 5: {
            static const wchar_t* const literals[] = {L"true", L"false", L"null", L"True", L"nul"};
            // Strict documents draw from the first three, so the valid literals must stay at the
            // front of the list.
            return literals[Below(strict_ ? 3 : 5)];
        }
        case 6:
            return Chance(50) ? L"{}" : L"[]";
        case 7:
        case 8:
            return Object(depth + 1);
        default:
            return Array(depth + 1);
        }
    }

    // Writes zero to four members; names may repeat. Outside strict mode a separator is missing
    // one time in twenty, and a trailing comma is added three times in a hundred.
    std::wstring Object(int depth)
    {
        std::wstring out = L"{" + Ws();
        const int n = Below(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0)
                out += strict_ || Chance(95) ? L"," + Ws() : Ws();
            out += Name() + Ws() + L":" + Ws() + Value(depth) + TrailingWs();
        }
        if (n > 0 && !strict_ && Chance(3))
            out += L",";
        return out + L"}";
    }

    // Same scheme as Object, with the same odds for a missing separator and a trailing comma.
    std::wstring Array(int depth)
    {
        std::wstring out = L"[" + Ws();
        const int n = Below(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0)
                out += strict_ || Chance(95) ? L"," + Ws() : Ws();
            out += Value(depth) + TrailingWs();
        }
        if (n > 0 && !strict_ && Chance(3))
            out += L",";
        return out + L"]";
    }

    std::mt19937_64 rng_;
    bool strict_ = false;
};

// Committed pages with an inaccessible page right after the text (or right
// before it), so a read outside the text faults.
class GuardedText {
public:
    // Of 64 pages the first and the last become inaccessible, which leaves 62 pages or 253952
    // bytes for text. If the allocation fails, memory_ stays null and fits answers false, so
    // callers parse the text without guards.
    GuardedText()
    {
        memory_ = static_cast<char*>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (memory_) {
            VirtualProtect(memory_, page, PAGE_NOACCESS, &old);
            VirtualProtect(memory_ + total - page, page, PAGE_NOACCESS, &old);
        }
    }
    // The destructor frees the pages, so a copy would free them a second time.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
    ~GuardedText()
    {
        if (memory_)
            VirtualFree(memory_, 0, MEM_RELEASE);
    }

    // Leaves room for one character more than the text has. With two-byte characters the longest
    // text that fits has 126974 of them.
    bool fits(const std::wstring& text) const { return memory_ && (text.size() + 1) * sizeof(wchar_t) < total - 2 * page; }

    // The text ending at the upper guard page, or starting at the lower one.
    const wchar_t* place(const std::wstring& text, bool atEnd)
    {
        // Call this after fits has said yes, because neither memory_ nor the length is tested
        // here. No terminator is written, so the reader has to go by the length it is given. The
        // next call overwrites the text, and the returned pointer with it.
        char* usable = memory_ + page;
        const size_t bytes = text.size() * sizeof(wchar_t);
        // At the end, the byte after the last character is the first of the guard page, so reading
        // one character too far faults at once. At the start, the same holds for reading one
        // character too early.
        char* at = atEnd ? memory_ + total - page - bytes : usable;
        if (bytes)
            std::memcpy(at, text.data(), bytes);
        return reinterpret_cast<const wchar_t*>(at);
    }

private:
    static constexpr size_t page = 4096;
    static constexpr size_t total = 64 * page;
    char* memory_ = nullptr;
};

// Reals too large for a double, such as 1.0e400, can be held as infinity, for which JSON has no
// number. The write-back check expects null in their place, so this puts null there, at any depth.
JsonValue WithoutNonFinite(const JsonValue& v)
{
    if (v.isNumber() && !std::isfinite(v.doubleValue()))
        return JsonValue();
    if (v.isObject()) {
        // Building from a map loses the recorded member order; AsReadBack copes with that when it
        // gets this result.
        JsonValue::ObjectMap map;
        for (const auto& [name, member] : v.members())
            map.emplace(name, WithoutNonFinite(member));
        return JsonValue(map);
    }
    if (v.isArray()) {
        JsonValue::ArrayVector elements;
        for (const auto& element : v.elements())
            elements.push_back(WithoutNonFinite(element));
        return JsonValue(elements);
    }
    return v;
}

// A control character without a short escape is written as \u00XX, which
// this dialect reads back as those six characters.
std::wstring ControlsAsEscapes(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        if (c < 0x20 && c != L'\b' && c != L'\f' && c != L'\n' && c != L'\r' && c != L'\t') {
            // Six characters and the terminator need seven places.
            wchar_t escape[8];
            std::swprintf(escape, 8, L"\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// Builds what the reader should return after the value was written: the same tree with the control
// characters in strings and names spelled out.
JsonValue AsReadBack(const JsonValue& v)
{
    if (v.isString())
        return JsonValue(ControlsAsEscapes(v.stringValue()));
    if (v.isObject()) {
        JsonValue object;
        // Makes an object without members come out as an object, since no call to member would
        // turn it into one.
        object.makeObject();
        // Replays the recorded accesses, repeats included, so that the new object has the same
        // order list. The values stay undefined until the loop below fills them.
        for (const auto& name : v.memberOrder())
            object.member(ControlsAsEscapes(name));
        for (const auto& [name, member] : v.members()) {
            const std::wstring escaped = ControlsAsEscapes(name);
            // find records nothing, so filling a slot does not lengthen the replayed order.
            // Objects that come without an order, as from WithoutNonFinite, have no slot yet and
            // get one through member.
            JsonValue* slot = object.find(escaped);
            (slot ? *slot : object.member(escaped)) = AsReadBack(member);
        }
        return object;
    }
    if (v.isArray()) {
        JsonValue::ArrayVector elements;
        for (const auto& element : v.elements())
            elements.push_back(AsReadBack(element));
        return JsonValue(elements);
    }
    return v;
}

// Holds the counters for a whole run. parses also steers which guard page is used and when the
// variant without an error record is tried; failures lets the test stop early.
struct Checker {
    GuardedText guard;
    int failures = 0;
    long long parses = 0;
    long long successes = 0;

    // ADD_FAILURE does not leave the function, so callers return by themselves where going on
    // makes no sense.
    void Fail(const std::string& what, const std::wstring& text, unsigned flags, uint64_t seed)
    {
        ++failures;
        ADD_FAILURE() << what << "\n  flags 0x" << std::hex << flags << std::dec << ", document seed " << seed
                      << "\n  text: " << Show(text);
    }

    // Compares one parse with two other readers first, then checks the outcome on its own terms:
    // message and position after a failure, write-back after a success. Each step relies on the
    // ones before, so a mismatch ends the check.
    void Check(const std::wstring& text, unsigned flags, uint64_t seed)
    {
        ++parses;
        JsonValue value;
        JsonParseError error;
        bool parsed;
        if (guard.fits(text)) {
            // Odd parses put the text against the upper guard page, even ones against the lower.
            parsed = value.parse(guard.place(text, (parses & 1) != 0), text.size(), flags, &error);
        } else {
            parsed = value.parse(text, flags, &error);
        }

        JsonValue expected;
        JsonParseError expectedError;
        const bool expectedParsed = jsontest::ReferenceParse(text, flags, expected, expectedError);
        // Also compared after a success, when both error records should be in the same state.
        if (parsed != expectedParsed || error.message != expectedError.message || error.offset != expectedError.offset ||
            error.line != expectedError.line || error.column != expectedError.column) {
            Fail("differs from the dialect: got \"" + Show(error.message) + "\" at " + std::to_string(error.offset) +
                     ", expected \"" + Show(expectedError.message) + "\" at " + std::to_string(expectedError.offset),
                 text, flags, seed);
            return;
        }
        // Runs after failures as well, so what a failed parse leaves in the value has to match
        // too.
        if (Dump(value) != Dump(expected)) {
            Fail("value differs from the dialect:\n  got      " + Dump(value) + "\n  expected " + Dump(expected), text,
                 flags, seed);
            return;
        }

        // And with the reader this one replaced.
        JsonValue previous;
        JsonParseError previousError;
        const bool previousParsed = jsontest::PreviousParse(text, flags, previous, &previousError);
        // Line and column are left out here; the comparison above has already covered them.
        if (parsed != previousParsed || error.message != previousError.message ||
            error.offset != previousError.offset || Dump(value) != Dump(previous)) {
            Fail("differs from the previous reader: got \"" + Show(error.message) + "\" at " +
                     std::to_string(error.offset) + ", " + Dump(value) + "\n  previous \"" +
                     Show(previousError.message) + "\" at " + std::to_string(previousError.offset) + ", " +
                     Dump(previous),
                 text, flags, seed);
            return;
        }

        // The error record is optional. Every eighth parse is repeated without one and must give
        // the same outcome and value.
        if (parses % 8 == 0) {
            JsonValue quiet;
            if (quiet.parse(text, flags) != parsed || Dump(quiet) != Dump(value))
                Fail("differs without an error record", text, flags, seed);
        }
        if (!parsed) {
            CheckFailure(text, flags, seed, error);
            return;
        }
        ++successes;
        if (!error.message.empty())
            Fail("success with a message", text, flags, seed);
        // The bare word null is no array or object and so cannot be read back as a root; the
        // written form is all there is to check.
        if (value.isNull()) {
            if (value.write() != L"null")
                Fail("null root not written as null", text, flags, seed);
            return;
        }
        // Every real exactly: its whole decimal expansion.
        json::JsonWriteOptions exact;
        // The smallest double, 2 to the power -1074, has 1074 decimals, so 1100 places lose
        // nothing of any double.
        exact.precision = 1100;
        CheckWriteBack(value, 0, &exact, flags, text, seed);
        // Indented text contains line breaks, which the reader takes between values just with this
        // flag.
        if (flags & json::AllowWhitespaceControls)
            CheckWriteBack(value, json::Indent, &exact, flags, text, seed);
        // Quotes and indentation depend on separate flags, so the indentation is added here just
        // when the reader also accepts its line breaks.
        if (flags & json::AllowSingleQuotes)
            CheckWriteBack(value, json::SingleQuotes | ((flags & json::AllowWhitespaceControls) ? json::IndentWithSpaces : 0u),
                           &exact, flags, text, seed);
        // The default form reads back too, reals rounded to six decimals.
        JsonValue rounded;
        // Success is all that is asked, not equality: 0.123456789012345678 is written as 0.123457
        // and reads back as another number.
        if (!rounded.parse(value.write(), flags))
            Fail("default form does not read back: " + Show(value.write()), text, flags, seed);
    }

    void CheckFailure(const std::wstring& text, unsigned flags, uint64_t seed, const JsonParseError& error)
    {
        if (!messages.count(error.message)) {
            Fail("unknown message \"" + Show(error.message) + "\"", text, flags, seed);
            return;
        }
        const size_t offset = static_cast<size_t>(error.offset);
        // These two messages are about the text being over, so their offset equals its size. Any
        // other message must point at an existing character.
        const bool atEnd = error.message == L"Invalid format, matching closing character not found." ||
                           error.message == L"Empty string.";
        if (error.offset < 0 || (atEnd ? offset != text.size() : offset >= text.size())) {
            Fail("offset " + std::to_string(error.offset) + " outside the text", text, flags, seed);
            return;
        }
        int line = 1;
        size_t lineStart = 0;
        for (size_t i = 0; i < offset; ++i)
            if (text[i] == L'\n') {
                ++line;
                lineStart = i + 1;
            }
        if (error.line != line || error.column != static_cast<int>(offset - lineStart + 1))
            Fail("line and column do not match the offset", text, flags, seed);
    }

    // flags are those of the original parse and must accept what writeFlags produce; Check picks
    // the pairs. text and seed serve the failure report.
    void CheckWriteBack(const JsonValue& value, unsigned writeFlags, const json::JsonWriteOptions* options,
                        unsigned flags, const std::wstring& text, uint64_t seed)
    {
        const std::wstring written = value.write(writeFlags, options);
        JsonValue again;
        JsonParseError error;
        if (!again.parse(written, flags, &error)) {
            Fail("written text (write flags 0x" + std::to_string(writeFlags) + ") does not read back: \"" +
                     Show(error.message) + "\" at " + std::to_string(error.offset) + " in " + Show(written),
                 text, flags, seed);
            return;
        }
        // Two tests: the value read back equals the expected one, and writing it again gives the
        // same text as writing the expected one. The second uses the value with its infinities, so
        // the writer has to give them the same form as null.
        if (Dump(AsReadBack(WithoutNonFinite(value)), false) != Dump(again, false) ||
            again.write(writeFlags, options) != AsReadBack(value).write(writeFlags, options))
            Fail("written text reads back to another value:\n  was   " + Dump(value, false) + "\n  reads " +
                     Dump(again, false),
                 text, flags, seed);
    }
};

TEST(JsonRobustness, RandomAndMutatedDocuments)
{
    // The process id keeps two runs started at the same clock reading apart.
    const uint64_t seed = EnvNumber("CORVID_JSON_SEED", static_cast<uint64_t>(
                                                            std::chrono::system_clock::now().time_since_epoch().count()) ^
                                                            GetCurrentProcessId());
    // 300 documents mean at most 300 * 7 texts * 32 flag combinations, or 67200 checks.
    const uint64_t documents = EnvNumber("CORVID_JSON_DOCS", 300);
    std::printf("JSON robustness: seed %llu (CORVID_JSON_SEED=%llu repeats it), %llu documents\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(documents));
    // A read into a guard page can end the process, and unflushed output, the seed with it, would
    // be lost.
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));

    // Bounded in time whatever the machine: slow runs (heap checks) do fewer documents.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Checker checker;
    uint64_t done = 0;
    // Five failures end the run, since one defect tends to show up in many documents.
    for (; done < documents && checker.failures < 5; ++done) {
        if (std::chrono::steady_clock::now() > deadline)
            break;
        // Failure reports name this mixed number, which is not what CORVID_JSON_SEED takes. To get
        // document k first, set the variable to the printed run seed plus k.
        const uint64_t documentSeed = Mix(seed + done);
        Generator generator(documentSeed);
        const std::wstring original = generator.Document();
        // The unchanged document and six mutations. Each mutation starts from the original, and
        // they differ because the generator's state moves on between calls.
        std::vector<std::wstring> texts{original};
        for (int m = 0; m < 6; ++m)
            texts.push_back(generator.Mutate(original));
        for (const std::wstring& text : texts) {
            // Each bit of the counter switches one flag: combination 5 has bits 0 and 2 and gives
            // AllowUnquotedNames with AllowLeadingZeros.
            for (unsigned combination = 0; combination < 32 && checker.failures < 5; ++combination) {
                unsigned flags = 0;
                for (unsigned bit = 0; bit < 5; ++bit)
                    if (combination & (1u << bit))
                        flags |= flagBits[bit];
                checker.Check(text, flags, documentSeed);
            }
        }
    }
    std::printf("JSON robustness: %llu documents, %lld parses, %lld successes\n", static_cast<unsigned long long>(done),
                checker.parses, checker.successes);
    EXPECT_GT(done, 0u);
    // The generator must reach both outcomes, or the run shows nothing.
    EXPECT_GT(checker.successes, 0);
    EXPECT_GT(checker.parses - checker.successes, 0);
}

}  // namespace
