/* A plain C program drives both objects through their tables of operations,
 * by position, with thiscall: the layout the public header documents. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "RelayIpc.h"

/* Runs a server and two clients inside one process, over a channel named after the process id so
   that parallel runs do not meet. The library is loaded from the program's own directory and its
   four factory functions are looked up by name. Further calls go through the vtbl pointer, with
   the object passed by hand as first argument. The server must be running before a client sends,
   and both kinds of object must be gone before the library is unloaded. Failed checks add up in
   one counter that decides the exit code. */
static int failures = 0;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

/* replyChars holds the room in characters on entry and the length without terminator on return. A
   reply that does not fit makes swprintf negative and is sent as an empty one. */
static RlyBool RLY_STDCALL Answer(void* context, const char* request, uint32_t length, wchar_t* reply,
                                  uint32_t* replyChars)
{
    ++*(int*)context;
    /* The precision limits the read to length bytes, so the request needs no terminator. */
    int n = swprintf(reply, *replyChars, L"C:%u:%.*hs", (unsigned)length, (int)length, request);
    *replyChars = n < 0 ? 0 : (uint32_t)n;
    return 1;
}

static FARPROC Entry(HMODULE module, const char* name)
{
    return GetProcAddress(module, name);
}

int main(void)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    /* Cuts the file name but keeps the last backslash, so the library's name can be appended
       there. */
    while (length > 0 && path[length - 1] != L'\\')
        --length;
    wcscpy(path + length, L"rly_ipc32.dll");
    HMODULE library = LoadLibraryW(path);
    if (!library) {
        fprintf(stderr, "cannot load rly_ipc32.dll\n");
        return 1;
    }
    RelayCreateClientFn createClient;
    RelayDestroyClientFn destroyClient;
    RelayCreateServerFn createServer;
    RelayDestroyServerFn destroyServer;
    *(FARPROC*)&createClient = Entry(library, "CreateClientInstance");
    *(FARPROC*)&destroyClient = Entry(library, "DestroyClientInstance");
    *(FARPROC*)&createServer = Entry(library, "CreateServerInstance");
    *(FARPROC*)&destroyServer = Entry(library, "DestroyServerInstance");
    CHECK(createClient && destroyClient && createServer && destroyServer);
    /* Stops here because a missing export would be called through a null pointer below. */
    if (failures)
        return 1;

    wchar_t channel[64];
    swprintf(channel, 64, L"rlytest-c-%lu", GetCurrentProcessId());
    wchar_t target[80];
    swprintf(target, 80, L".\\%ls", channel);

    int handled = 0;
    RelayServer* server = createServer();
    CHECK(server != NULL);
    CHECK(server->vtbl->Start(server, channel, Answer, &handled, 0));
    CHECK(server->vtbl->IsRunning(server));

    RelayClient* client = createClient();
    CHECK(client != NULL);
    wchar_t reply[4096];
    uint32_t size = sizeof reply;
    CHECK(client->vtbl->SendRequest(client, target, "hello", 5, reply, &size, -1));
    /* "C:5:hello" is 9 characters of 2 bytes, without the terminator. */
    CHECK(size == 18);
    CHECK(wcscmp(reply, L"C:5:hello") == 0);
    CHECK(handled == 1);

    /* Slot 0 with flags 1 is the same as DestroyClientInstance. */
    RelayClient* second = createClient();
    CHECK(second != NULL);
    /* The first call left 18 in size, so the full room is set again. */
    size = sizeof reply;
    CHECK(second->vtbl->SendRequest(second, target, "again", 5, reply, &size, 20000));
    CHECK(wcscmp(reply, L"C:5:again") == 0);
    second->vtbl->DeletingDestructor(second, 1);

    destroyClient(client);
    server->vtbl->Stop(server);
    CHECK(!server->vtbl->IsRunning(server));
    destroyServer(server);
    /* Comes last, since the objects' code and tables live in the module. */
    FreeLibrary(library);
    if (failures == 0)
        printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
