// No code of an unverified file runs, however the path is redirected while
// loaders check and load it: the library file, or its whole folder, keeps
// being swapped with a library whose start-up code counts that it ran,
// while 32 threads make loaders on the path.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "ipc/IpcLoader.h"
#include "shared/TrustedLibrary.h"
#include "win/Unique.h"
#include "support/Paths.h"
#include "support/Rotator.h"
#include "support/TempDir.h"
#include "support/Thread.h"

namespace {

using ipc::IpcLoader;

// Gives the host path of a file in the named fixture folder. The separator is added by hand, after
// HostPath has converted the folder.
std::wstring Fixture(const char* caseName, const wchar_t* file = L"rly_ipc32.dll")
{
    return testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/" + caseName) + L"\\" + file;
}

// The count the marker library's TLS callback and DllMain add to.
class MarkerRuns {
public:
    // Opens a small block of shared memory holding one LONG, under a name that includes the
    // process id, so that test processes running side by side do not share a count. New memory of
    // this kind starts at zero.
    MarkerRuns()
    {
        wchar_t name[64];
        std::swprintf(name, 64, L"CorvidMarkerRuns-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
        mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name));
        runs_ = mapping_ ? static_cast<LONG volatile*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)))
                         : nullptr;
    }
    // The view is released here, before the mapping_ member closes its handle, since members are
    // destroyed after this body.
    ~MarkerRuns()
    {
        if (runs_)
            UnmapViewOfFile(const_cast<LONG*>(runs_));
    }
    bool ready() const { return runs_ != nullptr; }
    // Gives -1 when there is no view, so a failed mapping cannot pass for a count of 0.
    LONG count() const { return runs_ ? *runs_ : -1; }
    // Needs ready() to be true, as the pointer is not checked here. SetUp asserts that first.
    void reset() { InterlockedExchange(runs_, 0); }

private:
    win::UniqueHandle mapping_;
    LONG volatile* runs_ = nullptr;
};

// Ends the process with the stuck case's name instead of hanging CI.
class Watchdog {
public:
    Watchdog(const char* name, DWORD limitMs) : name_(name), limitMs_(limitMs), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        // Started in the body, when the event and the limit it reads are already initialized.
        thread_ = testsupport::Thread([this] {
            // Anything but a set event ends the process, so a failed wait is treated like a
            // timeout.
            if (WaitForSingleObject(done_.get(), limitMs_) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "WATCHDOG: %s did not finish within %lu ms\n", name_,
                             static_cast<unsigned long>(limitMs_));
                // TerminateProcess does not flush C streams, so the message has to be pushed out
                // first.
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        });
    }
    ~Watchdog()
    {
        // Must come before join(): otherwise the thread would wait out the full limit and then end
        // the process.
        SetEvent(done_.get());
        thread_.join();
    }

private:
    // Only the pointer is kept, so the name must outlive the watchdog, as a string literal does.
    const char* name_;
    DWORD limitMs_;
    win::UniqueEvent done_;
    testsupport::Thread thread_;
};

// Reads the headers of the image as mapped in memory, not the file on disk, because the path may
// already lead elsewhere. It reports whether a signature entry is present and does not verify the
// signature.
bool LoadedCopyIsSigned(HMODULE module)
{
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    // e_lfanew is the offset from the image base to the NT headers. The 32-bit layout is assumed,
    // and the directory table lies elsewhere in a 64-bit image.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}

// Every round ends in exactly one of the three outcomes, so they add up to rounds.
struct RaceResult {
    int rounds = 0;
    int trustedLoads = 0;
    int otherLoads = 0;
    int refused = 0;
};

// 2,000 loaders on the path from 32 threads.
RaceResult Race(const std::wstring& path)
{
    constexpr int kThreads = 32;
    constexpr int kRounds = 2000;
    std::atomic<int> next{0};
    std::atomic<int> trusted{0}, other{0}, refused{0};
    std::vector<testsupport::Thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // The shared counter hands out the rounds. Each thread stops at its first number of
            // 2000 or more, so 2000 rounds are made although the counter ends at 2032.
            while (next.fetch_add(1) < kRounds) {
                IpcLoader loader(path);
                if (!loader.IsLoaded()) {
                    refused.fetch_add(1);
                    continue;
                }
                // Looks up the module without taking a reference. The loader of this round is
                // still alive and keeps it loaded while its headers are read.
                HMODULE loaded = GetModuleHandleW(path.c_str());
                if (loaded != nullptr && LoadedCopyIsSigned(loaded) && loader.GetClient() != nullptr)
                    trusted.fetch_add(1);
                else
                    other.fetch_add(1);
            }
        });
    // All threads must end before the totals are read and before the locals they captured by
    // reference go away.
    for (auto& thread : threads)
        thread.join();
    return RaceResult{kRounds, trusted.load(), other.load(), refused.load()};
}

class SwapRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runs.ready());
        // The marker counts when it is loaded plainly: the count can show a run.
        {
            const win::UniqueModule plain(LoadLibraryW(Fixture("marker", L"rly_marker.dll").c_str()));
            ASSERT_TRUE(plain) << GetLastError();
        }
        // One load adds 1 from the TLS callback and 1 from DllMain. The module has been unloaded
        // by now, so the 2 also shows that unloading adds nothing.
        ASSERT_EQ(runs.count(), 2) << "the marker's TLS callback and DllMain both count";
        runs.reset();
    }

    MarkerRuns runs;
    testsupport::ScopedTempDir folder{L"swaprace"};
};

// Both variants: the modules\common folder renamed in turn with a folder
// holding the marker as rly_ipc32.dll, and the file itself renamed in turn
// with the marker beside it.
TEST_F(SwapRace, ARedirectedPathRunsNoCodeOfTheOtherFile)
{
    // One limit of 480,000 ms, eight minutes, covers both cases together.
    Watchdog watchdog("SwapRace.ARedirectedPathRunsNoCodeOfTheOtherFile", 480000);
    const std::wstring common = folder / L"modules\\common";
    const std::wstring path = common + L"\\rly_ipc32.dll";
    const struct {
        const char* label;
        std::wstring marker;  // where the marker is put
        std::wstring a, b, spare;
    } cases[] = {
        {"folder swap", folder / L"modules\\planted\\rly_ipc32.dll", common, folder / L"modules\\planted",
         folder / L"modules\\spare"},
        {"file swap", common + L"\\planted.dll", path, common + L"\\planted.dll", common + L"\\spare.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case may leave the marker and the signed file in swapped places, so each
        // case starts from an empty tree.
        testsupport::RemoveTree(folder / L"modules");
        testsupport::CopyFileTo(Fixture("trusted"), path);
        testsupport::CopyFileTo(Fixture("marker", L"rly_marker.dll"), c.marker);
        runs.reset();
        // The statistics are running totals, so the report below prints the difference between two
        // snapshots.
        const shared::TrustedLoadCounts before = shared::TrustedLoadStatistics();

        testsupport::Rotator rotator(c.a, c.b, c.spare);
        const RaceResult result = Race(path);
        // The swapping ends before its counters and the marker count are read.
        rotator.Stop();

        const shared::TrustedLoadCounts after = shared::TrustedLoadStatistics();
        std::printf("%s: %d rounds, %d rotations (%d renames refused), %d trusted loads, %d other loads, "
                    "%d refused; %ld signature checks, %ld verdicts reused, %ld mappings refused before their "
                    "code ran; marker ran %ld times\n",
                    c.label, result.rounds, rotator.rotations(), rotator.refusedRenames(), result.trustedLoads,
                    result.otherLoads, result.refused, after.signatureChecks - before.signatureChecks,
                    after.verdictsReused - before.verdictsReused, after.mappingsRefused - before.mappingsRefused,
                    static_cast<long>(runs.count()));
        EXPECT_EQ(runs.count(), 0) << "code of the planted library ran in this process";
        EXPECT_EQ(result.otherLoads, 0) << "a loader holds a library that is not the signed file";
        // This and the next check keep the test from passing idly: with no rotation, or with every
        // load refused, the marker would stay at 0 as well.
        EXPECT_GT(rotator.rotations(), 0) << "the path was redirected while loading";
        EXPECT_GT(result.trustedLoads, 0) << "the signed library still loads between swaps";
    }
}

}  // namespace
