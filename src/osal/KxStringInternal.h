#pragma once
// Buffer bookkeeping shared by the KxString sources.
#include "KxOSAL/KxString.h"

#include <atomic>

namespace KxOSAL::detail {

// The capacity a buffer for n code units gets; this is also how a buffer's
// source is recognised when it is freed.
inline int CapacityFor(int length)
{
    if (length <= 0)
        return 0;
    if (length <= 64)
        return 64;
    if (length <= 128)
        return 128;
    if (length <= 256)
        return 256;
    if (length <= 512)
        return 512;
    return length;
}

inline int RefCount(KxStringData* data)
{
    return std::atomic_ref<int>(data->nRefCount).load(std::memory_order_acquire);
}

inline void SetRefCount(KxStringData* data, int count)
{
    std::atomic_ref<int>(data->nRefCount).store(count, std::memory_order_release);
}

inline void AddRef(KxStringData* data)
{
    std::atomic_ref<int>(data->nRefCount).fetch_add(1, std::memory_order_relaxed);
}

// True when the last reference went.
inline bool DropRef(KxStringData* data)
{
    return std::atomic_ref<int>(data->nRefCount).fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0;
}

inline wchar_t* Chars(KxStringData* data)
{
    return reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(data) + sizeof(KxStringData));
}

KxStringData* EmptyData();

inline bool IsSharedEmpty(KxStringData* data)
{
    return data == EmptyData();
}

// 8-bit characters are widened as signed bytes: 0x80..0xFF give U+FF80..U+FFFF.
inline wchar_t Widen(char ch)
{
    return static_cast<wchar_t>(static_cast<short>(static_cast<signed char>(ch)));
}

}  // namespace KxOSAL::detail
