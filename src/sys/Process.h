#pragma once
// Starting programs, following the processes a launcher hands over to, and
// finding running processes by executable name.
#include <windows.h>

#include <map>
#include <optional>
#include <vector>

#include "KxOSAL/KxString.h"
#include "config/Registry.h"

namespace sys {

struct StartProcessRequest {
    KxOSAL::KxString commandLine;
    // Below 0: do not wait; 0: wait without limit; above 0: wait at most
    // this many milliseconds, then terminate what is still running.
    int timeoutMs = -1;
    // A child whose executable name contains this text (upper case
    // compared) is not followed; empty follows every child.
    KxOSAL::KxString ignoredChildName;
    bool hidden = false;
    // Read, never written; may be set from another thread to end the wait.
    const bool* abortFlag = nullptr;
    // Start with the rights of the user who owns the desktop shell; when
    // that fails nothing is started.
    bool asDesktopUser = false;
    // Receives the exit code of the followed process at each poll and at
    // the end.
    DWORD* exitCode = nullptr;
};

struct ProcessInfo {
    KxOSAL::KxString exeName;    // as it was asked for
    KxOSAL::KxString imagePath;  // empty when it cannot be read
    DWORD processId = 0;
};

// True when the process was started (whatever its exit code).
bool StartProcess(StartProcessRequest request);

// Where a start as the desktop user takes the user from: the id of the
// process that owns the desktop shell's window, 0 when there is none.
// Production code never sets it; a test that has no desktop shell sets it
// once, and null returns to the shell window.
using DesktopShellSource = DWORD (*)();
void SetDesktopShellSource(DesktopShellSource source);

// Status codes of RunProgram besides the platform's own errors.
constexpr DWORD kRunProgramOk = 0;
constexpr DWORD kRunProgramFileNotFound = ERROR_FILE_NOT_FOUND;     // 2
constexpr DWORD kRunProgramEndedByUs = ERROR_PROCESS_ABORTED;       // 1067

// Starts a program and waits until it is ready for input; falls back to the
// shell only when it cannot be created. A program that stays busy past the
// input wait is left running and reported with WAIT_TIMEOUT. With exitWaitMs
// above 0 it then waits that long for the program to end, terminating it
// when the time runs out or abortFlag is set.
DWORD RunProgram(const wchar_t* path, const wchar_t* arguments, DWORD inputIdleTimeoutMs, bool hidden,
                 DWORD exitWaitMs, const bool* abortFlag);

// Kept with the Run entry it splits; used here for programs too.
using config::CommandLineParts;
using config::SplitCommandLine;

// Runs a scheduled task by name through the system folder's schtasks.exe.
// Outer double quotes of the name are ignored; a name with a double quote
// left inside is refused (false, nothing started). The name is passed as
// one argument by the command-line rules (a trailing backslash stays one).
bool RunScheduledTask(const KxOSAL::KxString& taskName);

// The same with the starter given: RunScheduledTask passes StartProcess.
// Lets a test see the request without starting anything.
using ProcessStarter = bool (*)(StartProcessRequest request);
bool RunScheduledTask(const KxOSAL::KxString& taskName, ProcessStarter start);

// The same within a time limit (at most the 10 s above), giving schtasks.exe's
// exit code: 0 when the task was started, kTaskNotRun when schtasks.exe did
// not run, kTaskStopped when it was still running at the limit and ended.
constexpr DWORD kTaskNotRun = ERROR_FILE_NOT_FOUND;
constexpr DWORD kTaskStopped = 0xFFFFFFFF;
bool RunScheduledTask(const KxOSAL::KxString& taskName, DWORD limitMs, DWORD* exitCode);

// Test seam: what the limited RunScheduledTask starts schtasks.exe with (a
// platform whose schtasks.exe always reports success cannot show a failed
// task). Production code never sets it; null returns to StartProcess.
void SetScheduledTaskStarter(ProcessStarter start);

// Id of the first process whose executable name equals the name exactly
// (case-sensitive), or 0xFFFFFFFF.
constexpr DWORD kNoProcessId = 0xFFFFFFFF;
DWORD FindProcessIdByName(const wchar_t* exeName);

// Executable name (any case) to expected image path (any case; empty
// accepts any path). Matches come in snapshot order.
using ProcessNameMap = std::map<KxOSAL::KxString, KxOSAL::KxString>;
std::vector<ProcessInfo> FindProcesses(const ProcessNameMap& names, bool excludeSelf);

std::optional<ProcessInfo> FindFirstProcess(const KxOSAL::KxString& exeName, const KxOSAL::KxString& expectedPath,
                                            bool excludeSelf);

// The image path of a process opened with PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ (or, from Vista, PROCESS_QUERY_LIMITED_INFORMATION), or empty.
KxOSAL::KxString ProcessImagePath(HANDLE process);

// Whether the first match of FindFirstProcess is still active; its id goes
// to processId when given.
bool IsProcessRunning(const KxOSAL::KxString& exeName, const KxOSAL::KxString& expectedPath, bool excludeSelf,
                      DWORD* processId);

}  // namespace sys
