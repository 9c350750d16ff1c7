// Replacement styler: the suite's colour palette.
#include <windows.h>

#include <mutex>
#include <new>

#include "SuiteStyler.h"
#include "win/Thread.h"

namespace {

// Serves a fixed colour table through one shared object, created on first request and deleted by
// DestroyStylerInstance, both under instanceLock.
class Styler final : public ISuiteStyler {
public:
    int GetVersion() override { return 1; }

    unsigned long GetColor(int role) override
    {
        // The role is the index: role 2 gives RGB(0x1E, 0x6F, 0xB8), which is 0x00B86F1E because a
        // COLORREF keeps red in its low byte.
        static const COLORREF palette[SUITE_COLOR_COUNT] = {
            RGB(0xFF, 0xFF, 0xFF),  // background
            RGB(0x22, 0x22, 0x22),  // text
            RGB(0x1E, 0x6F, 0xB8),  // accent
            RGB(0xD9, 0x82, 0x1E),  // warning
        };
        // An unknown role yields 0, which callers cannot tell from black.
        return (role >= 0 && role < SUITE_COLOR_COUNT) ? palette[role] : 0;
    }
};

win::Lock instanceLock;
Styler* instance = nullptr;

}  // namespace

extern "C" ISuiteStyler* __stdcall GetStylerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    if (instance == nullptr)
        instance = new (std::nothrow) Styler();
    return instance;
}

extern "C" void __stdcall DestroyStylerInstance()
{
    std::lock_guard<win::Lock> hold(instanceLock);
    delete instance;
    instance = nullptr;
}
