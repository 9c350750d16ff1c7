#pragma once
// Member names compare as sequences of unsigned 16-bit code units.
#include <cstddef>
#include <cstdint>

namespace json::detail {

inline int compareNames(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) noexcept
{
    const size_t shorter = aLength < bLength ? aLength : bLength;
    for (size_t i = 0; i < shorter; ++i) {
        const auto x = static_cast<uint16_t>(a[i]);
        const auto y = static_cast<uint16_t>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

}  // namespace json::detail
