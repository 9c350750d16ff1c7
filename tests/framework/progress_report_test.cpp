// ReportProgress with the real generator thread, as a local procedure
// drives it.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "module/CorvidRemoteModuleCheckModule.h"
#include "support/Thread.h"

namespace {

// Runs ReportProgress against the real clock and the real generator thread, and checks what the
// host gets: values, text, calling thread and the effect of its answer. Record writes to the log
// under a lock because generated reports arrive on another thread, and the tests read a copy
// through Snapshot. Tests that report first set the expected duration or switch generation off, as
// this decides whether a thread is started. The last test uses interlocked counters instead of the
// log to show that destroying the module waits for a host call under way.
struct Call {
    double percent;
    std::wstring text;
    bool hadText;
};

struct HostLog {
    testsupport::Mutex lock;
    std::vector<Call> calls;
    // Set by the test and read on the generator thread; false asks for a cancel.
    volatile bool answer = true;
    DWORD callingThread = 0;

    std::vector<Call> Snapshot()
    {
        std::lock_guard<testsupport::Mutex> hold(lock);
        return calls;
    }
};

CorvidBool CORVID_STDCALL Record(void* user, const double* percent, const wchar_t* text, int length)
{
    auto* log = static_cast<HostLog*>(user);
    std::lock_guard<testsupport::Mutex> hold(log->lock);
    // The text is copied during the call, so the log does not depend on the caller's buffer.
    // hadText keeps a null text apart from an empty one, which would both be stored as an empty
    // string.
    log->calls.push_back({*percent, text ? std::wstring(text, length) : std::wstring(), text != nullptr});
    log->callingThread = GetCurrentThreadId();
    return log->answer;
}

class ReportProbe : public CCorvidRemoteModuleCheckModule {
public:
    using CCheckModule::ReportProgress;
    void SetGenerate(bool on) { generateProgress = on; }
    double Reported() const { return run.Reported(); }
    bool HasProgressThread() const { return static_cast<bool>(progressThread); }
};

class ReportProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe = new ReportProbe;
        probe->SetProgressCallback(Record, &host);
    }
    // The probe goes while host still exists, as its generator thread may be writing to the log
    // until then.
    void TearDown() override { probe->DeletingDestructor(1); }
    ReportProbe* probe = nullptr;
    HostLog host;
};

TEST_F(ReportProgressTest, ValuesNeverGoBack)
{
    probe->SetExpectedDuration(60000, false);
    EXPECT_TRUE(probe->ReportProgress(50.0, nullptr));
    EXPECT_TRUE(probe->ReportProgress(40.0, nullptr));
    // The lower value is accepted without an error, but 50 stays.
    EXPECT_EQ(probe->Reported(), 50.0);
    EXPECT_TRUE(probe->HasProgressThread());
    probe->ResetProgress();
    EXPECT_FALSE(probe->HasProgressThread());
}

TEST_F(ReportProgressTest, WorkDoneFinishesTheGeneratedBarAt100)
{
    probe->SetExpectedDuration(60000, false);
    EXPECT_TRUE(probe->ReportProgress(0.0, L"ignored while generating"));
    // Time for about three generator cycles, so that generated steps reach the host before the
    // work is reported done.
    Sleep(300);
    // Over 100 counts as 100; the call returns once the bar has shown it.
    EXPECT_TRUE(probe->ReportProgress(150.0, nullptr));
    EXPECT_EQ(probe->Reported(), 100.0);
    EXPECT_FALSE(probe->HasProgressThread());
    EXPECT_EQ(probe->GetProgressPercent(), 100.0);

    // The generator thread has ended by now, so the log is complete.
    const auto calls = host.Snapshot();
    ASSERT_GE(calls.size(), 3u) << "the host sees generated steps between 0 and 100";
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].percent, calls[i - 1].percent);
    EXPECT_EQ(calls.back().percent, 100.0);
    for (const Call& call : calls)
        EXPECT_FALSE(call.hadText) << "generated reports carry no text";
    EXPECT_NE(host.callingThread, GetCurrentThreadId()) << "generated reports come from the generator thread";
}

TEST_F(ReportProgressTest, WithoutGenerationOnlyTheFinalValueReachesTheHost)
{
    probe->SetExpectedDuration(5000, true);
    EXPECT_TRUE(probe->ReportProgress(30.0, L"working"));
    EXPECT_TRUE(host.Snapshot().empty());
    EXPECT_FALSE(probe->HasProgressThread());
    // Reaching 100 is what lets the value through, and here the caller's own text goes with it.
    EXPECT_TRUE(probe->ReportProgress(100.0, L"done"));
    const auto calls = host.Snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].percent, 100.0);
    EXPECT_EQ(calls[0].text, L"done");
}

TEST_F(ReportProgressTest, GenerationSwitchedOffPassesEveryValueAndText)
{
    probe->SetGenerate(false);
    EXPECT_TRUE(probe->ReportProgress(10.0, L"a"));
    EXPECT_TRUE(probe->ReportProgress(5.0, L""));
    EXPECT_TRUE(probe->ReportProgress(70.0, nullptr));
    const auto calls = host.Snapshot();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].percent, 10.0);
    EXPECT_EQ(calls[0].text, L"a");
    // With generation off a value may fall, here from 10 to 5; the rule that values never go back
    // does not apply to what the host is given.
    EXPECT_EQ(calls[1].percent, 5.0);
    EXPECT_FALSE(calls[1].hadText) << "an empty text is passed as none";
    EXPECT_EQ(calls[2].percent, 70.0);
    EXPECT_FALSE(probe->HasProgressThread());
}

TEST_F(ReportProgressTest, HostCancelDuringGeneration)
{
    probe->SetExpectedDuration(1000, false);
    host.answer = false;
    probe->ReportProgress(0.0, nullptr);
    // The generator ends at its first report; wait for it, bounded.
    for (int i = 0; i < 200 && host.Snapshot().empty(); ++i)
        Sleep(10);
    ASSERT_FALSE(host.Snapshot().empty());
    // Record logs the call before it returns its answer, so the generator still needs a moment to
    // act on the false and zero the percent.
    Sleep(50);
    EXPECT_EQ(probe->GetProgressPercent(), 0.0);
    EXPECT_FALSE(probe->ReportProgress(10.0, nullptr));
}

TEST_F(ReportProgressTest, ANewRunResetsAnEarlierOne)
{
    probe->SetExpectedDuration(60000, false);
    probe->ReportProgress(0.0, nullptr);
    probe->ReportProgress(40.0, nullptr);
    // A report of 0 begins a new run, which is why the 40 is dropped here, while any other lower
    // value would leave it standing.
    EXPECT_TRUE(probe->ReportProgress(0.0, nullptr));
    EXPECT_EQ(probe->Reported(), 0.0);
    EXPECT_TRUE(probe->HasProgressThread()) << "the new run has a generator of its own";
}

TEST_F(ReportProgressTest, SetAbortedSetsStateAndPercent)
{
    // State 5 becomes 3 on an abort; the other states tried, 6, 0 and 1, become 4.
    const struct {
        int before;
        int after;
    } cases[] = {{5, 3}, {6, 4}, {0, 4}, {1, 4}};
    for (const auto& c : cases) {
        probe->SetState(c.before);
        probe->SetAborted(true);
        EXPECT_EQ(probe->GetState(), c.after) << c.before;
        EXPECT_EQ(probe->GetProgressPercent(), 100.0);
    }
    probe->SetState(5);
    probe->SetAborted(false);
    EXPECT_EQ(probe->GetState(), 5) << "clearing the flag leaves the state";
}

// The host may free what its callback uses as soon as its destroy returned:
// a call under way when the destroy came is waited for, and none starts
// after it.
struct LateCalls {
    volatile LONG destroyed = 0;
    volatile LONG inside = 0;
    volatile LONG late = 0;
    volatile LONG calls = 0;
};

CorvidBool CORVID_STDCALL CountLate(void* user, const double*, const wchar_t*, int)
{
    auto* counts = static_cast<LateCalls*>(user);
    InterlockedIncrement(&counts->calls);
    // Raised before the sleep, so the test can see that a call is under way and destroy the probe
    // in the middle of it.
    InterlockedExchange(&counts->inside, 1);
    Sleep(30);  // a call that takes a while, as a window's does
    // Looked at after the sleep, so a call that began before the destroy but outlasted it counts
    // as late too. Comparing and exchanging 0 with 0 reads the value atomically without changing
    // it.
    if (InterlockedCompareExchange(&counts->destroyed, 0, 0) != 0)
        InterlockedIncrement(&counts->late);
    InterlockedExchange(&counts->inside, 0);
    return TRUE;
}

TEST(ReportProgressDestroy, NoCallbackReachesTheHostAfterItsDestroyReturned)
{
    LateCalls counts;
    for (int round = 0; round < 10; ++round) {
        // Cleared before the new probe exists, or its first calls would count as late.
        InterlockedExchange(&counts.destroyed, 0);
        auto* probe = new ReportProbe;
        probe->SetProgressCallback(CountLate, &counts);
        probe->SetExpectedDuration(200, false);
        probe->ReportProgress(0.0, nullptr);
        // Destroyed while the generator is inside the host, every other round.
        for (int i = 0; i < 2000 && round % 2 == 0 && InterlockedCompareExchange(&counts.inside, 0, 0) == 0; ++i)
            Sleep(1);
        // Even rounds arrive here with a host call in progress, or after about 2000 waits of 1 ms;
        // odd rounds come straight from ReportProgress, when the generator may not have called
        // yet.
        probe->DeletingDestructor(1);
        InterlockedExchange(&counts.destroyed, 1);
        // Longer than the 30 ms a call takes, so a stray call reaches its check before the next
        // round clears the flag.
        Sleep(100);
    }
    // Without a single call the check for late ones would pass while proving nothing.
    EXPECT_GT(counts.calls, 0) << "the generator called the host";
    EXPECT_EQ(counts.late, 0) << "calls after the destroy returned";
}

}  // namespace
