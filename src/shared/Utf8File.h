#pragma once
// Profile files (install.cfg, product.cfg, Texts.ini) saved as UTF-8, which
// the platform's profile functions would read as ANSI.
#include <string>

namespace shared {

// The bytes of the file, after its byte-order mark, when it is UTF-8: by
// that mark, or valid UTF-8 throughout with bytes above 127. False for
// UTF-16, ANSI, plain ASCII (which the platform reads alike) and files that
// cannot be read.
bool ReadUtf8FileBytes(const wchar_t* path, std::string& bytes);
// The same test on bytes already read; the byte-order mark is removed.
bool IsUtf8ProfileBytes(std::string& bytes);

// A value of a UTF-8 profile file as the platform reads its own: the first
// section and the first key of the name (any case), blanks trimmed, one pair
// of quotes removed; empty when there is none. False when the file is not
// UTF-8: then the platform reads it.
bool ReadUtf8ProfileValue(const wchar_t* path, const wchar_t* section, const wchar_t* key, std::wstring& value);

}  // namespace shared
