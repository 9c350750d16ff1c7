#pragma once
// Shared between the library's own files.
#include <windows.h>

namespace crashhandler {

// Severity of the library's own crash lines.
constexpr int kCrashSeverity = 1;

// Appends one message; the text is used as it is (no format).
void WriteLogMessage(int severity, const wchar_t* text);

// Set up and torn down by DllMain.
void InitLog();
void ShutdownLog();

}  // namespace crashhandler
