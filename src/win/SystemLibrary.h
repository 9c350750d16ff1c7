#pragma once
// A system DLL loaded from the system folder only, never by the search path
// (a planted copy beside the host must not be picked up); freed on scope exit.
#include <windows.h>

#include <string>

#include "win/Unique.h"

namespace win {

// Test builds only: whether a function, library or platform call of this
// name is to be taken as missing or refused, so that the code for older
// platforms runs where the newer ones are present. The names come from the
// process environment (CORVID_TEST_ABSENT, separated by commas), read on
// each call. Shipped builds have no such switch.
#ifdef CORVID_TEST_SEAMS
bool TestAbsent(const char* name);
#else
constexpr bool TestAbsent(const char*)
{
    return false;
}
#endif

// An export of a loaded library cast to the function type F, or null.
template <typename F>
F Export(HMODULE module, const char* nameOrNumber)
{
    if (!module)
        return nullptr;
    // An ordinal is never switched off.
    if ((reinterpret_cast<ULONG_PTR>(nameOrNumber) >> 16) != 0 && TestAbsent(nameOrNumber))
        return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, nameOrNumber)));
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
