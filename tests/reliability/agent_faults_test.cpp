// The stand-in agent misbehaving in every way it can while the module waits
// for it: each run ends (answered, or on the local procedure when the agent
// failed), the instance's state and results fit together, and the same
// instance works again with a sound agent. The host process is this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;
using testsupport::HostProgress;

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
    {"malformed reply", R"([{"Mode": "malformed", "Requests": [1]}])", 300, 0, true, L"", 0, 0, 20000, kAlive},
    {"malformed text", R"([{"Mode": "malformed", "Requests": [1], "Text": "[{\"ModuleRequest\":1,\"ResultText\":"}])",
     300, 0, true, L"", 0, 0, 20000, kAlive},
    {"random code units", R"([{"Mode": "random", "Requests": [1], "Length": 1024, "Seed": 7}])", 300, 0, true, L"",
     0, 0, 20000, kAlive},
    {"oversize reply", R"([{"Mode": "oversize", "Requests": [1]}])", 300, 0, true, L"", 0, 0, 20000, kAlive},
    {"reply of exactly 4,096 characters", R"([{"Mode": "exact", "Requests": [1]}])", 300, 0, true, L"", 0, 0, 20000,
     kAlive},
    {"slow reply", R"([{"Mode": "slow", "Requests": [1], "DelayMs": 1500}])", 300, 0, true, L"2 problems found", 2,
     1500, 20000, kAlive},
    {"progress that stays at 40",
     R"([{"Mode": "text", "Requests": [5], "Text": "[{\"ModuleRequest\":5,\"ResultLevel\":40}]"}])", 300, 0, true,
     L"2 problems found", 2, 0, 20000, kAlive},
    {"random progress replies", R"([{"Mode": "random", "Requests": [5], "Length": 300, "Seed": 3}])", 300, 0, true,
     L"2 problems found", 2, 0, 20000, kAlive},
};

TEST(AgentFaults, EveryRunEndsAndTheInstanceStaysUsable)
{
    testsupport::KillAllAgents();
    int tried = 0, ended = 0;
    for (const FaultCase& c : kCases) {
        SCOPED_TRACE(c.name);
        AgentSuite suite(L"fault");
        suite.WriteScenario(c.faults, c.checkMs);
        ASSERT_TRUE(suite.StartAgent());
        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        ASSERT_NE(module, nullptr);

        testsupport::Thread killer;
        if (c.killAfterMs) {
            HANDLE process = suite.agent.hProcess;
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
        EXPECT_EQ(suite.AgentExit(c.answered ? 0 : 5000), c.agentExit);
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
        suite.KillAgent();
        testsupport::KillAllAgents();  // one the module may have started
    }
    std::printf("RELIABILITY agent-faults: %d faults tried, %d runs ended, host alive\n", tried, ended);
}

// A resolve meets the same faults on its own request type.
TEST(AgentFaults, AResolveWhoseAgentCrashesRunsLocally)
{
    testsupport::KillAllAgents();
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
    testsupport::KillAllAgents();
}

}  // namespace
