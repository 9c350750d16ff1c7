/*
 * Turns Win32 error codes into the framework's C++ exceptions.
 */
#include "appframe/Exceptions.h"

#include <cstdio>

namespace appframe {

OleException::OleException(HRESULT code) : code_(code)
{
    std::snprintf(text_, sizeof text_, "appframe::OleException 0x%08lX", static_cast<unsigned long>(code));
}

void ThrowForWin32Error(DWORD error)
{
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY)
        throw MemoryException();
    // Error 5 becomes HRESULT 0x80070005; error 0 stays 0, which is a success code.
    throw OleException(HRESULT_FROM_WIN32(error));
}

}  // namespace appframe
