/*
 * Start-up runs the base class's InitInstance, then returns TRUE whatever that returned.
 */
#include "module/App.h"

BOOL CCorvidRemoteModuleApp::InitInstance()
{
    ApplicationBase::InitInstance();
    return TRUE;
}
