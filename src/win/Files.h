#pragma once
// What is at a path in the file system.
#include <windows.h>

#include <string>

namespace win {

// True for an existing file; false for a folder, a missing file, a null or
// an empty path.
bool FileExists(const wchar_t* path);

// True for an existing folder.
bool DirectoryExists(const wchar_t* path);

// True for a last-write time within the last 2 s, or ahead of this
// computer's clock. File times come from a coarse clock (a tick of 15 ms or
// more), so such a file may be written again without its time changing;
// once its time is older, any later write gives it another.
bool RecentlyWritten(const FILETIME& written);

// Characters of a buffer for any path the system hands out (the long-path
// limit and its terminator, with room to spare).
constexpr DWORD kLongPathChars = 32780;

// Full path of a loaded module (null: the process's program); empty when
// the system does not say.
std::wstring ModuleFileName(HMODULE module);

// The DLL or program this code is linked into.
HMODULE ThisModule();

}  // namespace win
