#include "win/Files.h"

#include <windows.h>

namespace win {

bool FileExists(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
        return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
        return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace win
