#include "support/Processes.h"

#include <tlhelp32.h>

#include <algorithm>

namespace testsupport {

ProcessRun RunCaptured(const std::wstring& commandLine, const std::wstring& folder, DWORD timeoutMs)
{
    ProcessRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = commandLine;
    PROCESS_INFORMATION process{};
    run.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 folder.empty() ? nullptr : folder.c_str(), &startup, &process) != FALSE;
    CloseHandle(writeEnd);
    if (!run.started) {
        CloseHandle(readEnd);
        return run;
    }
    struct Reader {
        HANDLE pipe;
        std::string* output;
        static DWORD WINAPI Run(void* self)
        {
            auto* reader = static_cast<Reader*>(self);
            char chunk[65536];
            DWORD got = 0;
            while (ReadFile(reader->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
                reader->output->append(chunk, got);
            return 0;
        }
    } reading{readEnd, &run.output};
    HANDLE reader = CreateThread(nullptr, 0, &Reader::Run, &reading, 0, nullptr);
    run.ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!run.ended) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // A child it left behind may still hold the pipe: stop reading then.
    if (reader != nullptr) {
        if (WaitForSingleObject(reader, 5000) != WAIT_OBJECT_0) {
            CancelSynchronousIo(reader);
            WaitForSingleObject(reader, 5000);
        }
        CloseHandle(reader);
    } else {
        Reader::Run(&reading);
    }
    CloseHandle(readEnd);
    return run;
}

namespace {

// The ids that pick takes from each entry of a system snapshot of that kind.
template <class Entry, class First, class Next, class Pick>
std::vector<DWORD> SnapshotIds(DWORD kind, First first, Next next, Pick pick)
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(kind, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    Entry entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry))
        pick(entry, ids);
    CloseHandle(snapshot);
    return ids;
}

}  // namespace

std::vector<DWORD> ProcessIdsNamed(const wchar_t* exeName)
{
    return SnapshotIds<PROCESSENTRY32W>(TH32CS_SNAPPROCESS, Process32FirstW, Process32NextW,
                                        [exeName](const PROCESSENTRY32W& entry, std::vector<DWORD>& ids) {
                                            if (lstrcmpiW(entry.szExeFile, exeName) == 0)
                                                ids.push_back(entry.th32ProcessID);
                                        });
}

std::vector<DWORD> ThreadIdsOf(DWORD processId)
{
    std::vector<DWORD> found = SnapshotIds<THREADENTRY32>(
        TH32CS_SNAPTHREAD, Thread32First, Thread32Next, [processId](const THREADENTRY32& entry, std::vector<DWORD>& ids) {
            if (entry.th32OwnerProcessID == processId)
                ids.push_back(entry.th32ThreadID);
        });
    std::sort(found.begin(), found.end());
    return found;
}

bool WaitUntilNoneNamed(const wchar_t* exeName, DWORD timeoutMs)
{
    for (DWORD waited = 0; waited < timeoutMs; waited += 100) {
        if (ProcessIdsNamed(exeName).empty())
            return true;
        Sleep(100);
    }
    return ProcessIdsNamed(exeName).empty();
}

void KillAllNamed(const wchar_t* exeName)
{
    for (DWORD id : ProcessIdsNamed(exeName)) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (process) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
    }
}

}  // namespace testsupport
