// The module's agent start, driven from a test process: this library is the
// module's code, staged where the module lies, with the scheduled task's
// starter replaced (the platform's schtasks.exe here always says "started").
#include <windows.h>

#include <atomic>

#include "framework/AgentProgram.h"
#include "sys/Process.h"

namespace {

volatile LONG taskExitCode = 0;
volatile LONG taskMs = 0;
volatile LONG taskLimitSeen = -1;
volatile LONG taskRuns = 0;
// When the last task run ended (system time, 100 ns units).
volatile LONGLONG taskEndedAt = 0;

// Takes as long as schtasks.exe would and answers with the chosen exit code.
bool FakeSchtasks(sys::StartProcessRequest request)
{
    InterlockedIncrement(&taskRuns);
    InterlockedExchange(&taskLimitSeen, request.timeoutMs);
    Sleep(static_cast<DWORD>(taskMs));
    if (request.exitCode)
        *request.exitCode = static_cast<DWORD>(taskExitCode);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    InterlockedExchange64(&taskEndedAt, static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) |
                                                              now.dwLowDateTime));
    return true;
}

}  // namespace

// The task's exit code and how long it takes; then one start as a check
// makes it. Gives EnsureAgentRunning's answer; the time it took, the limit
// the task was given and how often it was run go to the pointers.
extern "C" __declspec(dllexport) int __stdcall CorvidAgentStartProbe(int exitCode, int runMs, DWORD* elapsedMs,
                                                                       int* limitMs, int* runs)
{
    InterlockedExchange(&taskExitCode, exitCode);
    InterlockedExchange(&taskMs, runMs);
    InterlockedExchange(&taskLimitSeen, -1);
    InterlockedExchange(&taskRuns, 0);
    sys::SetScheduledTaskStarter(&FakeSchtasks);
    const DWORD began = GetTickCount();
    const bool running = framework::EnsureAgentRunning(true);
    *elapsedMs = GetTickCount() - began;
    *limitMs = taskLimitSeen;
    *runs = taskRuns;
    return running ? 1 : 0;
}

// Whether the agent that answered is one this library started from its file.
extern "C" __declspec(dllexport) int __stdcall CorvidAgentStartHeld()
{
    return framework::HoldsStartedAgent() ? 1 : 0;
}

// As the last instance's destruction: ends the agent this library started.
extern "C" __declspec(dllexport) void __stdcall CorvidAgentStartRelease()
{
    std::atomic<LONG> instances{1};
    framework::LowerInstanceCount(instances);
}

// When the last task run ended, as GetSystemTimeAsFileTime gives it.
extern "C" __declspec(dllexport) LONGLONG __stdcall CorvidAgentStartTaskEndedAt()
{
    return InterlockedCompareExchange64(&taskEndedAt, 0, 0);
}
