// A randomized stream of bad replies through the real agent path: the
// stand-in agent answers each check with the next text of the stream, and
// what the module stored must be what ParseModuleReply makes of the text
// the module received (the first 4,095 characters, up to a zero) when that
// is a whole reply to the check, and the earlier result otherwise.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc/Messages.h"
#include "support/AgentSuite.h"

namespace {

using testsupport::AgentSuite;

// Widens char by char, which is right for ASCII only; a byte above 0x7F would need real decoding.
std::wstring W(const char* ascii)
{
    return std::wstring(ascii, ascii + std::strlen(ascii));
}

// Starting points for Mutated. What each is worth is decided by ParseModuleReply and the request
// number, not by this table: the entry with request 5 is no reply to a check, which the test
// expects to be refused.
const std::vector<std::wstring> kValid = {
    LR"([{"ModuleRequest":1,"ResultLevel":3,"ResultText":"ok","ResultDescription":"d","ResultDetails":"x"}])",
    LR"([{'ModuleRequest':1,'ResultLevel':2.5,'ResultText':'half','ResultDescription':'single quotes'}])",
    L"[\t{\r\n\"ModuleRequest\" : 1 ,\n\"ResultLevel\":\t7,\"ResultText\":\"spaced\"\n}\r\n]",
    LR"([{"ModuleRequest":1,"ResultText":"a\"b\\c\u00e9\n\t\/","ResultLevel":-1}])",
    L"[{\"ModuleRequest\":1,\"ResultLevel\":1,\"ResultText\":\"Pr\u00FCfung \u2713 \u691C\u67FB \U0001F600\"}]",
    LR"([{"ModuleRequest":5,"ResultLevel":40}])",
    LR"([{"ModuleRequest":1,"ResultLevel":true,"ResultText":"","ResultDetails":"only details"}])",
};

// Pasted unquoted into the reply as whole values. They include wrong types, forms JSON does not
// allow (05, 0x10, NaN), and numbers at the edges: 4294967296 is one past 32 bits, 1e400 overflows
// a double and 0.1e-400 falls below its smallest value.
const std::vector<const char*> kOddValues = {
    R"("high")", "[]", "{}", "null", "true", "false", "[1,2]", R"({"a":1})", "-1", "4294967296", "4294967297",
    "1e308", "1e400", "-1e400", "123456789012345678901234567890", "0.1e-400", "-0", "2.5", "05", "0x10",
    "18446744073709551616", "-9223372036854775809", "1.7976931348623157e308", "NaN", "Infinity", R"("\ud800")",
    R"("\udc00\ud800")", R"("\u0000")", "'x'"};

// Characters that change the structure or the decoding: quotes, brackets, escapes, controls and
// single surrogate halves. The zero ends the text early, which AsReceived allows for.
const std::vector<wchar_t> kInteresting = {L'"',  L'\'', L'{',  L'}',  L'[',    L']',    L':',    L',',
                                           L'\\', L'u',  L'0',  L'-',  L'e',    L'.',    L' ',    L'\t',
                                           L'\n', 0x01,  0x7F,  0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF,
                                           0xFEFF, 0x00, L'9',  L'n',  L't',   0xE9};

// Generates the replies from one random sequence, so each text depends on every draw before it.
// Adding or removing a draw in one generator changes all later replies for the same seed.
class Stream {
public:
    explicit Stream(uint32_t seed) : random_(seed) {}

    std::wstring Next(int index)
    {
        // The index fixes the kind, so each run of six holds two mutated texts and one of each
        // other kind. The 150 inputs give 50 mutated and 25 of each other kind.
        switch (index % 6) {
        case 0:
        case 1:
            return Mutated(Pick(kValid));
        case 2:
            return WrongKinds();
        case 3:
            return Nested();
        case 4:
            return Surrogates();
        default:
            return Long();
        }
    }

private:
    // Uses a plain remainder because the standard distributions may give different numbers in
    // different libraries. The result is below n, except that n of 0 gives 0.
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(random_() % n); }
    template <class T>
    const T& Pick(const std::vector<T>& items)
    {
        // The list must not be empty: Below would answer 0, and there would be no element there.
        return items[Below(items.size())];
    }

    std::wstring Mutated(std::wstring text)
    {
        const int edits = 1 + static_cast<int>(Below(3));
        // An edit can empty the text, and the positions below need at least one character.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const size_t at = Below(text.size());
            switch (Below(6)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), Pick(kInteresting));
                break;
            case 2:
                text[at] = Pick(kInteresting);
                break;
            case 3: {
                // The length is from 1 to 20 and stays within the text. The copy goes in front of
                // the original, doubling that stretch, which can repeat a quote, a bracket or part
                // of a member.
                const size_t length = 1 + Below(std::min<size_t>(20, text.size() - at));
                text.insert(at, text.substr(at, length));
                break;
            }
            case 4:
                // The position is below the size, so at least one character is lost.
                text.resize(at);
                break;
            default:
                // Both positions can be the same, so a text may come through unchanged and still
                // be a good reply.
                std::swap(text[at], text[Below(text.size())]);
                break;
            }
        }
        return text;
    }

    std::wstring WrongKinds()
    {
        // Includes 4294967297, which is 2 to the 32nd plus 1 and would pass for request 1 if cut
        // to 32 bits.
        static const std::vector<const char*> requests = {"1", "1.5", R"("1")", "null", "[]", "-1", "4294967297",
                                                          "99999999999999999999", "1e2", "true"};
        const char* order = Below(2) ? R"("ModuleRequest":%s,"ResultLevel":%s,"ResultText":%s)"
                                     : R"("ResultText":%s,"ResultLevel":%s,"ModuleRequest":%s)";
        const char* request = Pick(requests);
        const char* level = Pick(kOddValues);
        const char* text = Pick(kOddValues);
        char member[512];
        if (order[2] == 'M')
            std::snprintf(member, sizeof member, order, request, level, text);
        else
            std::snprintf(member, sizeof member, order, text, level, request);
        std::wstring reply = L"[{" + W(member);
        if (Below(2))
            reply += L",\"ResultDescription\":" + W(Pick(kOddValues)) + L",\"ResultDetails\":" + W(Pick(kOddValues));
        reply += L"}]";
        // Now and then not one object in one array.
        switch (Below(8)) {
        // Drops the outer brackets and leaves a bare object. The next two cases give an array of
        // two objects and an array inside an array; the other five draws in eight keep the shape.
        case 0:
            return reply.substr(1, reply.size() - 2);
        case 1:
            return reply.substr(0, reply.size() - 1) + L",{}]";
        case 2:
            return L"[" + reply + L"]";
        default:
            return reply;
        }
    }

    std::wstring Nested()
    {
        // A depth of 2040 opened and closed makes 4,080 characters, which still arrive whole,
        // while 4000 makes 8,000 and is cut on the way.
        static const size_t depths[] = {64, 512, 1000, 2040, 4000};
        const size_t depth = depths[Below(5)];
        switch (Below(4)) {
        case 0:
            return std::wstring(depth, L'[');
        case 1:
            return std::wstring(depth, L'[') + std::wstring(depth, L']');
        case 2: {
            std::wstring reply = L"[{\"ModuleRequest\":1,\"ResultText\":\"deep\",\"X\":";
            // One level costs six characters, five to open and one to close, so the nesting takes
            // about depth characters. At 4000 that is 666 levels and 4,043 characters in all,
            // still under the limit of 4,095.
            for (size_t i = 0; i < depth / 6; ++i)
                reply += L"{\"a\":";
            reply += L"1";
            for (size_t i = 0; i < depth / 6; ++i)
                reply += L"}";
            return reply + L"}]";
        }
        default: {
            // Half the depth is opened and half closed, so even 4000 gives a reply of 4,068
            // characters that arrives whole with arrays 2,000 deep.
            std::wstring reply = L"[{\"ModuleRequest\":1,\"ResultLevel\":4,\"ResultText\":\"deep array\",\"X\":" +
                                 std::wstring(depth / 2, L'[') + std::wstring(depth / 2, L']') + L"}]";
            return reply;
        }
        }
    }

    std::wstring Surrogates()
    {
        // Raw surrogate halves and their escaped forms, alone or in the wrong order, beside one
        // proper escaped pair, a noncharacter and two malformed escapes.
        static const std::vector<std::wstring> pieces = {std::wstring(1, wchar_t(0xD800)), std::wstring(1, wchar_t(0xDFFF)),
                                                         std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800),
                                                         L"\\ud800", L"\\udfff\\ud83d", L"\\ud83d\\ude00",
                                                         std::wstring(1, wchar_t(0xFFFE)), L"\\u00", L"\\uZZZZ"};
        std::wstring text;
        const int count = 1 + static_cast<int>(Below(4));
        // The x in front keeps neighbours apart. Without it a raw 0xD800 followed by the piece
        // starting with 0xDC00 would join into a proper pair.
        for (int i = 0; i < count; ++i)
            text += L"x" + Pick(pieces);
        const wchar_t* member = Below(2) ? L"ResultText" : L"ResultDescription";
        return L"[{\"ModuleRequest\":1,\"ResultLevel\":1,\"" + std::wstring(member) + L"\":\"" + text + L"\"}]";
    }

    std::wstring Long()
    {
        static const size_t totals[] = {4094, 4095, 4096, 4097, 5000, 8000};
        const std::wstring head = L"[{\"ModuleRequest\":1,\"ResultLevel\":6,\"ResultText\":\"";
        const std::wstring tail = L"\"}]";
        const size_t total = totals[Below(6)];
        // The filler is sized so that the whole reply has exactly the drawn length: 4095 leaves
        // 4,042 letters between a head of 50 and a tail of 3. Lengths up to 4095 fit, and 4096
        // already loses its closing bracket.
        return head + std::wstring(total - head.size() - tail.size(), L'L') + tail;
    }

    std::mt19937 random_;
};

// The text as a scenario writes it: an array of UTF-16 code units.
std::string CodeUnits(const std::wstring& text)
{
    // Numbers carry what a text file could not hold faithfully, such as a zero or half a surrogate
    // pair: an A followed by 0xD800 becomes [65,55296].
    std::string units = "[";
    for (size_t i = 0; i < text.size(); ++i) {
        if (i)
            units += ",";
        units += std::to_string(static_cast<unsigned>(static_cast<uint16_t>(text[i])));
    }
    return units + "]";
}

// What reaches ParseModuleReply in the module.
std::wstring AsReceived(const std::wstring& text)
{
    // The cut comes first, so a zero beyond the first 4,095 characters has no effect.
    std::wstring cut = text.substr(0, 4095);
    const size_t zero = cut.find(L'\0');
    return zero == std::wstring::npos ? cut : cut.substr(0, zero);
}

bool SameLevel(double a, double b)
{
    // Compares the bits, so 0 and -0 count as different. The second half accepts two NaN values
    // even when their bits differ.
    return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b);
}

// The stream is cut into shards, each run by its own process on a suite,
// channel and agent of its own: a failed run costs a local check, and the
// shards take those side by side. A shard sends one stretch of the stream.
TEST(BadReplies, TheModuleStoresWhatTheReaderMakesOfEachReply)
{
    uint32_t seed = 20261222;
    // Text that is not a number gives seed 0, as strtoul reports no error here.
    if (const char* given = std::getenv("CORVID_REL_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    constexpr int kStream = 150;
    const testsupport::Shard shard = testsupport::ShardOfThisProcess();
    // The end of one shard is the start of the next, so no input is skipped or sent twice. With 4
    // shards they start at 0, 37, 75 and 112 and send 37, 38, 37 and 38 inputs.
    const int first = kStream * shard.index / shard.count;
    const int kInputs = kStream * (shard.index + 1) / shard.count - first;
    std::printf("bad replies: seed %u (set CORVID_REL_SEED to repeat another), inputs %d to %d of %d\n", seed, first,
                first + kInputs - 1, kStream);

    // The whole stream is drawn, whichever part this shard sends.
    Stream stream(seed);
    std::vector<std::wstring> replies;
    for (int i = 0; i < kStream; ++i) {
        std::wstring reply = stream.Next(i);
        if (i >= first && i < first + kInputs)
            replies.push_back(std::move(reply));
    }
    std::string texts;
    for (size_t i = 0; i < replies.size(); ++i)
        texts += (i ? "," : "") + CodeUnits(replies[i]);

    AgentSuite suite(L"replies");
    // The texts stand in the order of the loop below, which pairs the check at position i with
    // replies[i].
    suite.WriteScenario(R"([{"Mode": "text", "Requests": [1], "Texts": [)" + texts + "]}]", 0);
    ASSERT_TRUE(suite.StartAgent());
    ASSERT_TRUE(suite.Load());
    // No progress callback: the poller ends at once, each check is one request.
    CorvidModule* module = suite.NewModule(nullptr);
    ASSERT_NE(module, nullptr);

    int readable = 0, unreadable = 0, mismatched = 0;
    // What the module holds: a reply it cannot take whole (cut at its buffer,
    // unreadable, or not a check's reply) is a failed run that keeps the
    // earlier result and runs the local check.
    ipc::ModuleReply stored;
    // The expected state turns to 1 at the first failed run and stays there, since a taken reply
    // leaves it alone: taken, failed, taken gives 0, 1, 1.
    int state = 0;
    for (int i = 0; i < kInputs; ++i) {
        const std::wstring received = AsReceived(replies[i]);
        const ipc::ModuleReply parsed = ipc::ParseModuleReply(KxOSAL::KxString(received.c_str()));
        // Looks at the length that was sent, not at the cut text, so an overlong reply is refused
        // even if its first part could be read. A readable reply to another request is refused as
        // well.
        const bool taken = replies[i].size() <= 4095 && parsed.request.moduleRequest == 1;
        if (taken)
            stored = parsed;
        else
            state = 1;
        const ipc::ModuleReply& expected = stored;
        // Must come before the getters below, which read what this check left in the module.
        suite.check(module, nullptr, 0, 0);
        const std::wstring text = suite.Text(module);
        const double level = suite.resultLevel(module);
        const std::wstring description = AgentSuite::SlotText(module, CORVID_SLOT_GetResultDescription);
        const std::wstring details = AgentSuite::SlotText(module, CORVID_SLOT_GetResultDetails);
        const bool same = text == expected.resultText && SameLevel(level, expected.resultLevel) &&
                          description == expected.resultDescription && details == expected.resultDetails;
        EXPECT_TRUE(same) << "input " << first + i << " (seed " << seed << "): " << testsupport::Narrow(received.substr(0, 300))
                          << "\nlevel " << level << " expected " << expected.resultLevel;
        // Tells a refused reply from a taken one even where the stored result would look the same.
        EXPECT_EQ(AgentSuite::State(module), state)
            << "input " << first + i << (taken ? " was answered: the state stays" : " failed: the local check ran");
        mismatched += same ? 0 : 1;
        if (taken)
            ++readable;
        else
            ++unreadable;
    }
    // Guards the pairing: a check that never reached the agent would leave its text for the next
    // one and shift every later comparison.
    EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), kInputs) << "every check reached the agent";
    // Windows reports STILL_ACTIVE as the exit code of a process that has not ended, so this
    // expects the process to have outlived the whole stream.
    EXPECT_EQ(suite.AgentExit(0), static_cast<DWORD>(STILL_ACTIVE));
    std::printf("RELIABILITY bad-replies: seed %u, %d inputs, %d taken as replies, %d failed runs, %d mismatched, host "
                "alive\n",
                seed, kInputs, readable, unreadable, mismatched);
    suite.Unload();
}

}  // namespace
