#pragma once
// The host's text buffer protocol: a size query when there is no buffer or
// the capacity is 0 or below (a negative capacity must never write before
// the caller's buffer); otherwise the text is cut to capacity - 1
// characters and terminated.
#include <string_view>

namespace framework {

// Returns length + 1 for a size query, else the count copied + 1.
int CopyTextToBuffer(std::wstring_view text, wchar_t* buffer, int capacity);

// As CopyTextToBuffer, except that after a copy the full length of the
// text is returned (no terminator counted).
int CopyJsonToBuffer(std::wstring_view text, wchar_t* buffer, int capacity);

}  // namespace framework
