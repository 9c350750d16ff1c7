#pragma once
// The number of thread-local-storage slots the process has left.
#include <windows.h>

#include <vector>

namespace testsupport {

// Takes every free slot, then gives them all back.
inline int FreeTlsSlots()
{
    std::vector<DWORD> taken;
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc())
        taken.push_back(slot);
    for (DWORD slot : taken)
        TlsFree(slot);
    return static_cast<int>(taken.size());
}

}  // namespace testsupport
