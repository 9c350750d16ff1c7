/*
 * Builds full paths in the system folder and loads DLLs by them, so the loader gets no bare file
 * name. A failure at any step leaves module_ empty, which callers see by testing the object. In
 * test builds, a name listed in the environment ends the same way.
 */
#include "win/SystemLibrary.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

namespace win {

std::wstring SystemFolderFile(const wchar_t* fileName)
{
    UINT length = GetSystemDirectoryW(nullptr, 0);
    if (length == 0)
        return std::wstring();
    std::wstring path(length, L'\0');
    length = GetSystemDirectoryW(path.data(), length);
    // The sizing call counts the terminator, this one does not: C:\Windows\system32 gives 20, then
    // 19. A result not below the size means the path did not fit.
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    if (path.back() != L'\\')
        path += L'\\';
    path += fileName;
    return path;
}

#ifdef CORVID_TEST_SEAMS
bool TestAbsent(const char* name)
{
    wchar_t list[1024];
    const DWORD length = GetEnvironmentVariableW(L"CORVID_TEST_ABSENT", list, 1024);
    if (length == 0 || length >= 1024 || name == nullptr || *name == '\0')
        return false;
    const size_t nameLength = strlen(name);
    for (const wchar_t* item = list; *item;) {
        const wchar_t* end = wcschr(item, L',');
        const size_t itemLength = end ? static_cast<size_t>(end - item) : wcslen(item);
        bool same = itemLength == nameLength;
        for (size_t i = 0; same && i < itemLength; ++i)
            same = towlower(item[i]) == towlower(static_cast<unsigned char>(name[i]));
        if (same)
            return true;
        // Steps over the comma, or onto the terminator after the last item: "a,b" advances by 2,
        // then 1.
        item += itemLength + (end ? 1 : 0);
    }
    return false;
}
#endif

SystemLibrary::SystemLibrary(const wchar_t* fileName)
{
#ifdef CORVID_TEST_SEAMS
    char narrow[64] = {};
    // The last byte is held back, so narrow stays terminated even when the name does not fit.
    WideCharToMultiByte(CP_ACP, 0, fileName, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
    if (TestAbsent(narrow))
        return;
#endif
    const std::wstring path = SystemFolderFile(fileName);
    if (path.empty())
        return;
    // A full path: its own dependencies are then looked up from its folder.
    module_.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace win
