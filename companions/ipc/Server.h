#pragma once
#include <windows.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PipeSecurity.h"
#include "RelayIpc.h"
#include "win/Unique.h"
#include "win/Thread.h"

namespace rly {

// Every pipe instance is made at Start and recycled after each connection,
// so accepting a connection creates neither a thread nor an instance, and no
// other process finds room on the channel for an instance of its own. One
// dispatcher thread accepts and reads through a completion port and closes
// connections that overrun their limits; a small pool of handler threads,
// grown on demand up to RLY_SERVER_MAX_HANDLERS and kept until Stop, runs
// the handler and issues its reply's write, whose completion comes to the
// dispatcher. Idle, slow or unread connections cost no thread.
class Server final : public IRelayServer {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void* DeletingDestructor(unsigned int flags) override;
    bool Start(const wchar_t* channel, RelayRequestHandler handler, void* context, uint32_t flags) override;
    void Stop() override;
    bool IsRunning() override;

private:
    struct Connection;

    win::UniqueHandle CreateInstance(bool first);
    bool StartThreads();

    // On the dispatcher thread only.
    void Dispatch();
    void Listen(Connection& connection);
    void StartReading(Connection& connection, DWORD limit);
    static bool RequestWaiting(Connection& connection);
    void ReadRest(Connection& connection);
    void OnIo(Connection& connection, bool ok, DWORD bytes, DWORD error);
    void OnHandled(Connection& connection);
    void OnWritten(Connection& connection, bool ok, DWORD bytes);
    Connection* WriteOf(OVERLAPPED* overlapped) const;
    void Recycle(Connection& connection);
    void ExpireDeadlines();
    bool Quiet() const;

    // Handler threads.
    void Queue(Connection& connection);
    void Work();
    void Answer(Connection& connection, std::vector<wchar_t>& reply);
    bool Reply(Connection& connection);

    win::Lock lifecycle_;
    bool running_ = false;
    std::wstring path_;
    bool allowRemote_ = false;
    RelayRequestHandler handler_ = nullptr;
    void* context_ = nullptr;
    std::unique_ptr<PipeSecurity> security_;
    win::UniqueHandle port_;
    win::Thread dispatcher_;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool stopping_ = false;  // dispatcher's own view

    win::Lock jobsLock_;
    std::deque<Connection*> jobs_;
    std::vector<win::Thread> workers_;
    LONG idleWorkers_ = 0;
    bool workersEnd_ = false;
    win::UniqueHandle jobsReady_;
};

}  // namespace rly
