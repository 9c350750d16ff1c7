#include "module/CorvidRemoteModuleCheckModule.h"

#include "platform/ModuleState.h"

CCorvidRemoteModuleCheckModule::CCorvidRemoteModuleCheckModule()
{
    platform::ModuleStateGuard guard;
    identifier = L"CorvidRemoteModule";
    // Named so that another process may end a running local procedure;
    // an existing event of that name is opened instead.
    abortEvent.reset(CreateEventW(nullptr, TRUE, FALSE, kAbortEventName));
}

CCorvidRemoteModuleCheckModule::~CCorvidRemoteModuleCheckModule()
{
    platform::ModuleStateGuard guard;
    if (abortEvent) {
        SetEvent(abortEvent.get());
        ResetEvent(abortEvent.get());
    }
}

void* CCorvidRemoteModuleCheckModule::DeletingDestructor(unsigned int flags)
{
    return CCheckModule::DeletingDestructor(flags);
}

void CCorvidRemoteModuleCheckModule::CheckInternal(int parameter)
{
    platform::ModuleStateGuard guard;
}

void CCorvidRemoteModuleCheckModule::ResolveInternal(int parameter)
{
    platform::ModuleStateGuard guard;
}
