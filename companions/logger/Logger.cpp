// Replacement logger: keeps the open reports and writes each one to the
// suite's diagnostic log.
#include <windows.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "SuiteLogger.h"
#include "win/SystemLibrary.h"
#include "win/Thread.h"

namespace {

// The crash-handler library's log function (export number 7).
using LogFunction = void(__cdecl*)(int severity, const wchar_t* format, ...);
constexpr int kReportSeverity = 5;


// Only a crash handler that is already loaded, or the one in the host's
// folder, is used: never one found elsewhere on the search path.
LogFunction FindSuiteLog()
{
    HMODULE handler = GetModuleHandleW(L"ExceptionHandler32.dll");
    if (handler == nullptr) {
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return nullptr;
        std::wstring folder(path, length);
        folder.resize(folder.find_last_of(L'\\') + 1);
        handler = LoadLibraryExW((folder + L"ExceptionHandler32.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (handler == nullptr)
            return nullptr;
        // Kept loaded for the life of the process, like the host keeps it.
    }
    return win::Export<LogFunction>(handler, MAKEINTRESOURCEA(7));
}

struct Report {
    std::wstring title;
    std::wstring identifier;
};

class Logger final : public ISuiteLogger {
public:
    Logger() : log_(FindSuiteLog()) {}

    int OpenReport(const wchar_t* title, const wchar_t* identifier) override
    {
        if (title == nullptr)
            return -1;
        try {
            std::lock_guard<win::Lock> hold(lock_);
            const int id = nextId_++;
            Report& report = reports_[id];
            report.title = title;
            report.identifier = identifier ? identifier : L"";
            Write(L"Report %d opened: %s (%s)", id, report.title.c_str(), report.identifier.c_str());
            return id;
        } catch (...) {
            return -1;
        }
    }

    void CloseReport(int reportId) override
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (reports_.erase(reportId) != 0)
            Write(L"Report %d closed", reportId);
    }

    void ReportText(int reportId, const wchar_t* text) override
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (reports_.count(reportId) != 0)
            Write(L"Report %d: %s", reportId, text ? text : L"");
    }

    int GetOpenReportCount() override
    {
        std::lock_guard<win::Lock> hold(lock_);
        return static_cast<int>(reports_.size());
    }

    void ReportResult(int reportId, int first, int second) override
    {
        std::lock_guard<win::Lock> hold(lock_);
        auto found = reports_.find(reportId);
        if (found == reports_.end())
            return;
        Write(L"Report %d result: %s (%s) aborted=%d flag=%d", reportId, found->second.title.c_str(),
              found->second.identifier.c_str(), first, second);
    }

private:
    template <class... Args>
    void Write(const wchar_t* format, Args... args)
    {
        if (log_ != nullptr)
            log_(kReportSeverity, format, args...);
    }

    win::Lock lock_;
    std::map<int, Report> reports_;
    int nextId_ = 1;
    LogFunction log_;
};

win::Lock instanceLock;
Logger* instance = nullptr;

}  // namespace

extern "C" ISuiteLogger* __stdcall GetLoggerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    if (instance == nullptr)
        instance = new (std::nothrow) Logger();
    return instance;
}

extern "C" void __stdcall DestroyLoggerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    delete instance;
    instance = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE library, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(library);
    }
    return TRUE;
}
