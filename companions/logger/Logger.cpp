// Replacement logger: keeps the open reports and writes each one to the
// suite's diagnostic log.
#include <windows.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "SuiteLogger.h"
#include "win/DiagnosticLog.h"
#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/Thread.h"

namespace {

// Report calls go through one shared object, made by the first GetLoggerInstance and deleted by
// DestroyLoggerInstance. OpenReport hands out an id, and the calls that take an id write a line
// only while it is in the map. The object's lock guards the map and keeps log lines in step with
// it; a second lock guards the instance pointer. Without a log function, reports are still tracked
// but nothing is written.
constexpr int kReportSeverity = 5;

// Only a crash handler that is already loaded, or the one in the host's
// folder, is used: never one found elsewhere on the search path.
win::CrashHandlerLogFunction FindSuiteLog()
{
    if (win::CrashHandlerLogFunction log = win::LoadedCrashHandlerLog())
        return log;
    const std::wstring host = win::ModuleFileName(nullptr);
    const size_t slash = host.find_last_of(L'\\');
    // Without a folder the bare file name would be looked up along the search path, so the search
    // ends here.
    if (slash == std::wstring::npos)
        return nullptr;
    // Kept loaded for the life of the process, like the host keeps it.
    if (!LoadLibraryExW((host.substr(0, slash + 1) + L"ExceptionHandler32.dll").c_str(), nullptr,
                        LOAD_WITH_ALTERED_SEARCH_PATH))
        return nullptr;
    return win::LoadedCrashHandlerLog();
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
            // Ids run 1, 2, 3 and are not reused after a close, so a late call with an old id
            // cannot reach a newer report.
            const int id = nextId_++;
            Report& report = reports_[id];
            report.title = title;
            report.identifier = identifier ? identifier : L"";
            Write(L"Report %d opened: %s (%s)", id, report.title.c_str(), report.identifier.c_str());
            return id;
        } catch (...) {
            win::LogCaught(L"Logger: OpenReport");
            return -1;
        }
    }

    void CloseReport(int reportId) override
    {
        std::lock_guard<win::Lock> hold(lock_);
        // A second close of the same id erases nothing and so writes nothing.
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
        // find, because reports_[reportId] would add an empty report for an unknown id and raise
        // the open count.
        auto found = reports_.find(reportId);
        if (found == reports_.end())
            return;
        Write(L"Report %d result: %s (%s) aborted=%d flag=%d", reportId, found->second.title.c_str(),
              found->second.identifier.c_str(), first, second);
    }

private:
    // Callers hold lock_ and pass strings as c_str() pointers that match the format.
    template <class... Args>
    void Write(const wchar_t* format, Args... args)
    {
        if (log_ != nullptr)
            log_(kReportSeverity, format, args...);
    }

    win::Lock lock_;
    std::map<int, Report> reports_;
    int nextId_ = 1;
    win::CrashHandlerLogFunction log_;
};

win::Lock instanceLock;
Logger* instance = nullptr;

}  // namespace

extern "C" ISuiteLogger* __stdcall GetLoggerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    // A failed allocation leaves instance null, so the caller gets null and the next call tries
    // again.
    if (instance == nullptr)
        instance = new (std::nothrow) Logger();
    return instance;
}

extern "C" void __stdcall DestroyLoggerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    // Callers are not counted: one call ends the object for everyone holding the pointer. A later
    // GetLoggerInstance starts with no reports and ids from 1.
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
