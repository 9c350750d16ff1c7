#pragma once
// Programs the tests run as separate processes, and the processes of a name.
#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProcessRun {
    bool started = false;
    bool ended = false;  // within the time limit; else it was terminated
    DWORD exitCode = 0;
    std::string output;  // standard output and error together
};

// Runs a command line in a folder (empty: this process's) and collects what
// it prints; a process still running after timeoutMs is terminated.
ProcessRun RunCaptured(const std::wstring& commandLine, const std::wstring& folder = std::wstring(),
                       DWORD timeoutMs = 120000);

// Ids of the running processes whose executable has this name (any case).
std::vector<DWORD> ProcessIdsNamed(const wchar_t* exeName);

// Ids of the threads of a process, in ascending order.
std::vector<DWORD> ThreadIdsOf(DWORD processId);

// Waits until no process of that name runs; false when one still does.
bool WaitUntilNoneNamed(const wchar_t* exeName, DWORD timeoutMs);

// Terminates every process of that name and waits for each to end.
void KillAllNamed(const wchar_t* exeName);

}  // namespace testsupport
