// The agent's start as the module makes it before a check, when no agent
// runs: each step ends when its outcome is known. The module's code is
// staged where the module lies (CorvidAgentStartProbe.dll), with only the
// scheduled task's starter replaced: the platform's schtasks.exe here
// always reports success, so a failed task cannot be shown with it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;

// A case that does not end in time fails by name instead of hanging.
class Watchdog {
public:
    explicit Watchdog(DWORD ms) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ms_(ms)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->test_suite_name()) + "." + info->name();
        thread_.reset(CreateThread(nullptr, 0, &Watch, this, 0, nullptr));
    }
    ~Watchdog()
    {
        SetEvent(done_.get());
        WaitForSingleObject(thread_.get(), INFINITE);
    }

private:
    static DWORD WINAPI Watch(void* self)
    {
        auto* dog = static_cast<Watchdog*>(self);
        if (WaitForSingleObject(dog->done_.get(), dog->ms_) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "watchdog: %s still running after %lu ms\n", dog->name_.c_str(),
                         static_cast<unsigned long>(dog->ms_));
            std::fflush(stderr);
            testsupport::KillAllAgents();
            ExitProcess(3);
        }
        return 0;
    }

    win::UniqueEvent done_;
    DWORD ms_;
    std::string name_;
    win::UniqueHandle thread_;
};

struct StartOutcome {
    bool running = false;
    DWORD elapsedMs = 0;
    int taskLimitMs = -1;
    int taskRuns = 0;
};

class AgentStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::KillAllAgents();
        testsupport::CopyFileTo(testsupport::BinFile(L"CorvidAgentStartProbe.dll"), Probe());
        library.reset(LoadLibraryW(Probe().c_str()));
        ASSERT_TRUE(library);
        start = win::Export<decltype(start)>(library.get(), "CorvidAgentStartProbe");
        held = win::Export<decltype(held)>(library.get(), "CorvidAgentStartHeld");
        release = win::Export<decltype(release)>(library.get(), "CorvidAgentStartRelease");
        taskEndedAt = win::Export<decltype(taskEndedAt)>(library.get(), "CorvidAgentStartTaskEndedAt");
        ASSERT_TRUE(start && held && release && taskEndedAt);
    }
    void TearDown() override
    {
        if (release)
            release();
        library.reset();
        suite.KillAgent();
        testsupport::KillAllAgents();
    }

    std::wstring Probe() const { return suite / L"modules\\CorvidRemote\\CorvidAgentStartProbe.dll"; }

    StartOutcome Start(int taskExitCode, int taskMs)
    {
        StartOutcome outcome;
        outcome.running = start(taskExitCode, taskMs, &outcome.elapsedMs, &outcome.taskLimitMs, &outcome.taskRuns);
        std::printf("task exit %d after %d ms: running %d after %lu ms, task limit %d ms, %d task runs\n",
                    taskExitCode, taskMs, outcome.running, static_cast<unsigned long>(outcome.elapsedMs),
                    outcome.taskLimitMs, outcome.taskRuns);
        return outcome;
    }

    AgentSuite suite{L"start"};
    win::UniqueModule library;
    int(__stdcall* start)(int, int, DWORD*, int*, int*) = nullptr;
    int(__stdcall* held)() = nullptr;
    void(__stdcall* release)() = nullptr;
    LONGLONG(__stdcall* taskEndedAt)() = nullptr;
};

// Milliseconds from the task's end to the creation of the one agent process
// running; none when there is not exactly one.
std::optional<long long> AgentCreatedAfterTaskMs(LONGLONG taskEnd)
{
    const std::vector<DWORD> agents = testsupport::AgentProcesses();
    if (agents.size() != 1)
        return std::nullopt;
    win::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, agents[0]));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return std::nullopt;
    const LONGLONG at = static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) |
                                              created.dwLowDateTime);
    return (at - taskEnd) / 10000;
}

// The task's start failed (schtasks.exe exited with an error): the program
// file is started at once, not after the second an agent started by the
// task is given.
TEST_F(AgentStart, AFailedTaskStartMovesOnToTheProgramFileAtOnce)
{
    Watchdog dog(30000);
    const StartOutcome outcome = Start(1, 150);
    EXPECT_TRUE(outcome.running);
    // The program file was started as the task ended, not after the second
    // a started task's agent gets (the whole start also waits for the agent
    // to serve its channel, which a loaded machine makes slow).
    const std::optional<long long> startedAfterTask = AgentCreatedAfterTaskMs(taskEndedAt());
    ASSERT_TRUE(startedAfterTask.has_value()) << "one agent process runs";
    std::printf("the agent's process was created %lld ms after the task ended\n", *startedAfterTask);
    EXPECT_GE(*startedAfterTask, -50) << "started after the task ended";
    EXPECT_LT(*startedAfterTask, 500) << "the task's failure was known when schtasks.exe ended";
    EXPECT_TRUE(held()) << "the agent that came up is the one started from its file";
    EXPECT_EQ(testsupport::AgentProcesses().size(), 1u);
    EXPECT_EQ(outcome.taskRuns, 1) << "while its own agent starts, the task is not run again";
    EXPECT_GT(outcome.taskLimitMs, 0);
    EXPECT_LE(outcome.taskLimitMs, 5000) << "schtasks.exe is held to the start's bound";
}

// A task that says it started gets its second to bring the agent up; with
// no agent by then the program file follows, as before.
TEST_F(AgentStart, AStartedTaskThatBringsNoAgentGetsItsSecondThenTheFile)
{
    Watchdog dog(30000);
    const StartOutcome outcome = Start(0, 50);
    EXPECT_TRUE(outcome.running);
    EXPECT_GE(outcome.elapsedMs, 1000u);
    EXPECT_LT(outcome.elapsedMs, 5000u);
    EXPECT_TRUE(held());
    const std::optional<long long> startedAfterTask = AgentCreatedAfterTaskMs(taskEndedAt());
    ASSERT_TRUE(startedAfterTask.has_value()) << "one agent process runs";
    EXPECT_GE(*startedAfterTask, 950) << "the file's start waited the task's second";
}

// An agent that comes up by the task (here: started by the test meanwhile)
// ends the wait when its channel is served; it is not the module's.
TEST_F(AgentStart, AStartedTasksAgentEndsTheWaitWhenItsChannelIsServed)
{
    Watchdog dog(30000);
    bool agentStarted = false;
    testsupport::Thread scheduler([&] { agentStarted = suite.StartAgent(); });
    const StartOutcome outcome = Start(0, 20);
    scheduler.join();
    ASSERT_TRUE(agentStarted);
    EXPECT_TRUE(outcome.running);
    EXPECT_FALSE(held()) << "an agent the task started is not the module's";
    EXPECT_EQ(testsupport::AgentProcesses().size(), 1u) << "the program file was not started too";
    EXPECT_LT(outcome.elapsedMs, 5000u);
}

// Nothing can start: the start gives up at its 5 s bound, and every run of
// the task is held to the time left.
TEST_F(AgentStart, WithNoProgramFileAndAFailedTaskTheStartEndsAtItsBound)
{
    Watchdog dog(30000);
    ASSERT_TRUE(DeleteFileW((suite / L"Vigilo.exe").c_str()));
    const StartOutcome outcome = Start(1, 100);
    EXPECT_FALSE(outcome.running);
    EXPECT_GE(outcome.elapsedMs, 4500u);
    EXPECT_LE(outcome.elapsedMs, 6000u);
    EXPECT_GT(outcome.taskRuns, 1) << "the system is asked again while nothing of ours runs";
    EXPECT_LE(outcome.taskLimitMs, 5000);
    EXPECT_TRUE(testsupport::AgentProcesses().empty());
}

}  // namespace
