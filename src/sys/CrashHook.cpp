/*
 * Returns the address of CrashHandlerFilter; installing it is the caller's part.
 */
#include "sys/CrashHook.h"

namespace sys {

CrashHandlerFilterFn CrashHook()
{
    return &CrashHandlerFilter;
}

}  // namespace sys
