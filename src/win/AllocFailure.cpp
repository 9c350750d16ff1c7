#include "win/AllocFailure.h"

#ifdef CORVID_TEST_SEAMS

namespace {

win::AllocationProbe* volatile probe = nullptr;
volatile LONG probeLooked = 0;

// Found once; runs before this library's runtime is set up, so it calls
// nothing that allocates.
win::AllocationProbe* Probe()
{
    if (InterlockedCompareExchange(&probeLooked, 0, 0) == 0) {
        const HMODULE program = GetModuleHandleW(nullptr);
        FARPROC found = program ? GetProcAddress(program, "corvid_alloc_probe") : nullptr;
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&probe), reinterpret_cast<void*>(found));
        InterlockedExchange(&probeLooked, 1);
    }
    return probe;
}

}  // namespace

bool win::AllocationFails()
{
    AllocationProbe* armed = Probe();
    if (armed == nullptr)
        return false;
    const LONG n = InterlockedIncrement(&armed->count);
    const LONG at = armed->failAt;
    if (at <= 0)
        return false;
    const bool fail = armed->failOnward ? n >= at : n == at;
    if (fail)
        InterlockedIncrement(&armed->failed);
    return fail;
}

#endif
