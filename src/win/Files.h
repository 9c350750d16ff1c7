#pragma once
// What is at a path in the file system.

namespace win {

// True for an existing file; false for a folder, a missing file, a null or
// an empty path.
bool FileExists(const wchar_t* path);

// True for an existing folder.
bool DirectoryExists(const wchar_t* path);

}  // namespace win
