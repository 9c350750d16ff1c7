#pragma once
// The two exceptions the platform layer throws: memory exhausted, or an
// operating-system failure carried as an HRESULT. Both are std::exceptions,
// so a barrier can say what it caught.
#include <windows.h>

#include <exception>

namespace appframe {

class MemoryException : public std::exception {
public:
    MemoryException() = default;
    const char* what() const noexcept override { return "appframe::MemoryException (out of memory)"; }
};

class OleException : public std::exception {
public:
    explicit OleException(HRESULT code);
    HRESULT Code() const { return code_; }
    const char* what() const noexcept override { return text_; }

private:
    HRESULT code_;
    char text_[48];
};

// Throws the exception that matches a Win32 error code.
[[noreturn]] void ThrowForWin32Error(DWORD error);

}  // namespace appframe
