// A DLL with the shipped runtime objects and the KxOSAL lock, linked so that
// every C allocation it makes can be made to fail (-Wl,--wrap): what a
// thread of the module meets when the heap has nothing left. Each entry
// point reports by its return value; no exception leaves it.
#include <windows.h>

#include <cstdlib>
#include <new>

#include "KxOSAL/KxCriticalSection.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
}

namespace {

volatile LONG starved = 0;  // every allocation of this DLL fails while set
volatile LONG refused = 0;  // allocations refused so far

bool Refuse()
{
    if (!starved)
        return false;
    InterlockedIncrement(&refused);
    return true;
}

class Starvation {
public:
    Starvation() { InterlockedExchange(&starved, 1); }
    ~Starvation() { InterlockedExchange(&starved, 0); }
    Starvation(const Starvation&) = delete;
    Starvation& operator=(const Starvation&) = delete;
};

HANDLE Start(LPTHREAD_START_ROUTINE routine, void* parameter)
{
    return CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
}

DWORD Join(HANDLE thread)
{
    DWORD code = 0;
    if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code))
        code = 0xDEAD;
    CloseHandle(thread);
    return code;
}

// A fresh thread's first throws, with nothing left on the heap: 1 when
// each came out as a bad_alloc that was caught.
DWORD WINAPI ThrowTwice(void*)
{
    int caught = 0;
    for (int i = 0; i < 2; ++i) {
        try {
            void* block = ::operator new(256);
            ::operator delete(block);
        } catch (const std::bad_alloc&) {
            ++caught;
        }
    }
    return caught == 2 ? 1 : 0;
}

struct Contender {
    KxOSAL::KxCriticalSection* lock;
    int took;
};

DWORD WINAPI TryFromOtherThread(void* raw)
{
    auto* contender = static_cast<Contender*>(raw);
    contender->took = contender->lock->TryLock();
    if (contender->took)
        contender->lock->Unlock();
    return 0;
}

// 1 when the lock, taken here, keeps another thread out, and lets it in
// once given back.
int Excludes(KxOSAL::KxCriticalSection& lock)
{
    Contender contender{&lock, -1};
    lock.Lock();
    Join(Start(&TryFromOtherThread, &contender));
    const int keptOut = contender.took == 0;
    lock.Unlock();
    Join(Start(&TryFromOtherThread, &contender));
    return keptOut && contender.took == 1 ? 1 : 0;
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size)
{
    return Refuse() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    return Refuse() ? nullptr : __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size)
{
    return Refuse() ? nullptr : __real_realloc(block, size);
}

// Threads that start and throw while every allocation fails, side by side:
// how many of them caught their bad_alloc (the process must still live).
__declspec(dllexport) int StarvedThreadsCatch(int threads)
{
    HANDLE started[16] = {};
    if (threads > 16)
        threads = 16;
    int caught = 0;
    Starvation starvation;
    for (int i = 0; i < threads; ++i)
        started[i] = Start(&ThrowTwice, nullptr);
    for (int i = 0; i < threads; ++i)
        caught += started[i] && Join(started[i]) == 1 ? 1 : 0;
    return caught;
}

__declspec(dllexport) LONG RefusedAllocations()
{
    return refused;
}

// Locks made while every allocation fails, until one cannot be made:
// *made tells how many were, *excluding how many of those kept another
// thread out; the result is 1 when the last attempt failed by throwing.
__declspec(dllexport) int StarvedLocks(int attempts, int* made, int* excluding)
{
    alignas(KxOSAL::KxCriticalSection) static unsigned char storage[64][sizeof(KxOSAL::KxCriticalSection)];
    if (attempts > 64)
        attempts = 64;
    *made = 0;
    *excluding = 0;
    int threw = 0;
    {
        Starvation starvation;
        for (int i = 0; i < attempts && !threw; ++i) {
            try {
                new (storage[i]) KxOSAL::KxCriticalSection();
                ++*made;
            } catch (...) {
                threw = 1;
            }
        }
    }
    for (int i = 0; i < *made; ++i) {
        auto* lock = reinterpret_cast<KxOSAL::KxCriticalSection*>(storage[i]);
        *excluding += Excludes(*lock);
        lock->~KxCriticalSection();
    }
    return threw;
}

}  // extern "C"
