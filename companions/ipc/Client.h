#pragma once
#include <windows.h>

#include <vector>

#include "PipeIo.h"
#include "RelayIpc.h"
#include "win/Thread.h"

namespace rly {

// What one request needs besides its connection: the I/O event and the
// frame buffers. Kept by the client between calls.
struct Scratch {
    PipeIo io;
    std::vector<char> frame;
    std::vector<char> message;
};

// Every SendRequest opens, uses and closes its own connection, so concurrent
// calls are independent; only their scratch objects are reused.
class Client final : public IRelayClient {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void* DeletingDestructor(unsigned int flags) override;
    bool SendRequest(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
                     uint32_t* replySize, int32_t waitMs) override;

    // SendRequest with a connect limit (negative: the default) and an event
    // that ends the call when signalled (null: none).
    bool Send(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
              uint32_t* replySize, int32_t waitMs, int32_t connectMs, HANDLE cancel);

private:
    ~Client();
    Scratch* TakeScratch();
    void GiveBack(Scratch* scratch);

    win::Lock lock_;
    std::vector<Scratch*> free_;
};

}  // namespace rly
