/*
 * Runs a command with its output piped back under a time limit, and finds, awaits or kills
 * processes by executable name. RunCaptured drains the pipe on a second thread while it waits for
 * the process, then reads the exit code and stops the reader. The lookups share SnapshotIds, and
 * waiting and killing both start from ProcessIdsNamed.
 */
#include "support/Processes.h"

#include <tlhelp32.h>

#include <algorithm>
#include <system_error>

#include "win/Thread.h"
#include "win/Unique.h"

namespace testsupport {

ProcessRun RunCaptured(const std::wstring& commandLine, const std::wstring& folder, DWORD timeoutMs)
{
    ProcessRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win::UniqueHandle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0))
        return run;
    // Both ends were created inheritable; the child needs only the write end, so the read end is
    // taken back before it starts.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // CreateProcessW may write into its command line, so it gets a mutable copy.
    std::wstring command = commandLine;
    PROCESS_INFORMATION started{};
    run.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 folder.empty() ? nullptr : folder.c_str(), &startup, &started) != FALSE;
    // The pipe reports its end only once every write handle is closed. Keeping this one open would
    // leave the reader blocked after the child exits.
    writeEnd.reset();
    if (!run.started)
        return run;
    const win::UniqueHandle process(started.hProcess);
    const win::UniqueHandle mainThread(started.hThread);
    auto read = [pipe = readEnd.get(), output = &run.output] {
        char chunk[65536];
        DWORD got = 0;
        while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
            output->append(chunk, got);
    };
    // Reading has to go on during the wait, because a child that fills the pipe blocks in its
    // write and would not exit. If no thread can be created, reader stays unjoinable and the pipe
    // is read after the wait instead.
    win::Thread reader;
    try {
        reader = win::Thread(read);
    } catch (const std::system_error&) {
    }
    run.ended = WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
    if (!run.ended) {
        TerminateProcess(process.get(), 99);
        // Termination completes asynchronously; without this wait the exit code could still read
        // as STILL_ACTIVE instead of 99.
        WaitForSingleObject(process.get(), 10000);
    }
    GetExitCodeProcess(process.get(), &run.exitCode);
    // A child it left behind may still hold the pipe: stop reading then.
    if (reader.joinable()) {
        bool done = WaitForSingleObject(reader.native_handle(), 5000) == WAIT_OBJECT_0;
        if (!done) {
            // Makes the reader's pending ReadFile fail, which ends its loop.
            CancelSynchronousIo(reader.native_handle());
            done = WaitForSingleObject(reader.native_handle(), 5000) == WAIT_OBJECT_0;
        }
        if (done)
            reader.join();
        else
            reader.detach();  // never waited for without end
    } else {
        read();
    }
    return run;
}

namespace {

// The ids that pick takes from each entry of a system snapshot of that kind.
template <class Entry, class First, class Next, class Pick>
std::vector<DWORD> SnapshotIds(DWORD kind, First first, Next next, Pick pick)
{
    std::vector<DWORD> ids;
    const win::UniqueHandle snapshot(CreateToolhelp32Snapshot(kind, 0));
    if (!snapshot)
        return ids;
    Entry entry{};
    // The toolhelp First functions fail unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot.get(), &entry); more; more = next(snapshot.get(), &entry))
        pick(entry, ids);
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
            // A thread snapshot covers the whole system whatever process id it is given, so the
            // owner is filtered here.
            if (entry.th32OwnerProcessID == processId)
                ids.push_back(entry.th32ThreadID);
        });
    std::sort(found.begin(), found.end());
    return found;
}

bool WaitUntilNoneNamed(const wchar_t* exeName, DWORD timeoutMs)
{
    // Only the sleeps count towards the limit. A timeout of 250 checks at 0, 100 and 200, then
    // once more after the loop; a timeout of 0 makes just that last check.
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
        // SYNCHRONIZE is needed for the wait below. A process that cannot be opened, perhaps
        // because it has already ended, is skipped.
        const win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (process) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }
}

}  // namespace testsupport
