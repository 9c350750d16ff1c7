// Remote checks and resolves end to end: the module DLL loaded from a staged
// suite, the signed IPC library beside it, the stand-in agent as a separate
// process (started by the test, or by the module from its file).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;

class RemoteSuite : public ::testing::Test {
protected:
    void SetUp() override { testsupport::KillAllAgents(); }
    void TearDown() override
    {
        suite.Unload();
        suite.KillAgent();
        testsupport::KillAllAgents();  // one the module may have started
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
    EXPECT_EQ(testsupport::AgentProcesses().size(), 1u) << "no second agent was started";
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

TEST_F(RemoteSuite, TheModuleStartsTheAgentFromItsFileAndTheLastInstanceEndsIt)
{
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
    EXPECT_TRUE(testsupport::AgentProcesses().empty()) << "no local agent is started for another computer";
    EXPECT_EQ(AgentSuite::State(module), 1) << "the local procedure ran";
    EXPECT_EQ(suite.Text(module), L"");
}

TEST_F(RemoteSuite, AnUntrustedIpcLibraryMeansALocalRun)
{
    testsupport::CopyFileTo(testsupport::IpcFixture("untrusted"), suite.IpcLibrary());
    ASSERT_TRUE(suite.StartAgent());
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
    EXPECT_EQ(AgentSuite::State(module), 4) << "an abort while no local check runs";
}

// A progress query the agent does not answer ends the poller with the
// abort state and 100 shown; the run's own request is still answered.
TEST_F(RemoteSuite, AFailedProgressQueryEndsThePoller)
{
    suite.WriteScenario(R"([{"Mode": "decline", "Requests": [5], "Skip": 1}])");
    ASSERT_TRUE(suite.StartAgent());
    CorvidModule* module = Module();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(Logged(5), 2) << "no query after the one that failed";
    EXPECT_EQ(Logged(6), 0);
    EXPECT_EQ(AgentSuite::State(module), 4);
    using Percent = double(CORVID_THISCALL*)(CorvidModule*);
    void** table = *reinterpret_cast<void***>(module);
    EXPECT_EQ(reinterpret_cast<Percent>(table[CORVID_SLOT_GetProgressPercent])(module), 100.0);
}

// Replies that fill or overflow the module's 4,096-character buffer arrive
// cut and unreadable: the run still counts as answered, with the defaults.
TEST_F(RemoteSuite, RepliesAsLongAsTheBufferOrLongerAreCutSafely)
{
    for (const char* mode : {"exact", "oversize"}) {
        SCOPED_TRACE(mode);
        suite.WriteScenario(std::string(R"([{"Mode": ")") + mode + R"(", "Requests": [1]}])");
        ASSERT_TRUE(suite.StartAgent());
        CorvidModule* module = Module();
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(suite.Text(module), L"");
        EXPECT_EQ(suite.resultLevel(module), 0.0);
        EXPECT_EQ(AgentSuite::State(module), 0) << "answered, so no local run";
        suite.Unload();
        suite.KillAgent();
    }
}

}  // namespace
