/*
 * Stores the library's instance handle before InitInstance runs, gives back its result as the
 * outcome of the load, and calls ExitInstance at detach.
 */
#include <windows.h>

#include "module/App.h"
#include "appframe/ModuleState.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        appframe::LibraryModuleState().instance = instance;
        DisableThreadLibraryCalls(instance);
        return TheApp().InitInstance();
    case DLL_PROCESS_DETACH:
        TheApp().ExitInstance();
        break;
    default:
        break;
    }
    return TRUE;
}
