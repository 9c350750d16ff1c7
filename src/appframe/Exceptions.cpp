#include "appframe/Exceptions.h"

namespace platform {

void ThrowForWin32Error(DWORD error)
{
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY)
        throw MemoryException();
    throw OleException(HRESULT_FROM_WIN32(error));
}

}  // namespace platform
