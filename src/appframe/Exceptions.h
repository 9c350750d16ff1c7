#pragma once
// The two exceptions the platform layer throws: memory exhausted, or an
// operating-system failure carried as an HRESULT.
#include <windows.h>

namespace platform {

class MemoryException {
public:
    MemoryException() = default;
};

class OleException {
public:
    explicit OleException(HRESULT code) : code_(code) {}
    HRESULT Code() const { return code_; }

private:
    HRESULT code_;
};

// Throws the exception that matches a Win32 error code.
[[noreturn]] void ThrowForWin32Error(DWORD error);

}  // namespace platform
