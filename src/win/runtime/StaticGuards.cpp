// The guards of function-local statics, for a DLL that must give back what
// it took when it unloads. The runtime's version serialises every first
// initialisation through one recursive mutex made on first use, a
// semaphore handle that stays open after the DLL is gone: one handle lost
// per load. These need no handle and no memory: each guard word holds its
// own state, and a thread that finds another one initialising waits for it.
#include <windows.h>

#include <exception>

extern "C" {

// The compiler's guard: 8 bytes; it tests the first byte itself, and calls
// these only while that byte is zero.
struct StaticGuard {
    volatile unsigned char done;
    unsigned char unused[3];
    volatile LONG initialisingThread;  // 0 when nobody is initialising
};

int __cxa_guard_acquire(StaticGuard* guard)
{
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (DWORD spins = 0;; ++spins) {
        if (__atomic_load_n(&guard->done, __ATOMIC_ACQUIRE))
            return 0;
        const LONG owner = InterlockedCompareExchange(&guard->initialisingThread, self, 0);
        if (owner == 0) {
            if (__atomic_load_n(&guard->done, __ATOMIC_ACQUIRE)) {
                InterlockedExchange(&guard->initialisingThread, 0);
                return 0;
            }
            return 1;  // the caller initialises, then releases or aborts
        }
        if (owner == self)
            std::terminate();  // the static's initialiser reached itself
        Sleep(spins < 16 ? 0 : 1);
    }
}

void __cxa_guard_release(StaticGuard* guard)
{
    __atomic_store_n(&guard->done, 1, __ATOMIC_RELEASE);
    InterlockedExchange(&guard->initialisingThread, 0);
}

void __cxa_guard_abort(StaticGuard* guard)
{
    InterlockedExchange(&guard->initialisingThread, 0);
}

}  // extern "C"
