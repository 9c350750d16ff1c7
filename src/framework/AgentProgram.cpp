#include "framework/AgentProgram.h"

#include <shellapi.h>

#include <vector>

#include "KxOSAL/KxPath.h"
#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/Registry.h"
#include "system/Process.h"
#include "system/Rights.h"
#include "win/Text.h"
#include "win/Unique.h"

namespace framework {
namespace {

constexpr const wchar_t* kAgentFileName = L"Vigilo.exe";
// How long a start may take in all (the first second for the system's own
// start, then the program file), however slow each try is: the local run
// must begin within six seconds.
constexpr DWORD kStartLimitMs = 5000;
constexpr DWORD kFirstWaitMs = 1000;
constexpr DWORD kRetryPauseMs = 250;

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
    platform::SingleLock lock(AgentLock());
    if (startedAgent && !HasEnded(startedAgent.get()))
        return;  // ours still runs: the new one ends by itself (the channel is taken)
    startedAgent = std::move(process);
}

}  // namespace

platform::WideString AgentStartEntryName()
{
    platform::WideString name = L"%pro1% (Vigilo.exe)";
    config::FillPlaceholders(name);
    return name;
}

platform::WideString AgentProgramPath()
{
    KxOSAL::KxPath path(config::GetModuleFilePath());
    path.GotoParent();
    path.GotoParent();
    path.SetFileNameAndExt(kAgentFileName);
    return static_cast<const wchar_t*>(path);
}

platform::WideString IpcLibraryPath()
{
    KxOSAL::KxPath path(config::GetModuleFilePath());
    path.GotoParent();
    path.AppendDir(L"common");
    path.SetFileNameAndExt(L"rly_ipc32.dll");
    return static_cast<const wchar_t*>(path);
}

void StartAgentViaSystem()
{
    const platform::WideString entry = AgentStartEntryName();
    if (!sys::IsWindows2000OrLater() || sys::IsWindowsVistaOrLater()) {
        sys::RunScheduledTask(KxOSAL::KxString(entry.c_str()));
        return;
    }
    KxOSAL::KxString arguments;
    const KxOSAL::KxString command = config::ReadRunEntry(entry.c_str(), &arguments);
    if (!command.IsEmpty())
        sys::RunProgram(command, arguments.IsEmpty() ? nullptr : static_cast<const wchar_t*>(arguments), 5000, false,
                        0, nullptr);
}

bool EnsureAgentRunning(bool start)
{
    if (AgentRunning(false))
        return true;
    if (!start)
        return false;
    const DWORD began = GetTickCount();
    StartAgentViaSystem();
    Sleep(kFirstWaitMs);
    bool running = AgentRunning(true);

    win::UniqueHandle started;
    if (!running) {
        const platform::WideString program = AgentProgramPath();
        KxOSAL::KxPath folderPath(program.c_str());
        const platform::WideString folder = static_cast<const wchar_t*>(folderPath.GetRootAndDir());
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = sys::IsWindowsVistaOrLater() ? L"runas" : nullptr;
        info.lpFile = program.c_str();
        info.lpParameters = L"";
        info.lpDirectory = folder.c_str();
        info.nShow = SW_SHOW;
        // Only a start that gave a process counts as ours.
        if (ShellExecuteExW(&info))
            started.reset(info.hProcess);
    }
    while (!running && GetTickCount() - began < kStartLimitMs) {
        const DWORD left = kStartLimitMs - (GetTickCount() - began);
        if (started && WaitForSingleObject(started.get(), left < kRetryPauseMs ? left : kRetryPauseMs) == WAIT_OBJECT_0)
            started.reset();  // ours ended: only the system may still bring one up
        else if (!started)
            Sleep(left < kRetryPauseMs ? left : kRetryPauseMs);
        StartAgentViaSystem();
        running = AgentRunning(true);
    }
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

void LowerInstanceCount(volatile LONG& instanceCount)
{
    // The lowered count and the termination are one step, so exactly one
    // destruction ends the agent.
    platform::SingleLock lock(AgentLock());
    const LONG left = InterlockedDecrement(&instanceCount);
    if (left != 0 || !startedAgent)
        return;
    if (!HasEnded(startedAgent.get()))
        TerminateProcess(startedAgent.get(), 0);
    startedAgent.reset();
}

bool HoldsStartedAgent()
{
    platform::SingleLock lock(AgentLock());
    return startedAgent && !HasEnded(startedAgent.get());
}

}  // namespace framework
