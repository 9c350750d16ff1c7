#include "framework/AgentProgram.h"

#include <shellapi.h>

#include <vector>

#include "KxOSAL/KxPath.h"
#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/Registry.h"
#include "module/LibraryObjects.h"
#include "system/Process.h"
#include "system/Rights.h"
#include "system/UniqueHandle.h"

namespace framework {
namespace {

constexpr const wchar_t* kAgentFileName = L"Vigilo.exe";
volatile LONG agentProcessId = 0;

bool AgentRunning(bool excludeSelf)
{
    return sys::IsProcessRunning(kAgentFileName, KxOSAL::KxString(), excludeSelf, nullptr);
}

bool RunsTheAgent(HANDLE process)
{
    const KxOSAL::KxString image = sys::ProcessImagePath(process);
    if (image.IsEmpty())
        return false;
    const platform::WideString path(static_cast<const wchar_t*>(image));
    const size_t slash = path.find_last_of(L"\\/");
    const platform::WideString name = slash == platform::WideString::npos ? path : path.substr(slash + 1);
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(), -1, kAgentFileName, -1) == CSTR_EQUAL;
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
    const KxOSAL::KxString command = config::ReadRunEntry(entry.c_str());
    if (!command.IsEmpty())
        sys::RunProgram(command, nullptr, 5000, false, 0, nullptr);
}

bool EnsureAgentRunning(bool start)
{
    if (AgentRunning(false))
        return true;
    if (!start)
        return false;
    StartAgentViaSystem();
    Sleep(1000);
    bool running = AgentRunning(true);

    bool startedFile = false;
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
        ShellExecuteExW(&info);
        // Only the id is kept; the handle is not needed.
        sys::UniqueHandle process(info.hProcess);
        startedFile = true;
    }
    for (int i = 0; i < 20 && !running; ++i) {
        Sleep(250);
        StartAgentViaSystem();
        running = AgentRunning(true);
    }
    if (running && startedFile)
        InterlockedExchange(&agentProcessId, static_cast<LONG>(sys::FindProcessIdByName(kAgentFileName)));
    return running;
}

void LowerInstanceCount(volatile LONG& instanceCount)
{
    // The lowered count and the termination are one step, so exactly one
    // destruction ends the agent.
    platform::SingleLock lock(library::AgentLock());
    const LONG left = InterlockedDecrement(&instanceCount);
    const DWORD id = static_cast<DWORD>(InterlockedCompareExchange(&agentProcessId, 0, 0));
    if (left != 0 || id == 0)
        return;
    // The full query right first: systems before Vista know no other.
    sys::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, id));
    if (!process)
        process.reset(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, id));
    // The id was found by name earlier: if that agent has ended, the id may
    // now belong to an unrelated program.
    if (process && RunsTheAgent(process.get()) && TerminateProcess(process.get(), 0) == 1)
        InterlockedExchange(&agentProcessId, 0);
}

DWORD StartedAgentProcessId()
{
    return static_cast<DWORD>(InterlockedCompareExchange(&agentProcessId, 0, 0));
}

}  // namespace framework
