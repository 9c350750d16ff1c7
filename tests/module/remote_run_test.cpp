// Remote checks and resolves end to end: the module DLL loaded from a staged
// suite, the signed IPC library beside it, the stand-in agent as a separate
// process (started by the test, or by the module from its file).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;

class RemoteSuite : public ::testing::Test {
protected:
    void TearDown() override
    {
        suite.Unload();
        suite.KillAgentsOfThisSuite();  // one the module may have started too
    }

    CorvidModule* Module()
    {
        EXPECT_TRUE(suite.Load());
        CorvidModule* module = suite.NewModule(&progress);
        EXPECT_NE(module, nullptr);
        return module;
    }
    int Logged(int type) const { return AgentSuite::Count(suite.LoggedTypes(), type); }

    AgentSuite suite{L"e2e"};
    testsupport::HostProgress progress;
};

TEST_F(RemoteSuite, ARunningAgentAnswersAndTheStateStays)
{
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(suite.resultLevel(module), 2.0);
    EXPECT_EQ(AgentSuite::State(module), 0) << "a remote run leaves the state";
    const auto types = suite.LoggedTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], 1);
    EXPECT_GE(Logged(5), 1) << "the poller asked for progress";
    EXPECT_EQ(suite.AgentsOfThisSuite().size(), 1u) << "no second agent was started";
    {
        std::lock_guard<testsupport::Mutex> hold(progress.lock);
        ASSERT_FALSE(progress.seen.empty());
        EXPECT_EQ(progress.seen.back(), 100.0);
    }

    // A resolve goes to the stored target with type 2.
    suite.resolve(module, 0);
    EXPECT_EQ(suite.Text(module), L"All problems resolved");
    EXPECT_EQ(Logged(2), 1);
}

// Alone on the machine (its own CTest entry): the module skips the start
// when any Vigilo.exe runs, and the test counts them all.
TEST_F(RemoteSuite, TheModuleStartsTheAgentFromItsFileAndTheLastInstanceEndsIt)
{
    testsupport::KillAllAgents();
    CorvidModule* first = Module();
    CorvidModule* second = suite.NewModule(&progress);
    ASSERT_TRUE(testsupport::AgentProcesses().empty());
    suite.check(first, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(first), L"2 problems found");
    ASSERT_EQ(testsupport::AgentProcesses().size(), 1u) << "started from its file";
    suite.Destroy(first);
    Sleep(200);
    EXPECT_EQ(testsupport::AgentProcesses().size(), 1u) << "another instance still lives";
    suite.Destroy(second);
    EXPECT_TRUE(testsupport::WaitUntilNoneNamed(L"Vigilo.exe", 5000))
        << "the last instance ends the agent it started";
}

// The length decides whether the host's text is used: 0 means the channel.
TEST_F(RemoteSuite, ATargetWithLengthZeroIsIgnored)
{
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, L"corvid-no-such-host", 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(Logged(1), 1);
}

TEST_F(RemoteSuite, TheLoopbackAddressIsTheLocalAgent)
{
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, L"127.0.0.1", 9, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(Logged(1), 1);
}

TEST_F(RemoteSuite, AnotherComputerGetsNoLocalAgentStartAndTheRunGoesLocal)
{
    CorvidModule* module = Module();
    suite.check(module, L"corvid-no-such-host", 19, 0);
    EXPECT_TRUE(suite.AgentsOfThisSuite().empty()) << "no local agent is started for another computer";
    EXPECT_EQ(AgentSuite::State(module), 1) << "the local procedure ran";
    EXPECT_EQ(suite.Text(module), L"");
}

TEST_F(RemoteSuite, AnUntrustedIpcLibraryMeansALocalRun)
{
    // The agent loads only a trusted library: it starts first, then the
    // suite's file is replaced with one of another publisher.
    ASSERT_TRUE(suite.StartAgent());
    ASSERT_TRUE(MoveFileExW(suite.IpcLibrary().c_str(), (suite.IpcLibrary() + L".agent").c_str(), 0));
    testsupport::CopyFileTo(testsupport::IpcFixture("untrusted"), suite.IpcLibrary());
    CorvidModule* module = Module();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(AgentSuite::State(module), 1);
    EXPECT_EQ(suite.Text(module), L"");
    EXPECT_TRUE(suite.LoggedTypes().empty()) << "nothing reached the agent";
}

TEST_F(RemoteSuite, CancelDuringARemoteCheckTellsTheAgent)
{
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    progress.cancelAbove = 30;
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(Logged(6), 1) << "the agent was told to abort";
    EXPECT_EQ(suite.Text(module), L"Cancelled") << "the agent's answer to the aborted run";
    EXPECT_EQ(AgentSuite::State(module), 3) << "a cancelled check";
}

// A progress query the agent does not answer ends the polling and nothing
// else: the run's own request is answered, the state stays, 100 is shown.
TEST_F(RemoteSuite, AFailedProgressQueryEndsThePollingOnly)
{
    suite.WriteScenario(R"([{"Mode": "decline", "Requests": [5], "Skip": 1}])");
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(Logged(5), 2) << "no query after the one that failed";
    EXPECT_EQ(Logged(6), 0);
    EXPECT_EQ(AgentSuite::State(module), 0) << "the answered check leaves the state";
    {
        std::lock_guard<testsupport::Mutex> hold(progress.lock);
        ASSERT_FALSE(progress.seen.empty());
        EXPECT_EQ(progress.seen.back(), 100.0) << "an answered run ends at 100 for the host";
    }
    using Percent = double(CORVID_THISCALL*)(CorvidModule*);
    void** table = *reinterpret_cast<void***>(module);
    EXPECT_EQ(reinterpret_cast<Percent>(table[CORVID_SLOT_GetProgressPercent])(module), 100.0);
}

// The poller's last query comes after the run's reply: the agent reports
// 100 only once no run is in flight (its curve stays at or below 50 while
// it runs), and the host's last value is that answer, not one the module
// made up. The first query waits for the run to be under way.
TEST_F(RemoteSuite, ThePollersLastQueryFollowsTheReply)
{
    suite.WriteScenario("[]", 1600);
    // The usual scenario with a curve that never reaches 100 during the run.
    std::string scenario = testsupport::ReadFileBytes(suite / L"Vigilo.scenario.json");
    const size_t curve = scenario.find("[[0,0],[50,60],[100,100]]");
    ASSERT_NE(curve, std::string::npos);
    scenario.replace(curve, 25, "[[0,0],[50,50],[100,50]]");
    testsupport::WriteFileBytes(suite / L"Vigilo.scenario.json", scenario);
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    std::vector<double> seen;
    {
        std::lock_guard<testsupport::Mutex> hold(progress.lock);
        seen = progress.seen;
    }
    ASSERT_GE(seen.size(), 2u) << "queries during the run and one after it";
    EXPECT_EQ(seen.back(), 100.0) << "the agent's answer after the reply";
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_LE(seen[i], 50.0) << "value " << i << ": asked while the run was in flight";
    EXPECT_EQ(static_cast<int>(seen.size()), Logged(5)) << "each value is an answer of the agent";
    EXPECT_EQ(AgentSuite::Percent(module), 100.0);
}

// A progress query the agent holds: GetProgressPercent still answers at
// once, the query counts as failed after its limit, the run's answer is
// stored and the host's last value is 100.
TEST_F(RemoteSuite, AHungProgressQueryNeverHoldsGetProgressPercent)
{
    suite.WriteScenario(R"([{"Mode": "hang", "Requests": [5], "HoldMs": 20000}])", 3500);
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    volatile LONG done = 0;
    DWORD slowest = 0;
    int reads = 0;
    testsupport::Thread reader([&] {
        while (InterlockedCompareExchange(&done, 0, 0) == 0) {
            const DWORD before = GetTickCount();
            AgentSuite::Percent(module);
            slowest = std::max(slowest, GetTickCount() - before);
            ++reads;
            Sleep(10);
        }
    });
    suite.check(module, nullptr, 0, 0);
    InterlockedExchange(&done, 1);
    reader.join();
    EXPECT_GT(reads, 20);
    EXPECT_LE(slowest, 250u) << "the percent was read while a query hung";
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(AgentSuite::State(module), 0);
    EXPECT_EQ(Logged(5), 1) << "the hung query ended the polling";
    std::lock_guard<testsupport::Mutex> hold(progress.lock);
    ASSERT_FALSE(progress.seen.empty());
    EXPECT_EQ(progress.seen.back(), 100.0);
}

// Runs on one instance use the same parked poller; without a callback it
// polls all the same, for a host that reads the percent itself.
TEST_F(RemoteSuite, RunsWithAndWithoutACallbackBothEndAt100)
{
    suite.WriteScenario("[]", 300);
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    for (int run = 0; run < 3; ++run) {
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(suite.Text(module), L"2 problems found");
        std::lock_guard<testsupport::Mutex> hold(progress.lock);
        ASSERT_FALSE(progress.seen.empty());
        EXPECT_EQ(progress.seen.back(), 100.0);
        progress.seen.clear();
    }
    const int queries = Logged(5);
    EXPECT_GE(queries, 3) << "at least the last query of each run";
    suite.setCallback(module, nullptr, nullptr);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(Logged(1), 4);
    EXPECT_GT(Logged(5), queries) << "polled without a callback too";
    EXPECT_EQ(AgentSuite::Percent(module), 100.0) << "an answered run ends at 100 for a host that polls";
}

// Replies that fill or overflow the module's 4,096-character buffer arrive
// cut: the run failed, the earlier result stays and the local check runs.
TEST_F(RemoteSuite, RepliesAsLongAsTheBufferOrLongerAreFailedRuns)
{
    for (const char* mode : {"exact", "oversize"}) {
        SCOPED_TRACE(mode);
        suite.WriteScenario(std::string(R"([{"Mode": ")") + mode + R"(", "Requests": [1], "Skip": 1}])");
        ASSERT_TRUE(suite.StartAgent());
        CorvidModule* module = Module();
        suite.check(module, nullptr, 0, 0);
        ASSERT_EQ(suite.Text(module), L"2 problems found");
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(Logged(1), 2);
        EXPECT_EQ(suite.Text(module), L"2 problems found") << "the earlier result stays";
        EXPECT_EQ(suite.resultLevel(module), 2.0);
        EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
        suite.Unload();
        suite.KillAgent();
        DeleteFileW((suite / L"requests.log").c_str());
    }
}

}  // namespace
