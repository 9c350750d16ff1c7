/*
 * Copies text into caller-supplied buffers, cutting it to fit. Both public functions share
 * CopyFitting and differ only in the length they return.
 */
#include "framework/TextBuffer.h"

#include <algorithm>
#include <climits>

namespace framework {
namespace {
int ClampedLength(std::wstring_view text)
{
    // Leaves room for the callers to add 1 without overflowing int.
    return static_cast<int>(std::min<size_t>(text.size(), INT_MAX - 1));
}

// Copies what fits and returns the count copied; -1 for a size query.
int CopyFitting(std::wstring_view text, wchar_t* buffer, int capacity)
{
    if (buffer == nullptr || capacity <= 0)
        return -1;
    const int count = std::min(capacity - 1, ClampedLength(text));
    std::copy_n(text.data(), count, buffer);
    buffer[count] = L'\0';
    return count;
}
}  // namespace

int CopyTextToBuffer(std::wstring_view text, wchar_t* buffer, int capacity)
{
    const int copied = CopyFitting(text, buffer, capacity);
    return (copied < 0 ? ClampedLength(text) : copied) + 1;
}

// For "hello" and a capacity of 4 this copies "hel" and returns 5, where CopyTextToBuffer returns
// 4.
int CopyJsonToBuffer(std::wstring_view text, wchar_t* buffer, int capacity)
{
    const int copied = CopyFitting(text, buffer, capacity);
    return copied < 0 ? ClampedLength(text) + 1 : ClampedLength(text);
}

}  // namespace framework
