#pragma once
// What a process holds, for tests that show nothing is kept: heap bytes in
// use over every heap of the process, and open handles. Header only and
// without gtest, so that test hosts that link nothing of ours can use it.
#include <windows.h>
#include <winternl.h>

#include <vector>

namespace testsupport {

// Bytes in busy blocks over every heap of the process.
inline long long HeapBytesInUse()
{
    std::vector<HANDLE> heaps(64);
    DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count > heaps.size()) {
        heaps.resize(count + 16);
        count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    }
    heaps.resize(count < heaps.size() ? count : heaps.size());
    long long total = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap))
            continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                total += entry.cbData;
        }
        HeapUnlock(heap);
    }
    return total;
}

namespace detail {
struct SystemHandle {
    ULONG processId;
    UCHAR objectType;
    UCHAR flags;
    USHORT value;
    void* object;
    ACCESS_MASK access;
};
struct SystemHandles {
    ULONG count;
    SystemHandle handles[1];
};
using QuerySystemFn = NTSTATUS(NTAPI*)(ULONG, void*, ULONG, ULONG*);
constexpr ULONG kSystemHandleInformation = 16;
}  // namespace detail

// The process's open handles. GetProcessHandleCount says 0 under Wine, so
// the system's handle table is read, filtered by this process; where that is
// refused, every handle value is probed.
inline long OpenHandles()
{
    static auto query = reinterpret_cast<detail::QuerySystemFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    const ULONG self = GetCurrentProcessId();
    if (query) {
        std::vector<unsigned char> buffer(1 << 16);
        for (int attempt = 0; attempt < 12; ++attempt) {
            ULONG needed = 0;
            const NTSTATUS status = query(detail::kSystemHandleInformation, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), &needed);
            if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // length mismatch
                buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
                continue;
            }
            if (status < 0)
                break;
            const auto* table = reinterpret_cast<const detail::SystemHandles*>(buffer.data());
            long mine = 0;
            for (ULONG i = 0; i < table->count; ++i)
                mine += table->handles[i].processId == self ? 1 : 0;
            if (mine > 0)
                return mine;
            break;
        }
    }
    long open = 0;
    DWORD flags = 0;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4)
        open += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    return open;
}

struct Figures {
    long long heap;
    long handles;
};

inline Figures Measure()
{
    return {HeapBytesInUse(), OpenHandles()};
}

}  // namespace testsupport
