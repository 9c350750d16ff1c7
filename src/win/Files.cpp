/*
 * Answers questions about paths from file attributes and write times, and finds the path and
 * handle of loaded modules. The functions share no state; a failed query comes back as false or an
 * empty string.
 */
#include "win/Files.h"

#include <windows.h>

#include <vector>

extern "C" IMAGE_DOS_HEADER __ImageBase;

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

bool RecentlyWritten(const FILETIME& written)
{
    constexpr ULONGLONG kSettled = 2ULL * 10000000ULL;  // 2 s in 100 ns units
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER then{}, current{};
    then.LowPart = written.dwLowDateTime;
    then.HighPart = written.dwHighDateTime;
    current.LowPart = now.dwLowDateTime;
    current.HighPart = now.dwHighDateTime;
    // Adding to the older time avoids an unsigned subtraction that would wrap for a time ahead of
    // the clock: 5 s ahead gives true, 3 s ago gives false.
    return then.QuadPart + kSettled > current.QuadPart;
}

std::wstring ModuleFileName(HMODULE module)
{
    std::vector<wchar_t> name(kLongPathChars, L'\0');
    const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    // A length equal to the buffer size means the path was cut short, so no partial path is
    // returned.
    if (length == 0 || length >= name.size())
        return std::wstring();
    return std::wstring(name.data(), length);
}

HMODULE ThisModule()
{
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

}  // namespace win
