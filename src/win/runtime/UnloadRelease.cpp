// What the C++ runtime keeps for the life of the process, given back when a
// DLL that links it statically unloads: the emergency pool that exception
// objects come from when the heap has nothing left (18.5 KiB, allocated at
// load), and the semaphore of the unwinder's registry lock (made at load).
// Both stay in use until the DLL's last static object is gone, so this runs
// then; at process exit the system takes everything back by itself.
#include <windows.h>

namespace __gnu_cxx {
void __freeres();  // the runtime's: frees the emergency pool
}

namespace {

volatile LONG unwinderSemaphore = 0;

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

// The unwinder's object is linked with its semaphore call pointed here
// (see src/CMakeLists.txt), the only call it makes of that function.
extern "C" {
extern decltype(&UnwinderCreateSemaphore) corvidUnwinderCreateSemaphore __asm__("_corvid_unwinder_CreateSemaphoreW");
decltype(&UnwinderCreateSemaphore) corvidUnwinderCreateSemaphore = &UnwinderCreateSemaphore;
}
