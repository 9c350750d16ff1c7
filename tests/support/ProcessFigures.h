#pragma once
// What a process holds, for tests that show nothing is kept: heap bytes in
// use over every heap of the process, and open handles. Header only and
// without gtest, so that test hosts that link nothing of ours can use it.
#include <windows.h>
#include <winternl.h>

#include <string>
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

// Calls found(value) for each open handle. GetProcessHandleCount says 0
// under Wine, and the system-wide handle table is not read: asking the Wine
// server for it while other processes start and end has brought the server
// down. Handle values are handed out lowest free first, so the values are
// probed upward until a long run of free ones follows the last one found.
template <class Found>
void ForEachHandle(Found found)
{
    constexpr ULONG_PTR kFreeRunToStop = 4096;  // values, 1,024 handles
    ULONG_PTR lastFound = 0;
    DWORD flags = 0;
    for (ULONG_PTR value = 4; value < 0x1000000 && value - lastFound <= kFreeRunToStop; value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            lastFound = value;
            found(value);
        }
    }
}

// The process's open handles.
inline long OpenHandles()
{
    long open = 0;
    ForEachHandle([&](ULONG_PTR) { ++open; });
    return open;
}

// The handle values in use, into a vector with room kept, so that reading
// them allocates nothing.
inline void HandleValues(std::vector<ULONG_PTR>& values)
{
    values.clear();
    ForEachHandle([&](ULONG_PTR value) {
        if (values.size() < values.capacity())
            values.push_back(value);
    });
}

// The object types of the handles open now that were not among before,
// each with its object's name where it has one, for a report
// ("Event Key(\REGISTRY\Machine\Software\Classes)").
inline std::string NewHandleTypes(const std::vector<ULONG_PTR>& before)
{
    using QueryObjectFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    std::vector<ULONG_PTR> now;
    now.reserve(16384);
    HandleValues(now);
    std::string types;
    for (ULONG_PTR value : now) {
        bool known = false;
        for (ULONG_PTR old : before)
            known = known || old == value;
        if (known || !query)
            continue;
        // 2: ObjectTypeInformation, 1: ObjectNameInformation; both begin
        // with the text.
        auto text = [&](int what) {
            alignas(8) unsigned char info[1024] = {};
            ULONG got = 0;
            std::string out;
            if (query(reinterpret_cast<HANDLE>(value), what, info, sizeof info - 2, &got) >= 0) {
                const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
                for (USHORT i = 0; name->Buffer && i < name->Length / 2; ++i)
                    out += static_cast<char>(name->Buffer[i] < 0x80 ? name->Buffer[i] : '?');
            }
            return out;
        };
        const std::string type = text(2);
        const std::string name = text(1);
        types += (types.empty() ? "" : " ") + (type.empty() ? "?" : type) + (name.empty() ? "" : "(" + name + ")");
    }
    return types;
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
