#pragma once
// Which library's resources are current on this thread. Exports and
// operations switch to the library's own state so that resource lookups
// (string tables, file names) find this library rather than the host.
#include <windows.h>

namespace appframe {

struct ModuleState {
    HINSTANCE instance = nullptr;  // the library whose resources are current
};

// The state of this library; its instance is set when the library loads.
ModuleState& LibraryModuleState();

// The state active on this thread: the library's while a guard is alive,
// otherwise the process's own.
const ModuleState& CurrentModuleState();

// Instance handle to load resources from.
HINSTANCE CurrentResourceInstance();

class ModuleStateGuard {
public:
    ModuleStateGuard();
    ~ModuleStateGuard();
    ModuleStateGuard(const ModuleStateGuard&) = delete;
    ModuleStateGuard& operator=(const ModuleStateGuard&) = delete;

private:
    const ModuleState* previous_;
};

}  // namespace appframe
