// The stand-in agent misbehaving in every way it can while the module waits
// for it: each run ends (answered, or on the local procedure when the agent
// failed), within a bound, with the state and results the truth gives; the
// host's cancel works whatever the agent does; and the same instance works
// again with a sound agent. The host process is this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "RelayIpc.h"
#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;
using testsupport::HostProgress;

constexpr const wchar_t* kSound = L"2 problems found";

// The suite's agent started with these faults and an instance with the
// host's callback; null when any of it failed.
CorvidModule* StartCase(AgentSuite& suite, HostProgress& progress, const std::string& faults, int checkMs)
{
    suite.WriteScenario(faults, checkMs);
    if (!suite.StartAgent() || !suite.Load())
        return nullptr;
    return suite.NewModule(&progress);
}

// The progress reply the agent's text fault sends, with this level.
std::string ProgressText(const char* level)
{
    return std::string(R"("[{\"ModuleRequest\":5,\"ResultLevel\":)") + level + R"(}]")";
}

struct FaultCase {
    const char* name;
    const char* faults;     // the scenario's "Faults"
    int checkMs;            // the agent's check duration
    DWORD killAfterMs;      // 0: the agent is not killed
    bool answered;          // the agent's reply stands (else the local procedure ran)
    const wchar_t* text;    // the result text afterwards
    double level;
    DWORD minMs, maxMs;     // how long the run may take
    DWORD agentExit;        // STILL_ACTIVE: the agent still runs afterwards
};

constexpr DWORD kAlive = STILL_ACTIVE;

const FaultCase kCases[] = {
    {"crash mid-request", R"([{"Mode": "crash", "Requests": [1], "AfterMs": 700}])", 3000, 0, false, L"", 0, 0,
     20000, 9},
    {"crash on the second progress query", R"([{"Mode": "crash", "Requests": [5], "Skip": 1}])", 3000, 0, false,
     L"", 0, 0, 20000, 9},
    {"hang held for 3 s", R"([{"Mode": "hang", "Requests": [1], "HoldMs": 3000}])", 300, 0, false, L"", 0, 3000,
     25000, kAlive},
    {"hang ended by killing the agent", R"([{"Mode": "hang", "Requests": [1]}])", 300, 2000, false, L"", 0, 1500,
     25000, 1},
    {"agent killed while the poller runs", "[]", 4000, 1200, false, L"", 0, 1000, 20000, 1},
    {"check declined", R"([{"Mode": "decline", "Requests": [1]}])", 300, 0, false, L"", 0, 0, 20000, kAlive},
    {"malformed reply", R"([{"Mode": "malformed", "Requests": [1]}])", 300, 0, false, L"", 0, 0, 20000, kAlive},
    {"malformed text", R"([{"Mode": "malformed", "Requests": [1], "Text": "[{\"ModuleRequest\":1,\"ResultText\":"}])",
     300, 0, false, L"", 0, 0, 20000, kAlive},
    {"random code units", R"([{"Mode": "random", "Requests": [1], "Length": 1024, "Seed": 7}])", 300, 0, false, L"",
     0, 0, 20000, kAlive},
    {"oversize reply", R"([{"Mode": "oversize", "Requests": [1]}])", 300, 0, false, L"", 0, 0, 20000, kAlive},
    {"reply of exactly 4,096 characters", R"([{"Mode": "exact", "Requests": [1]}])", 300, 0, false, L"", 0, 0, 20000,
     kAlive},
    {"slow reply", R"([{"Mode": "slow", "Requests": [1], "DelayMs": 1500}])", 300, 0, true, L"2 problems found", 2,
     1500, 20000, kAlive},
    {"progress that stays at 40",
     R"([{"Mode": "text", "Requests": [5], "Text": "[{\"ModuleRequest\":5,\"ResultLevel\":40}]"}])", 300, 0, true,
     L"2 problems found", 2, 0, 20000, kAlive},
    {"random progress replies", R"([{"Mode": "random", "Requests": [5], "Length": 300, "Seed": 3}])", 300, 0, true,
     L"2 problems found", 2, 0, 20000, kAlive},
};

// The cases are cut into shards, each run by its own process beside the
// others (testsupport::ShardOfThisProcess): every case has a suite, channel
// and agent of its own.
TEST(AgentFaults, EveryRunEndsAndTheInstanceStaysUsable)
{
    const testsupport::Shard shard = testsupport::ShardOfThisProcess();
    int tried = 0, ended = 0;
    for (size_t index = 0; index < std::size(kCases); ++index) {
        if (!shard.Has(index))
            continue;
        const FaultCase& c = kCases[index];
        SCOPED_TRACE(c.name);
        AgentSuite suite(L"fault");
        HostProgress progress;
        CorvidModule* module = StartCase(suite, progress, c.faults, c.checkMs);
        ASSERT_NE(module, nullptr);

        testsupport::Thread killer;
        if (c.killAfterMs) {
            HANDLE process = suite.agentProcess.get();
            killer = testsupport::Thread([process, &c] {
                Sleep(c.killAfterMs);
                TerminateProcess(process, 1);
            });
        }
        const DWORD start = GetTickCount();
        suite.check(module, nullptr, 0, 0);
        const DWORD took = GetTickCount() - start;
        if (killer.joinable())
            killer.join();
        ++tried;
        ++ended;

        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        EXPECT_EQ(AgentSuite::State(module), c.answered ? 0 : 1)
            << (c.answered ? "the reply stands, the state is kept" : "the local check ran");
        EXPECT_EQ(suite.Text(module), c.text);
        EXPECT_EQ(suite.resultLevel(module), c.level);
        EXPECT_EQ(suite.AgentExit(c.agentExit == kAlive ? 0 : 5000), c.agentExit);
        {
            std::lock_guard<testsupport::Mutex> hold(progress.lock);
            for (double seen : progress.seen)
                EXPECT_TRUE(std::isfinite(seen) && seen >= 0 && seen <= 100) << seen;
        }
        std::printf("fault '%s': run ended after %lu ms, state %d\n", c.name, static_cast<unsigned long>(took),
                    AgentSuite::State(module));

        // The same instance, a sound agent: the agent's answer again.
        suite.KillAgent();
        suite.WriteScenario("[]", 300);
        ASSERT_TRUE(suite.StartAgent());
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(suite.Text(module), L"2 problems found") << "the instance works after the fault";
        EXPECT_EQ(suite.resultLevel(module), 2.0);
        suite.Unload();
        suite.KillAgentsOfThisSuite();  // one the module may have started too
    }
    EXPECT_GT(tried, 0) << "no case in this shard";
    std::printf("RELIABILITY agent-faults: %d faults tried, %d runs ended, host alive\n", tried, ended);
}

// A resolve meets the same faults on its own request type.
TEST(AgentFaults, AResolveWhoseAgentCrashesRunsLocally)
{
    AgentSuite suite(L"faultres");
    suite.WriteScenario(R"([{"Mode": "crash", "Requests": [2], "AfterMs": 200}])");
    ASSERT_TRUE(suite.StartAgent());
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    suite.resolve(module, 0);
    EXPECT_EQ(AgentSuite::State(module), 2) << "the local resolve ran";
    EXPECT_EQ(suite.AgentExit(5000), 9u);
    EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 2), 1);
    suite.Unload();
    suite.KillAgentsOfThisSuite();
}

// How a run must end when the agent misbehaves, the host cancels or a limit
// passes. Every case first has one sound check on the same instance (the
// faults skip the first check), so "the earlier result" is the agent's.
enum class Outcome { Answered, Local, Cancelled };

struct TruthCase {
    const char* name;
    std::string faults;
    int checkMs;
    int limitSeconds;      // "RemoteRunLimitSeconds"; 0: not set
    LONG cancelAbove;      // the host cancels above this percent; 1000: never
    DWORD killAfterMs;     // 0: the agent is not killed
    Outcome outcome;
    DWORD minMs, maxMs;    // the faulty run's time
};

std::vector<TruthCase> TruthCases()
{
    const std::string cutReplies = R"("Requests": [1], "Skip": 1})";
    return {
        {"agent holds the run 30 s, host cancels",
         R"([{"Mode": "hang", "Requests": [1], "Skip": 1, "HoldMs": 30000}])", 3000, 0, 30, 0, Outcome::Cancelled, 0,
         25000},
        {"agent never answers, limit 3 s",
         R"([{"Mode": "hang", "Requests": [1], "Skip": 1, "AfterMs": 0, "HoldMs": 600000}])", 300, 3, 1000, 0,
         Outcome::Local, 2900, 20000},
        {"progress query hangs", R"([{"Mode": "hang", "Requests": [5], "HoldMs": 20000}])", 3000, 0, 1000, 0,
         Outcome::Answered, 2900, 20000},
        {"malformed reply", R"([{"Mode": "malformed", )" + cutReplies + "]", 300, 0, 1000, 0, Outcome::Local, 0,
         20000},
        {"reply cut short", R"([{"Mode": "malformed", "Text": "[{\"ModuleRequest\":1,\"ResultLevel\":5", )" +
                                cutReplies + "]",
         300, 0, 1000, 0, Outcome::Local, 0, 20000},
        {"root not an array", R"([{"Mode": "text", "Text": "{\"ModuleRequest\":1,\"ResultText\":\"x\"}", )" +
                                  cutReplies + "]",
         300, 0, 1000, 0, Outcome::Local, 0, 20000},
        {"oversize reply", R"([{"Mode": "oversize", )" + cutReplies + "]", 300, 0, 1000, 0, Outcome::Local, 0,
         20000},
        {"reply of exactly 4,096 characters", R"([{"Mode": "exact", )" + cutReplies + "]", 300, 0, 1000, 0,
         Outcome::Local, 0, 20000},
        {"one declined progress query", R"([{"Mode": "decline", "Requests": [5], "Count": 1}])", 1500, 0, 1000, 0,
         Outcome::Answered, 0, 20000},
        {"progress -20, 250, 1e400, NaN",
         R"([{"Mode": "text", "Requests": [5], "Texts": [)" + ProgressText("-20") + "," + ProgressText("250") + "," +
             ProgressText("1e400") + "," + ProgressText("NaN") + "]}]",
         2500, 0, 1000, 0, Outcome::Answered, 0, 20000},
        {"agent killed mid-run", "[]", 4000, 0, 1000, 1200, Outcome::Local, 1000, 20000},
    };
}

TEST(AgentFaults, EachRunEndsTheWayItReallyEnded)
{
    const testsupport::Shard shard = testsupport::ShardOfThisProcess();
    const std::vector<TruthCase> cases = TruthCases();
    int tried = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        if (!shard.Has(index))
            continue;
        ++tried;
        const TruthCase& c = cases[index];
        SCOPED_TRACE(c.name);
        AgentSuite suite(L"truth");
        if (c.limitSeconds)
            suite.WriteInstallCfg(suite.channel, "RemoteRunLimitSeconds=" + std::to_string(c.limitSeconds) + "\r\n");
        HostProgress progress;
        CorvidModule* module = StartCase(suite, progress, c.faults, c.checkMs);
        ASSERT_NE(module, nullptr);

        // The earlier result: a sound check (the faults skip it).
        if (c.outcome != Outcome::Answered) {
            suite.check(module, nullptr, 0, 0);
            ASSERT_EQ(suite.Text(module), kSound);
            std::lock_guard<testsupport::Mutex> hold(progress.lock);
            progress.seen.clear();
            progress.ticks.clear();
        }
        const int checksBefore = AgentSuite::Count(suite.LoggedTypes(), 1);
        InterlockedExchange(&progress.cancelAbove, c.cancelAbove);

        // The host's UI thread asks for the percent all along.
        volatile LONG done = 0;
        DWORD slowestPercentMs = 0;
        testsupport::Thread reader([&] {
            while (InterlockedCompareExchange(&done, 0, 0) == 0) {
                const DWORD before = GetTickCount();
                const double percent = AgentSuite::Percent(module);
                slowestPercentMs = std::max(slowestPercentMs, GetTickCount() - before);
                EXPECT_TRUE(std::isfinite(percent) && percent >= 0 && percent <= 100) << percent;
                Sleep(20);
            }
        });
        DWORD killedAt = 0;
        testsupport::Thread killer;
        if (c.killAfterMs) {
            HANDLE process = suite.agentProcess.get();
            killer = testsupport::Thread([process, &c, &killedAt] {
                Sleep(c.killAfterMs);
                killedAt = GetTickCount();
                TerminateProcess(process, 1);
            });
        }
        const DWORD start = GetTickCount();
        suite.check(module, nullptr, 0, 0);
        const DWORD end = GetTickCount();
        InterlockedExchange(&done, 1);
        reader.join();
        if (killer.joinable())
            killer.join();
        const DWORD took = end - start;
        std::printf("truth '%s': run ended after %lu ms, state %d, slowest percent read %lu ms\n", c.name,
                    static_cast<unsigned long>(took), AgentSuite::State(module),
                    static_cast<unsigned long>(slowestPercentMs));

        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        // A wait on the agent would last as long as its hold (seconds); the
        // bound leaves room for a loaded machine's scheduling.
        EXPECT_LE(slowestPercentMs, 1000u) << "GetProgressPercent never waits on the agent";
        EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), checksBefore + 1);
        EXPECT_EQ(suite.Text(module), kSound) << "the agent's answer, or the earlier result kept";
        EXPECT_EQ(suite.resultLevel(module), 2.0);

        std::vector<double> seen;
        std::vector<DWORD> ticks;
        {
            std::lock_guard<testsupport::Mutex> hold(progress.lock);
            seen = progress.seen;
            ticks = progress.ticks;
        }
        for (double value : seen)
            EXPECT_TRUE(std::isfinite(value) && value >= 0 && value <= 100) << value;

        switch (c.outcome) {
        case Outcome::Answered:
            EXPECT_EQ(AgentSuite::State(module), 0) << "an answered run leaves the state";
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), 100.0) << "the host's last value of an answered run";
            EXPECT_EQ(AgentSuite::Percent(module), 100.0);
            break;
        case Outcome::Local:
            EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
            break;
        case Outcome::Cancelled:
            EXPECT_EQ(AgentSuite::State(module), 3) << "a cancelled check, no local run";
            EXPECT_EQ(InterlockedCompareExchange(&progress.cancelled, 0, 0), 1);
            EXPECT_LE(end - progress.cancelTick, 2000u) << "control returns soon after the cancel";
            EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 6), 1) << "the agent was told";
            break;
        }
        if (killedAt != 0) {
            // The first value after the kill is the local run's.
            DWORD firstLocal = 0;
            for (DWORD tick : ticks)
                if (tick >= killedAt) {
                    firstLocal = tick;
                    break;
                }
            ASSERT_NE(firstLocal, 0u);
            EXPECT_LE(firstLocal - killedAt, 2000u) << "the local check starts soon after the agent died";
        }

        // The same instance with a sound agent: the agent's answer and 100.
        suite.KillAgent();
        suite.WriteInstallCfg(suite.channel);
        suite.WriteScenario("[]", 300);
        ASSERT_TRUE(suite.StartAgent());
        InterlockedExchange(&progress.cancelAbove, 1000);
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(suite.Text(module), kSound) << "the instance works afterwards";
        EXPECT_EQ(AgentSuite::Percent(module), 100.0);
        suite.Unload();
        suite.KillAgentsOfThisSuite();
    }
    EXPECT_GT(tried, 0) << "no case in this shard";
}

// Neither a running agent nor its program file: the local run starts within
// the agent's start bound.
TEST(AgentFaults, WithoutAgentOrProgramTheLocalRunStartsWithinSixSeconds)
{
    testsupport::KillAllAgents();
    AgentSuite suite(L"noagent");
    ASSERT_TRUE(DeleteFileW((suite / L"Vigilo.exe").c_str()));
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    const DWORD start = GetTickCount();
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
    DWORD first = 0;
    {
        std::lock_guard<testsupport::Mutex> hold(progress.lock);
        ASSERT_FALSE(progress.ticks.empty()) << "the local run reports progress";
        first = progress.ticks.front();
    }
    std::printf("no agent: local progress after %lu ms\n", static_cast<unsigned long>(first - start));
    EXPECT_LE(first - start, 6000u);
    EXPECT_TRUE(testsupport::AgentProcesses().empty());
}

// An agent that the module did not start itself (here: started by the test
// while the module waits for one, its own start having failed) is not the
// module's to end.
TEST(AgentFaults, AnAgentStartedBySomeoneElseOutlivesTheLastInstance)
{
    testsupport::KillAllAgents();
    AgentSuite suite(L"others");
    const std::wstring elsewhere = suite / L"other";
    testsupport::MakeDirs(elsewhere);
    testsupport::CopyFileTo(suite / L"Vigilo.exe", elsewhere + L"\\Vigilo.exe");
    testsupport::CopyFileTo(suite.IpcLibrary(), elsewhere + L"\\rly_ipc32.dll");
    ASSERT_TRUE(DeleteFileW((suite / L"Vigilo.exe").c_str())) << "the module's own start fails";
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);

    bool started = false;
    // Someone else puts the program back and starts it, after the module's
    // own start has failed: the module finds it by name, but it is not its own.
    testsupport::Thread other([&] {
        Sleep(1500);
        started = CopyFileW((elsewhere + L"\\Vigilo.exe").c_str(), (suite / L"Vigilo.exe").c_str(), FALSE) &&
                  suite.StartAgent();
    });
    suite.check(module, nullptr, 0, 0);
    other.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(suite.Text(module), kSound) << "the other agent answered";
    suite.Destroy(module);
    Sleep(500);
    EXPECT_EQ(suite.AgentExit(0), kAlive) << "the last destroy left the other agent running";
    suite.Unload();
    EXPECT_EQ(suite.AgentExit(500), kAlive);
    testsupport::KillAllAgents();
}

// The library's cancellable request, against a request the agent holds.
TEST(AgentFaults, TheLibrarysRequestEndsOnItsCancelEventAndItsLimit)
{
    AgentSuite suite(L"cancel");
    suite.WriteScenario(R"([{"Mode": "hang", "Requests": [1], "AfterMs": 0, "HoldMs": 30000}])");
    ASSERT_TRUE(suite.StartAgent());
    HMODULE library = LoadLibraryW(suite.IpcLibrary().c_str());
    ASSERT_NE(library, nullptr);
    auto create = reinterpret_cast<RelayCreateClientFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "CreateClientInstance")));
    auto destroy = reinterpret_cast<RelayDestroyClientFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "DestroyClientInstance")));
    auto send =
        reinterpret_cast<RelaySendRequestExFn>(reinterpret_cast<void*>(GetProcAddress(library, "SendRequestEx")));
    ASSERT_TRUE(create && destroy && send);
    RelayClient* client = create();
    ASSERT_NE(client, nullptr);
    const std::wstring target = L".\\" + suite.channel;
    const std::string check = R"({"ModuleIdentificator":"CorvidRemoteModule","ModuleRequest":1})";
    const std::string progressQuery = R"({"ModuleIdentificator":"CorvidRemoteModule","ModuleRequest":5})";
    std::vector<wchar_t> reply(4096);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    struct Call {
        const char* name;
        int32_t waitMs;
        DWORD cancelAfterMs;  // 0: not cancelled; 1: cancelled before the call
        DWORD error;
        DWORD maxMs;
    };
    const Call calls[] = {
        {"cancelled while the agent holds it", -1, 400, ERROR_CANCELLED, 1500},
        {"overall limit", 700, 0, ERROR_TIMEOUT, 3000},
        {"cancelled before the call", -1, 1, ERROR_CANCELLED, 200},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        ResetEvent(cancel);
        if (call.cancelAfterMs == 1)
            SetEvent(cancel);
        const int checksBefore = AgentSuite::Count(suite.LoggedTypes(), 1);
        testsupport::Thread canceller([&] {
            if (call.cancelAfterMs > 1) {
                Sleep(call.cancelAfterMs);
                SetEvent(cancel);
            }
        });
        RlyRequestOptions options{sizeof options, call.waitMs, -1, cancel};
        uint32_t size = 8192;
        const DWORD start = GetTickCount();
        const bool answered = send(client, target.c_str(), check.data(), static_cast<uint32_t>(check.size()),
                                   reply.data(), &size, &options);
        const DWORD error = GetLastError();
        const DWORD took = GetTickCount() - start;
        canceller.join();
        EXPECT_FALSE(answered);
        EXPECT_EQ(error, call.error);
        EXPECT_EQ(size, 0u);
        EXPECT_LE(took, call.maxMs);
        if (call.cancelAfterMs > 1)
            EXPECT_GE(took, call.cancelAfterMs - 50);
        if (call.cancelAfterMs == 1)
            EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), checksBefore) << "nothing was sent";

        // The same client answers the next request at once.
        uint32_t again = 8192;
        RlyRequestOptions plain{sizeof plain, 5000, -1, nullptr};
        EXPECT_TRUE(send(client, target.c_str(), progressQuery.data(), static_cast<uint32_t>(progressQuery.size()),
                         reply.data(), &again, &plain));
        EXPECT_EQ(std::wstring(reply.data()), L"[{\"ModuleRequest\":5,\"ResultLevel\":100}]");
    }

    // Null options are slot 1 with -1; an options size below 8 is refused.
    uint32_t size = 8192;
    EXPECT_TRUE(send(client, target.c_str(), progressQuery.data(), static_cast<uint32_t>(progressQuery.size()),
                     reply.data(), &size, nullptr));
    RlyRequestOptions tooSmall{4, -1, -1, nullptr};
    size = 8192;
    EXPECT_FALSE(send(client, target.c_str(), progressQuery.data(), static_cast<uint32_t>(progressQuery.size()),
                      reply.data(), &size, &tooSmall));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    CloseHandle(cancel);
    destroy(client);
    FreeLibrary(library);
    suite.KillAgent();
}

}  // namespace
