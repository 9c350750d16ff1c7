// The library's process-wide objects, defined in one place so that they
// come up in this order at load and go down in reverse at unload.
#include "config/TextStore.h"
#include "framework/AgentProgram.h"
#include "module/App.h"
#include "osal/KxStringBlockPool.h"
#include "appframe/ModuleState.h"
#include "system/ModuleResources.h"

namespace {
// Empty until the first text is asked for; holds no KxString, so it may
// outlive the pools below.
config::TextStore textStore;
CCorvidRemoteModuleApp theApp;
platform::CriticalSection resourcesLock;
platform::CriticalSection fontListLock;
platform::CriticalSection fontFamilyLock;
platform::CriticalSection agentLock;
// The KxString block pools, one per capacity class; no text needs a
// buffer before these exist.
KxOSAL::KxStringBlockPool stringPool64(64);
KxOSAL::KxStringBlockPool stringPool128(128);
KxOSAL::KxStringBlockPool stringPool256(256);
KxOSAL::KxStringBlockPool stringPool512(512);
}  // namespace

config::TextStore& config::TheTextStore()
{
    return textStore;
}

CCorvidRemoteModuleApp& TheApp()
{
    return theApp;
}

platform::CriticalSection& sys::ResourcesLock()
{
    return resourcesLock;
}

platform::CriticalSection& sys::FontListLock()
{
    return fontListLock;
}

platform::CriticalSection& sys::FontFamilyLock()
{
    return fontFamilyLock;
}

platform::CriticalSection& framework::AgentLock()
{
    return agentLock;
}
