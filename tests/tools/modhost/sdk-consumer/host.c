/* Calls each DLL by import, as declared by the SDK's headers. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "CorvidRemoteModule.h"
#include "ExceptionHandler32.h"
#include "RelayIpc.h"

int main(void)
{
    int failures = 0;
    wchar_t text[64];
    CorvidModule* module = CreateInstanceOfModule();
    if (module == NULL) {
        puts("FAIL: no module");
        return 1;
    }
    /* The returned length counts the terminating null: "CorvidRemoteModule" has 18 characters, so
       19 is expected, well within the 64 of the buffer. */
    if (GetIdentifierOfModule(module, text, 64) != 19 || wcscmp(text, L"CorvidRemoteModule") != 0) {
        puts("FAIL: identifier");
        ++failures;
    }
    if (GetModuleTypeOfModule(module) != 783) {
        puts("FAIL: module type");
        ++failures;
    }
    DestroyInstanceOfModule(module);

    RelayClient* client = CreateClientInstance();
    if (client == NULL) {
        puts("FAIL: no IPC client");
        ++failures;
    }
    DestroyClientInstance(client);

    /* TLS_OUT_OF_INDEXES is the value TlsAlloc gives when it has no slot, so it cannot be a usable
       index. */
    if (GetGlobalTlsIndex(CrashHandlerWorkerKey) == TLS_OUT_OF_INDEXES) {
        puts("FAIL: no thread slot from the crash handler");
        ++failures;
    }
    if (failures == 0)
        puts("sdk host: all checks passed");
    /* The exit code is the number of failed checks, so 0 means success. */
    return failures;
}
