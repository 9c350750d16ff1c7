#include "framework/AgentProgram.h"

#include <shellapi.h>

#include <vector>

#include "KxOSAL/KxPath.h"
#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/Registry.h"
#include "config/ServiceChannel.h"
#include "sys/Process.h"
#include "sys/Rights.h"
#include "win/Text.h"
#include "win/Unique.h"

namespace framework {
namespace {

constexpr const wchar_t* kAgentFileName = L"Vigilo.exe";
// How long a start may take in all (the system's own start, then the
// program file), however slow each try is: the local run must begin within
// six seconds.
constexpr DWORD kStartLimitMs = 5000;
// How long an agent the system says it started has to serve its channel
// before the program file is started too.
constexpr DWORD kSystemStartMs = 1000;
// Without a process of our own to wait on, the system is asked again after
// this pause.
constexpr DWORD kRetryPauseMs = 250;
// How often a start looks whether the channel is served yet.
constexpr DWORD kChannelSliceMs = 10;

class Deadline {
public:
    explicit Deadline(DWORD limitMs) : began_(GetTickCount()), limit_(limitMs) {}
    DWORD Left() const
    {
        const DWORD spent = GetTickCount() - began_;
        return spent < limit_ ? limit_ - spent : 0;
    }

private:
    DWORD began_;
    DWORD limit_;
};

DWORD Shorter(DWORD a, DWORD b)
{
    return a < b ? a : b;
}

// The agent process this library started from its file, guarded by
// AgentLock(). Only this process is ever ended: one found by name
// may belong to the scheduled task or another installation.
win::UniqueHandle startedAgent;

bool AgentRunning(bool excludeSelf)
{
    return sys::IsProcessRunning(kAgentFileName, KxOSAL::KxString(), excludeSelf, nullptr);
}

bool HasEnded(HANDLE process)
{
    return WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

// Keeps the handle of a started agent; an earlier one that has ended is let go.
void KeepStartedAgent(win::UniqueHandle process)
{
    appframe::SingleLock lock(AgentLock());
    if (startedAgent && !HasEnded(startedAgent.get()))
        return;  // ours still runs: the new one ends by itself (the channel is taken)
    startedAgent = std::move(process);
}

}  // namespace

appframe::WideString AgentStartEntryName()
{
    appframe::WideString name = L"%pro1% (Vigilo.exe)";
    config::FillPlaceholders(name);
    return name;
}

appframe::WideString AgentProgramPath()
{
    KxOSAL::KxPath path(config::GetModuleFilePath());
    path.GotoParent();
    path.GotoParent();
    path.SetFileNameAndExt(kAgentFileName);
    return static_cast<const wchar_t*>(path);
}

appframe::WideString IpcLibraryPath()
{
    KxOSAL::KxPath path(config::GetModuleFilePath());
    path.GotoParent();
    path.AppendDir(L"common");
    path.SetFileNameAndExt(L"rly_ipc32.dll");
    return static_cast<const wchar_t*>(path);
}

namespace {

// The system's start within the time left; true when the starter says the
// agent was started (the task run, the Run-key command created).
bool StartAgentViaSystemWithin(DWORD limitMs)
{
    const appframe::WideString entry = AgentStartEntryName();
    if (!sys::IsWindows2000OrLater() || sys::IsWindowsVistaOrLater()) {
        DWORD exitCode = sys::kTaskNotRun;
        return sys::RunScheduledTask(KxOSAL::KxString(entry.c_str()), limitMs, &exitCode) && exitCode == 0;
    }
    KxOSAL::KxString arguments;
    const KxOSAL::KxString command = config::ReadRunEntry(entry.c_str(), &arguments);
    if (command.IsEmpty())
        return false;
    // A program that is not idle by the limit runs all the same.
    const DWORD status =
        sys::RunProgram(command, arguments.IsEmpty() ? nullptr : static_cast<const wchar_t*>(arguments),
                        Shorter(limitMs, 5000), false, 0, nullptr);
    return status == sys::kRunProgramOk || status == WAIT_TIMEOUT;
}

// The pipe of the configured channel, which the suite's agent serves;
// empty when none is configured.
std::wstring AgentChannelPipe()
{
    const KxOSAL::KxString channel = config::GetServiceChannelName();
    const shared::ChannelTarget target =
        config::ResolveRunTarget(std::wstring(static_cast<const wchar_t*>(channel)), channel);
    return target.valid ? target.pipe : std::wstring();
}

enum class Served { Yes, ProcessEnded, NotYet };

// Waits in short slices until the channel is served, the given process (if
// any) ends, or the time is up.
Served WaitUntilServed(const std::wstring& pipe, HANDLE process, DWORD limitMs)
{
    const Deadline deadline(limitMs);
    for (;;) {
        if (!pipe.empty() && ChannelServed(pipe))
            return Served::Yes;
        const DWORD left = deadline.Left();
        if (left == 0)
            return Served::NotYet;
        const DWORD slice = Shorter(left, pipe.empty() ? kRetryPauseMs : kChannelSliceMs);
        if (process) {
            if (WaitForSingleObject(process, slice) == WAIT_OBJECT_0)
                return Served::ProcessEnded;
        } else {
            Sleep(slice);
        }
    }
}

// The program file, with "runas" from Vista on; only a start that gave a
// process counts as ours.
win::UniqueHandle StartAgentFile()
{
    const appframe::WideString program = AgentProgramPath();
    KxOSAL::KxPath folderPath(program.c_str());
    const appframe::WideString folder = static_cast<const wchar_t*>(folderPath.GetRootAndDir());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = sys::IsWindowsVistaOrLater() ? L"runas" : nullptr;
    info.lpFile = program.c_str();
    info.lpParameters = L"";
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOW;
    win::UniqueHandle started;
    if (ShellExecuteExW(&info))
        started.reset(info.hProcess);
    return started;
}

}  // namespace

void StartAgentViaSystem()
{
    StartAgentViaSystemWithin(kStartLimitMs);
}

bool EnsureAgentRunning(bool start)
{
    if (AgentRunning(false))
        return true;
    if (!start)
        return false;
    // Every step ends when its outcome is known: a failed system start at
    // the starter's exit, a started agent when its channel is served.
    const Deadline deadline(kStartLimitMs);
    const std::wstring pipe = AgentChannelPipe();
    bool running = false;
    if (StartAgentViaSystemWithin(deadline.Left()))
        running = WaitUntilServed(pipe, nullptr, Shorter(kSystemStartMs, deadline.Left())) == Served::Yes;
    if (!running)
        running = AgentRunning(true);

    win::UniqueHandle started;
    if (!running)
        started = StartAgentFile();
    while (!running && deadline.Left() > 0) {
        if (started) {
            const Served served = WaitUntilServed(pipe, started.get(), deadline.Left());
            running = served == Served::Yes;
            if (served == Served::ProcessEnded)
                started.reset();  // ours ended: only the system may still bring one up
            continue;
        }
        // No process of ours: someone may still start one, and the system is asked again.
        running = WaitUntilServed(pipe, nullptr, Shorter(kRetryPauseMs, deadline.Left())) == Served::Yes;
        if (!running && deadline.Left() > 0) {
            StartAgentViaSystemWithin(deadline.Left());
            running = AgentRunning(true);
        }
    }
    // An agent that runs without serving the channel yet counts, as it did
    // before the channel was watched.
    if (!running)
        running = AgentRunning(true);
    if (running && started)
        KeepStartedAgent(std::move(started));
    return running;
}

bool ChannelServed(const std::wstring& pipePath)
{
    // Waits for a free instance 1 ms at most, and connects to none.
    if (WaitNamedPipeW(pipePath.c_str(), 1))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
}

void LowerInstanceCount(std::atomic<LONG>& instanceCount)
{
    // The lowered count and the termination are one step, so exactly one
    // destruction ends the agent.
    appframe::SingleLock lock(AgentLock());
    const LONG left = instanceCount.fetch_sub(1) - 1;
    if (left != 0 || !startedAgent)
        return;
    if (!HasEnded(startedAgent.get()))
        TerminateProcess(startedAgent.get(), 0);
    startedAgent.reset();
}

bool HoldsStartedAgent()
{
    appframe::SingleLock lock(AgentLock());
    return startedAgent && !HasEnded(startedAgent.get());
}

}  // namespace framework
