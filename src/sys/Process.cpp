#include "sys/Process.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>

#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

using KxOSAL::KxString;
using win::SystemLibrary;
using win::UniqueHandle;

namespace sys {
namespace {

constexpr DWORD kPollMs = 50;
constexpr int kImagePathChars = 32000;
constexpr UINT kTerminatedExitCode = static_cast<UINT>(-1);

// The flag may be set by another thread while we poll it.
bool IsSet(const bool* flag)
{
    return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

// A process ended when its handle is signalled; the exit code alone cannot
// tell a process that returned 259 from one still running.
bool IsActive(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

void StoreExitCode(HANDLE process, DWORD* exitCode)
{
    DWORD code = 0;
    if (exitCode && GetExitCodeProcess(process, &code))
        *exitCode = code;
}

// Query rights plus waiting; the limited right where the full one is refused
// (a process of higher integrity), which older platforms do not know.
UniqueHandle OpenForQuery(DWORD processId)
{
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, processId));
    if (!process)
        process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
    return process;
}

bool TerminateById(DWORD processId)
{
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, processId));
    return process && TerminateProcess(process.get(), kTerminatedExitCode);
}

// A writable copy: CreateProcessW may change the command line it is given.
std::vector<wchar_t> WritableCopy(const KxString& text)
{
    const wchar_t* chars = text;
    return std::vector<wchar_t>(chars, chars + text.GetLength() + 1);
}

// One argument in double quotes by the command-line rules: backslashes
// that come before a quote, the closing one included, are doubled and a
// quote inside is escaped, so that the argument is read back unchanged.
KxString QuotedArgument(const KxString& text)
{
    KxString quoted(L"\"");
    int backslashes = 0;
    for (int i = 0; i < text.GetLength(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        const int repeat = c == L'"' ? backslashes * 2 + 1 : backslashes;
        for (int n = 0; n < repeat; ++n)
            quoted += L'\\';
        backslashes = 0;
        quoted += c;
    }
    for (int n = 0; n < backslashes * 2; ++n)
        quoted += L'\\';
    quoted += L'"';
    return quoted;
}

DWORD DesktopShellFromWindow()
{
    HWND shell = FindWindowW(L"Progman", nullptr);
    DWORD processId = 0;
    if (shell)
        GetWindowThreadProcessId(shell, &processId);
    return processId;
}

DesktopShellSource& DesktopShellSourceInUse()
{
    static DesktopShellSource source = &DesktopShellFromWindow;
    return source;
}

// Starts the command with the token of the desktop shell's owner. False
// when there is no shell window or any step is refused.
bool StartAsDesktopUser(const KxString& commandLine, STARTUPINFOW& startup, PROCESS_INFORMATION& started)
{
    using CreateWithToken = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                          LPPROCESS_INFORMATION);
    HMODULE advapi = GetModuleHandleW(L"Advapi32");
    if (!advapi)
        return false;
    auto createWithToken = win::Export<CreateWithToken>(advapi, "CreateProcessWithTokenW");
    if (!createWithToken)
        return false;

    const DWORD shellProcessId = DesktopShellSourceInUse()();
    if (shellProcessId == 0)
        return false;
    UniqueHandle shellProcess(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellProcessId));
    if (!shellProcess)
        return false;
    UniqueHandle shellToken;
    if (!OpenProcessToken(shellProcess.get(), TOKEN_DUPLICATE, shellToken.put()))
        return false;
    UniqueHandle primary;
    if (!DuplicateTokenEx(shellToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          primary.put()))
        return false;
    // The command line goes as the command line, not as the application
    // name: a quoted program or any argument would name no file.
    std::vector<wchar_t> writable = WritableCopy(commandLine);
    return createWithToken(primary.get(), 0, nullptr, writable.data(), CREATE_SUSPENDED, nullptr, nullptr, &startup,
                           &started) != FALSE;
}

bool Contains(const std::vector<DWORD>& ids, DWORD id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The first live process started by one of the ended ones, opened for
// query; none when every candidate is ignored or cannot be opened.
UniqueHandle FindFollowedChild(const std::vector<DWORD>& ended, const KxString& ignoredUpper, DWORD& childId)
{
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return UniqueHandle();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // An ended process can linger in a snapshot; never follow it again.
        if (!Contains(ended, entry.th32ParentProcessID) || Contains(ended, entry.th32ProcessID))
            continue;
        if (!ignoredUpper.IsEmpty()) {
            KxString name(entry.szExeFile);
            name.MakeUpper();
            if (name.Find(ignoredUpper) >= 0)
                continue;
        }
        UniqueHandle child = OpenForQuery(entry.th32ProcessID);
        if (child) {
            childId = entry.th32ProcessID;
            return child;
        }
    }
    return UniqueHandle();
}

// The image path of a process opened for query and memory reading, or empty.
KxString ReadImagePath(const SystemLibrary& psapi, HANDLE process)
{
    KxString path;
    using ModuleFileNameEx = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
    if (auto moduleFileNameEx = psapi.Function<ModuleFileNameEx>("GetModuleFileNameExW")) {
        wchar_t* buffer = path.GetBuffer(kImagePathChars);
        DWORD length = moduleFileNameEx(process, nullptr, buffer, kImagePathChars);
        path.ReleaseBuffer(length < static_cast<DWORD>(kImagePathChars) ? static_cast<int>(length) : 0);
    }
    if (!path.IsEmpty())
        return path;

    using FullImageName = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto fullImageName = win::Export<FullImageName>(kernel, "QueryFullProcessImageNameW");
    if (fullImageName) {
        DWORD length = kImagePathChars;
        wchar_t* buffer = path.GetBuffer(kImagePathChars);
        BOOL ok = fullImageName(process, 0, buffer, &length);
        path.ReleaseBuffer(ok && length < static_cast<DWORD>(kImagePathChars) ? static_cast<int>(length) : 0);
    }
    return path;
}

}  // namespace

void SetDesktopShellSource(DesktopShellSource source)
{
    DesktopShellSourceInUse() = source ? source : &DesktopShellFromWindow;
}

bool StartProcess(StartProcessRequest request)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    if (request.hidden) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }

    PROCESS_INFORMATION started{};
    bool created = false;
    if (request.asDesktopUser) {
        // Never in our own context instead: that may hold rights the
        // desktop's user does not have.
        created = StartAsDesktopUser(request.commandLine, startup, started);
    } else {
        std::vector<wchar_t> commandLine = WritableCopy(request.commandLine);
        created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &started) != FALSE;
    }
    if (!created)
        return false;
    UniqueHandle followed(started.hProcess);
    UniqueHandle thread(started.hThread);
    DWORD followedId = started.dwProcessId;

    const DWORD startTick = GetTickCount();
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        // It never ran; do not leave it suspended behind us.
        TerminateProcess(followed.get(), kTerminatedExitCode);
        return false;
    }
    thread.reset();
    if (request.timeoutMs < 0)
        return true;

    KxString ignoredUpper = request.ignoredChildName;
    ignoredUpper.MakeUpper();
    std::vector<DWORD> ended;
    bool waiting = true;
    while (waiting) {
        // Ends early when the followed process ends: its outcome is known then.
        WaitForSingleObject(followed.get(), kPollMs);
        StoreExitCode(followed.get(), request.exitCode);
        if (!IsActive(followed.get())) {
            ended.push_back(followedId);
            DWORD childId = 0;
            UniqueHandle child = FindFollowedChild(ended, ignoredUpper, childId);
            if (child) {
                followed = std::move(child);
                followedId = childId;
            } else {
                waiting = false;
            }
        }
        if (request.timeoutMs > 0 && GetTickCount() - startTick > static_cast<DWORD>(request.timeoutMs))
            waiting = false;
        if (IsSet(request.abortFlag))
            return true;
    }

    StoreExitCode(followed.get(), request.exitCode);
    if (IsActive(followed.get()) && TerminateById(followedId) && request.exitCode)
        *request.exitCode = kTerminatedExitCode;
    return true;
}

DWORD RunProgram(const wchar_t* path, const wchar_t* arguments, DWORD inputIdleTimeoutMs, bool hidden,
                 DWORD exitWaitMs, const bool* abortFlag)
{
    if (!path)
        return kRunProgramFileNotFound;
    if (!win::FileExists(path))
        return kRunProgramFileNotFound;

    const KxString program(path);
    KxString folder;
    int separator = program.ReverseFindOneOf(L"\\/");
    if (separator >= 0) {
        folder = program.Left(separator);
        // "C:" alone would mean the drive's current folder, not its root.
        if (folder.IsEmpty() || folder.EndsWith(L":"))
            folder += L'\\';
    }
    const wchar_t* workingFolder = folder.IsEmpty() ? nullptr : static_cast<const wchar_t*>(folder);
    KxString commandLine = L"\"" + program + L"\"";
    if (arguments) {
        commandLine += L' ';
        commandLine += arguments;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    DWORD flags = CREATE_DEFAULT_ERROR_MODE;
    if (hidden) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }

    PROCESS_INFORMATION created{};
    std::vector<wchar_t> writable = WritableCopy(commandLine);
    // The file checked above is the one started: no search of other folders.
    if (!CreateProcessW(path, writable.data(), nullptr, nullptr, FALSE, flags, nullptr, workingFolder, &startup,
                        &created)) {
        // Only a program that could not be created goes to the shell; one
        // that was created runs, ready for input or not, and is never
        // started a second time.
        const DWORD status = GetLastError();
        HINSTANCE shell = ShellExecuteW(nullptr, L"open", path, arguments, workingFolder, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR>(shell) > 32 ? kRunProgramOk : status;
    }

    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    // A program without a message queue (a console program) cannot become
    // idle and fails the wait at once: it runs all the same. One that stays
    // busy past the limit is reported, and left running.
    DWORD status = WaitForInputIdle(process.get(), inputIdleTimeoutMs) == WAIT_TIMEOUT ? WAIT_TIMEOUT : kRunProgramOk;
    if (exitWaitMs > 0) {
        const DWORD begin = GetTickCount();
        for (;;) {
            Sleep(1);
            if (!IsActive(process.get()))
                break;
            if (IsSet(abortFlag) || GetTickCount() - begin >= exitWaitMs) {
                if (TerminateById(created.dwProcessId))
                    status = kRunProgramEndedByUs;
                break;
            }
        }
    }
    return status;
}

namespace {

// The request that runs the task; false when the name cannot be passed safely.
bool ScheduledTaskRequest(const KxString& taskName, StartProcessRequest& request)
{
    KxString name = taskName;
    name.Trim(L'"');
    // A quote inside would close the argument and let the name add others.
    if (name.Find(L'"') >= 0)
        return false;
    // By full path: a schtasks.exe beside the host must not run instead.
    KxString schtasks(win::SystemFolderFile(L"schtasks.exe").c_str());
    if (schtasks.IsEmpty())
        return false;

    static const bool neverAbort = false;
    request.commandLine = L"\"" + schtasks + L"\" /RUN /TN " + QuotedArgument(name);
    request.timeoutMs = 10000;
    request.hidden = true;
    request.abortFlag = &neverAbort;
    request.asDesktopUser = false;
    request.exitCode = nullptr;
    return true;
}

ProcessStarter& TaskStarterInUse()
{
    static ProcessStarter start = &StartProcess;
    return start;
}

}  // namespace

bool RunScheduledTask(const KxString& taskName)
{
    return RunScheduledTask(taskName, &StartProcess);
}

bool RunScheduledTask(const KxString& taskName, ProcessStarter start)
{
    StartProcessRequest request;
    return ScheduledTaskRequest(taskName, request) && start(request);
}

void SetScheduledTaskStarter(ProcessStarter start)
{
    TaskStarterInUse() = start ? start : &StartProcess;
}

bool RunScheduledTask(const KxString& taskName, DWORD limitMs, DWORD* exitCode)
{
    StartProcessRequest request;
    if (!ScheduledTaskRequest(taskName, request))
        return false;
    DWORD code = kTaskNotRun;
    const DWORD limit = limitMs < 10000 ? limitMs : 10000;
    request.timeoutMs = limit == 0 ? 1 : static_cast<int>(limit);
    request.exitCode = &code;
    const bool started = TaskStarterInUse()(request);
    if (exitCode)
        *exitCode = started ? code : kTaskNotRun;
    return started;
}

DWORD FindProcessIdByName(const wchar_t* exeName)
{
    if (!exeName)
        return kNoProcessId;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return kNoProcessId;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (wcscmp(entry.szExeFile, exeName) == 0)
            return entry.th32ProcessID;
    }
    return kNoProcessId;
}

KxString ProcessImagePath(HANDLE process)
{
    const SystemLibrary psapi(L"psapi.dll");
    return ReadImagePath(psapi, process);
}

std::vector<ProcessInfo> FindProcesses(const ProcessNameMap& names, bool excludeSelf)
{
    std::vector<ProcessInfo> found;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return found;
    const DWORD self = GetCurrentProcessId();
    // Loaded by full path for this search only; older platforms have the
    // module-file-name function only there.
    const SystemLibrary psapi(L"psapi.dll");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (excludeSelf && entry.th32ProcessID == self)
            continue;
        for (const auto& [exeName, expectedPath] : names) {
            if (exeName.CompareNoCase(entry.szExeFile) != 0)
                continue;
            KxString imagePath;
            UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
            if (process)
                imagePath = ReadImagePath(psapi, process.get());
            if (expectedPath.IsEmpty() || expectedPath.CompareNoCase(imagePath) == 0)
                found.push_back(ProcessInfo{exeName, imagePath, entry.th32ProcessID});
        }
    }
    return found;
}

std::optional<ProcessInfo> FindFirstProcess(const KxString& exeName, const KxString& expectedPath, bool excludeSelf)
{
    ProcessNameMap names;
    names[exeName] = expectedPath;
    std::vector<ProcessInfo> found = FindProcesses(names, excludeSelf);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

bool IsProcessRunning(const KxString& exeName, const KxString& expectedPath, bool excludeSelf, DWORD* processId)
{
    std::optional<ProcessInfo> first = FindFirstProcess(exeName, expectedPath, excludeSelf);
    if (!first)
        return false;
    DWORD exitCode = static_cast<DWORD>(-1);
    UniqueHandle process = OpenForQuery(first->processId);
    if (!process || !GetExitCodeProcess(process.get(), &exitCode))
        exitCode = static_cast<DWORD>(-1);
    if (processId)
        *processId = first->processId;
    return exitCode == STILL_ACTIVE;
}

}  // namespace sys
