// The library's process-wide objects, defined in one place so that they
// come up in this order at load and go down in reverse at unload.
#include "module/App.h"
#include "module/LibraryObjects.h"
#include "platform/ModuleState.h"

namespace {
CCorvidRemoteModuleApp theApp;
platform::CriticalSection resourcesLock;
platform::CriticalSection fontListLock;
platform::CriticalSection fontFamilyLock;
}  // namespace

CCorvidRemoteModuleApp& TheApp()
{
    return theApp;
}

namespace library {

platform::CriticalSection& ResourcesLock()
{
    return resourcesLock;
}

platform::CriticalSection& FontListLock()
{
    return fontListLock;
}

platform::CriticalSection& FontFamilyLock()
{
    return fontFamilyLock;
}

}  // namespace library
