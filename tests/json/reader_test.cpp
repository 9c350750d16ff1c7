// The reader: (text, flags) -> the value, or the message with its line,
// column and offset.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <limits>

#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"
#include "json/ReferenceReader.h"
#include "support/Thread.h"

using json::JsonParseError;
using json::JsonValue;
using jsontest::Dump;
using jsontest::Show;

namespace {

// Short names keep the table rows below readable. A flags column of 0 means that none of the five
// allowances is on, so the strictest form of the dialect applies.
constexpr unsigned Unquoted = json::AllowUnquotedNames;
constexpr unsigned Hex = json::AllowHexNumbers;
constexpr unsigned Zeros = json::AllowLeadingZeros;
constexpr unsigned Ws = json::AllowWhitespaceControls;
constexpr unsigned Single = json::AllowSingleQuotes;

// One text that must parse. The expectation is the printed form of the whole value, so a wrong
// number type, a lost member or a changed name order all show up as a plain string difference.
struct Accepted {
    const wchar_t* text;
    unsigned flags;
    const char* dump;  // Dump() of the value, memberOrder included
};

// Integers take the narrowest type that holds them: 127 is vt16, 128 is vt2, 32768 is vt3 and
// 2147483648 is vt20. A real becomes vt4 only if it is positive and lies between
// 1.1754943508222875e-38 and 3.4028234663852886e38, and its payload is then rounded to float, as
// 0.1 shows. Zero, negatives and reals outside that range stay vt5. The list in angle brackets
// repeats a name that occurs twice, while the member keeps the last value. An unquoted name
// followed by a space or comment before its colon is also listed twice.
const Accepted accepted[] = {
    {L"   ", 0, "null"},
    {L"/**/ /*/", 0, "null"},
    {L"/*/[]", 0, "[]"},
    {L"[]", 0, "[]"},
    {L"{}", 0, "{<>}"},
    {L"[1,2]", 0, "[vt16:1;vt16:2;]"},
    {L"[300]", 0, "[vt2:300;]"},
    {L"[70000]", 0, "[vt3:70000;]"},
    {L"[5000000000]", 0, "[vt20:5000000000;]"},
    {L"[-128,-129,127,128,255,32767,32768,-32769]", 0,
     "[vt16:-128;vt2:-129;vt16:127;vt2:128;vt2:255;vt2:32767;vt3:32768;vt3:-32769;]"},
    {L"[2147483647,2147483648,-2147483648,-2147483649]", 0, "[vt3:2147483647;vt20:2147483648;vt3:-2147483648;vt20:-2147483649;]"},
    {L"[9223372036854775807,-9223372036854775808]", 0, "[vt20:9223372036854775807;vt20:-9223372036854775808;]"},
    // Past the signed range the unsigned one is tried; past both, saturation.
    {L"[9223372036854775808,18446744073709551615]", 0, "[vt21:9223372036854775808;vt21:18446744073709551615;]"},
    {L"[18446744073709551616,-9223372036854775809,-18446744073709551615]", 0,
     "[vt20:9223372036854775807;vt20:-9223372036854775808;vt20:-9223372036854775808;]"},
    {L"{\"a\":1.5e3}", 0, "{<a|>\"a\"=vt4:1500(4097700000000000);}"},
    {L"{\"a\":-1.5}", 0, "{<a|>\"a\"=vt5:-1.5(bff8000000000000);}"},
    {L"{\"a\":0.0}", 0, "{<a|>\"a\"=vt5:0(0000000000000000);}"},
    {L"[0.1]", 0, "[vt4:0.10000000149011612(3fb99999a0000000);]"},
    {L"[1.1754943508222875e-38,1.0e-39,3.4028234663852886e38,3.5e38]", 0,
     "[vt4:1.1754943508222875e-38(3810000000000000);vt5:9.9999999999999993e-40(37d5c72fb1552d83);"
     "vt4:3.4028234663852886e+38(47efffffe0000000);vt5:3.5e+38(47f074f8c4d3cd7b);]"},
    {L"[5.,.5,+2.5,-0.0, 1.5E+2 ]", 0,
     "[vt4:5(4014000000000000);vt4:0.5(3fe0000000000000);vt4:2.5(4004000000000000);"
     "vt5:-0(8000000000000000);vt4:150(4062c00000000000);]"},
    {L"[1.0e400,-1.0e400,1.0e-400]", 0,
     "[vt5:inf(7ff0000000000000);vt5:-inf(fff0000000000000);vt5:0(0000000000000000);]"},
    {L"{\"a\":00}", Zeros, "{<a|>\"a\"=vt16:0;}"},
    {L"[007,-05]", Zeros, "[vt16:7;vt16:-5;]"},
    {L"[-05]", 0, "[vt16:-5;]"},  // the leading-zero rule looks at the first character only
    {L"{\"a\":0x1F}", Hex, "{<a|>\"a\"=vt16:31;}"},
    {L"[0XFF,0x8000000000000000]", Hex, "[vt2:255;vt21:9223372036854775808;]"},
    {L"[true,false,null]", 0, "[true;false;null;]"},
    {L"[\"x\\/y\",\"\\u0041\",\"\\\"\\\\\\b\\f\\n\\r\\t\"]", 0,
     "[\"x\\u005C/y\";\"\\u005Cu0041\";\"\"\\u005C\\u0008\\u000C\\u000A\\u000D\\u0009\";]"},
    {L"{\"a\\\"b\":1}", 0, "{<a\"b|>\"a\"b\"=vt16:1;}"},
    {L"{\"a\":1,\"a\":2}", 0, "{<a|a|>\"a\"=vt16:2;}"},
    {L"/* before */{\"a\":1}", 0, "{<a|>\"a\"=vt16:1;}"},
    {L"{/*1*/\"a\"/*2*/:/*3*/[/*4*/1,/*6*/{}/*7*/]/*8*/}", 0, "{<a|>\"a\"=[vt16:1;{<>};];}"},
    {L"{\n\t\"a\" :\r\n [ 1 , 2 ]\f}\v", Ws, "{<a|>\"a\"=[vt16:1;vt16:2;];}"},
    {L"// line\n[]", Ws, "[]"},
    {L"// line\r[]", Ws, "[]"},
    {L"[\"tab\there\"]", Ws, "[\"tab\\u0009here\";]"},
    {L"{'a':'b\"c'}", Single, "{<a|>\"a\"=\"b\"c\";}"},
    {L"[\"\n\"]", Ws, "[\"\\u000A\";]"},
    {L"{a:1,b_2 :2}", Unquoted, "{<a|b_2|b_2|>\"a\"=vt16:1;\"b_2\"=vt16:2;}"},
    {L"{a/b:1}", Unquoted, "{<a/b|>\"a/b\"=vt16:1;}"},
    {L"{abc/*x*/:1}", Unquoted, "{<abc|abc|>\"abc\"=vt16:1;}"},
    {L"{abc/*/:1}", Unquoted, "{<abc|abc|>\"abc\"=vt16:1;}"},
    {L"{abc//x\n:1}", Unquoted | Ws, "{<abc|abc|>\"abc\"=vt16:1;}"},
    // Separators are needed only after bare values.
    {L"[\"a\"\"b\"{}[]]", 0, "[\"a\";\"b\";{<>};[];]"},
    {L"{\"a\":\"x\" \"b\":{}\"c\":1}", 0, "{<a|b|c|>\"a\"=\"x\";\"b\"={<>};\"c\"=vt16:1;}"},
    {L"{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":\"e\"}", 0,
     "{<a|d|>\"a\"={<b|>\"b\"=[vt16:1;{<c|>\"c\"=null;};];};\"d\"=\"e\";}"},
    {L"[ 1 ,\"\" , \"\xD83D\xDE00\" ]", 0, "[vt16:1;\"\";\"\\uD83D\\uDE00\";]"},
};

TEST(JsonReader, AcceptedTexts)
{
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(Show(c.text));
        JsonValue value(L"stale");
        JsonParseError error;
        error.message = L"stale";
        EXPECT_TRUE(value.parse(c.text, c.flags, &error)) << Show(error.message);
        EXPECT_EQ(Dump(value), c.dump);
        EXPECT_EQ(error.message, L"");
        EXPECT_EQ(error.line, 1);
        EXPECT_EQ(error.column, 1);
        EXPECT_EQ(error.offset, 0);
    }
}

// One text that must fail. Line and column count from 1 and offset counts from 0, so on the first
// line column is offset + 1. The position is where the reader gave up, which can lie well after
// the character that caused the failure.
struct Rejected {
    const wchar_t* text;
    unsigned flags;
    const wchar_t* message;
    int line, column, offset;
};

// Shared by the table and the tests because this message has a rule of its own: the value ends up
// null. Comparisons go through std::wstring, so they compare the characters and not the pointer.
const wchar_t* const unclosed = L"Invalid format, matching closing character not found.";

const Rejected rejected[] = {
    {L"", 0, L"Empty string.", 1, 1, 0},
    {L"x", 0, L"Invalid first character, expected array, object or comment.", 1, 1, 0},
    {L"  1", 0, L"Invalid first character, expected array, object or comment.", 1, 3, 2},
    {L"/x", 0, L"Invalid comment block.", 1, 2, 1},
    {L"[1/x]", 0, L"Invalid end of string.", 1, 5, 4},
    {L"{/x}", 0, L"Invalid comment block.", 1, 3, 2},
    {L"{,}", 0, L"Invalid separator at start of object.", 1, 2, 1},
    {L"{\"a\":1,,}", 0, L"Invalid extra separator, expected object name.", 1, 8, 7},
    {L"{\"a\":1,}", 0, L"Invalid end of object, expected another object name after separator.", 1, 8, 7},
    {L"{'a':1}", 0, L"Invalid single quote.", 1, 2, 1},
    {L"{a:1}", 0, L"Invalid unquoted object name.", 1, 2, 1},
    {L"{\"a\" 1}", 0, L"Invalid end of object name, expected colon not found.", 1, 6, 5},
    {L"{\"a\"}", 0, L"Invalid end of object name, expected colon not found.", 1, 5, 4},
    {L"{\"a\":1e5}", 0, L"Invalid end of string.", 1, 9, 8},
    {L"{\"a\":True}", 0, L"Invalid end of string.", 1, 10, 9},
    {L"{\"a\":00}", 0, L"Invalid string format.", 1, 8, 7},
    {L"{\"a\":01}", Hex, L"Invalid string format.", 1, 8, 7},
    {L"{\"a\":0a}", Zeros, L"Invalid string format.", 1, 8, 7},
    {L"{\"a\":0x1F}", 0, L"Invalid string format.", 1, 10, 9},
    {L"{\"a\":0x1F}", Zeros, L"Invalid string format.", 1, 10, 9},
    {L"[0xZ]", Hex, L"Invalid end of string.", 1, 5, 4},
    {L"[\"\\q\"]", 0, L"Invalid string format.", 1, 5, 4},
    {L"[\"\\uZZZZ\"]", 0, L"Invalid string format.", 1, 9, 8},
    {L"{\"a\":\"\\x\"}", 0, L"Invalid string format.", 1, 9, 8},
    {L"[1,]", 0, L"Invalid end of array, expected another value after separator.", 1, 4, 3},
    {L"[1,,2]", 0, L"Invalid extra separator, expected value.", 1, 4, 3},
    {L"[,1]", 0, L"Invalid separator at start of array.", 1, 2, 1},
    {L"[1 2]", 0, L"Invalid end of string.", 1, 5, 4},
    {L"[1/*x*/,2]", 0, L"Invalid end of string.", 1, 8, 7},
    {L"['x']", 0, L"Invalid end of string.", 1, 5, 4},
    {L"[1.5e]", 0, L"Invalid end of string.", 1, 6, 5},
    {L"[1.5d3]", 0, L"Invalid end of string.", 1, 7, 6},
    {L"[1,2}", 0, unclosed, 1, 6, 5},
    {L"{\"a\":1}x", 0, L"Invalid character after a matching close.", 1, 8, 7},
    {L"{\"a\":1}/**/", 0, L"Invalid character after a matching close.", 1, 8, 7},
    {L"[] []", 0, L"Invalid character after a matching close.", 1, 4, 3},
    {L"[]\n", 0, L"Invalid whitespace character.", 1, 3, 2},
    {L"// x\n[]", 0, L"Invalid whitespace character.", 1, 5, 4},
    {L"[1,\n2]", 0, L"Invalid whitespace character.", 1, 4, 3},
    {L"[\"a\tb\"]", 0, L"Invalid whitespace character.", 1, 4, 3},
    {L"[\"a\x01\"]", Ws, L"Invalid control character.", 1, 4, 3},
    {L"[\"a\x01\"]", 0, L"Invalid whitespace character.", 1, 4, 3},
    {L"[\"a\x7F\"]", Ws, L"Invalid control character.", 1, 4, 3},
    {L"[\"\x85\"]", Ws, L"Invalid control character.", 1, 3, 2},
    {L"{\"a\":1", 0, unclosed, 1, 7, 6},
    {L"{\"a\":}", 0, unclosed, 1, 7, 6},
    {L"{\"a\":}}", 0, L"Invalid end of string.", 1, 7, 6},
    {L"[\"a\\\"]", 0, unclosed, 1, 7, 6},
    {L"[\"\\u12\"]", 0, unclosed, 1, 9, 8},
    {L"{\"a\\q\":1}", 0, unclosed, 1, 10, 9},
    {L"/* open", 0, unclosed, 1, 8, 7},
    {L"{a}", Unquoted, unclosed, 1, 4, 3},
    {L"{abc/*x*/d:1}", Unquoted, L"Invalid end of object name, expected colon not found.", 1, 10, 9},
    {L"{\n\"a\" 1}", Ws, L"Invalid end of object name, expected colon not found.", 2, 5, 6},
    {L"{\nx}", Ws, L"Invalid unquoted object name.", 2, 1, 2},
    {L"[\r\n1,\r\n\r\n,]", Ws, L"Invalid extra separator, expected value.", 4, 1, 9},
    {L"[\n\n", Ws, unclosed, 3, 1, 3},
    {L"[\"a\n", Ws, unclosed, 2, 1, 4},
    {L"['it\\'s']", Single, L"Invalid string format.", 1, 8, 7},  // \' is no escape
};

TEST(JsonReader, RejectedTextsReportMessageAndPosition)
{
    for (const Rejected& c : rejected) {
        SCOPED_TRACE(Show(c.text));
        JsonValue value;
        JsonParseError error;
        EXPECT_FALSE(value.parse(c.text, c.flags, &error));
        EXPECT_EQ(error.message, c.message) << Show(error.message);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
        EXPECT_EQ(error.offset, c.offset);
        // Null is required only for unclosed documents. Other failures may leave a partly filled
        // value, so nothing is asserted about it here.
        if (error.message == unclosed) {
            EXPECT_TRUE(value.isNull());
        }
        // Without an error record the result is the same.
        JsonValue quiet;
        EXPECT_FALSE(quiet.parse(c.text, c.flags));
    }
}

// Runs both tables through the second implementation, so a row whose expectation was adjusted to
// suit the fast reader would still be caught if the two readers disagree.
TEST(JsonReader, AgreesWithTheCharacterByCharacterDialectOnEveryTable)
{
    // A lambda over text and flags serves both tables, whose row types differ. The trace lives
    // inside it, so it names one text per call.
    auto check = [](const wchar_t* text, unsigned flags) {
        SCOPED_TRACE(Show(text));
        JsonValue fast, slow;
        JsonParseError fastError, slowError;
        const bool fastResult = fast.parse(text, flags, &fastError);
        const bool slowResult = jsontest::ReferenceParse(text, flags, slow, slowError);
        EXPECT_EQ(fastResult, slowResult);
        EXPECT_EQ(fastError.message, slowError.message);
        EXPECT_EQ(fastError.offset, slowError.offset);
        EXPECT_EQ(fastError.line, slowError.line);
        EXPECT_EQ(fastError.column, slowError.column);
        // Compared after failures too: what a failed parse leaves in the value is part of the
        // agreed behaviour.
        EXPECT_EQ(Dump(fast), Dump(slow));
    };
    for (const Accepted& c : accepted)
        check(c.text, c.flags);
    for (const Rejected& c : rejected)
        check(c.text, c.flags);
}

// The array and its first element had already been read when the text ran out, yet nothing of them
// may remain. Offset 9 is the length of the text.
TEST(JsonReader, UnclosedDocumentLeavesNull)
{
    JsonValue value;
    JsonParseError error;
    EXPECT_FALSE(value.parse(L"{\"a\":[1,2", 0, &error));
    EXPECT_TRUE(value.isNull());
    EXPECT_EQ(error.offset, 9);
}

// The counterpart of the unclosed case: here the closing brace is present but the second value is
// bad, so the finished member a survives and b holds the unparsed characters as a string.
TEST(JsonReader, OtherFailuresKeepWhatWasCompleted)
{
    JsonValue value;
    EXPECT_FALSE(value.parse(L"{\"a\":1,\"b\":tru }x", 0));
    // Stops the test before the results of find are dereferenced below.
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(value.find(L"a")->int64Value(), 1);
    // The scalar being collected keeps its raw text.
    EXPECT_EQ(value.find(L"b")->stringValue(), L"tru }");
}

// Both functions return 1 for success, 0 for text that is incomplete or not a value, and -1 for
// text that is malformed. The last two line up with the reader's messages: 'x' without Single
// gives 0 and "Invalid end of string.", while 00 and \q give -1 and "Invalid string format."
TEST(JsonReader, ScalarsAndEscapesOnTheirOwn)
{
    struct Scalar {
        const wchar_t* text;
        unsigned flags;
        int result;
        // Null means that the call must leave the output value as it was.
        const char* dump;
    };
    // Whitespace around a scalar is ignored. A string whose last quote is escaped is still open
    // and gives 0, while a closed string with an unknown escape gives -1.
    const Scalar scalars[] = {
        {L"", 0, 0, nullptr},
        {L"  ", 0, 0, nullptr},
        {L" true ", 0, 1, "true"},
        {L"null", 0, 1, "null"},
        {L"\"a\\nb\"", 0, 1, "\"a\\u000Ab\""},
        {L"\"a", 0, 0, nullptr},
        {L"\"", 0, 0, nullptr},
        {L"\"\\", 0, 0, nullptr},
        {L"\"a\\\"", 0, 0, nullptr},
        {L"\"\\q\"", 0, -1, nullptr},
        {L"'x'", Single, 1, "\"x\""},
        {L"'x'", 0, 0, nullptr},
        {L"'x\"", Single, 0, nullptr},
        {L"1\"", 0, 0, nullptr},
        {L"00", 0, -1, nullptr},
        {L"0x10", Hex, 1, "vt16:16"},
        {L"1.25", 0, 1, "vt4:1.25(3ff4000000000000)"},
        {L"1.2.3", 0, 0, nullptr},
    };
    for (const Scalar& s : scalars) {
        SCOPED_TRACE(Show(s.text));
        // Preloaded so that a write to the output on a 0 or -1 result is noticed.
        JsonValue value(L"untouched");
        EXPECT_EQ(JsonValue::parseScalar(s.text, s.flags, value), s.result);
        EXPECT_EQ(Dump(value), s.dump ? s.dump : "\"untouched\"");
    }

    struct Escape {
        const wchar_t* text;
        int result;
        const wchar_t* decoded;
    };
    const Escape escapes[] = {
        {L"", 1, L""},
        {L"plain", 1, L"plain"},
        {L"a\\", 0, nullptr},
        {L"\\u00", 0, nullptr},
        {L"\\uZZ", 0, nullptr},  // too short is incomplete before it is malformed
        {L"\\u00G1", -1, nullptr},
        {L"\\u00aF!", 1, L"\\u00aF!"},
        {L"\\/\\\\\\\"", 1, L"\\/\\\""},
        {L"\\a", -1, nullptr},
        {L"\\q\\", -1, nullptr},
    };
    for (const Escape& e : escapes) {
        SCOPED_TRACE(Show(e.text));
        std::wstring decoded = L"untouched";
        EXPECT_EQ(JsonValue::decodeString(e.text, decoded), e.result);
        EXPECT_EQ(decoded, e.decoded ? e.decoded : L"untouched");
    }
}

// Negative and subnormal values stay double, so the conversion itself shows.
TEST(JsonReader, RealsAreCorrectlyRounded)
{
    // The inputs sit on or beside rounding boundaries. 9007199254740993 is halfway between two
    // doubles and goes to the even one, ...992, and ...995 goes to ...996. The two long decimals
    // around 1 differ in the last digit only: the first is an exact tie and gives 1, the second
    // lies just above it and gives the next double. The 400 ones alone would overflow a double, so
    // the exponent of -380 has to be applied before rounding; the result is about 1.1e19.
    const std::wstring text = L"[2.2250738585072011e-308,-9007199254740993.0,-9007199254740995.0,"
                              L"-1.00000000000000011102230246251565404236316680908203125,"
                              L"-1.00000000000000011102230246251565404236316680908203126,-0.3,-123456.789e-3,"
                              L"4.9406564584124654e-324,2.4703282292062328e-324,2.4703282292062327e-324,-" +
                              std::wstring(400, L'1') + L".5e-380]";
    JsonValue value;
    ASSERT_TRUE(value.parse(text, 0));
    // The hexadecimal bit patterns make an error of a single last bit visible.
    EXPECT_EQ(Dump(value),
              "[vt5:2.2250738585072009e-308(000fffffffffffff);"
              "vt5:-9007199254740992(c340000000000000);"
              "vt5:-9007199254740996(c340000000000002);"
              "vt5:-1(bff0000000000000);"
              "vt5:-1.0000000000000002(bff0000000000001);"
              "vt5:-0.29999999999999999(bfd3333333333333);"
              "vt5:-123.456789(c05edd3c07ee0b0b);"
              "vt5:4.9406564584124654e-324(0000000000000001);"
              "vt5:4.9406564584124654e-324(0000000000000001);"
              "vt5:0(0000000000000000);"
              "vt5:-1.1111111111111111e+19(c3e3465315f6b58e);]");
}

TEST(JsonReader, RealsIgnoreTheProcessLocale)
{
    // The C runtime's locale is process-wide: a host thread switching it
    // changes what the runtime's own conversions accept.
    std::string before = std::setlocale(LC_ALL, nullptr);
    bool switched = false;
    // Joined before switched is read, so the flag needs no lock and the locale change is complete
    // by then.
    testsupport::Thread host([&] { switched = std::setlocale(LC_ALL, "German_Germany.1252") != nullptr; });
    host.join();
    // It is fine to leave the test here: a setlocale call that returns null has not changed the
    // locale, so there is nothing to restore.
    ASSERT_TRUE(switched);
    wchar_t* end = nullptr;
    const wchar_t* runtimeText = L"1.5";
    std::wcstod(runtimeText, &end);
    // Proves that the switch took effect: with a decimal comma the conversion stops after the 1.
    // Without this check the parse below could pass while showing nothing. It is an EXPECT so that
    // the test still reaches the line that restores the locale.
    EXPECT_EQ(end, runtimeText + 1) << "the runtime no longer reads '.' as the decimal point";

    JsonValue value;
    const bool parsed = value.parse(L"[1.5,-0.25]", 0);
    // Restored before any ASSERT on the result, because a failing ASSERT returns at once and would
    // leave the German locale to the tests that follow. The saved name is a std::string copy,
    // since later setlocale calls may overwrite the buffer behind the returned pointer.
    std::setlocale(LC_ALL, before.c_str());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Dump(value), "[vt4:1.5(3ff8000000000000);vt5:-0.25(bfd0000000000000);]");
}

// Linear time: a quadratic reader would need hours for these.
TEST(JsonReader, MegabyteValuesParseInLinearTime)
{
    // About a million characters. The cases built from escaped quotes use half as many pairs,
    // which gives the same length of text.
    const size_t size = 1 << 20;
    struct Big {
        const char* what;
        std::wstring text;
        unsigned flags;
    };
    std::wstring plain = L"[\"" + std::wstring(size, L'a') + L"\"]";
    std::wstring escapedQuotes = L"{\"v\":\"";
    for (size_t i = 0; i < size / 2; ++i)
        escapedQuotes += L"\\\"";
    escapedQuotes += L"\"}";
    std::wstring longName = L"{\"";
    for (size_t i = 0; i < size / 2; ++i)
        longName += L"\\\"";
    longName += L"\":1}";
    // Every further quote could be taken for the end of the name, so a reader that checked the
    // whole name again at each one would take quadratic time. As the name never becomes valid, the
    // document ends unclosed.
    std::wstring badName = L"{\"\\q";
    badName += std::wstring(size, L'"');
    std::wstring bare = L"[" + std::wstring(size, L'1') + L".5]";
    // The spaces belong to the bare value until the bracket arrives, so trimming the collected
    // text after each character would be quadratic.
    std::wstring spaced = L"[1" + std::wstring(size, L' ') + L"]";
    const Big cases[] = {
        {"plain string", plain, 0},
        {"escaped quotes", escapedQuotes, 0},
        {"name of escaped quotes", longName, 0},
        {"malformed name, many quotes", badName, 0},
        {"long bare real", bare, 0},
        {"whitespace inside a bare value", spaced, 0},
    };
    for (const Big& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        JsonValue value;
        JsonParseError error;
        const bool parsed = value.parse(c.text, c.flags, &error);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A loose limit that tells linear from quadratic growth even on a slow machine; it does
        // not measure speed. It is checked after the parse returns, so it cannot cut a slow one
        // short.
        EXPECT_LT(seconds, 30.0);
        // The only case that must fail, recognised by its text; the others go on to the success
        // check.
        if (c.text == badName) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error.message, unclosed);
            continue;
        }
        EXPECT_TRUE(parsed) << Show(error.message);
    }
    // The contents are checked outside the timed loop. One value is reused, so each parse must
    // also replace the large result before it.
    JsonValue value;
    ASSERT_TRUE(value.parse(plain, 0));
    EXPECT_EQ(value.elements()[0].stringValue().size(), size);
    ASSERT_TRUE(value.parse(escapedQuotes, 0));
    // Each escaped pair decodes to one quote, hence half of size.
    EXPECT_EQ(value.find(L"v")->stringValue(), std::wstring(size / 2, L'"'));
    ASSERT_TRUE(value.parse(longName, 0));
    EXPECT_EQ(value.members().begin()->first, std::wstring(size / 2, L'"'));
    ASSERT_TRUE(value.parse(bare, 0));
    // A million digits exceed the range of double. As with 1.0e400 in the accepted table, the
    // parse succeeds and gives infinity.
    EXPECT_TRUE(std::isinf(value.elements()[0].doubleValue()));
}

}  // namespace
