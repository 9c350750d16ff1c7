// The diagnostic log: one UTF-8 line per message, appended to
// <folder of this DLL>\Logs\ExceptionHandler32.log, or to
// %TEMP%\ExceptionHandler32\ExceptionHandler32.log when that folder is not
// writable. Past the size bound the file becomes ExceptionHandler32.log.1
// (replacing the previous one) and a new file starts.
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "ExceptionHandler32.h"
#include "Internal.h"
#include "win/Files.h"
#include "win/StructuredGuard.h"
#include "win/Unique.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace crashhandler {
namespace {

constexpr LONGLONG kFileLimitBytes = 1024 * 1024;
constexpr int kTextLimitChars = 4096;
constexpr DWORD kWriteWaitMs = 5000;

CRITICAL_SECTION logLock;    // this process's writers, and the one-time set-up
bool resolved = false;
std::wstring* logPath;       // empty: no writable place, messages are dropped
win::UniqueHandle crossProcessLock;  // shared with other processes that write the same file

class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~SectionLock() { LeaveCriticalSection(&section_); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

// The linker's symbol for this image: GetModuleHandleExW is missing before XP.
HMODULE ThisModule()
{
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

std::wstring ModuleFolder()
{
    const std::wstring path = win::ModuleFileName(ThisModule());
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

win::UniqueHandle OpenForAppend(const std::wstring& path)
{
    return win::UniqueHandle(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A folder we can create the log in, or false.
bool TryFolder(const std::wstring& folder, std::wstring& path)
{
    if (folder.empty())
        return false;
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring candidate = folder + L"\\ExceptionHandler32.log";
    if (!OpenForAppend(candidate))
        return false;
    path = candidate;
    return true;
}

// Same file, same lock, whichever process writes.
std::wstring LockName(const std::wstring& path)
{
    std::wstring upper = path;
    LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()), upper.data(),
                 static_cast<int>(upper.size()));
    unsigned long hash = 2166136261u;
    for (wchar_t c : upper) {
        hash ^= static_cast<unsigned short>(c);
        hash *= 16777619u;
    }
    wchar_t name[64];
    _snwprintf(name, 63, L"Local\\ExceptionHandler32.Log.%08lX", hash);
    name[63] = L'\0';
    return name;
}

// Under logLock.
void Resolve()
{
    if (resolved)
        return;
    std::wstring path;
    std::wstring folder = ModuleFolder();
    if (!TryFolder(folder.empty() ? folder : folder + L"\\Logs", path)) {
        wchar_t temp[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        if (length > 0 && length <= MAX_PATH) {
            std::wstring tempFolder(temp, length);
            if (!tempFolder.empty() && tempFolder.back() == L'\\')
                tempFolder.pop_back();
            TryFolder(tempFolder + L"\\ExceptionHandler32", path);
        }
    }
    logPath = new std::wstring(path);
    resolved = true;
    if (!path.empty())
        crossProcessLock.reset(CreateMutexW(nullptr, FALSE, LockName(path).c_str()));
}

// Under both locks: the file, rolled over when this line would pass the bound.
win::UniqueHandle OpenBounded(const std::wstring& path, DWORD lineBytes)
{
    win::UniqueHandle file = OpenForAppend(path);
    if (!file)
        return file;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart == 0 || size.QuadPart + lineBytes <= kFileLimitBytes)
        return file;
    file.reset();
    if (MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING))
        return OpenForAppend(path);
    // Someone holds the old file without sharing its deletion: start it over
    // rather than let it grow.
    return win::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void AppendLine(const std::string& line)
{
    SectionLock lock(logLock);
    Resolve();
    if (!logPath->empty()) {
        DWORD wait = crossProcessLock ? WaitForSingleObject(crossProcessLock.get(), kWriteWaitMs) : WAIT_OBJECT_0;
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            if (win::UniqueHandle file = OpenBounded(*logPath, static_cast<DWORD>(line.size()))) {
                DWORD written = 0;
                WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            }
            if (crossProcessLock)
                ReleaseMutex(crossProcessLock.get());
        }
    }
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Why a format is not used, or null. Writing through "%n" is no business of
// a log, and a width or precision past the text limit only makes the
// runtime allocate for padding that would be cut anyway.
const wchar_t* RefusalReason(const wchar_t* format)
{
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%')
            continue;
        ++p;
        while ((*p && std::wcschr(L"-+ #.*hlLqjztwI", *p)) || (*p >= L'0' && *p <= L'9')) {
            if (*p >= L'0' && *p <= L'9') {
                unsigned long number = 0;
                while (*p >= L'0' && *p <= L'9') {
                    number = number * 10 + (*p - L'0');
                    if (number > static_cast<unsigned long>(kTextLimitChars))
                        return L"width or precision too large";
                    ++p;
                }
            } else {
                ++p;
            }
        }
        if (*p == L'n')
            return L"%n in format";
        if (!*p)
            break;
    }
    return nullptr;
}

}  // namespace

void InitLog()
{
    InitializeCriticalSection(&logLock);
}

void ShutdownLog()
{
    crossProcessLock.reset();
    delete logPath;
    logPath = nullptr;
    resolved = false;
    DeleteCriticalSection(&logLock);
}

void WriteLogMessage(int severity, const wchar_t* text)
{
    // Allocation failures and the like lose the message, never the caller.
    try {
        SYSTEMTIME now;
        GetSystemTime(&now);
        wchar_t head[96];
        _snwprintf(head, 95, L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ pid=%lu tid=%lu sev=%d ", now.wYear, now.wMonth,
                   now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                   static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(GetCurrentThreadId()),
                   severity);
        head[95] = L'\0';
        std::wstring line = head;
        // One message, one line: control characters become spaces.
        for (const wchar_t* p = text ? text : L""; *p; ++p)
            line += (*p < 0x20 && *p != L'\t') ? L' ' : *p;
        line += L"\r\n";
        AppendLine(ToUtf8(line));
    } catch (...) {
    }
}

}  // namespace crashhandler

extern "C" {

void __cdecl CrashHandlerLog(int severity, const wchar_t* format, ...)
{
    wchar_t text[crashhandler::kTextLimitChars + 1];
    text[0] = L'\0';
    DWORD code = 0;
    const wchar_t* refusal = nullptr;
    va_list args;
    va_start(args, format);
    // A format that does not match its arguments may read a bad pointer:
    // that costs the message, not the process.
    bool faulted = win::SehGuardAll(
        [&] {
            if (!format) {
                lstrcpynW(text, L"(no format)", crashhandler::kTextLimitChars);
                return;
            }
            refusal = crashhandler::RefusalReason(format);
            if (refusal)
                return;
            // Negative when cut: the text then fills the buffer.
            _vsnwprintf(text, crashhandler::kTextLimitChars, format, args);
            text[crashhandler::kTextLimitChars] = L'\0';
        },
        &code);
    va_end(args);
    if (faulted) {
        _snwprintf(text, crashhandler::kTextLimitChars, L"(message lost: exception 0x%08lX while formatting)",
                   static_cast<unsigned long>(code));
        text[crashhandler::kTextLimitChars] = L'\0';
    } else if (refusal) {
        _snwprintf(text, crashhandler::kTextLimitChars, L"(message refused: %s) ", refusal);
        text[crashhandler::kTextLimitChars] = L'\0';
        size_t used = lstrlenW(text);
        lstrcpynW(text + used, format, static_cast<int>(crashhandler::kTextLimitChars - used));
    }
    crashhandler::WriteLogMessage(severity, text);
}

DWORD WINAPI GetDiagnosticLogPath(wchar_t* buffer, DWORD capacity)
{
    std::wstring path;
    try {
        crashhandler::SectionLock lock(crashhandler::logLock);
        crashhandler::Resolve();
        path = *crashhandler::logPath;
    } catch (...) {
        return 0;
    }
    if (path.empty())
        return 0;
    if (!buffer || capacity == 0)
        return static_cast<DWORD>(path.size() + 1);
    DWORD count = std::min<DWORD>(capacity - 1, static_cast<DWORD>(path.size()));
    path.copy(buffer, count);
    buffer[count] = L'\0';
    return count + 1;
}

}  // extern "C"
