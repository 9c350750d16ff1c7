#include "win/SystemLibrary.h"

namespace win {

std::wstring SystemFolderFile(const wchar_t* fileName)
{
    UINT length = GetSystemDirectoryW(nullptr, 0);
    if (length == 0)
        return std::wstring();
    std::wstring path(length, L'\0');
    length = GetSystemDirectoryW(path.data(), length);
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    if (path.back() != L'\\')
        path += L'\\';
    path += fileName;
    return path;
}

SystemLibrary::SystemLibrary(const wchar_t* fileName)
{
    const std::wstring path = SystemFolderFile(fileName);
    if (path.empty())
        return;
    // A full path: its own dependencies are then looked up from its folder.
    module_.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace win
