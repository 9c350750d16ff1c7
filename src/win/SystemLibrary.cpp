#include "win/SystemLibrary.h"

#include <string>

namespace sys {

SystemLibrary::SystemLibrary(const wchar_t* fileName)
{
    UINT length = GetSystemDirectoryW(nullptr, 0);
    if (length == 0)
        return;
    std::wstring path(length, L'\0');
    length = GetSystemDirectoryW(path.data(), length);
    if (length == 0 || length >= path.size())
        return;
    path.resize(length);
    if (path.back() != L'\\')
        path += L'\\';
    path += fileName;
    // A full path: its own dependencies are then looked up from its folder.
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

SystemLibrary::~SystemLibrary()
{
    if (module_)
        FreeLibrary(module_);
}

}  // namespace sys
