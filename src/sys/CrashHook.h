#pragma once
// The crash hook every worker thread of the module is given: the
// crash-handler library's exception filter (ExceptionHandler32.dll, export 6).
#include "ExceptionHandler32.h"

namespace sys {

CrashHandlerFilterFn CrashHook();

}  // namespace sys
