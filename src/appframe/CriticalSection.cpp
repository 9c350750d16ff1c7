/*
 * Ties a Win32 critical section's lifetime to an object; when creation fails the constructor
 * throws, so the destructor never runs.
 */
#include "appframe/CriticalSection.h"

#include "appframe/Exceptions.h"

namespace platform {

CriticalSection::CriticalSection()
{
    if (!InitializeCriticalSectionAndSpinCount(&section_, 0))
        ThrowForWin32Error(GetLastError());
}

CriticalSection::~CriticalSection()
{
    DeleteCriticalSection(&section_);
}

}  // namespace platform
