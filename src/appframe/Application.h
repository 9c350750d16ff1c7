#pragma once
// Base of a library's application object: one per library, built at load.
#include <windows.h>

namespace appframe {

class ApplicationBase {
public:
    explicit ApplicationBase(const wchar_t* name = nullptr);
    virtual ~ApplicationBase();
    ApplicationBase(const ApplicationBase&) = delete;
    ApplicationBase& operator=(const ApplicationBase&) = delete;

    // Called once when the library is attached to the process.
    virtual BOOL InitInstance();
    // Called once when the library is detached.
    virtual int ExitInstance();

    const wchar_t* Name() const { return name_; }

    static ApplicationBase* Current();

private:
    const wchar_t* name_;
};

}  // namespace appframe
