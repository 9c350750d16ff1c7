// The progress generator's cycle, driven on a clock the test controls:
// one cycle every 100 ms of simulated time, as the generator thread runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "framework/Stopwatch.h"
#include "module/CorvidRemoteModuleCheckModule.h"

namespace {

// Drives GeneratorCycle by hand, with no thread and no sleeping, and checks the step, the shown
// percent and the calls to the host. Cycle adds the pause the generator asks for to fakeTicks,
// which the installed fakeClock reads, so minutes of progress pass at once. RecordProgress stores
// each reported percent with the tick it came at. The expected duration has to be set before
// StartGenerator, and the clock has to be in place for as long as the probe lives.
std::uint32_t fakeTicks = 0;
// The first function reports failure and the second stays at 0, so time can advance only through
// the third, which reads fakeTicks.
const framework::CounterSource fakeClock{
    [](std::int64_t*) { return false; },
    [] { return std::int64_t{0}; },
    [] { return fakeTicks; },
};

struct HostLog {
    std::vector<double> percents;
    std::vector<std::uint32_t> times;
    // Handed back by RecordProgress on each call; false is the host's request to cancel.
    bool answer = true;
};

CorvidBool CORVID_STDCALL RecordProgress(void* user, const double* percent, const wchar_t* text, int length)
{
    auto* log = static_cast<HostLog*>(user);
    log->percents.push_back(*percent);
    log->times.push_back(fakeTicks);
    return log->answer;
}

// Exposes the generator's state; runs cycles as the generator thread does.
class GeneratorProbe : public CCorvidRemoteModuleCheckModule {
public:
    void StartGenerator()
    {
        run.StartGenerator();
        force = false;
    }
    // Returns false once the generator would end.
    bool Cycle()
    {
        bool done = false;
        std::uint32_t pause = 0;
        // The state's numbers, then the host, after the lock is released,
        // as the thread does.
        GeneratorCycle(force, &done, &pause);
        fakeTicks += pause;
        // A cancel sets the shown value back to 0, so the percent alone would never end the run;
        // the abort flag has to be asked as well.
        return !IsAborted() && run.Displayed() < 100.0;
    }
    // A real value from the module (it only ever rises).
    void Report(double percent) { ASSERT_TRUE(run.RaiseReported(percent)); }
    double Reported() const { return run.Reported(); }
    double Shown() const { return run.Displayed(); }
    double Step() const { return run.Step(); }
    bool Aborted() const { return IsAborted(); }
    std::uint32_t Expected() const { return run.ExpectedDurationMs(); }

private:
    bool force = false;
};

class ProgressGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeTicks = 1000;
        // Installed before the probe is built, and taken out only after it is destroyed, so the
        // probe never sees the real clock.
        framework::Stopwatch::SetCounterSource(&fakeClock);
        probe = new GeneratorProbe;
        probe->SetProgressCallback(RecordProgress, &host);
    }
    void TearDown() override
    {
        probe->DeletingDestructor(1);
        framework::Stopwatch::SetCounterSource(nullptr);
    }
    GeneratorProbe* probe = nullptr;
    HostLog host;
};

TEST_F(ProgressGenerator, ExpectedDurationSetsTheStep)
{
    // The step is 100 divided by the number of 100 ms cycles: 60000 ms is 600 cycles, so 0.1667,
    // and 1000 ms is 10 cycles, so 10. A duration of 100 ms would give 100 but is held to 20, the
    // value 500 ms reaches by itself. Without generation the step is 0.
    const struct {
        unsigned ms;
        bool noGeneration;
        double step;
    } cases[] = {{60000, false, 100.0 / 600.0}, {100, false, 20.0}, {500, false, 20.0}, {1000, false, 10.0},
                 {60000, true, 0.0}};
    for (const auto& c : cases) {
        probe->SetExpectedDuration(c.ms, c.noGeneration);
        EXPECT_DOUBLE_EQ(probe->Step(), c.step) << c.ms << (c.noGeneration ? " without generation" : "");
    }
}

TEST_F(ProgressGenerator, WithoutRealValuesRisesSlowerAndHoldsBelow95)
{
    probe->SetExpectedDuration(60000, false);
    probe->StartGenerator();
    probe->Cycle();
    EXPECT_NEAR(probe->Shown(), 0.1667, 0.0001);
    // Ten minutes of simulated time.
    double previous = probe->Shown();
    for (int i = 0; i < 6000; ++i) {
        ASSERT_TRUE(probe->Cycle());
        ASSERT_GE(probe->Shown(), previous);
        previous = probe->Shown();
    }
    EXPECT_LT(probe->Shown(), 95.0);
    EXPECT_GT(probe->Shown(), 50.0);
    // Each whole percent above 1 took 1 % off the step.
    EXPECT_LT(probe->Step(), 100.0 / 600.0 * std::pow(0.99, 40));
}

TEST_F(ProgressGenerator, CallsTheHostOnEachNewWholePercentAndAtLeastEveryTwoSeconds)
{
    probe->SetExpectedDuration(600000, false);  // 0.0167 per cycle: a whole percent every 6 s
    probe->StartGenerator();
    for (int i = 0; i < 300; ++i)
        probe->Cycle();
    // 300 cycles are 30 s; a report at least every 2 s makes about 15 calls, so 10 leaves a
    // margin.
    ASSERT_GE(host.percents.size(), 10u);
    for (size_t i = 1; i < host.percents.size(); ++i) {
        EXPECT_GE(host.percents[i], host.percents[i - 1]);
        // Two seconds plus one cycle of 100 ms, since a report that falls due is made only when
        // the next cycle runs.
        EXPECT_LE(host.times[i] - host.times[i - 1], 2100u) << "no forced report for too long";
        EXPECT_GE(host.times[i] - host.times[i - 1], 100u) << "more than one call in a cycle";
    }
    // Every whole percent shown was reported.
    for (int whole = 1; whole <= static_cast<int>(std::ceil(probe->Shown())); ++whole) {
        bool seen = false;
        for (double p : host.percents)
            seen |= std::ceil(p) == whole;
        EXPECT_TRUE(seen) << whole;
    }
}

TEST_F(ProgressGenerator, RealWorkDoneFinishesTheBarInAboutTwoSeconds)
{
    probe->SetExpectedDuration(60000, false);
    probe->StartGenerator();
    probe->Cycle();
    probe->Report(100.0);
    const std::uint32_t start = fakeTicks;
    int cycles = 0;
    // The step doubles from 0.1667 and is held at 10 after six doublings; steps of 10 cover the
    // rest, some fifteen cycles in all. The limit of 1000 makes a bar that never reaches 100 fail
    // instead of hang.
    while (probe->Cycle() && cycles < 1000)
        ++cycles;
    EXPECT_EQ(probe->Shown(), 100.0);
    EXPECT_EQ(host.percents.back(), 100.0);
    const std::uint32_t took = fakeTicks - start;
    EXPECT_GE(took, 1400u);
    EXPECT_LE(took, 2300u);
    EXPECT_EQ(probe->Step(), 10.0) << "the step doubles up to its limit";
}

TEST_F(ProgressGenerator, AheadOfTheRealValueSlowsDown)
{
    probe->SetExpectedDuration(10000, false);  // step 1
    probe->StartGenerator();
    for (int i = 0; i < 30; ++i)
        probe->Cycle();
    probe->Report(10.0);
    // Both values are taken before the cycle, because the divisor is formed from the state the
    // cycle starts with. With 25 shown and 10 real it would be 0.06 * 15 + 1 = 1.9.
    const double before = probe->Step();
    const double shown = probe->Shown();
    ASSERT_GT(shown, 20.0);
    probe->Cycle();
    // Divided by (600 / expected) * (shown - real) + 1.
    EXPECT_NEAR(probe->Step(), before / (0.06 * (shown - 10.0) + 1.0), 1e-12);
}

TEST_F(ProgressGenerator, HostCancelZeroesTheValuesAndEnds)
{
    probe->SetExpectedDuration(1000, false);
    probe->StartGenerator();
    host.answer = false;
    EXPECT_FALSE(probe->Cycle());
    EXPECT_TRUE(probe->Aborted());
    EXPECT_EQ(probe->Shown(), 0.0);
    EXPECT_EQ(probe->Reported(), 0.0);
    EXPECT_EQ(probe->GetProgressPercent(), 0.0);
}

TEST_F(ProgressGenerator, NoCallbackComputesWithoutCalling)
{
    probe->SetProgressCallback(nullptr, nullptr);
    probe->SetExpectedDuration(1000, false);
    probe->StartGenerator();
    for (int i = 0; i < 5; ++i)
        probe->Cycle();
    EXPECT_TRUE(host.percents.empty());
    EXPECT_FALSE(probe->Aborted());
    // Five cycles at step 10 make 50; the tolerance leaves room for the step shrinking on the way.
    EXPECT_NEAR(probe->Shown(), 50.0, 1.0);
}

}  // namespace
