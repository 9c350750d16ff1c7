// Stopwatch arithmetic on a counter source the test controls.
#include <windows.h>

#include <gtest/gtest.h>

#include "framework/Stopwatch.h"

namespace {

using framework::CounterSource;
using framework::Stopwatch;

// Checks the elapsed time of Stopwatch against a fake counter source whose functions return the
// globals below. The fixture installs that source before each of its tests and passes nullptr
// afterwards, so the last test, which has no fixture, measures real time. The globals keep their
// values from test to test, so each fixture test sets the ones it depends on before starting a
// watch.
bool fakeHasHighResolution = true;
std::int64_t fakeCounter = 0;
std::uint32_t fakeTicks = 0;

const CounterSource fakeSource{
    [](std::int64_t* frequency) {
        *frequency = 10'000'000;
        // One count is 100 ns at this frequency. Returning false makes the stopwatch use the tick
        // count instead.
        return fakeHasHighResolution;
    },
    [] { return fakeCounter; },
    [] { return fakeTicks; },
};

class StopwatchTest : public ::testing::Test {
protected:
    void SetUp() override { Stopwatch::SetCounterSource(&fakeSource); }
    void TearDown() override { Stopwatch::SetCounterSource(nullptr); }
};

TEST_F(StopwatchTest, HighResolutionCountsBecomeMilliseconds)
{
    fakeHasHighResolution = true;
    fakeCounter = 5;
    Stopwatch watch = Stopwatch::StartNew();
    EXPECT_TRUE(watch.IsHighResolution());
    EXPECT_FALSE(watch.IsStopped());
    // Starting at 5 rather than 0 shows that the start value is subtracted. 12,345,678 counts at
    // 10,000 per millisecond give 1234.5678, cut to 1234.
    fakeCounter = 5 + 12'345'678;  // 1.2345678 s
    EXPECT_EQ(watch.ElapsedMilliseconds(), 1234u);
    // Forty years of a 10 MHz counter does not overflow the conversion.
    fakeCounter = 5 + 40LL * 365 * 24 * 3600 * 10'000'000;
    // The count is about 1.26e16; multiplying it by 1000 before dividing would pass the signed
    // 64-bit limit of about 9.2e18.
    EXPECT_EQ(watch.ElapsedMilliseconds(), 40ULL * 365 * 24 * 3600 * 1000);
}

TEST_F(StopwatchTest, TickCountIsRightAcrossItsWrap)
{
    fakeHasHighResolution = false;
    fakeTicks = 0xFFFFFF00u;
    Stopwatch watch = Stopwatch::StartNew();
    EXPECT_FALSE(watch.IsHighResolution());
    fakeTicks = 0x100u;  // wrapped: 0x200 ms later
    // Unsigned 32-bit subtraction gives 0x100 - 0xFFFFFF00 = 0x200, or 512 ms.
    EXPECT_EQ(watch.ElapsedMilliseconds(), 0x200u);
}

TEST_F(StopwatchTest, StopFreezesRestartAndResetClear)
{
    fakeHasHighResolution = false;
    fakeTicks = 1000;
    Stopwatch watch;
    EXPECT_TRUE(watch.IsStopped());
    EXPECT_EQ(watch.ElapsedMilliseconds(), 0u);

    watch.Restart();
    fakeTicks = 1300;
    watch.Stop();
    fakeTicks = 5000;
    EXPECT_TRUE(watch.IsStopped());
    EXPECT_EQ(watch.ElapsedMilliseconds(), 300u) << "a stopped watch must not advance";

    watch.Restart();
    EXPECT_EQ(watch.ElapsedMilliseconds(), 0u) << "restart clears earlier runs";
    fakeTicks = 5250;
    // Only 5250 - 5000 counts; keeping the earlier run would give 550.
    EXPECT_EQ(watch.ElapsedMilliseconds(), 250u);

    watch.Reset();
    EXPECT_TRUE(watch.IsStopped());
    fakeTicks = 9000;
    EXPECT_EQ(watch.ElapsedMilliseconds(), 0u);
}

TEST(StopwatchPlatform, MeasuresRealTime)
{
    Stopwatch watch = Stopwatch::StartNew();
    Sleep(50);
    const auto elapsed = watch.ElapsedMilliseconds();
    // The lower bound sits under the 50 ms sleep to allow for timer granularity, and the upper one
    // is wide enough for a busy machine.
    EXPECT_GE(elapsed, 40u);
    EXPECT_LT(elapsed, 10'000u);
}

}  // namespace
