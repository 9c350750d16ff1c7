// Linked into every test program: a case that runs past its limit ends the
// program with the case's name, well before CTest's timeout would end it
// without one. CORVID_CASE_LIMIT_SECONDS sets the limit (0: none).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kDefaultLimitSeconds = 420;

// Plain data with no destructor: the watching thread may still read it
// while the program's statics (gtest's listeners among them) are destroyed.
struct Watched {
    CRITICAL_SECTION lock;
    DWORD limitMs;
    char name[512];
    DWORD startedAt;
    bool running;
    HANDLE thread;
} g_watched;

DWORD WINAPI Watch(void*)
{
    for (;;) {
        Sleep(1000);
        char name[sizeof g_watched.name];
        EnterCriticalSection(&g_watched.lock);
        const bool over = g_watched.running && GetTickCount() - g_watched.startedAt >= g_watched.limitMs;
        std::memcpy(name, g_watched.name, sizeof name);
        LeaveCriticalSection(&g_watched.lock);
        if (over) {
            std::fprintf(stderr, "\ncase watchdog: %s still runs after %lu s; the test program ends here\n", name,
                         static_cast<unsigned long>(g_watched.limitMs / 1000));
            std::fflush(nullptr);
            TerminateProcess(GetCurrentProcess(), 124);
        }
    }
}

class CaseWatchdog : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override
    {
        EnterCriticalSection(&g_watched.lock);
        std::snprintf(g_watched.name, sizeof g_watched.name, "%s.%s", info.test_suite_name(), info.name());
        g_watched.startedAt = GetTickCount();
        g_watched.running = true;
        LeaveCriticalSection(&g_watched.lock);
        if (g_watched.limitMs != 0 && g_watched.thread == nullptr)
            g_watched.thread = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
    }

    void OnTestEnd(const testing::TestInfo&) override
    {
        EnterCriticalSection(&g_watched.lock);
        g_watched.running = false;
        LeaveCriticalSection(&g_watched.lock);
    }
};

const bool registered = [] {
    InitializeCriticalSection(&g_watched.lock);
    const char* setting = std::getenv("CORVID_CASE_LIMIT_SECONDS");
    g_watched.limitMs =
        (setting != nullptr ? static_cast<DWORD>(std::strtoul(setting, nullptr, 10)) : kDefaultLimitSeconds) * 1000;
    // gtest owns the listener once appended.
    testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog);
    return true;
}();

}  // namespace
