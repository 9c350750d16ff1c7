// Allocation-failure sweep: one host scenario (alloc_failure_host.exe) run
// with its N-th allocation in the module failing, for every N until a run
// sees no failure, each N in a fresh process, four at a time, with the
// stand-in agent serving the suite and with no agent at all. Every run must
// end honestly: the result a host reads is the right one, or the state says
// the run did not complete and the earlier result is whole; no state
// "running" after a call, no callback after a call returned, no crash, no
// hang (each process has a watchdog), and after the unload the process has
// every heap byte and handle back that the measured cycle took. A second
// sweep fails every allocation from the N-th on: the process must still not
// abort, nor keep anything.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;

// Hosts mostly wait (a run without an agent waits out its start): more of
// them than cores keeps the sweep short.
constexpr int kParallel = 8;
constexpr DWORD kWatchdogMs = 90000;
// More allocations than this are sampled evenly, from an offset that
// changes from run to run: the sweep's wall time stays a few minutes (a
// run without an agent waits out the agent's start twice, 10 s), and
// successive runs cover every N.
constexpr int kMaxRunsPerPath = 100;
constexpr int kOnwardRuns = 20;
// Runs beyond the counted allocations, up to twice the count.
constexpr int kBeyondRuns = 8;

// What a load-to-unload cycle with nothing failing leaves in the process
// after the host's warm-up cycle, as measured on both paths: not a byte, not
// a handle (each sweep prints the figure of its run with nothing failing).
constexpr long long kKeptBytesAllowance = 0;
constexpr long kKeptHandlesAllowance = 0;

// Wine's heap checks hold freed blocks back and give them up in bursts:
// the heap figure tells nothing then, the handle figure still does.
bool HeapChecksOn()
{
    const char* heapCheck = std::getenv("CORVID_HEAPCHECK");
    return heapCheck && std::strcmp(heapCheck, "1") == 0;
}

using Readings = std::map<std::string, std::string>;

struct HostRun {
    int failAt = 0;
    bool ended = false;
    DWORD exitCode = 0;
    Readings values;
    std::string output;
};

Readings Parse(const std::string& output)
{
    Readings values;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        at = end + 1;
    }
    return values;
}

std::string Get(const Readings& values, const std::string& key)
{
    const auto found = values.find(key);
    return found == values.end() ? std::string("?") : found->second;
}

HostRun RunHost(const std::wstring& module, const std::wstring& folder, int failAt, bool onward)
{
    const std::wstring command = L"\"" + testsupport::BinFile(L"alloc_failure_host.exe") + L"\" \"" + module +
                                 L"\" " + std::to_wstring(failAt) + (onward ? L" 1" : L" 0");
    const testsupport::ProcessRun run = testsupport::RunCaptured(command, folder, kWatchdogMs);
    HostRun result;
    result.failAt = failAt;
    result.ended = run.started && run.ended;
    result.exitCode = run.exitCode;
    result.output = run.output;
    result.values = Parse(run.output);
    return result;
}

// The results a step leaves: level and the three texts, together.
std::string ResultOf(const Readings& values, const std::string& step)
{
    return Get(values, step + ".level") + "|" + Get(values, step + ".text") + "|" +
           Get(values, step + ".description") + "|" + Get(values, step + ".details");
}

struct Verdict {
    Verdict(std::string kindOf, bool honestly, std::string detailOf = std::string())
        : kind(std::move(kindOf)), honest(honestly), detail(std::move(detailOf))
    {
    }
    std::string kind;  // the class counted
    bool honest;
    std::string detail;  // shown beside the run's N when it is not honest
};

// One step against the reference run's. Before: the state and result the
// step found. A remote answer leaves the state as it was and stores the
// agent's result; a local run ends in its finished state; a run that did
// not complete ends in its aborted state; the last two keep the result.
Verdict JudgeStep(const Readings& run, const Readings& reference, bool agentRunning, const std::string& step,
                  int beforeState, const std::string& beforeResult, int finished, int aborted)
{
    const std::string stateText = Get(run, step + ".state");
    if (stateText == "?")
        return {"no " + step + " result", false};
    const int state = std::atoi(stateText.c_str());
    const std::string result = ResultOf(run, step);
    const std::string json = Get(run, step + ".subresults");
    if (json != "[]" && json != "!none")
        return {step + ": sub-results wrong", false};
    if (state == 5 || state == 6)
        return {step + ": still running after the call", false};
    if (state == finished && result == beforeResult)
        return {step + ": ran locally", true};
    if (state == aborted && result == beforeResult)
        return {step + ": did not complete, said so", true};
    if (agentRunning && state == beforeState && result == ResultOf(reference, step))
        return {step + ": answered by the agent", true};
    return {step + ": TOLD SUCCESS WHILE WRONG", false};
}

// What the process had not got back after the unload, against what the
// cycle with nothing failing keeps.
Verdict JudgeKept(const Readings& run)
{
    const std::string bytesText = Get(run, "kept.bytes");
    const std::string handlesText = Get(run, "kept.handles");
    if (bytesText == "?" || handlesText == "?")
        return {"no figures at unload", false};
    const long long bytes = std::atoll(bytesText.c_str());
    const long handles = std::atol(handlesText.c_str());
    const std::string types = Get(run, "kept.handle.types");
    const std::string handlesShown = handlesText + " handles" + (types == "?" ? "" : ": " + types);
    if (HeapChecksOn())
        return handles <= kKeptHandlesAllowance ? Verdict{"no handle kept at unload", true}
                                                : Verdict{"KEPT AT UNLOAD", false, handlesShown};
    if (bytes <= kKeptBytesAllowance && handles <= kKeptHandlesAllowance)
        return {"nothing kept at unload", true};
    return {"KEPT AT UNLOAD", false, bytesText + " bytes, " + handlesShown};
}

std::vector<Verdict> Judge(const HostRun& run, const Readings& reference, bool agentRunning)
{
    if (!run.ended)
        return {{"HANG (watchdog)", false}};
    if (run.exitCode == 3)
        return {{"ABORT (exit 3)", false}};
    if (run.exitCode != 0 || Get(run.values, "end") != "1")
        return {{"CRASH (exit " + std::to_string(run.exitCode) + ")", false}};
    std::vector<Verdict> verdicts;
    if (Get(run.values, "late") != "0")
        verdicts.push_back({"CALLBACK AFTER THE CALL RETURNED", false});
    verdicts.push_back(JudgeKept(run.values));
    if (Get(run.values, "load") != "ok") {
        verdicts.push_back({"load refused", true});
        return verdicts;
    }
    if (Get(run.values, "create") != "ok") {
        verdicts.push_back({"create refused", true});
        return verdicts;
    }
    // A fresh instance: state 0, no result.
    const std::string fresh = "0|||";
    verdicts.push_back(JudgeStep(run.values, reference, agentRunning, "check", 0, fresh, 1, 3));
    const int afterCheck = std::atoi(Get(run.values, "check.state").c_str());
    verdicts.push_back(
        JudgeStep(run.values, reference, agentRunning, "resolve", afterCheck, ResultOf(run.values, "check"), 2, 4));
    return verdicts;
}

class AllocationFailure : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        suite_.WriteScenario("[]", 50, 50);
        if (GetParam()) {
            ASSERT_TRUE(suite_.StartAgent());
        } else {
            // No agent to start: every run is the module's own.
            DeleteFileW((suite_ / L"Vigilo.exe").c_str());
        }
        reference_ = RunHost(suite_.ModuleFile(), suite_.Root(), 0, false);
        ASSERT_TRUE(reference_.ended && reference_.exitCode == 0) << reference_.output;
        ASSERT_EQ(Get(reference_.values, "late"), "0") << reference_.output;
        if (GetParam()) {
            ASSERT_EQ(Get(reference_.values, "check.text"), "2 problems found") << reference_.output;
            ASSERT_EQ(Get(reference_.values, "resolve.text"), "All problems resolved") << reference_.output;
        } else {
            ASSERT_EQ(Get(reference_.values, "check.state"), "1") << reference_.output;
            ASSERT_EQ(Get(reference_.values, "resolve.state"), "2") << reference_.output;
        }
        allocations_ = std::atoi(Get(reference_.values, "allocs").c_str());
        ASSERT_GT(allocations_, 0) << "the hook counted nothing: is this the test build?\n" << reference_.output;
        std::printf("nothing failing: kept %s bytes, %s handles at unload%s\n", Get(reference_.values, "kept.bytes").c_str(),
                    Get(reference_.values, "kept.handles").c_str(),
                    HeapChecksOn() ? " (heap checks on: the heap figure is not asserted)" : "");
        const Verdict kept = JudgeKept(reference_.values);
        EXPECT_TRUE(kept.honest) << "with nothing failing: " << kept.detail << "\n" << reference_.output;
    }

    // Runs the hosts for the given N, kParallel at a time; results in order.
    std::vector<HostRun> Sweep(const std::vector<int>& failAts, bool onward)
    {
        std::vector<HostRun> runs(failAts.size());
        volatile LONG next = -1;
        std::vector<testsupport::Thread> workers;
        for (int w = 0; w < kParallel; ++w) {
            workers.emplace_back([&] {
                for (;;) {
                    const LONG i = InterlockedIncrement(&next);
                    if (i >= static_cast<LONG>(failAts.size()))
                        return;
                    runs[i] = RunHost(suite_.ModuleFile(), suite_.Root(), failAts[i], onward);
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
        return runs;
    }

    // Judges every run, prints the counts per class and names the first
    // runs of each dishonest class, with where their failed allocation was
    // made (module+offset: addr2line on the test build's DLL names it).
    void Report(const std::vector<HostRun>& runs, const char* title)
    {
        std::map<std::string, int> counts;
        std::map<std::string, std::vector<std::pair<int, std::string>>> bad;
        for (const HostRun& run : runs) {
            for (const Verdict& verdict : Judge(run, reference_.values, GetParam())) {
                ++counts[verdict.kind];
                if (!verdict.honest)
                    bad[verdict.kind].push_back({run.failAt, verdict.detail});
            }
        }
        std::printf("%s (%s, %d allocations counted, %zu runs):\n", title,
                    GetParam() ? "agent running" : "agent absent", allocations_, runs.size());
        for (const auto& [kind, count] : counts)
            std::printf("  %-48s %d\n", kind.c_str(), count);
        for (const auto& [kind, failAts] : bad) {
            std::string list;
            for (size_t i = 0; i < failAts.size() && i < 40; ++i) {
                list += " " + std::to_string(failAts[i].first);
                if (!failAts[i].second.empty())
                    list += " (" + failAts[i].second + ")";
            }
            if (failAts.size() > 40)
                list += " and " + std::to_string(failAts.size() - 40) + " more";
            auto runAt = [&](int failAt) -> const HostRun& {
                return *std::find_if(runs.begin(), runs.end(), [&](const HostRun& run) { return run.failAt == failAt; });
            };
            std::string where;
            for (size_t i = 0; i < failAts.size() && i < 5; ++i)
                where += "\n  N = " + std::to_string(failAts[i].first) + ":" +
                         Get(runAt(failAts[i].first).values, "failed.where");
            ADD_FAILURE() << kind << " at N =" << list << "\nthe failed allocation was made at:" << where
                          << "\nfirst run's output:\n"
                          << runAt(failAts.front().first).output;
        }
    }

    // Every N up to the count, or an even sample of them when there are
    // more than the cap; the stride starts at an offset that changes from
    // run to run, so that the whole range is covered over time.
    std::vector<int> Sample(int count) const
    {
        std::vector<int> failAts;
        const int stride = (count + kMaxRunsPerPath - 1) / kMaxRunsPerPath;
        const int offset = stride > 1 ? static_cast<int>(GetTickCount() % static_cast<DWORD>(stride)) : 0;
        for (int n = 1 + offset; n <= count; n += stride)
            failAts.push_back(n);
        if (stride > 1)
            std::printf("%d allocations: every %d-th N from %d\n", count, stride, 1 + offset);
        return failAts;
    }

    AgentSuite suite_{GetParam() ? L"afr" : L"afa"};
    HostRun reference_;
    int allocations_ = 0;
};

TEST_P(AllocationFailure, EveryRunEndsHonestWhenTheNthAllocationFails)
{
    std::vector<HostRun> runs = Sweep(Sample(allocations_), false);
    // Threads and the agent's start make the count vary from run to run (by
    // a fifth under load): beyond it, up to twice the count, until a run
    // sees no failure.
    std::vector<int> beyond;
    for (int k = 1; k <= kBeyondRuns; ++k)
        beyond.push_back(allocations_ + allocations_ * k / kBeyondRuns);
    const std::vector<HostRun> extra = Sweep(beyond, false);
    runs.insert(runs.end(), extra.begin(), extra.end());
    Report(runs, "One allocation fails");
    EXPECT_TRUE(std::any_of(extra.begin(), extra.end(),
                            [](const HostRun& run) { return Get(run.values, "failed") == "0"; }))
        << "every run up to N = " << beyond.back() << " saw a failure; the last:\n"
        << extra.back().output;
}

TEST_P(AllocationFailure, NoAbortWhenEveryAllocationFromTheNthOnFails)
{
    // A sample: the point is the process's end, not each step.
    std::vector<int> failAts;
    const int stride = std::max(1, allocations_ / kOnwardRuns);
    for (int n = 1; n <= allocations_; n += stride)
        failAts.push_back(n);
    Report(Sweep(failAts, true), "Every allocation from the N-th on fails");
}

INSTANTIATE_TEST_SUITE_P(Paths, AllocationFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AgentRunning" : "AgentAbsent";
                         });

}  // namespace
