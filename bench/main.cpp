// The benchmark program: a calibration loop, then each case against its
// reference, measured in this same process run. Figures are read as ratios.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "Cases.h"
#include "Harness.h"
#include "framework/AgentProgram.h"
#include "osal/KxStringBlockPool.h"

#ifndef CORVID_BENCH_BUILD_TYPE
// Stands in when the build passes no value, so the report still compiles and prints "unknown" in
// that place.
#define CORVID_BENCH_BUILD_TYPE "unknown"
#endif
#ifndef CORVID_BENCH_CORE_FLAGS
#define CORVID_BENCH_CORE_FLAGS "unknown"
#endif
#ifndef CORVID_BENCH_OWN_FLAGS
#define CORVID_BENCH_OWN_FLAGS "unknown"
#endif

namespace bench {

// The settings object is created at the first call, and every caller gets the same one. wmain
// writes the options into it before a case starts, so what a case reads is already final.
Settings& Config()
{
    static Settings settings;
    return settings;
}

// The unit is chosen from the unrounded value: 999 stays "999.0 ns", 1000 becomes "1.00 us" and
// 1250000 becomes "1.25 ms".
std::string FormatTime(double ns)
{
    char text[64];
    if (ns < 1e3)
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    else if (ns < 1e6)
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    return text;
}

// Above 1 means ours took longer: 150 against 100 gives "1.50x". A reference of zero or less has
// no meaningful ratio and must not reach the division.
std::string FormatRatio(double ours, double reference)
{
    if (reference <= 0.0)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ours / reference);
    return text;
}

void Row(const std::vector<std::string>& cells)
{
    std::string line = "|";
    for (const std::string& cell : cells)
        line += " " + cell + " |";
    std::printf("%s\n", line.c_str());
    // Flushed per row, so finished results are visible while later cases run and survive if one of
    // them ends the process.
    std::fflush(stdout);
}

void Header(const std::vector<std::string>& cells)
{
    Row(cells);
    std::string line = "|";
    // A Markdown table needs this separator right under its heading, with one group per column:
    // two cells give "|---|---|".
    for (size_t i = 0; i < cells.size(); ++i)
        line += "---|";
    std::printf("%s\n", line.c_str());
}

std::string ToUtf8(const std::wstring& text)
{
    // The conversion call below reports failure for a length of 0, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures the bytes needed. The length is passed explicitly, so no
    // terminator is counted and the string ends up exactly as long as its text.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

namespace {

// Pure compute: a xorshift chain the compiler cannot fold.
double Calibrate()
{
    // The seed must not be zero, since xorshift never leaves zero. The state is captured by
    // reference and carries on from one operation to the next, so each depends on the one before.
    unsigned state = 2463534242u;
    return TimeOp([&] {
        // One timed operation is the whole loop, so the result is the time of 1,000 steps, as the
        // report labels it.
        for (int i = 0; i < 1000; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
        }
        Keep(state);
    });
}

bool Wanted(const char* only, const char* name)
{
    // A plain substring search without splitting at commas: "json,ipc" selects both "json" and
    // "ipc". A null list selects every case.
    return only == nullptr || std::strstr(only, name) != nullptr;
}

}  // namespace
}  // namespace bench

int wmain(int argc, wchar_t** argv)
{
    using namespace bench;
    int childExit = 0;
    // Comes before option parsing: a process started as a child ends here with its own exit code
    // and never reaches the usage error or prints a report.
    if (IsStartupChild(argc, argv, childExit))
        return childExit;
    std::wstring cpu = L"unknown CPU";
    std::wstring wine = L"";
    Paths paths;
    std::string only;
    bool traceCheck = false;
    std::string profile;
    // An option that takes a value consumes the next argument whatever it looks like. As the last
    // argument it has no value and ends in the usage message. Numbers are clamped from below, and
    // text that is no number reads as 0, so "--runs 1" and "--runs x" both give 3 runs.
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--cpu" && i + 1 < argc)
            cpu = argv[++i];
        else if (arg == L"--wine" && i + 1 < argc)
            wine = argv[++i];
        else if (arg == L"--suite" && i + 1 < argc)
            paths.suite = argv[++i];
        else if (arg == L"--agent" && i + 1 < argc)
            paths.agentProgram = argv[++i];
        else if (arg == L"--only" && i + 1 < argc)
            only = ToUtf8(argv[++i]);
        else if (arg == L"--runs" && i + 1 < argc)
            Config().runs = std::max(3, _wtoi(argv[++i]));
        else if (arg == L"--checks" && i + 1 < argc)
            Config().checks = std::max(1, _wtoi(argv[++i]));
        else if (arg == L"--profile" && i + 1 < argc)
            profile = ToUtf8(argv[++i]);
        else if (arg == L"--trace-check")
            traceCheck = true;
        else if (arg == L"--run-ms" && i + 1 < argc)
            Config().runMs = std::max(1, _wtoi(argv[++i]));
        else {
            // Goes to stderr, so that a redirected report on stdout stays free of it.
            std::fwprintf(stderr,
                          L"usage: corvid_bench [--cpu MODEL] [--wine VERSION] [--suite FOLDER] [--agent VIGILO.EXE] "
                          L"[--only json,strings,ipc,check,startup] [--runs N] [--run-ms MS] [--checks N] [--trace-check] [--profile parse4k|reply4k|build-box|build-check]\n");
            return 2;
        }
    }
    // Points into the string above, which must stay unchanged while the filter is in use. An empty
    // list becomes null, which means all cases.
    const char* filter = only.empty() ? nullptr : only.c_str();
    // Profiling wins over the trace check and the report: only the named case runs, and exit code
    // 2 tells that it did not succeed.
    if (!profile.empty()) {
        framework::AgentLock();
        return ProfileJsonCase(profile) ? 0 : 2;
    }
    if (traceCheck) {
        // Two checks and nothing else, for a trace of the module's calls.
        Config().checks = 1;
        if (!LoadIpcLibrary(paths))
            return 1;
        // No IPC case has run to supply a bare time, hence the 0.0.
        RunCheckCase(paths, 0.0);
        return 0;
    }

    // The library's process-wide objects (the KxString block pools among
    // them) come with this reference, as they do in the module.
    framework::AgentLock();
    // Asked only after the lock above is taken, because the pools come with it. The answer goes
    // into the report, as figures with and without pools are not comparable.
    const bool pools = KxOSAL::KxStringBlockPool::ForCapacity(64) != nullptr;

    SYSTEM_INFO info;
    // The native variant describes the real machine even when this is a 32-bit process on 64-bit
    // Windows.
    GetNativeSystemInfo(&info);
    std::printf("# Benchmark run\n\n");
    // The temporary strings live until the end of the full printf statement, so their c_str()
    // pointers hold for the call.
    std::printf("Machine: %s, %lu logical cores, Wine %s; build type %s\n\n", ToUtf8(cpu).c_str(),
                static_cast<unsigned long>(info.dwNumberOfProcessors), ToUtf8(wine).c_str(),
                CORVID_BENCH_BUILD_TYPE);
    std::printf("- Measured module code (the module's layers as built): %s\n", CORVID_BENCH_CORE_FLAGS);
    std::printf("- Benchmark and reference code: %s\n", CORVID_BENCH_OWN_FLAGS);
    std::printf("- KxString block pools live: %s\n", pools ? "yes" : "no");
    std::printf("- Each figure: median time per operation over %d runs of about %.0f ms each; the runs of a case and\n"
                "  its references alternate, so load elsewhere on the machine falls on them alike\n\n",
                Config().runs, Config().runMs);

    const double calibration = Calibrate();
    std::printf("Calibration (1,000 xorshift steps): %s\n\n", FormatTime(calibration).c_str());

    if (Wanted(filter, "json")) {
        RunWritingCases();
        RunParsingCases();
    }
    if (Wanted(filter, "strings"))
        RunStringCases();
    // Stays 0.0 unless the IPC cases run below; the check cases receive it.
    double bare = 0.0;
    const bool ipc = Wanted(filter, "ipc");
    const bool check = Wanted(filter, "check");
    if (ipc || check) {
        if (paths.suite.empty())
            std::printf("IPC and check cases skipped: no --suite given\n");
        else {
            // Runs for "check" alone too, since both check cases take its result. With "--only
            // check" the IPC cases therefore run as well, but not the concurrency case.
            bare = RunIpcCases(paths);
            if (ipc)
                RunIpcConcurrencyCase(paths);
            if (check) {
                RunCheckCase(paths, bare);
                RunSlowAgentCheckCase(paths, bare);
            }
        }
    }
    if (Wanted(filter, "startup")) {
        if (paths.suite.empty())
            std::printf("Start-up cases skipped: no --suite given\n");
        else
            RunStartupCases(paths);
    }
    // Skipped cases do not change the exit code; only the printed text tells of them.
    return 0;
}
