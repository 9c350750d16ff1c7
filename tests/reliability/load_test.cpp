// Sixteen host threads create, run, query and destroy instances at once,
// half of them against the stand-in agent and half on the local procedure;
// afterwards the process holds as many handles, threads and as much memory
// as before (within a small margin), and every result belongs together.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;
using testsupport::HostProgress;

constexpr int kThreads = 16;
constexpr int kRounds = 2;
constexpr int kIterations = 3;        // per thread and round
constexpr DWORD kTimeCapMs = 120000;  // no new iteration after this
constexpr int kAnswers = 4;
// Margins: Wine and the C runtime keep a few handles and pages of their own.
constexpr DWORD kHandleMargin = 24;
constexpr long kThreadMargin = 2;
constexpr long long kMemoryMargin = 1 << 20;           // second round against the first, at least
constexpr SIZE_T kFirstRoundMemoryMargin = 16u << 20;  // first round against the start

struct Usage {
    DWORD handles = 0;
    long threads = 0;
    SIZE_T memory = 0;
};

long ThreadCount()
{
    long count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Wine answers GetProcessHandleCount with 0: then the table is probed,
// handle value by handle value.
DWORD HandleCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return count;
    count = 0;
    for (ULONG_PTR value = 4; value < (1u << 18); value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++count;
    }
    return count;
}

Usage Measure()
{
    Usage usage;
    usage.handles = HandleCount();
    usage.threads = ThreadCount();
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        usage.memory = counters.PagefileUsage;
    return usage;
}

// Answers the agent gives in turn: level k goes with text, description and
// details k, so a result made of parts of two replies shows.
std::string Replies()
{
    std::string texts;
    for (int k = 1; k <= kAnswers; ++k) {
        const std::string n = std::to_string(k);
        texts += std::string(k > 1 ? "," : "") + "\"[{\\\"ModuleRequest\\\":1,\\\"ResultLevel\\\":" + n +
                 ",\\\"ResultText\\\":\\\"answer " + n + "\\\",\\\"ResultDescription\\\":\\\"description " + n +
                 "\\\",\\\"ResultDetails\\\":\\\"details " + n + "\\\"}]\"";
    }
    return R"([{"Mode": "text", "Requests": [1], "Texts": [)" + texts + "]}]";
}

struct Tally {
    std::atomic<int> remote{0}, local{0}, runs{0}, mixed{0}, created{0};
};

// One iteration: create, run, query, destroy. False when a result is off.
bool Iterate(AgentSuite& suite, bool remote, const std::wstring& nobody, Tally& tally, std::string* why)
{
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    if (module == nullptr) {
        *why = "no instance";
        return false;
    }
    ++tally.created;
    const int before = AgentSuite::State(module);
    if (remote)
        suite.check(module, nullptr, 0, 0);
    else
        suite.check(module, nobody.c_str(), static_cast<int>(nobody.size()), 0);
    ++tally.runs;
    const std::wstring text = suite.Text(module);
    const double level = suite.resultLevel(module);
    const std::wstring description = AgentSuite::SlotText(module, CORVID_SLOT_GetResultDescription);
    const std::wstring details = AgentSuite::SlotText(module, CORVID_SLOT_GetResultDetails);
    const int state = AgentSuite::State(module);
    suite.Destroy(module);

    bool sound;
    if (remote) {
        const int k = static_cast<int>(level);
        const std::wstring n = std::to_wstring(k);
        sound = k >= 1 && k <= kAnswers && level == k && text == L"answer " + n &&
                description == L"description " + n && details == L"details " + n && state == before;
        ++tally.remote;
    } else {
        sound = text.empty() && level == 0.0 && description.empty() && details.empty() && state == 1;
        ++tally.local;
    }
    if (!sound) {
        ++tally.mixed;
        *why = std::string(remote ? "remote" : "local") + " run: state " + std::to_string(state) + ", level " +
               std::to_string(level) + ", text '" + testsupport::Narrow(text) + "', description '" +
               testsupport::Narrow(description) + "'";
    }
    return sound;
}

TEST(Load, SixteenHostThreadsLeaveNothingBehindAndNoResultIsMixed)
{
    AgentSuite suite(L"load");
    suite.WriteScenario(Replies(), 300);
    ASSERT_TRUE(suite.StartAgent());
    ASSERT_TRUE(suite.Load());
    const std::wstring nobody = L"NoAgent" + std::to_wstring(GetCurrentProcessId());

    // Warm-up: libraries, caches and the runtime's pools are in place.
    Tally warm;
    std::string why;
    ASSERT_TRUE(Iterate(suite, true, nobody, warm, &why)) << why;
    ASSERT_TRUE(Iterate(suite, false, nobody, warm, &why)) << why;
    Sleep(1000);
    const Usage initial = Measure();

    // Two rounds: the first fills whatever pools the load needs (Wine's heap
    // checks make them larger), the second must not grow beyond the first.
    Tally tally;
    std::vector<std::string> failures(kThreads);
    Usage peak, afterRound[kRounds];
    DWORD took = 0;
    for (int round = 0; round < kRounds; ++round) {
        const DWORD began = GetTickCount();
        std::vector<testsupport::Thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kIterations && GetTickCount() - began < kTimeCapMs; ++i) {
                    std::string reason;
                    // Every thread takes both roads, the halves in opposite order.
                    const bool remote = ((t + i) % 2) == 0;
                    if (!Iterate(suite, remote, nobody, tally, &reason) && failures[t].empty())
                        failures[t] = "round " + std::to_string(round) + " thread " + std::to_string(t) +
                                      " iteration " + std::to_string(i) + ": " + reason;
                }
            });
        }
        // The counts are taken under load too, to show they see the load.
        std::atomic<bool> done{false};
        testsupport::Thread sampler([&] {
            while (!done) {
                const Usage now = Measure();
                peak.handles = std::max(peak.handles, now.handles);
                peak.threads = std::max(peak.threads, now.threads);
                Sleep(200);
            }
        });
        for (testsupport::Thread& thread : threads)
            thread.join();
        done = true;
        sampler.join();
        took += GetTickCount() - began;

        // Threads of the module end when their instance does; give Wine a moment.
        const Usage reference = round == 0 ? initial : afterRound[0];
        Usage now = Measure();
        for (int wait = 0; wait < 20 && (now.handles > reference.handles + kHandleMargin ||
                                         now.threads > reference.threads + kThreadMargin);
             ++wait) {
            Sleep(250);
            now = Measure();
        }
        afterRound[round] = now;
        std::printf("after round %d: %lu handles, %ld threads, %lu bytes\n", round + 1,
                    static_cast<unsigned long>(now.handles), now.threads, static_cast<unsigned long>(now.memory));
    }
    for (const std::string& failure : failures)
        EXPECT_TRUE(failure.empty()) << failure;

    const Usage& start = afterRound[0];
    const Usage& end = afterRound[kRounds - 1];
    std::printf("usage before: %lu handles, %ld threads, %lu bytes; under load: up to %lu handles, %ld threads\n",
                static_cast<unsigned long>(initial.handles), initial.threads,
                static_cast<unsigned long>(initial.memory), static_cast<unsigned long>(peak.handles), peak.threads);
    EXPECT_GT(peak.threads, initial.threads + kThreads) << "the thread count sees the host threads";
    EXPECT_GT(peak.handles, initial.handles) << "the handle count sees the instances' handles";
    for (const Usage* after : {&afterRound[0], &afterRound[kRounds - 1]}) {
        EXPECT_LE(after->handles, initial.handles + kHandleMargin);
        EXPECT_LE(after->threads, initial.threads + kThreadMargin);
    }
    EXPECT_LE(afterRound[0].memory, initial.memory + kFirstRoundMemoryMargin);
    // A leak grows each round by about as much; pools grow less and less.
    const long long firstGrowth = static_cast<long long>(start.memory) - static_cast<long long>(initial.memory);
    const long long secondGrowth = static_cast<long long>(end.memory) - static_cast<long long>(start.memory);
    EXPECT_LE(secondGrowth, std::max<long long>(kMemoryMargin, firstGrowth / 2))
        << "the second round grew the memory as much as the first: a leak";
    EXPECT_EQ(tally.runs.load(), kRounds * kThreads * kIterations) << "the time cap cut the load short";
    EXPECT_EQ(suite.AgentExit(0), static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), tally.remote.load() + 1) << "every remote run reached the agent";
    std::printf("RELIABILITY load: %d threads, %d instances, %d runs (%d remote, %d local) in %lu ms, %d mixed or "
                "lost; second round against the first: handles %+ld, threads %+ld, memory %+ld KiB; first round "
                "against the start: memory %+ld KiB\n",
                kThreads, tally.created.load(), tally.runs.load(), tally.remote.load(), tally.local.load(),
                static_cast<unsigned long>(took), tally.mixed.load(),
                static_cast<long>(end.handles) - static_cast<long>(start.handles), end.threads - start.threads,
                (static_cast<long>(end.memory) - static_cast<long>(start.memory)) / 1024,
                (static_cast<long>(start.memory) - static_cast<long>(initial.memory)) / 1024);
    suite.Unload();
}

}  // namespace
