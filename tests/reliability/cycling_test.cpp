// A host that creates the module each time its window opens, or loads and
// unloads it for every run, keeps going for days: what one cycle takes, it
// must give back. Heap bytes in use (every heap of the process, walked) and
// open handles are measured after a few warm-up cycles and again after a
// few hundred; a block or a handle kept per cycle shows as hundreds. Nothing
// of ours is linked in, so that every shipped DLL really unloads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Paths.h"
#include "support/ProcessFigures.h"
#include "support/ShippedUse.h"

namespace {

using testsupport::Shipped;

constexpr int kWarmUp = 10;
constexpr int kCycles = 300;
// What may grow in all the cycles together without anything being kept
// per cycle: the system's own caches settling (a few hundred bytes in a
// run). One 100-byte block a cycle would exceed it three times over.
constexpr long long kHeapAllowance = 8 * 1024;
constexpr long kHandleAllowance = 2;
// A cycle takes milliseconds; one that has not ended by then is stuck.
constexpr DWORD kWatchdogMs = 240000;

// The case under way, for the watchdog's message.
volatile const char* currentCase = "start-up";
HANDLE watchdogDone = nullptr;

DWORD WINAPI WatchdogThread(void* started)
{
    SetEvent(static_cast<HANDLE>(started));
    if (WaitForSingleObject(watchdogDone, kWatchdogMs) == WAIT_OBJECT_0)
        return 0;
    std::printf("STUCK: %s did not end within %lu ms\n", const_cast<const char*>(currentCase),
                static_cast<unsigned long>(kWatchdogMs));
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

// Arms the watchdog for one test.
class Watched {
public:
    explicit Watched(const char* name)
    {
        currentCase = name;
        watchdogDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &WatchdogThread, started, 0, nullptr);
        // Running before the case begins: a thread that starts while a
        // stuck load holds the loader's lock would never get to run.
        WaitForSingleObject(started, kWatchdogMs);
        CloseHandle(started);
    }
    ~Watched()
    {
        SetEvent(watchdogDone);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(watchdogDone);
        watchdogDone = nullptr;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    HANDLE thread_ = nullptr;
};

using testsupport::Figures;
using testsupport::Measure;

void ExpectFlat(const char* what, const Figures& before, const Figures& after)
{
    const long long heapGrowth = after.heap - before.heap;
    const long handleGrowth = after.handles - before.handles;
    std::printf("%s: heap %lld -> %lld bytes in use (%+lld, %.1f per cycle), handles %ld -> %ld (%+ld) over %d "
                "cycles; allowed %+lld bytes, %+ld handles\n",
                what, before.heap, after.heap, heapGrowth, static_cast<double>(heapGrowth) / kCycles,
                before.handles, after.handles, handleGrowth, kCycles, kHeapAllowance, kHandleAllowance);
    std::fflush(stdout);
    EXPECT_GT(before.handles, 0) << "no handle was counted: the count cannot tell anything";
    // Wine's heap checks hold freed blocks back for their own checks and
    // give them up in bursts: the figure swings by megabytes either way and
    // tells nothing then. The pass without them asserts it.
    const char* heapCheck = std::getenv("CORVID_HEAPCHECK");
    if (heapCheck && std::strcmp(heapCheck, "1") == 0)
        std::printf("%s: heap checks on, heap figure not asserted\n", what);
    else
        EXPECT_LE(heapGrowth, kHeapAllowance) << what;
    EXPECT_LE(handleGrowth, kHandleAllowance) << what;
}

// Instances created and destroyed while the DLL stays loaded: the first of
// the instances loads the logger and styler, the last gives them back.
TEST(Cycling, CreateAndDestroyWithTheModuleKeptLoadedKeepNothing)
{
    Watched watchdog("create/destroy with the module kept loaded");
    testsupport::LoadedLibrary loaded{LoadLibraryW(L"CorvidRemoteModule.dll")};
    ASSERT_NE(loaded.library, nullptr) << GetLastError();
    for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i)
        testsupport::UseModule(loaded.library);
    ASSERT_FALSE(HasFatalFailure());
    const Figures before = Measure();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
        testsupport::UseModule(loaded.library);
    const Figures after = Measure();
    ASSERT_FALSE(HasFatalFailure());
    ExpectFlat("CorvidRemoteModule.dll create/destroy", before, after);
}

class LoadCycles : public ::testing::TestWithParam<Shipped> {};

TEST_P(LoadCycles, LoadUseAndUnloadKeepNothing)
{
    const Shipped& dll = GetParam();
    const std::string name = testsupport::Narrow(dll.file);
    const std::string what = name + " load/use/unload";
    Watched watchdog(what.c_str());
    // The first cycles load system DLLs that stay for the process.
    for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i)
        testsupport::LoadUseUnload(dll, i);
    ASSERT_FALSE(HasFatalFailure());
    const Figures before = Measure();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
        testsupport::LoadUseUnload(dll, i);
    const Figures after = Measure();
    ASSERT_FALSE(HasFatalFailure());
    ExpectFlat(what.c_str(), before, after);
}

INSTANTIATE_TEST_SUITE_P(Shipped, LoadCycles, ::testing::ValuesIn(testsupport::kShippedDlls),
                         testsupport::ShippedTestName);

}  // namespace
