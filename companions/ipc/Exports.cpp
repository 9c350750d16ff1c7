// The library's four entry points. No C++ exception leaves them.
#include <new>

#include "Client.h"
#include "RelayIpc.h"
#include "Server.h"

extern "C" {

RelayClient* RLY_STDCALL CreateClientInstance()
{
    return new (std::nothrow) rly::Client();
}

void RLY_STDCALL DestroyClientInstance(RelayClient* client)
{
    if (client)
        client->DeletingDestructor(1);
}

RelayServer* RLY_STDCALL CreateServerInstance()
{
    return new (std::nothrow) rly::Server();
}

void RLY_STDCALL DestroyServerInstance(RelayServer* server)
{
    if (server)
        server->DeletingDestructor(1);
}

}  // extern "C"
