#pragma once
// The module's diagnostic log: one message through the crash-handler
// library's log (ExceptionHandler32.dll, export 7).
//
//   win::LogDiagnostic(3, L"ERROR: Not found %s", path);
//
// The format follows the wide printf rules of the system runtime: "%s" takes
// a wide string. Wide strings may be passed as they are; other arguments
// must be numbers or pointers. Never throws, never fails the caller.
//
// A barrier that swallows a failure says so:
//
//   catch (...) { win::LogCaught(L"IPC server: reading a request"); }
#include <windows.h>

#include <exception>
#include <string>
#include <type_traits>

#include "ExceptionHandler32.h"
#include "win/SystemLibrary.h"

namespace win {

namespace detail {

inline const wchar_t* LogArgument(const std::wstring& text) noexcept
{
    return text.c_str();
}

template <typename T>
T LogArgument(T value) noexcept
{
    static_assert(std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T> ||
                      std::is_null_pointer_v<T>,
                  "only numbers, pointers and wide strings can go into a log message");
    return value;
}

}  // namespace detail

template <typename... Args>
void LogDiagnostic(int severity, const wchar_t* format, const Args&... args) noexcept
{
    CrashHandlerLog(severity, format, detail::LogArgument(args)...);
}

using CrashHandlerLogFunction = void(__cdecl*)(int severity, const wchar_t* format, ...);

// The diagnostic log of the crash handler this process has loaded, or null:
// for the libraries that do not import it (the host loads it first).
inline CrashHandlerLogFunction LoadedCrashHandlerLog() noexcept
{
    return Export<CrashHandlerLogFunction>(GetModuleHandleW(L"ExceptionHandler32.dll"), MAKEINTRESOURCEA(7));
}

// Called inside a catch block: one log line with where it was caught and
// what (what() of a std::exception, "unknown" for anything else). Works in
// every library of the suite; without a loaded crash handler it does nothing.
inline void LogCaught(const wchar_t* where) noexcept
{
    constexpr int kSeverity = 3;
    CrashHandlerLogFunction log = LoadedCrashHandlerLog();
    if (!log)
        return;
    try {
        throw;
    } catch (const std::exception& caught) {
        log(kSeverity, L"%s: caught %hs", where, caught.what());
    } catch (...) {
        log(kSeverity, L"%s: caught unknown", where);
    }
}

}  // namespace win
