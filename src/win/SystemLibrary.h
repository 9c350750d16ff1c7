#pragma once
// A system DLL loaded from the system folder only, never by the search path
// (a planted copy beside the host must not be picked up); freed on scope exit.
#include <windows.h>

namespace sys {

class SystemLibrary {
public:
    // fileName: a plain file name such as L"netapi32.dll".
    explicit SystemLibrary(const wchar_t* fileName);
    ~SystemLibrary();
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    explicit operator bool() const { return module_ != nullptr; }
    HMODULE get() const { return module_; }

    // The export cast to the function type F, or null.
    template <typename F>
    F Function(const char* name) const
    {
        return module_ ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

}  // namespace sys
