#pragma once
// The writer's compact form (no flags) of strings and integers, for texts
// written straight into a buffer of known size.
#include <cstddef>
#include <cstdint>

namespace json::text {

// Characters of `text` quoted and escaped.
size_t quotedLength(const wchar_t* text, size_t length) noexcept;
// Writes them at `out` and returns the end.
wchar_t* writeQuoted(wchar_t* out, const wchar_t* text, size_t length) noexcept;

size_t integerLength(int64_t number) noexcept;
size_t integerLength(uint64_t number) noexcept;
wchar_t* writeInteger(wchar_t* out, int64_t number) noexcept;
wchar_t* writeInteger(wchar_t* out, uint64_t number) noexcept;

}  // namespace json::text
