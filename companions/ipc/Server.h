#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "PipeSecurity.h"
#include "RelayIpc.h"
#include "win/Unique.h"
#include "win/Thread.h"

namespace rly {

// One thread accepts connections; each connection is served by a thread of
// its own, so a slow handler or a silent client holds up only itself.
class Server final : public IRelayServer {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void* DeletingDestructor(unsigned int flags) override;
    bool Start(const wchar_t* channel, RelayRequestHandler handler, void* context, uint32_t flags) override;
    void Stop() override;
    bool IsRunning() override;

private:
    struct Connection {
        win::Thread thread;
        std::atomic<bool> done{false};
    };

    win::UniqueHandle CreateInstance(bool first);
    void AcceptLoop(HANDLE first);
    void Launch(win::UniqueHandle pipe);
    void Serve(HANDLE pipe);
    void Reap(bool all);

    win::Lock lifecycle_;
    bool running_ = false;
    std::wstring path_;
    bool allowRemote_ = false;
    RelayRequestHandler handler_ = nullptr;
    void* context_ = nullptr;
    std::unique_ptr<PipeSecurity> security_;
    win::UniqueHandle stop_;
    win::UniqueHandle slotFreed_;
    win::Thread acceptor_;
    // Touched only by the accepting thread.
    std::list<std::unique_ptr<Connection>> connections_;
    std::atomic<int> active_{0};
};

}  // namespace rly
