#include "appframe/ModuleState.h"

namespace platform {
namespace {
thread_local const ModuleState* activeState = nullptr;

const ModuleState& ProcessModuleState()
{
    static const ModuleState process{GetModuleHandleW(nullptr)};
    return process;
}
}  // namespace

ModuleState& LibraryModuleState()
{
    static ModuleState state;
    return state;
}

const ModuleState& CurrentModuleState()
{
    return activeState ? *activeState : ProcessModuleState();
}

HINSTANCE CurrentResourceInstance()
{
    return CurrentModuleState().instance;
}

ModuleStateGuard::ModuleStateGuard() : previous_(activeState)
{
    activeState = &LibraryModuleState();
}

ModuleStateGuard::~ModuleStateGuard()
{
    activeState = previous_;
}

}  // namespace platform
