#pragma once
/* The crash-handler library's call contract, shared by the library and its
 * users. Exports 6 and 7 have no names: users import them by number. */
#include <windows.h>

#ifdef EXCEPTIONHANDLER32_BUILD
#define EXCEPTIONHANDLER32_API __declspec(dllexport)
#else
#define EXCEPTIONHANDLER32_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the filter noted about the last exception it saw in this process. */
typedef struct CrashHandlerRecord {
    DWORD size;            /* set by the caller to sizeof(CrashHandlerRecord) */
    DWORD count;           /* exceptions seen by the filter since the library was loaded */
    DWORD code;            /* exception code */
    DWORD flags;           /* exception flags */
    void* address;         /* where it was raised */
    DWORD threadId;        /* thread that raised it */
    LONG phase;            /* the thread's phase marker (thread slot of key 8), -1 when unknown */
    void* worker;          /* the thread's worker object (thread slot of key 7), or null */
    BOOL registered;       /* the thread called SetTerminateExceptionHandler */
    char threadName[256];  /* name handed to the filter, cut to 255 characters */
} CrashHandlerRecord;

/* Keys of the thread slots (GetGlobalTlsIndex) a worker thread fills and the
 * filter reads: the worker object, and the address of its 32-bit phase marker. */
enum { CrashHandlerWorkerKey = 7, CrashHandlerPhaseKey = 8 };

/* Called first by every worker thread: marks the thread as registered for
 * the crash records. Any number of calls is harmless. */
EXCEPTIONHANDLER32_API void WINAPI SetTerminateExceptionHandler(void);

/* Thread-local-storage slot reserved for a key (1 to 16), allocated at the
 * first request; TLS_OUT_OF_INDEXES for other keys or when none is left. */
EXCEPTIONHANDLER32_API DWORD WINAPI GetGlobalTlsIndex(DWORD key);

/* Full path of the diagnostic log file in use. Text-buffer rules: returns the
 * length plus 1 with no buffer or capacity 0, else the characters written
 * plus 1. Returns 0 when the log is disabled (no writable place). */
EXCEPTIONHANDLER32_API DWORD WINAPI GetDiagnosticLogPath(wchar_t* buffer, DWORD capacity);

/* Copies the last crash record; FALSE when none exists or the size is wrong. */
EXCEPTIONHANDLER32_API BOOL WINAPI GetLastCrashRecord(CrashHandlerRecord* record);

/* Export 6: exception filter of worker threads. Records the exception, logs
 * it and returns EXCEPTION_EXECUTE_HANDLER, or EXCEPTION_CONTINUE_SEARCH for
 * missing exception information. */
EXCEPTIONHANDLER32_API LONG WINAPI CrashHandlerFilter(EXCEPTION_POINTERS* info, const char* threadName);

/* Export 7: diagnostic log. Caller-cleaned variable arguments; the format
 * follows the wide printf rules of the system runtime ("%s" takes a wide
 * string). Never fails the caller. */
EXCEPTIONHANDLER32_API void __cdecl CrashHandlerLog(int severity, const wchar_t* format, ...);

typedef LONG(WINAPI* CrashHandlerFilterFn)(EXCEPTION_POINTERS* info, const char* threadName);

#ifdef __cplusplus
}
#endif
