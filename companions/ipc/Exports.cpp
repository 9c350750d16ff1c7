// The library's entry points. No C++ exception leaves them.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Client.h"
#include "RelayIpc.h"
#include "Server.h"
#include "win/DiagnosticLog.h"

namespace {

// An instance, or null when it cannot be made (its memory or its locks).
template <typename T>
T* MakeInstance(const wchar_t* where) noexcept
{
    try {
        return new T();
    } catch (...) {
        win::LogCaught(where);
        return nullptr;
    }
}

}  // namespace

extern "C" {

RelayClient* RLY_STDCALL CreateClientInstance()
{
    return MakeInstance<rly::Client>(L"rly_ipc32: CreateClientInstance");
}

void RLY_STDCALL DestroyClientInstance(RelayClient* client)
{
    if (client)
        client->DeletingDestructor(1);
}

RelayServer* RLY_STDCALL CreateServerInstance()
{
    return MakeInstance<rly::Server>(L"rly_ipc32: CreateServerInstance");
}

RlyBool RLY_STDCALL SendRequestEx(RelayClient* client, const wchar_t* target, const char* request,
                                  uint32_t requestLength, wchar_t* reply, uint32_t* replySize,
                                  const RlyRequestOptions* options)
{
    // Fields beyond the size the caller knows keep their defaults.
    RlyRequestOptions given{sizeof(RlyRequestOptions), -1, -1, nullptr};
    if (!client || (options && options->size < sizeof(uint32_t) * 2)) {
        if (replySize)
            *replySize = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (options)
        std::memcpy(&given, options, std::min<size_t>(options->size, sizeof given));
    // Only clients of this library reach here (their objects come from CreateClientInstance).
    return static_cast<rly::Client*>(client)->Send(target, request, requestLength, reply, replySize, given.waitMs,
                                                   given.connectMs, static_cast<HANDLE>(given.cancelEvent));
}

void RLY_STDCALL DestroyServerInstance(RelayServer* server)
{
    if (server)
        server->DeletingDestructor(1);
}

}  // extern "C"
