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

// The call chain of the first failure, for the test's report. Nothing here
// allocates through the functions that are made to fail; both functions are
// looked up at run time, so that the library's imports stay those of the
// oldest system it loads on.
void RecordWhere(win::AllocationProbe* armed)
{
    using CaptureFn = USHORT(WINAPI*)(ULONG, ULONG, PVOID*, PULONG);
    using ModuleFromFn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto capture = reinterpret_cast<CaptureFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "RtlCaptureStackBackTrace")));
    const auto moduleFrom =
        reinterpret_cast<ModuleFromFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetModuleHandleExW")));
    if (capture == nullptr || moduleFrom == nullptr)
        return;
    void* frames[win::kProbeFrames] = {};
    const USHORT count = capture(1, win::kProbeFrames, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        HMODULE module = nullptr;
        armed->frames[i] = frames[i];
        armed->bases[i] = nullptr;
        armed->modules[i][0] = L'\0';
        if (!moduleFrom(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                        static_cast<LPCWSTR>(frames[i]), &module))
            continue;
        armed->bases[i] = module;
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
        const wchar_t* name = path;
        for (DWORD c = 0; c < length; ++c)
            if (path[c] == L'\\' || path[c] == L'/')
                name = path + c + 1;
        lstrcpynW(armed->modules[i], name, sizeof armed->modules[i] / sizeof(wchar_t));
    }
    InterlockedExchange(&armed->frameCount, count);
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
    if (fail && InterlockedIncrement(&armed->failed) == 1)
        RecordWhere(armed);
    return fail;
}

#endif
