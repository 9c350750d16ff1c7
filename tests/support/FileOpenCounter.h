#pragma once
// Counts every CreateFileW of this process by file name (the platform's own
// callers, such as its profile functions, included): the function's entry
// is patched with a jump to a counter, and the moved first instructions run
// from a trampoline. Only the hot-patchable entry (mov edi,edi; push ebp;
// mov ebp,esp) is patched: anything else is refused. Header only, plain
// Win32, for hosts and the benchmark; installed once, never removed.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>

namespace testsupport {
namespace fileopens {

using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

struct State {
    CreateFileWFn original = nullptr;
    CRITICAL_SECTION lock;
    std::map<std::wstring, int> counts;  // lower-case file name (no folder)
};

inline State*& Installed()
{
    static State* state = nullptr;
    return state;
}

inline HANDLE WINAPI Counting(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile)
{
    State* state = Installed();
    if (name) {
        std::wstring file = name;
        const size_t slash = file.find_last_of(L"\\/");
        if (slash != std::wstring::npos)
            file.erase(0, slash + 1);
        CharLowerBuffW(file.data(), static_cast<DWORD>(file.size()));
        EnterCriticalSection(&state->lock);
        ++state->counts[file];
        LeaveCriticalSection(&state->lock);
    }
    return state->original(name, access, share, security, disposition, flags, templateFile);
}

}  // namespace fileopens

// False when the entry is not one this can patch.
inline bool CountFileOpens()
{
    using namespace fileopens;
    if (Installed())
        return true;
    HMODULE base = GetModuleHandleW(L"kernelbase.dll");
    if (!base)
        base = GetModuleHandleW(L"kernel32.dll");
    auto* entry = reinterpret_cast<unsigned char*>(GetProcAddress(base, "CreateFileW"));
    static const unsigned char prologue[5] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC};
    if (!entry || std::memcmp(entry, prologue, sizeof prologue) != 0)
        return false;
    auto* trampoline =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, 16, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (!trampoline)
        return false;
    std::memcpy(trampoline, prologue, sizeof prologue);
    trampoline[5] = 0xE9;  // jmp rel32 back behind the moved instructions
    const LONG back =
        static_cast<LONG>(reinterpret_cast<INT_PTR>(entry + 5) - reinterpret_cast<INT_PTR>(trampoline + 10));
    std::memcpy(trampoline + 6, &back, sizeof back);
    auto* state = new State;
    InitializeCriticalSection(&state->lock);
    state->original = reinterpret_cast<CreateFileWFn>(reinterpret_cast<void*>(trampoline));
    Installed() = state;
    DWORD old = 0;
    if (!VirtualProtect(entry, 5, PAGE_EXECUTE_READWRITE, &old))
        return false;
    const LONG to =
        static_cast<LONG>(reinterpret_cast<INT_PTR>(&Counting) - reinterpret_cast<INT_PTR>(entry + 5));
    entry[0] = 0xE9;
    std::memcpy(entry + 1, &to, sizeof to);
    VirtualProtect(entry, 5, old, &old);
    FlushInstructionCache(GetCurrentProcess(), entry, 5);
    return true;
}

// How often each file was opened since CountFileOpens; 0 for a name never opened.
inline int FileOpenCount(const std::wstring& lowerName)
{
    fileopens::State* state = fileopens::Installed();
    if (!state)
        return -1;
    EnterCriticalSection(&state->lock);
    const auto found = state->counts.find(lowerName);
    const int count = found == state->counts.end() ? 0 : found->second;
    LeaveCriticalSection(&state->lock);
    return count;
}

inline int FileOpenTotal()
{
    fileopens::State* state = fileopens::Installed();
    if (!state)
        return -1;
    int total = 0;
    EnterCriticalSection(&state->lock);
    for (const auto& entry : state->counts)
        total += entry.second;
    LeaveCriticalSection(&state->lock);
    return total;
}

// "name=count;..." in name order, or "<not counted>".
inline std::wstring FileOpenCounts()
{
    fileopens::State* state = fileopens::Installed();
    if (!state)
        return L"<not counted>";
    std::wstring counts;
    EnterCriticalSection(&state->lock);
    for (const auto& [file, count] : state->counts)
        counts += (counts.empty() ? L"" : L";") + file + L"=" + std::to_wstring(count);
    LeaveCriticalSection(&state->lock);
    return counts;
}

}  // namespace testsupport
