// What the C++ runtime keeps for the life of the process, given back when a
// DLL that links it statically unloads: what the emergency pool that
// exception objects come from when the heap has nothing left took from the
// heap (its arena itself is a reserve in the image, below), and the
// semaphore of the unwinder's registry lock (made at load).
// Both stay in use until the DLL's last static object is gone, so this runs
// then; at process exit the system takes everything back by itself.
#include <windows.h>

#include <cstdlib>

namespace __gnu_cxx {
void __freeres();  // the runtime's: frees the emergency pool
}

namespace {

volatile LONG unwinderSemaphore = 0;

// The emergency pool's arena. The runtime asks for it once, at load; from
// the heap, a load with no memory left would leave the pool empty and the
// DLL's first throw would end the process.
alignas(16) char poolArena[0x5000];
volatile LONG poolArenaGiven = 0;

bool InArena(const void* block)
{
    const char* p = static_cast<const char*>(block);
    return p >= poolArena && p < poolArena + sizeof poolArena;
}

HANDLE WINAPI UnwinderCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum,
                                      LPCWSTR name)
{
    HANDLE made = CreateSemaphoreW(attributes, initial, maximum, name);
    if (made)
        InterlockedExchange(&unwinderSemaphore, reinterpret_cast<LONG>(made));
    return made;
}

bool ProcessEnding()
{
    using ShutdownInProgress = BOOLEAN(NTAPI*)();
    // Windows XP and later; Windows 2000 has none, and the DLL gives back.
    const auto query = reinterpret_cast<ShutdownInProgress>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query && query();
}

struct RuntimeRelease {
    ~RuntimeRelease()
    {
        if (ProcessEnding())
            return;
        __gnu_cxx::__freeres();
        if (HANDLE semaphore = reinterpret_cast<HANDLE>(InterlockedExchange(&unwinderSemaphore, 0)))
            CloseHandle(semaphore);
    }
};
// Constructed before the runtime's objects, so destroyed after them.
__attribute__((init_priority(101))) RuntimeRelease runtimeRelease;

}  // namespace

// The emergency pool's object is linked with its allocation calls pointed
// here (see src/CMakeLists.txt): the arena, its first request, comes from
// the image; exception objects from the heap as before.
extern "C" void* corvid_pool_malloc(size_t size) __asm__("_corvid_pool_malloc");
extern "C" void corvid_pool_free(void* block) __asm__("_corvid_pool_free");

extern "C" void* corvid_pool_malloc(size_t size)
{
    if (size <= sizeof poolArena && InterlockedExchange(&poolArenaGiven, 1) == 0)
        return poolArena;
    return malloc(size);
}

extern "C" void corvid_pool_free(void* block)
{
    if (InArena(block))
        return;
    free(block);
}

// The unwinder's object is linked with its semaphore call pointed here
// (see src/CMakeLists.txt), the only call it makes of that function.
extern "C" {
extern decltype(&UnwinderCreateSemaphore) corvidUnwinderCreateSemaphore __asm__("_corvid_unwinder_CreateSemaphoreW");
decltype(&UnwinderCreateSemaphore) corvidUnwinderCreateSemaphore = &UnwinderCreateSemaphore;
}
