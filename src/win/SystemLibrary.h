#pragma once
// A system DLL loaded from the system folder only, never by the search path
// (a planted copy beside the host must not be picked up); freed on scope exit.
#include <windows.h>

#include <string>

#include "win/Unique.h"

namespace win {

// An export of a loaded library cast to the function type F, or null.
template <typename F>
F Export(HMODULE module, const char* nameOrNumber)
{
    return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, nameOrNumber))) : nullptr;
}

// Full path of a file in the system folder; empty when the folder is unknown.
std::wstring SystemFolderFile(const wchar_t* fileName);

class SystemLibrary {
public:
    // fileName: a plain file name such as L"netapi32.dll".
    explicit SystemLibrary(const wchar_t* fileName);

    explicit operator bool() const { return static_cast<bool>(module_); }
    HMODULE get() const { return module_.get(); }

    // The export cast to the function type F, or null.
    template <typename F>
    F Function(const char* name) const
    {
        return Export<F>(module_.get(), name);
    }

private:
    UniqueModule module_;
};

}  // namespace win
