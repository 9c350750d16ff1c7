// Problem counters of a type-0 module in the registry; this module's own
// type never writes. Without a RegKey in install.cfg the counters land
// directly under HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "module/CorvidRemoteModuleCheckModule.h"

namespace {

// Drives a module's statistics step with a chosen state, text, level and solved count, then reads
// the resulting REG_DWORD values straight from HKEY_CURRENT_USER. CountingTypeModule supplies the
// module type and the name. The fixture builds the same value names from that name, so the module
// and the test meet only in the registry. Tests seed old values with Write, run Finish and compare
// with Read, and TearDown deletes the values again.
class CountingTypeModule : public CCorvidRemoteModuleCheckModule {
public:
    CountingTypeModule(int type, const std::wstring& name) : type_(type) { identifier = name; }
    int GetModuleType() override { return type_; }
    // State, result and solved count are all in place before UpdateStatistics runs, because the
    // counters are derived from them.
    void Finish(int newState, const wchar_t* text, double level, int solved)
    {
        state = newState;
        StoreResult(level, text, L"", L"");
        solvedCount = solved;
        UpdateStatistics();
    }
    int Solved() const { return solvedCount; }

private:
    int type_;
};

class Statistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = L"CorvidStat" + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(GetTickCount());
        for (const wchar_t* suffix : {L"_TOTALSOLVEDPROBLEMS", L"_TOTALUNSOLVEDPROBLEMS", L"_LASTLEVEL"})
            values.push_back(Upper(name) + suffix);
    }
    void TearDown() override
    {
        // Deleting a value that was never written only returns an error, which is ignored, so
        // tests that expect no writes need no special case.
        for (const std::wstring& value : values)
            RegDeleteValueW(HKEY_CURRENT_USER, value.c_str());
    }
    static std::wstring Upper(std::wstring text)
    {
        CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
        return text;
    }
    // A missing value, one of another type and one too large for a DWORD all come back as nullopt,
    // so a stored 0 stays distinct from nothing stored.
    std::optional<DWORD> Read(int index)
    {
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegQueryValueExW(HKEY_CURRENT_USER, values[index].c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS || type != REG_DWORD)
            return std::nullopt;
        return value;
    }
    void Write(int index, DWORD value)
    {
        RegSetValueExW(HKEY_CURRENT_USER, values[index].c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                       sizeof value);
    }
    std::wstring name;
    std::vector<std::wstring> values;  // solved, unsolved, last level
};

TEST_F(Statistics, ACheckStoresTheUnsolvedCountAndTheLevelRoundedUp)
{
    CountingTypeModule module(0, name);
    // The unsolved count is the number in the text, 12, and 2.3 rounds up to 3. A check leaves the
    // solved total alone, so that value does not even exist afterwards.
    module.Finish(1, L"12 problems", 2.3, 0);
    EXPECT_EQ(Read(1), std::optional<DWORD>(12));
    EXPECT_EQ(Read(2), std::optional<DWORD>(3));
    EXPECT_FALSE(Read(0).has_value());

    module.Finish(4, L"none", 0.0, 0);  // an aborted resolve counts like a check
    // The earlier 12 and 3 are replaced, not added to, and a text without a number counts as 0.
    EXPECT_EQ(Read(1), std::optional<DWORD>(0));
    EXPECT_EQ(Read(2), std::optional<DWORD>(0));
}

// Levels that have no 32-bit ceiling: NaN counts as 0, anything past the
// range stops at its end; ordinary values still round up.
TEST_F(Statistics, TheLastLevelOfAnyLevelIsAWholeNumberInRange)
{
    struct Case {
        double level;
        DWORD stored;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Stored values are the bits of a signed 32-bit number: -2.5 rounds up to -2, stored as
    // 0xFFFFFFFE, and -2147483647.5 becomes -2147483647, stored as 0x80000001.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::quiet_NaN(), 0},
        {inf, 0x7FFFFFFF},
        {-inf, 0x80000000},
        {1e300, 0x7FFFFFFF},
        {-1e300, 0x80000000},
        {4294967296.5, 0x7FFFFFFF},
        {2147483646.5, 0x7FFFFFFF},
        {2147483647.0, 0x7FFFFFFF},
        {2147483646.0, 0x7FFFFFFE},
        {-2147483648.0, 0x80000000},
        {-2147483649.0, 0x80000000},
        {-2147483647.5, 0x80000001},
        {-2.5, 0xFFFFFFFE},
        {0.1, 1},
        {-0.0, 0},
    };
    CountingTypeModule module(0, name);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level);
        // No case expects this filler, so a run that writes nothing fails instead of passing on
        // the equal result of the case before it.
        Write(2, 0x12345678);
        module.Finish(1, L"1", c.level, 0);
        EXPECT_EQ(Read(2), std::optional<DWORD>(c.stored));
    }
}

TEST_F(Statistics, AResolveAddsToTheSolvedTotalAndClearsTheRest)
{
    Write(0, 10);
    Write(1, 5);
    Write(2, 7);
    CountingTypeModule module(0, name);
    module.Finish(2, L"", 0.0, 4);
    // The solved total accumulates, 10 + 4 = 14, while the old 5 and 7 are overwritten with 0.
    EXPECT_EQ(Read(0), std::optional<DWORD>(14));
    EXPECT_EQ(Read(1), std::optional<DWORD>(0));
    EXPECT_EQ(Read(2), std::optional<DWORD>(0));
    // The count is cleared once it has been added, so it cannot enter the total twice.
    EXPECT_EQ(module.Solved(), 0);
}

TEST_F(Statistics, OtherStatesAndOtherModuleTypesWriteNothing)
{
    CountingTypeModule other(0, name);
    for (int state : {0, 3, 5, 6})
        other.Finish(state, L"9", 9.0, 9);
    // These are the states that do write for type 0, so here only the module type can be what
    // prevents it.
    CountingTypeModule ours(783, name);
    for (int state : {1, 2, 4})
        ours.Finish(state, L"9", 9.0, 9);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Read(i).has_value()) << testing::PrintToString(values[i]);
}

}  // namespace
