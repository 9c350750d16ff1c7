// The writer: (value, flags, options) -> text.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cwchar>
#include <functional>
#include <limits>
#include <stdexcept>

#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"
#include "support/Thread.h"

using json::JsonValue;
using json::JsonWriteOptions;
using jsontest::Show;

namespace {

// A failed parse is recorded with EXPECT_TRUE, not thrown or asserted, so the caller still gets v
// in whatever state parse left it and goes on. A bad literal in a test therefore shows up first as
// this message, with the text and the parser's error, and usually again as a mismatch in the
// written text.
JsonValue Parsed(const wchar_t* text, unsigned flags = 0)
{
    JsonValue v;
    json::JsonParseError error;
    EXPECT_TRUE(v.parse(text, flags, &error)) << Show(text) << ": " << Show(error.message);
    return v;
}

// Goes through the setter instead of parsing text, so values that JSON text has no number for,
// such as NaN and the infinities, can reach the writer too.
JsonValue Real(double d)
{
    JsonValue v;
    v.setDouble(d);
    return v;
}

// Stores single precision, so the written digits come from the nearest float: 0.1 becomes about
// 0.10000000149, which still gives 0.100000 at six decimals.
JsonValue Single(double d)
{
    JsonValue v;
    v.setFloat(d);
    return v;
}

// The number is an OLE Automation date: whole days since 1899-12-30, with the time of day as the
// fraction. 45000.5 is thus noon on 2023-03-15.
JsonValue Date(double d)
{
    JsonValue v;
    v.setDate(d);
    return v;
}

// The defaults let a row name only what it tests; level is the depth the value is assumed to stand
// at already. The formats passed in are string literals, so the pointers stay valid for the whole
// run.
JsonWriteOptions Options(const wchar_t* format, int precision = 6, int indentWidth = 2, int level = 0)
{
    JsonWriteOptions o;
    o.format = format;
    o.precision = precision;
    o.indentWidth = indentWidth;
    o.level = level;
    return o;
}

// Builds the object straight from a map, with no parse and no member() call, so no member order
// has been recorded. That is what the rows on name order for unaccessed members depend on.
JsonValue FromMap(std::initializer_list<std::pair<const std::wstring, JsonValue>> members)
{
    return JsonValue(JsonValue::ObjectMap(members));
}

// One row of the table below. The value is held as a function so that it is built while the test
// runs, inside the row's trace, and not during static initialisation, where a failed expectation
// in Parsed would belong to no test.
struct Written {
    const char* what;
    std::function<JsonValue()> make;
    unsigned flags;
    // Empty means that write is called without an options argument, which is how the rows for
    // default behaviour differ from those that pass Options explicitly.
    std::optional<JsonWriteOptions> options;
    const wchar_t* text;
};

// DBL_MAX is a whole number of 309 digits, so these digits are its exact value and everything
// after the decimal point must be zero.
const std::wstring dblMaxFixed =
    L"179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514"
    L"382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222"
    L"948165808559332123348274797826204144723168738177180919299881250404026184124858368";

// Rows are independent, and each text must match exactly. Since text is a plain pointer ending at
// the first NUL, an output with an embedded NUL cannot be stated here; the character 0 is covered
// by ControlCharactersAreEscaped through std::wstring.
const Written written[] = {
    // Kinds
    {"null", [] { return JsonValue(); }, 0, {}, L"null"},
    {"booleans", [] { return Parsed(L"[true,false]"); }, 0, {}, L"[true,false]"},
    {"undefined root", [] { JsonValue o; return o.member(L"x"); }, 0, {}, L""},
    {"empty containers", [] { return Parsed(L"{\"a\":{},\"b\":[]}"); }, 0, {}, L"{\"a\":{},\"b\":[]}"},
    // Member order
    {"map without memberOrder", [] { return FromMap({{L"b", JsonValue(1)}, {L"a", JsonValue(L"x")}}); }, 0, {},
     L"{\"a\":\"x\",\"b\":1}"},
    {"parsed order", [] { return Parsed(L"{\"b\":1,\"a\":2}"); }, 0, {}, L"{\"b\":1,\"a\":2}"},
    {"NameOrder", [] { return Parsed(L"{\"b\":1,\"a\":2}"); }, json::NameOrder, {}, L"{\"a\":2,\"b\":1}"},
    {"only member undefined",
     [] {
         // Asking for a member is enough to turn the null value into an object, but the member
         // stays undefined until it is set. It is not written, which leaves {} and not null.
         JsonValue o;
         o.member(L"a");
         return o;
     },
     0, {}, L"{}"},
    {"undefined skipped with its separator",
     [] {
         // One undefined member stands before the first written one and one between the two.
         // Placing commas by position would give {,"a":1,,"b":2}, so a separator may be written
         // only together with an entry that is.
         JsonValue o;
         o.member(L"u");
         o.member(L"a").setInt32(1);
         o.member(L"v");
         o.member(L"b").setInt32(2);
         return o;
     },
     0, {}, L"{\"a\":1,\"b\":2}"},
    {"first access wins, unaccessed follow in name order",
     [] {
         // The accesses record m, ghost, z; the second access to m does not move it. Writing gives
         // m and z, skips ghost because it is undefined, then adds the members never asked for, a
         // and c, sorted by name.
         JsonValue o = FromMap({{L"z", JsonValue(1)}, {L"m", JsonValue(2)}, {L"c", JsonValue(3)}, {L"a", JsonValue(4)}});
         o.member(L"m");
         o.member(L"ghost");
         o.member(L"z");
         o.member(L"m");
         return o;
     },
     0, {}, L"{\"m\":2,\"z\":1,\"a\":4,\"c\":3}"},
    {"copy keeps order", [] { JsonValue p = Parsed(L"{\"y\":1,\"x\":[{\"q\":1,\"p\":2}]}"); return JsonValue(p); }, 0,
     {}, L"{\"y\":1,\"x\":[{\"q\":1,\"p\":2}]}"},
    // Strings
    {"escapes", [] { return JsonValue(L"q\" b\\ n\n r\r t\t b\b f\f v\v /\x01\xE9"); }, 0, {},
     L"\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f v\\u000B /\\u0001\xE9\""},
    {"minimal escapes", [] { return JsonValue(L"q\" b\\ n\n t\t"); }, json::MinimalEscapes, {}, L"\"q\\\" b\\\\ n\n t\t\""},
    {"single quotes, text with a single quote", [] { return JsonValue(L"it's"); }, json::SingleQuotes, {}, L"\"it's\""},
    {"single quotes, text with double quotes", [] { return JsonValue(L"say \"hi\""); }, json::SingleQuotes, {},
     L"'say \"hi\"'"},
    {"single quotes, empty", [] { return JsonValue(L""); }, json::SingleQuotes, {}, L"''"},
    {"single quotes, names too", [] { return Parsed(L"{\"a\":\"b\",\"it's\":1}"); }, json::SingleQuotes, {},
     L"{'a':'b',\"it's\":1}"},
    {"unquoted names",
     [] {
         // Only abc and null1 lose their quotes. The name true keeps them because bare it would
         // read as a literal, while null1 shows that the whole word is compared and not its
         // beginning. The empty name and those with a space, a quote or a tab need quotes as well.
         return Parsed(L"{\"abc\":1,\"true\":2,\"a b\":3,\"\":4,\"x'y\":5,\"q\\\"\":6,\"tab\\t\":7,\"null1\":8}");
     },
     json::UnquotedNames, {},
     L"{abc:1,\"true\":2,\"a b\":3,\"\":4,\"x'y\":5,\"q\\\"\":6,\"tab\\t\":7,null1:8}"},
    {"unquoted names with single quotes", [] { return Parsed(L"{\"q\\\"\":1,\"\":2}"); },
     json::UnquotedNames | json::SingleQuotes, {}, L"{'q\"':1,'':2}"},
    // Integers
    {"VT_I8 -1", [] { JsonValue v; v.setInt64(-1); return v; }, 0, {}, L"-1"},
    {"VT_UI8 all bits", [] { JsonValue v; v.setUInt64(UINT64_MAX); return v; }, 0, {}, L"18446744073709551615"},
    {"every integer subtype", [] { return Parsed(L"[-128,-32768,-2147483648,-9223372036854775808,18446744073709551615]"); },
     0, {}, L"[-128,-32768,-2147483648,-9223372036854775808,18446744073709551615]"},
    {"small unsigned", [] { JsonValue a; JsonValue v; v.setUInt8(255); a.append(v); v.setUInt16(65535); a.append(v);
         // Each value is the maximum of its width, so a signed conversion would show up as -1. The
         // variable v is set again after each append, and the three different numbers in the
         // result show that the array holds its own copies.
         v.setUInt32(4294967295u); a.append(v); return a; }, 0, {}, L"[255,65535,4294967295]"},
    // Reals with the defaults
    {"3", [] { return Real(3); }, 0, {}, L"3.000000"},
    {"1e20", [] { return Real(1e20); }, 0, {}, L"100000000000000000000.000000"},
    {"VT_R4 from 0.1", [] { return Single(0.1); }, 0, {}, L"0.100000"},
    {"negative zero", [] { return Real(-0.0); }, 0, {}, L"-0.000000"},
    {"rounding", [] { return Real(2.0000005); }, 0, {}, L"2.000001"},
    {"NaN", [] { return Real(std::nan("")); }, 0, {}, L"null"},
    {"infinities", [] { JsonValue a; a.append(Real(INFINITY)); a.append(Real(-INFINITY)); return a; }, 0, {},
     L"[null,null]"},
    // Reals with options
    {"precision 2", [] { return Real(3.14159); }, 0, Options(L"%.*f", 2), L"3.14"},
    {"precision 0", [] { return Real(2.5); }, 0, Options(L"%.*f", 0), L"3"},
    {"negative precision", [] { return Real(1.5); }, 0, Options(L"%.*f", -1), L"1.500000"},
    {"%.*e", [] { return Real(1234.5); }, 0, Options(L"%.*e", 3), L"1.235e+03"},
    {"%.*E", [] { return Real(0.00012); }, 0, Options(L"%.*E", 1), L"1.2E-04"},
    {"%.*g", [] { return Real(0.0001234567); }, 0, Options(L"%.*g", 3), L"0.000123"},
    {"%.*g large", [] { return Real(1e20); }, 0, Options(L"%.*g", 6), L"1e+20"},
    {"%.*g precision 0", [] { return Real(26); }, 0, Options(L"%.*g", 0), L"3e+01"},
    {"%#.*g keeps zeros", [] { return Real(1.5); }, 0, Options(L"%#.*g", 6), L"1.50000"},
    {"%#.*g small exponent", [] { return Real(0.000015); }, 0, Options(L"%#.*g", 2), L"1.5e-05"},
    {"%#.0f keeps the point", [] { return Real(2); }, 0, Options(L"%#.*f", 0), L"2."},
    {"%#.0e", [] { return Real(2); }, 0, Options(L"%#.0e"), L"2.e+00"},
    {"%G", [] { return Real(1e-10); }, 0, Options(L"%G"), L"1E-10"},
    {"%a", [] { return Real(1.0); }, 0, Options(L"%a"), L"0x1p+0"},
    {"%.*A", [] { return Real(-3.0); }, 0, Options(L"%.*A", 2), L"-0X1.80P+1"},
    {"own precision wins", [] { return Real(1.5); }, 0, Options(L"%.3f", 1), L"1.500"},
    {"no precision gives 6", [] { return Real(1.5); }, 0, Options(L"%f", 1), L"1.500000"},
    {"%.f", [] { return Real(1.5); }, 0, Options(L"%.f", 4), L"2"},
    {"width", [] { return Real(1.5); }, 0, Options(L"%8.2f"), L"    1.50"},
    {"left", [] { return Real(1.5); }, 0, Options(L"[%-8.*f]", 2), L"[1.50    ]"},
    {"zero padded", [] { return Real(-1.5); }, 0, Options(L"%08.2f"), L"-0001.50"},
    {"plus", [] { return Real(1.5); }, 0, Options(L"%+.*f", 1), L"+1.5"},
    {"space", [] { return Real(1.5); }, 0, Options(L"% .*f", 1), L" 1.5"},
    {"%lf", [] { return Real(1.5); }, 0, Options(L"%l.*f", 1), L"1.5"},
    {"literal text and %%", [] { return Real(1.5); }, 0, Options(L"%%%.*f%%", 2), L"%1.50%"},
    {"no conversion", [] { return Real(1.5); }, 0, Options(L"plain", 2), L"1.50"},
    {"empty format", [] { return Real(1.5); }, 0, Options(L"", 1), L"1.5"},
    {"two conversions", [] { return Real(1.5); }, 0, Options(L"%.*f%.*f", 2), L"1.50"},
    {"integer conversion", [] { return Real(1.5); }, 0, Options(L"%d", 2), L"1.50"},
    {"string conversion", [] { return Real(1.5); }, 0, Options(L"%s", 2), L"1.50"},
    {"%n", [] { return Real(1.5); }, 0, Options(L"%n", 2), L"1.50"},
    {"star width", [] { return Real(1.5); }, 0, Options(L"%*.*f", 2), L"1.50"},
    {"dangling percent", [] { return Real(1.5); }, 0, Options(L"%.*", 2), L"1.50"},
    {"options reach nested reals", [] { return Parsed(L"{\"a\":[0.5]}"); }, 0, Options(L"%.*f", 1),
     L"{\"a\":[0.5]}"},
    // Dates
    {"date 45000.5", [] { return Date(45000.5); }, 0, {}, L"\"2023-03-15 12:00:00\""},
    {"date zero", [] { return Date(0); }, 0, {}, L"\"1899-12-30 00:00:00\""},
    {"date before 1899", [] { return Date(-1.25); }, 0, {}, L"\"1899-12-29 06:00:00\""},
    {"date out of range", [] { return Date(1e10); }, 0, {}, L"\"0000-00-00 00:00:00\""},
    {"date under single quotes", [] { return Date(45000.5); }, json::SingleQuotes, {}, L"'2023-03-15 12:00:00'"},
    // Indentation
    {"indent", [] { return Parsed(L"{\"a\":1,\"b\":2}"); }, json::Indent, {}, L"{\n\t\"a\": 1,\n\t\"b\": 2\n}"},
    {"indent, one member", [] { return Parsed(L"{\"a\":1}"); }, json::Indent, {}, L"{\"a\":1}"},
    {"indent, nested",
     [] { return Parsed(L"{\"a\":[1,2],\"b\":{\"c\":[3]},\"d\":[[4,5]]}"); }, json::Indent, {},
     L"{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\": {\"c\":[3]},\n\t\"d\": [[\n\t\t4,\n\t\t5\n\t]]\n}"},
    {"indent, single entry keeps the level", [] { return Parsed(L"[[[1,2]]]"); }, json::Indent, {},
     L"[[[\n\t1,\n\t2\n]]]"},
    {"indent with spaces", [] { return Parsed(L"[1,{\"a\":2,\"b\":3}]"); }, json::IndentWithSpaces,
     Options(L"%.*f", 6, 3), L"[\n   1,\n   {\n      \"a\": 2,\n      \"b\": 3\n   }\n]"},
    {"indent with spaces wins over tabs", [] { return Parsed(L"[1,2]"); }, json::Indent | json::IndentWithSpaces, {},
     L"[\n  1,\n  2\n]"},
    {"indent from a level", [] { return Parsed(L"[1,2]"); }, json::Indent, Options(L"%.*f", 6, 2, 2),
     L"[\n\t\t\t1,\n\t\t\t2\n\t\t]"},
    {"indent counts written entries", [] { JsonValue o; o.member(L"a").setInt32(1); o.member(L"u"); return o; },
     json::Indent, {}, L"{\"a\":1}"},
    {"negative indent width", [] { return Parsed(L"[1,2]"); }, json::IndentWithSpaces, Options(L"%.*f", 6, -4),
     L"[\n1,\n2\n]"},
    {"arrays skip undefined elements",
     [] {
         // A default JsonValue is null, which would be written, so the undefined value is copied
         // from a member that was never set. It is appended once in the middle and once at the
         // end, to show that neither place leaves a stray comma.
         JsonValue o;
         const JsonValue undefined = o.member(L"u");
         JsonValue a;
         a.append(JsonValue(1));
         a.append(undefined);
         a.append(JsonValue(2));
         a.append(undefined);
         return a;
     },
     0, {}, L"[1,2]"},
};

TEST(JsonWriter, WrittenTexts)
{
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and
    // the trace names the row.
    for (const Written& c : written) {
        SCOPED_TRACE(c.what);
        const JsonValue value = c.make();
        const std::wstring text = c.options ? value.write(c.flags, &*c.options) : value.write(c.flags);
        EXPECT_EQ(text, c.text) << Show(text);
    }
}

TEST(JsonWriter, RealsBeyondTheOldBufferAreWrittenWhole)
{
    // The text is 309 digits, the point and six decimals: 316 characters, or 317 with the sign. A
    // fixed buffer sized for ordinary numbers would cut it.
    EXPECT_EQ(Real(DBL_MAX).write(), dblMaxFixed + L".000000");
    EXPECT_EQ(Real(-DBL_MAX).write(), L"-" + dblMaxFixed + L".000000");
    // With 40 decimals the text grows to 351 characters. All 40 must be zero, so stray digits
    // produced past the precision of a double would be noticed.
    const JsonWriteOptions wide = Options(L"%.*f", 40);
    EXPECT_EQ(Real(-DBL_MAX).write(0, &wide), L"-" + dblMaxFixed + L"." + std::wstring(40, L'0'));
    // The exact value of the smallest double has 1074 decimals; the cap
    // (1100) is past it.
    const JsonWriteOptions huge = Options(L"%.*f", 2000000000);
    // The precision asks for two billion decimals; the cap keeps the output to "0." and 1100 of
    // them.
    const std::wstring tiny = Real(std::numeric_limits<double>::denorm_min()).write(0, &huge);
    EXPECT_EQ(tiny.size(), 2u + 1100u);
    EXPECT_EQ(tiny.substr(0, 8), L"0.000000");
    // Index 2 + 1073 is the 1074th decimal, the last one that is not zero. A negative power of two
    // ends in 5, so 5 followed by two zeros proves that the digits are exact up to there and
    // padded after it.
    EXPECT_EQ(tiny.substr(2 + 1073, 3), L"500");
    // The cap also holds for the field width: the result is 1100 characters in all, "1.0" with
    // padding before it.
    const JsonWriteOptions wideField = Options(L"%999999999.1f");
    EXPECT_EQ(Real(1).write(0, &wideField).size(), 1100u);
}

TEST(JsonWriter, ExtremeLevelsAreNoUndefinedArithmetic)
{
    const JsonValue pair = Parsed(L"[1,[2,3]]");
    // Without an indent flag the level must have no effect at all, even at the largest int.
    const JsonWriteOptions top = Options(L"%.*f", 6, 2, INT32_MAX);
    EXPECT_EQ(pair.write(0, &top), L"[1,[2,3]]");
    // Indentation that cannot be held in memory is an exception, not a wrapped count.
    EXPECT_THROW(pair.write(json::Indent, &top), std::length_error);
    // The entries stand one and two levels deeper, which is still negative, so they get no
    // indentation but keep their line breaks. Level times width is about -4.6e18 here, which needs
    // 64-bit arithmetic.
    const JsonWriteOptions bottom = Options(L"%.*f", 6, INT32_MAX, INT32_MIN);
    EXPECT_EQ(pair.write(json::IndentWithSpaces, &bottom), L"[\n1,\n[\n2,\n3\n]\n]");
}

TEST(JsonWriter, ParsedDocumentsWriteBackInTheirOrder)
{
    // The text holds no real numbers on purpose: a real would come back with six decimals, and the
    // text would not match its own source.
    const wchar_t* text = L"{\"Zeta\":1,\"alpha\":{\"y\":[1,\"two\",null,true],\"x\":-5},\"Beta\":\"\\\"q\\\"\"}";
    EXPECT_EQ(Parsed(text).write(), text);
    // Sorting applies at each depth, so x comes before y in the nested object. Names compare by
    // character code, which puts the capitals of Beta and Zeta ahead of alpha.
    EXPECT_EQ(Parsed(text).write(json::NameOrder),
              L"{\"Beta\":\"\\\"q\\\"\",\"Zeta\":1,\"alpha\":{\"x\":-5,\"y\":[1,\"two\",null,true]}}");
}

TEST(JsonWriter, LocaleDatesUseTheSystemFormatter)
{
    // The expected text is asked of the system at run time, because its form depends on the
    // regional settings of the machine.
    for (double date : {45000.5, 0.0, 36526.75}) {
        BSTR expected = nullptr;
        ASSERT_EQ(VarBstrFromDate(date, LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &expected), S_OK);
        // The string is copied by its stored length before it is freed. The check for empty text
        // comes after the release, so a failure there leaks nothing.
        const std::wstring text(expected, SysStringLen(expected));
        SysFreeString(expected);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(Date(date).write(json::LocaleDates), L"\"" + text + L"\"");
    }
    // Out of the formatter's range: the fixed form.
    EXPECT_EQ(Date(1e10).write(json::LocaleDates), L"\"0000-00-00 00:00:00\"");
}

TEST(JsonWriter, RealsIgnoreTheProcessLocale)
{
    // Copied into a string because later setlocale calls may overwrite the buffer that the
    // returned pointer refers to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const JsonValue document = Parsed(L"[1.5,-2.25,1000000.5]");
    const std::wstring inC = document.write();
    ASSERT_EQ(inC, L"[1.500000,-2.250000,1000000.500000]");

    // A host thread switches the process locale; the runtime's own
    // formatting follows it, ours does not.
    bool switched = false;
    testsupport::Thread host([&] { switched = std::setlocale(LC_ALL, "German_Germany.1252") != nullptr; });
    // Joining first makes sure that the switch is complete and that the flag can be read. If the
    // switch failed, the locale is unchanged, so the assertion can leave the test with nothing to
    // restore.
    host.join();
    ASSERT_TRUE(switched);
    wchar_t runtime[32];
    // Proves that the new locale really is in force on this thread. Without the decimal comma
    // here, the comparisons below would pass even if nothing had been switched.
    std::swprintf(runtime, 32, L"%.1f", 1.5);
    EXPECT_STREQ(runtime, L"1,5");

    std::wstring fromOtherThread;
    // Writes from a thread started after the switch as well as from this one, so a result that
    // depended on per-thread state would differ between the two.
    testsupport::Thread writer([&] { fromOtherThread = document.write(); });
    writer.join();
    const std::wstring here = document.write();
    // The locale is read after both writes and before it is restored; read any later, it could not
    // show whether writing had changed it. The restore comes before the final checks so that later
    // tests start from the original locale.
    const std::string during = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, before.c_str());

    EXPECT_EQ(here, inC);
    EXPECT_EQ(fromOtherThread, inC);
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix "German".
    EXPECT_EQ(during.rfind("German", 0), 0u) << "writing changed the process locale to " << during;
}

// Exact ties round away from zero, as the platform's printf writes them.
TEST(JsonWriter, ExactTiesRoundAsThePlatformPrintf)
{
    // A value is a tie only if its double lies exactly halfway. 0.0078125 is 2^-7, exactly between
    // 0.007812 and 0.007813, and goes up, where rounding to even would go down.
    // 0.49999999999999994 must give 0, which adding 0.5 and truncating would miss. With %.*g, 9.5
    // at one digit rounds up to 10; the exponent 1 then reaches the precision, so the text becomes
    // 1e+01.
    const struct {
        const wchar_t* format;
        int precision;
        double value;
        const wchar_t* text;
    } cases[] = {
        {L"%.*f", 6, 0.0078125, L"0.007813"},
        {L"%.*f", 0, 2.5, L"3"},
        {L"%.*f", 0, 0.5, L"1"},
        {L"%.*f", 0, 1.5, L"2"},
        {L"%.*f", 0, -2.5, L"-3"},
        {L"%.*f", 0, 9.5, L"10"},
        {L"%.*f", 1, 0.25, L"0.3"},
        {L"%.*f", 2, 0.125, L"0.13"},
        {L"%.*f", 2, 2.675, L"2.67"},  // not a tie: the double is below 2.675
        {L"%.*f", 3, 1.0005, L"1.000"},  // nor this one
        {L"%.*f", 0, 0.49999999999999994, L"0"},
        {L"%.*f", 29, 9.31322574615478515625e-10, L"0.00000000093132257461547851563"},
        {L"%#.*f", 0, 2.5, L"3."},
        {L"%.*e", 0, 2.5, L"3e+00"},
        {L"%.*e", 1, 0.125, L"1.3e-01"},
        {L"%.*e", 0, 25.0, L"3e+01"},
        {L"%.*e", 0, 9.5, L"1e+01"},
        {L"%.*e", 2, 9.995, L"9.99e+00"},  // below the tie
        {L"%.*E", 1, 0.125, L"1.3E-01"},
        {L"%.*g", 4, 0.0078125, L"0.007813"},
        {L"%.*g", 1, 2.5, L"3"},
        {L"%.*g", 2, 0.125, L"0.13"},
        {L"%.*g", 1, 9.5, L"1e+01"},
        {L"%.*g", 3, 2.5, L"2.5"},
        {L"%#.*g", 3, 2.5, L"2.50"},
        {L"%.*g", 0, 0.5, L"0.5"},
    };
    for (const auto& c : cases) {
        const JsonWriteOptions options = Options(c.format, c.precision);
        EXPECT_EQ(Real(c.value).write(0, &options), c.text) << Show(c.format) << " " << c.precision << " of " << c.value;
    }

    // Fixed notation, digit for digit with the platform's own conversion.
    using Print = int(__cdecl*)(wchar_t*, size_t, const wchar_t*, ...);
    // The function is taken from msvcrt.dll itself, so the comparison does not depend on which
    // printf the test is linked with. GetModuleHandleW only finds a DLL that is already loaded.
    // The type must be __cdecl because the function takes variable arguments.
    const auto print = reinterpret_cast<Print>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_snwprintf")));
    ASSERT_NE(print, nullptr);
    for (int precision = 0; precision <= 12; ++precision) {
        // With 13 precisions this makes 143 comparisons. Ties come up at different places, such as
        // 0.375 at two decimals and 1/1024 at nine, while 0.1 and 2.675 have no exact double and
        // are never ties.
        for (double value : {0.5, 1.5, 2.5, 0.0078125, 0.125, 0.375, 1.0 / 1024, 5.0 / 65536, 12345.5, 0.1, 2.675}) {
            // _snwprintf writes no terminator when the buffer is full. The longest text here,
            // 12345.5 with 12 decimals, has 18 characters, so 400 leaves ample room.
            wchar_t expected[400];
            print(expected, 400, L"%.*f", precision, value);
            const JsonWriteOptions options = Options(L"%.*f", precision);
            EXPECT_EQ(Real(value).write(0, &options), expected) << precision << " digits of " << value;
        }
    }
}

// Control characters never go out raw: the reader takes none of them.
TEST(JsonWriter, ControlCharactersAreEscaped)
{
    for (wchar_t c = 0; c < 0x20; ++c) {
        // Joined as std::wstring so that the character 0 stays inside the text; a plain pointer
        // would end there and b would be lost.
        const std::wstring text = std::wstring(L"a") + c + L"b";
        std::wstring escaped;
        switch (c) {
        case L'\b': escaped = L"\\b"; break;
        case L'\f': escaped = L"\\f"; break;
        case L'\n': escaped = L"\\n"; break;
        case L'\r': escaped = L"\\r"; break;
        case L'\t': escaped = L"\\t"; break;
        default: {
            wchar_t code[8];
            std::swprintf(code, 8, L"\\u%04X", static_cast<unsigned>(c));
            escaped = code;
        }
        }
        EXPECT_EQ(JsonValue(text).write(), L"\"a" + escaped + L"b\"") << static_cast<int>(c);
        // Member names are escaped just as string values are. The member needs a value, since an
        // undefined one would not be written.
        JsonValue named;
        named.member(text).setInt32(1);
        EXPECT_EQ(named.write(), L"{\"a" + escaped + L"b\":1}") << static_cast<int>(c);
        // A control character keeps the name from standing bare, so UnquotedNames changes nothing
        // here.
        EXPECT_EQ(named.write(json::UnquotedNames), L"{\"a" + escaped + L"b\":1}") << static_cast<int>(c);
        // MinimalEscapes keeps the five with short escapes raw, as it says.
        const bool shortForm = escaped.size() == 2;
        EXPECT_EQ(JsonValue(text).write(json::MinimalEscapes),
                  L"\"a" + (shortForm ? std::wstring(1, c) : escaped) + L"b\"")
            << static_cast<int>(c);
        // What is written reads: the short escapes back to the character,
        // \u00XX as those six characters (the dialect keeps them as written).
        JsonValue again;
        // Asserted, because the next line reads the first element and there is none to rely on if
        // the parse fails.
        ASSERT_TRUE(again.parse(L"[" + JsonValue(text).write() + L"]", 0)) << static_cast<int>(c);
        EXPECT_EQ(again.elements()[0].stringValue(), shortForm ? text : L"a" + escaped + L"b");
    }
    // Escaping stops below 0x20: 0x7F and 0x85 count as control characters in Unicode but go out
    // as they are, and only 0x1F is escaped.
    EXPECT_EQ(JsonValue(std::wstring(L"\x7F\x85\x1F", 3)).write(), L"\"\x7F\x85\\u001F\"");
}

}  // namespace
