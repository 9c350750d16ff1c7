#pragma once
// The module's diagnostic log: one message through the crash-handler
// library's log (ExceptionHandler32.dll, export 7).
//
//   win::LogDiagnostic(3, L"ERROR: Not found %s", path);
//
// The format follows the wide printf rules of the system runtime: "%s" takes
// a wide string. Wide strings may be passed as they are; other arguments
// must be numbers or pointers. Never throws, never fails the caller.
#include <windows.h>

#include <string>
#include <type_traits>

#include "ExceptionHandler32.h"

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

}  // namespace win
