// The reader against the reader it replaced (kept in the test tree) and the
// slow character-by-character form of the dialect, over a corpus of small
// documents that visits the dialect's corners, each read with every
// combination of flags: the same value (kind, variant type, payload, member
// order), the same message and the same position.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"
#include "json/PreviousReader.h"
#include "json/ReferenceReader.h"

using json::JsonParseError;
using json::JsonValue;
using jsontest::Dump;
using jsontest::Show;

namespace {

// Whole documents, each aimed at one corner.
const wchar_t* const documents[] = {
    // Roots, whitespace, comments around them.
    L"", L" ", L"\t\n", L"[]", L"{}", L" [ ] ", L"x", L"1", L"\"a\"", L"[]x", L"[] ", L"{} /**/", L"/**/[]",
    L"//c\n[]", L"//c\r{}", L"/*/[1]", L"/*", L"/", L"/x[]", L"//", L"/**/", L"[]/", L"[][]", L"\xA0[\xA0]\xA0",
    L"\x3000{}", L"[\x85]", L"[\x01]", L"[\x7F]", L"[\x200B]", L"\x1F", L"[\v1\f]", L"[\r\n1\r\n]",
    // Objects: names, separators, colons.
    L"{\"a\":1}", L"{'a':1}", L"{a:1}", L"{ab :1}", L"{ab\t:1}", L"{a b:1}", L"{abc/*x*/:1}", L"{abc//x\n:1}",
    L"{a/b:1}", L"{\"a\" :1}", L"{\"a\"/**/:1}", L"{\"a\" x:1}", L"{\"a\"}", L"{\"a\":}", L"{\"a\":,}", L"{,}",
    L"{\"a\":1,}", L"{\"a\":1,,\"b\":2}", L"{\"a\":1 \"b\":2}", L"{\"a\":1,\"a\":2}", L"{\"b\":1,\"a\":2,\"b\":3}",
    L"{\"a\\\"b\":1}", L"{\"a\\\\\":1}", L"{\"a\\q\":1}", L"{\"a\\u12\":1}", L"{\"a\\u0041\":1}", L"{'a\\'b':1}",
    L"{\"\":1}", L"{\"\":1,\"\":2}", L"{\"\xE9\":1,\"e\":2,\"E\":3}", L"{\"a\":1", L"{\"a\"", L"{\"a", L"{",
    L"{\"a\":{\"b\":{\"c\":1}}}", L"{\"a\":[1,{\"b\":[]}]}", L"{\"a\":1}}", L"{\"a\":{},\"b\":[]}",
    L"{true:1}", L"{\"a\":1,\"b\"}", L"{\"MessageStyle\":1,\"Message\":2,\"MessageHeader\":3}",
    // Arrays and separators.
    L"[1,2]", L"[1,]", L"[,1]", L"[1,,2]", L"[1 2]", L"[[],[[]]]", L"[{},{}]", L"[1]]", L"[1", L"[\"a\",",
    L"[ 1 , 2 ]", L"[1/**/]", L"[1//c\n]", L"[\"a\"/**/,\"b\"]", L"[\"a\" \"b\"]", L"[\"a\"1]", L"[null,true,false]",
    L"[True]", L"[nul]", L"[ null ]", L"[truex]",
    // Strings and escapes.
    L"[\"\"]", L"[\"a\"]", L"['a']", L"[\"a'b\"]", L"['a\"b']", L"[\"\\\"\"]", L"[\"\\\\\"]", L"[\"\\/\"]",
    L"[\"\\b\\f\\n\\r\\t\"]", L"[\"\\u0041\"]", L"[\"\\u00e9x\"]", L"[\"\\u12\"]", L"[\"\\u12\"3\"]",
    L"[\"\\uZZZZ\"]", L"[\"\\uZ\"12\"]", L"[\"\\q\"]", L"[\"\\q\" ]", L"[\"\\\"]", L"[\"a\\\"]", L"['\\'']",
    L"['a\\'b']", L"[\"\\'\"]", L"[\"\t\"]", L"[\"\n\"]", L"[\"\x01\"]", L"[\"\x7F\"]", L"[\"\\\t\"]",
    L"[\"\xD83D\xDE00\"]", L"[\"\xD800\"]", L"[\"\xDC00\"]", L"[\"\xD800\\u0041\"]", L"[\"\xFFFF\"]",
    L"[\"abc", L"[\"abc\\", L"[\"\\u00", L"{\"a\":\"\\q\"}", L"{\"a\":\"x\x01\"}", L"{\"a\":\"x\"y}",
    L"{\"a\":\"x\" }", L"{\"a\":'x'}", L"{\"a\":\"\\u\"}", L"[\"a\"\"b\"]",
    // Integers at their limits.
    L"[0]", L"[-0]", L"[+5]", L"[127]", L"[128]", L"[-128]", L"[-129]", L"[255]", L"[256]", L"[32767]",
    L"[32768]", L"[-32769]", L"[65535]", L"[65536]", L"[2147483647]", L"[2147483648]", L"[-2147483648]",
    L"[-2147483649]", L"[4294967295]", L"[4294967296]", L"[999999999999999999]", L"[-999999999999999999]",
    L"[1000000000000000000]", L"[9223372036854775807]", L"[9223372036854775808]", L"[-9223372036854775808]",
    L"[-9223372036854775809]", L"[18446744073709551615]", L"[18446744073709551616]",
    L"[99999999999999999999999]", L"[00]", L"[007]", L"[08]", L"[0a]", L"[-05]", L"[0x1F]", L"[0X1f]", L"[0x]",
    L"[0xG]", L"[-0x1]", L"[0x7FFFFFFFFFFFFFFF]", L"[0x8000000000000000]", L"[0xFFFFFFFFFFFFFFFF]",
    L"[0x10000000000000000]", L"[1e5]", L"[1 2]", L"[- 1]", L"[1-]", L"[\xFF11\xFF12]", L"[\x0661]",
    L"{\"a\":00}", L"{\"a\":0x1F}", L"{\"a\": 7 }",
    // Reals at their limits.
    L"[1.5]", L"[-1.5]", L"[0.0]", L"[-0.0]", L"[0.1]", L"[1.5e3]", L"[1.5E+3]", L"[2.5e-3]", L"[5.]", L"[.5]",
    L"[+2.5]", L"[1.5e]", L"[1.2.3]", L"[1.0e-39]", L"[1.1754943508222875e-38]", L"[1.1754943508222874e-38]",
    L"[3.4028234663852886e38]", L"[3.4028234663852887e38]", L"[3.5e38]", L"[1.0e308]", L"[1.7976931348623157e308]",
    L"[1.0e309]", L"[1.0e400]", L"[-1.0e400]", L"[1.0e-400]", L"[4.9e-324]", L"[0.123456789012345678]",
    L"[123456789.0]", L"[1.5 ]", L"[1.5x]", L"[0x1.5]", L"[1.5d3]", L"[ 1.5 ,2.5]", L"{\"a\":1.5e3}",
    L"{\"a\":-1.5}",
    // Lines and columns.
    L"{\n\"a\" 1}", L"[\n\n x]", L"[1,\n]", L"\n\n\n x", L"[\r\n\"a\"\r\n,,]",
};

// Values placed into several containers.
const wchar_t* const values[] = {
    L"1", L"-1", L"300", L"70000", L"5000000000", L"18446744073709551615", L"1.5", L"0.0", L"\"s\"", L"'s'",
    L"\"a\\\"b\"", L"\"\\u00e9\"", L"\"\\x\"", L"true", L"null", L"nul", L"{}", L"[]", L"{\"k\":[1]}", L"00",
    L"0x10", L"\"\t\"", L" 2 ", L"/**/3", L"3/**/",
};

std::vector<std::wstring> Corpus()
{
    std::vector<std::wstring> corpus(std::begin(documents), std::end(documents));
    for (const wchar_t* v : values) {
        const std::wstring value = v;
        corpus.push_back(L"[" + value + L"]");
        corpus.push_back(L"[" + value + L"," + value + L"]");
        corpus.push_back(L"{\"a\":" + value + L"}");
        corpus.push_back(L"{\"a\":" + value + L",\"b\":" + value + L"}");
        corpus.push_back(L"{'a' : " + value + L" }");
        corpus.push_back(L"{a:" + value + L"}");
    }
    // Depth around the parse stack's sizes, and far beyond.
    for (int depth : {31, 32, 33, 64, 1000}) {
        corpus.push_back(std::wstring(depth, L'[') + std::wstring(depth, L']'));
        corpus.push_back(std::wstring(depth, L'['));
        std::wstring nested;
        for (int k = 0; k < depth; ++k)
            nested += L"{\"a\":[";
        nested += L"1";
        for (int k = 0; k < depth; ++k)
            nested += L"]}";
        corpus.push_back(nested);
        corpus.push_back(nested.substr(0, nested.size() - 1));
    }
    // An object whose names arrive out of order, and one long enough to
    // leave any small-object layout.
    std::wstring many = L"{";
    for (int k = 0; k < 300; ++k)
        many += (k ? L"," : L"") + std::wstring(L"\"n") + std::to_wstring((k * 7919) % 300) + L"\":" + std::to_wstring(k);
    corpus.push_back(many + L"}");
    corpus.push_back(L"[\"" + std::wstring(5000, L'x') + L"\",\"" + std::wstring(3000, L'\\') + L"\"]");
    return corpus;
}

const unsigned flagBits[] = {json::AllowUnquotedNames, json::AllowHexNumbers, json::AllowLeadingZeros,
                             json::AllowWhitespaceControls, json::AllowSingleQuotes};

std::string Describe(bool parsed, const JsonParseError& e, const JsonValue& v)
{
    return (parsed ? "parsed " : "failed \"" + Show(e.message) + "\" at " + std::to_string(e.offset) + " (line " +
                                     std::to_string(e.line) + ", column " + std::to_string(e.column) + ") ") +
           Dump(v);
}

TEST(JsonDifferential, CorpusReadsAsThePreviousReaderAndTheDialect)
{
    const std::vector<std::wstring> corpus = Corpus();
    std::set<std::wstring> messagesSeen;
    int successes = 0;
    int failures = 0;
    for (const std::wstring& text : corpus) {
        for (unsigned combination = 0; combination < 32; ++combination) {
            unsigned flags = 0;
            for (unsigned bit = 0; bit < 5; ++bit)
                if (combination & (1u << bit))
                    flags |= flagBits[bit];
            JsonValue value;
            JsonParseError error;
            const bool parsed = value.parse(text, flags, &error);
            JsonValue previous;
            JsonParseError previousError;
            const bool previousParsed = jsontest::PreviousParse(text, flags, previous, &previousError);
            JsonValue reference;
            JsonParseError referenceError;
            const bool referenceParsed = jsontest::ReferenceParse(text, flags, reference, referenceError);
            const std::string got = Describe(parsed, error, value);
            EXPECT_EQ(got, Describe(previousParsed, previousError, previous))
                << "flags 0x" << std::hex << flags << std::dec << ", text " << Show(text.substr(0, 200));
            EXPECT_EQ(got, Describe(referenceParsed, referenceError, reference))
                << "flags 0x" << std::hex << flags << std::dec << ", text " << Show(text.substr(0, 200));
            (parsed ? successes : failures) += 1;
            if (!parsed)
                messagesSeen.insert(error.message);
        }
    }
    // The corpus reaches every message of the dialect.
    EXPECT_EQ(messagesSeen.size(), 18u);
    EXPECT_GT(successes, 1000);
    EXPECT_GT(failures, 1000);
}

// The text being read may belong to the value being filled: it is read
// before the value lets go of it.
TEST(JsonDifferential, ParsingTextHeldByTheValueItself)
{
    std::wstring big = L"[\"";
    big.append(200000, L'y');
    big += L"\",{\"k\":\"v\"}]";
    JsonValue v(big);
    ASSERT_TRUE(v.parse(v.stringValue(), 0));
    ASSERT_TRUE(v.isArray());
    ASSERT_EQ(v.count(), 2u);
    EXPECT_EQ(v.elements()[0].stringValue().size(), 200000u);
    EXPECT_EQ(v.write(), big);

    // A text held by a member, read into the object that owns the member.
    JsonValue holder;
    holder.member(L"text").setString(L"{\"inner\":[1,2,3],\"again\":\"" + std::wstring(50000, L'z') + L"\"}");
    ASSERT_TRUE(holder.parse(holder.find(L"text")->stringValue(), 0));
    EXPECT_EQ(holder.count(), 2u);
    ASSERT_NE(holder.find(L"again"), nullptr);
    EXPECT_EQ(holder.find(L"again")->stringValue().size(), 50000u);
    EXPECT_EQ(holder.find(L"text"), nullptr);

    // A failed parse of its own text leaves what was read, as any failed parse does.
    JsonValue broken(L"{\"a\":1,\"b\":x}");
    JsonParseError error;
    EXPECT_FALSE(broken.parse(broken.stringValue(), 0, &error));
    EXPECT_EQ(error.message, L"Invalid end of string.");
    EXPECT_EQ(error.offset, 12);
    ASSERT_NE(broken.find(L"a"), nullptr);
    EXPECT_EQ(broken.find(L"b")->stringValue(), L"x}");
}

}  // namespace
