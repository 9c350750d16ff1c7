#pragma once
// Test build only: allocations a test host can make fail, to show that
// every run ends honestly when memory runs out. The host arms it through a
// data export of its own program (AllocationProbe below, named
// "corvid_alloc_probe"); without one, or in a shipped build, nothing fails.
#include <windows.h>

namespace win {

constexpr int kProbeFrames = 16;

struct AllocationProbe {
    volatile LONG count;      // allocations seen so far
    volatile LONG failAt;     // the allocation to fail (1-based); 0: none
    volatile LONG failOnward; // nonzero: every allocation from failAt on fails
    volatile LONG failed;     // allocations made to fail
    // Where the first failed allocation was made: return addresses, each
    // with its module's base and file name, for a report to name the spot.
    volatile LONG frameCount;
    void* frames[kProbeFrames];
    void* bases[kProbeFrames];
    wchar_t modules[kProbeFrames][32];
};

#ifdef CORVID_TEST_SEAMS
// Counts one allocation; true when it is to fail.
bool AllocationFails();
#else
inline bool AllocationFails()
{
    return false;
}
#endif

}  // namespace win
