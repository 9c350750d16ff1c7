/*
 * The logger object of ShLogger.dll. A module opens a report for a run and
 * reports its outcome; every report is recorded in the suite's diagnostic
 * log (the crash-handler library's log, when it is loaded in the process).
 *
 * Exports (no arguments, stdcall, undecorated):
 *   GetLoggerInstance()     -> the process's logger object, created on first call
 *   DestroyLoggerInstance() -> destroys it; a later GetLoggerInstance makes a new one
 *
 * Operations by position (thiscall):
 *   0 OpenReport(title, identifier) -> report id (1, 2, ...), -1 when title is null
 *   1 CloseReport(id)               -> ends a report; unknown ids are ignored
 *   2 ReportText(id, text)          -> records a line of text for an open report
 *   3 GetOpenReportCount()          -> number of open reports
 *   4 ReportResult(id, a, b)        -> records the outcome of an open report
 *                                      (the module passes aborted and its report flag)
 * Texts are UTF-16 and copied; a null text counts as empty.
 */
#ifndef SUITE_LOGGER_H
#define SUITE_LOGGER_H

#ifdef __cplusplus
class ISuiteLogger {
public:
    virtual int OpenReport(const wchar_t* title, const wchar_t* identifier) = 0;
    virtual void CloseReport(int reportId) = 0;
    virtual void ReportText(int reportId, const wchar_t* text) = 0;
    virtual int GetOpenReportCount() = 0;
    virtual void ReportResult(int reportId, int first, int second) = 0;

protected:
    ~ISuiteLogger() = default;
};

extern "C" {
ISuiteLogger* __attribute__((stdcall)) GetLoggerInstance(void);
void __attribute__((stdcall)) DestroyLoggerInstance(void);
}
#endif

#endif
