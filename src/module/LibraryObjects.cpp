// The library's process-wide objects, defined in one place so that they
// come up in this order at load and go down in reverse at unload.
#include "config/TextStore.h"
#include "framework/AgentProgram.h"
#include "module/App.h"
#include "osal/KxStringBlockPool.h"
#include "appframe/ModuleState.h"
#include "sys/ModuleResources.h"

namespace {
// Empty until the first text is asked for; holds no KxString, so it may
// outlive the pools below.
config::TextStore textStore;
CCorvidRemoteModuleApp theApp;
appframe::CriticalSection resourcesLock;
appframe::CriticalSection fontListLock;
appframe::CriticalSection fontFamilyLock;
appframe::CriticalSection agentLock;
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

appframe::CriticalSection& sys::ResourcesLock()
{
    return resourcesLock;
}

appframe::CriticalSection& sys::FontListLock()
{
    return fontListLock;
}

appframe::CriticalSection& sys::FontFamilyLock()
{
    return fontFamilyLock;
}

appframe::CriticalSection& framework::AgentLock()
{
    return agentLock;
}
