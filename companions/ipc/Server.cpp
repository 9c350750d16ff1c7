#include "Server.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "Protocol.h"
#include "Target.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"

namespace rly {
namespace {

// What the pipe buffers toward the server; larger requests pass in chunks.
constexpr DWORD kPipeBuffer = 8192;
// Toward the client the largest reply fits whole, so a handler thread's
// write is done at once even when the client does not read.
constexpr DWORD kReplyBuffer = RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES;
// The first read takes a request of up to this size at once.
constexpr DWORD kFirstRead = 4096;
// A reply's write finishes at once unless the client left an earlier reply
// unread (it sent requests without reading); such a connection is dropped
// when the reply has not been taken within this time.
constexpr DWORD kWriteLimitMs = RLY_SERVER_REQUEST_LIMIT_MS;
// After a reply the client is usually still taking it; closing the instance
// would throw the unread reply away, so a busy client gets longer to read it
// (or to send its next request) than a new connection gets for its first.
constexpr DWORD kAfterReplyLimitMs = RLY_SERVER_REPLY_LIMIT_MS;
// A request that arrived just as its connection's limit ran out is read
// within this much more.
constexpr DWORD kArrivedGraceMs = 1000;
// The dispatcher looks at deadlines at least this often.
constexpr DWORD kTickMs = 100;

constexpr ULONG_PTR kIoKey = 1;
constexpr ULONG_PTR kHandledKey = 2;
constexpr ULONG_PTR kStopKey = 3;

using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

// Ends another thread's operation; older systems lack CancelIoEx, and there
// disconnecting the instance ends every operation on it.
void CancelOthersIo(HANDLE pipe, OVERLAPPED* overlapped)
{
    static const CancelIoExFn cancelIoEx = win::Export<CancelIoExFn>(GetModuleHandleW(L"kernel32.dll"), "CancelIoEx");
    if (cancelIoEx && (cancelIoEx(pipe, overlapped) || GetLastError() == ERROR_NOT_FOUND))
        return;
    DisconnectNamedPipe(pipe);
}

}  // namespace

struct Server::Connection {
    OVERLAPPED io{};       // the dispatcher's one operation outstanding, if any
    OVERLAPPED write{};    // the reply, written by a handler thread
    OVERLAPPED handled{};  // the notice that the handler finished without a write
    enum class State { Idle, Listening, Reading, Handling, Broken } state = State::Idle;
    // Set by the handler thread once its write is under way, cleared by the
    // dispatcher when the write completes.
    volatile LONG writing = 0;
    DWORD writeStartedAt = 0;
    bool writeCancelled = false;
    bool pending = false;
    DWORD startedAt = 0;
    DWORD limit = 0;  // 0: no deadline
    win::UniqueHandle pipe;
    std::vector<char> message;
    DWORD got = 0;
    std::vector<char> frame;
};

Server::Server() = default;

Server::~Server()
{
    Stop();
}

void* Server::DeletingDestructor(unsigned int flags)
{
    if (flags & 1)
        delete this;
    else
        this->~Server();
    return this;
}

bool Server::IsRunning()
{
    std::lock_guard<win::Lock> hold(lifecycle_);
    return running_;
}

win::UniqueHandle Server::CreateInstance(bool first)
{
    // The first instance may change the access list later (WRITE_DAC).
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC : 0);
    DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    if (!allowRemote_)
        mode |= PIPE_REJECT_REMOTE_CLIENTS;
    // The instance limit is the pool: once it is made, nobody can add one.
    HANDLE pipe = CreateNamedPipeW(path_.c_str(), open, mode, RLY_SERVER_MAX_CONNECTIONS, kReplyBuffer, kPipeBuffer, 0,
                                   security_->Attributes());
    if (pipe == INVALID_HANDLE_VALUE && !allowRemote_ && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Systems before Vista lack the flag; the access list still keeps
        // network logons out.
        pipe = CreateNamedPipeW(path_.c_str(), open, mode & ~PIPE_REJECT_REMOTE_CLIENTS, RLY_SERVER_MAX_CONNECTIONS,
                                kReplyBuffer, kPipeBuffer, 0, security_->Attributes());
    }
    win::UniqueHandle owned(pipe);
    if (owned && first) {
        // Some systems ignore FILE_FLAG_FIRST_PIPE_INSTANCE: a first instance
        // that is not the only one means somebody else holds the name.
        DWORD instances = 0;
        if (!GetNamedPipeHandleStateW(owned.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) ||
            instances != 1) {
            owned.reset();
            SetLastError(ERROR_ACCESS_DENIED);
        }
    }
    return owned;
}

bool Server::Start(const wchar_t* channel, RelayRequestHandler handler, void* context, uint32_t flags)
{
    std::unique_lock<win::Lock> hold(lifecycle_);
    bool started = false;
    DWORD error = 0;
    try {
        if (running_) {
            error = ERROR_ALREADY_INITIALIZED;
        } else {
            std::wstring name = (channel && *channel) ? std::wstring(channel) : SuiteChannelName();
            if (!handler || !IsValidChannelName(name) ||
                (flags & ~static_cast<uint32_t>(RLY_SERVER_ALLOW_REMOTE))) {
                error = ERROR_INVALID_PARAMETER;
            } else {
                path_ = LocalPipePath(name);
                allowRemote_ = (flags & RLY_SERVER_ALLOW_REMOTE) != 0;
                handler_ = handler;
                context_ = context;
                started = StartThreads();
                if (!started)
                    error = GetLastError();
            }
        }
    } catch (...) {
        win::LogCaught(L"IPC server: starting");
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (started)
        running_ = true;
    hold.unlock();
    SetLastError(started ? 0 : (error ? error : ERROR_GEN_FAILURE));
    return started;
}

bool Server::StartThreads()
{
    security_ = std::make_unique<PipeSecurity>(allowRemote_);
    if (!security_->Attributes())
        return false;
    connections_.clear();
    for (int i = 0; i < RLY_SERVER_MAX_CONNECTIONS; ++i) {
        win::UniqueHandle pipe = CreateInstance(i == 0);
        if (!pipe) {
            if (i == 0) {
                DWORD error = GetLastError();
                security_.reset();
                SetLastError(error);
                return false;
            }
            break;  // fewer instances, still a pool
        }
        auto connection = std::make_unique<Connection>();
        connection->pipe = std::move(pipe);
        connections_.push_back(std::move(connection));
    }
    // With the pool made, the server's own user keeps connecting but can no
    // longer add instances (see PipeSecurity).
    security_->Tighten(connections_.front()->pipe.get());

    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    jobsReady_.reset(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
    if (!port_ || !jobsReady_) {
        connections_.clear();
        return false;
    }
    for (auto& connection : connections_) {
        if (!CreateIoCompletionPort(connection->pipe.get(), port_.get(), kIoKey, 0)) {
            connections_.clear();
            return false;
        }
    }
    stopping_ = false;
    workersEnd_ = false;
    idleWorkers_ = 0;
    try {
        dispatcher_ = win::Thread([this] { Dispatch(); });
    } catch (const std::system_error& failure) {
        connections_.clear();
        SetLastError(static_cast<DWORD>(failure.code().value()));
        return false;
    } catch (...) {
        connections_.clear();  // no instance outlives a failed start
        throw;
    }
    return true;
}

void Server::Stop()
{
    std::lock_guard<win::Lock> hold(lifecycle_);
    if (running_) {
        PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
        dispatcher_.join();
        LONG count = 0;
        {
            std::lock_guard<win::Lock> jobs(jobsLock_);
            workersEnd_ = true;
            count = static_cast<LONG>(workers_.size());
        }
        if (count > 0)
            ReleaseSemaphore(jobsReady_.get(), count, nullptr);
        for (win::Thread& worker : workers_)
            worker.join();
        workers_.clear();
        jobs_.clear();
        connections_.clear();
        port_.reset();
        jobsReady_.reset();
        security_.reset();
        running_ = false;
    }
}

void Server::Dispatch()
{
    // All I/O is issued here, so that this thread can cancel any of it
    // (CancelIo reaches only the calling thread's operations).
    for (auto& connection : connections_)
        Listen(*connection);
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, kTickMs);
        DWORD error = ok ? 0 : GetLastError();
        if (overlapped != nullptr && key == kIoKey) {
            if (Connection* connection = WriteOf(overlapped)) {
                OnWritten(*connection, ok != FALSE, bytes);
            } else {
                connection = CONTAINING_RECORD(overlapped, Connection, io);
                connection->pending = false;
                OnIo(*connection, ok != FALSE, bytes, error);
            }
        } else if (overlapped != nullptr && key == kHandledKey) {
            OnHandled(*CONTAINING_RECORD(overlapped, Connection, handled));
        } else if (ok && key == kStopKey) {
            stopping_ = true;
            for (auto& connection : connections_)
                if (connection->pending)
                    CancelIo(connection->pipe.get());
        }
        ExpireDeadlines();
        if (stopping_ && Quiet())
            return;
    }
}

bool Server::Quiet() const
{
    for (const auto& connection : connections_)
        if (connection->pending || connection->state == Connection::State::Handling)
            return false;
    return true;
}

Server::Connection* Server::WriteOf(OVERLAPPED* overlapped) const
{
    for (const auto& connection : connections_)
        if (overlapped == &connection->write)
            return connection.get();
    return nullptr;
}

bool Server::RequestWaiting(Connection& connection)
{
    DWORD waiting = 0;
    return PeekNamedPipe(connection.pipe.get(), nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
}

void Server::ExpireDeadlines()
{
    const DWORD now = GetTickCount();
    for (auto& connection : connections_) {
        if (connection->state == Connection::State::Broken && !stopping_) {
            Listen(*connection);
            continue;
        }
        if (connection->state == Connection::State::Handling && !connection->writeCancelled &&
            InterlockedCompareExchange(&connection->writing, 0, 0) != 0 &&
            (stopping_ || now - connection->writeStartedAt >= kWriteLimitMs)) {
            // A reply stuck behind an unread one; its completion recycles the instance.
            connection->writeCancelled = true;
            CancelOthersIo(connection->pipe.get(), &connection->write);
            continue;
        }
        if (connection->limit != 0 && connection->pending && now - connection->startedAt >= connection->limit) {
            // Its completion comes back aborted and recycles the instance.
            connection->limit = 0;
            CancelIo(connection->pipe.get());
        }
    }
}

void Server::Listen(Connection& connection)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        connection.state = Connection::State::Listening;
        connection.limit = 0;
        connection.io = OVERLAPPED{};
        if (ConnectNamedPipe(connection.pipe.get(), &connection.io)) {
            connection.pending = true;
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            connection.pending = true;
            return;
        }
        if (error == ERROR_PIPE_CONNECTED) {
            StartReading(connection, RLY_SERVER_REQUEST_LIMIT_MS);
            return;
        }
        // A client that came and went before we saw it.
        DisconnectNamedPipe(connection.pipe.get());
    }
    connection.state = Connection::State::Broken;  // tried again on the next tick
}

void Server::StartReading(Connection& connection, DWORD limit)
{
    connection.state = Connection::State::Reading;
    connection.got = 0;
    connection.startedAt = GetTickCount();
    connection.limit = limit;
    try {
        if (connection.message.size() < kFirstRead)
            connection.message.resize(kFirstRead);
    } catch (...) {
        win::LogCaught(L"IPC server: a request's first read");
        Recycle(connection);
        return;
    }
    connection.io = OVERLAPPED{};
    if (ReadFile(connection.pipe.get(), connection.message.data(), kFirstRead, nullptr, &connection.io) ||
        GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
        connection.pending = true;
        return;
    }
    Recycle(connection);
}

void Server::ReadRest(Connection& connection)
{
    FrameHeader header{};
    std::memcpy(&header, connection.message.data(), sizeof header);
    const DWORD whole = RLY_FRAME_HEADER_BYTES + header.length;
    if (header.magic != RLY_FRAME_MAGIC || header.version != RLY_PROTOCOL_VERSION ||
        header.length > RLY_MAX_REQUEST_BYTES || whole <= connection.got) {
        Recycle(connection);  // not ours, too long, or longer than it says
        return;
    }
    try {
        connection.message.resize(whole);
    } catch (...) {
        win::LogCaught(L"IPC server: reading the rest of a request");
        Recycle(connection);
        return;
    }
    connection.io = OVERLAPPED{};
    if (ReadFile(connection.pipe.get(), connection.message.data() + connection.got, whole - connection.got, nullptr,
                 &connection.io) ||
        GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
        connection.pending = true;
        return;
    }
    Recycle(connection);
}

void Server::OnIo(Connection& connection, bool ok, DWORD bytes, DWORD error)
{
    if (stopping_) {
        connection.state = Connection::State::Idle;
        return;
    }
    switch (connection.state) {
    case Connection::State::Listening:
        if (ok || error == ERROR_PIPE_CONNECTED)
            StartReading(connection, RLY_SERVER_REQUEST_LIMIT_MS);
        else
            Recycle(connection);
        return;
    case Connection::State::Reading: {
        const bool first = connection.got == 0;
        connection.got += bytes;
        if (!ok && error == ERROR_MORE_DATA && first && connection.got >= RLY_FRAME_HEADER_BYTES) {
            ReadRest(connection);
            return;
        }
        if (!ok && error == ERROR_OPERATION_ABORTED && first && RequestWaiting(connection)) {
            // Cut at its limit just as the request came: it is the client's
            // whole request, which a recycled instance would throw away.
            StartReading(connection, kArrivedGraceMs);
            return;
        }
        FrameHeader header{};
        if (!ok || !ParseFrame(connection.message.data(), connection.got, RLY_MAX_REQUEST_BYTES, header) ||
            header.kind != RLY_FRAME_REQUEST) {
            Recycle(connection);
            return;
        }
        connection.state = Connection::State::Handling;
        connection.limit = 0;
        try {
            Queue(connection);
        } catch (...) {
            win::LogCaught(L"IPC server: queueing a request");
            Recycle(connection);
        }
        return;
    }
    default:
        Recycle(connection);
        return;
    }
}

void Server::OnHandled(Connection& connection)
{
    connection.writeCancelled = false;
    if (stopping_) {
        connection.state = Connection::State::Idle;
        return;
    }
    Recycle(connection);
}

void Server::OnWritten(Connection& connection, bool ok, DWORD bytes)
{
    InterlockedExchange(&connection.writing, 0);
    connection.writeCancelled = false;
    if (stopping_) {
        connection.state = Connection::State::Idle;
        return;
    }
    if (ok && bytes == connection.frame.size())
        StartReading(connection, kAfterReplyLimitMs);  // the client may send another request
    else
        Recycle(connection);
}

void Server::Recycle(Connection& connection)
{
    connection.limit = 0;
    if (stopping_) {
        connection.state = Connection::State::Idle;
        return;
    }
    DisconnectNamedPipe(connection.pipe.get());
    Listen(connection);
}

void Server::Queue(Connection& connection)
{
    {
        std::lock_guard<win::Lock> hold(jobsLock_);
        jobs_.push_back(&connection);
        // A new handler thread only when every one there is already busy.
        if (static_cast<LONG>(jobs_.size()) > idleWorkers_ && workers_.size() < RLY_SERVER_MAX_HANDLERS) {
            try {
                workers_.reserve(RLY_SERVER_MAX_HANDLERS);
                workers_.emplace_back([this] { Work(); });
                ++idleWorkers_;
            } catch (...) {
                // The job is queued: the threads there are take it.
                win::LogCaught(L"IPC server: starting a handler thread");
            }
        }
    }
    ReleaseSemaphore(jobsReady_.get(), 1, nullptr);
}

void Server::Work()
{
    // The reply goes out from this thread, so the client has it without a
    // turn through the dispatcher; its completion goes to the dispatcher,
    // so no handler thread ever waits for a client to read.
    std::vector<wchar_t> reply;
    try {
        reply.resize(RLY_MAX_REPLY_BYTES / 2);
    } catch (...) {
        // Without a buffer this thread answers every request with "no reply".
        win::LogCaught(L"IPC server: a handler thread's reply buffer");
    }
    for (;;) {
        WaitForSingleObject(jobsReady_.get(), INFINITE);
        Connection* connection = nullptr;
        {
            std::lock_guard<win::Lock> hold(jobsLock_);
            if (jobs_.empty()) {
                if (workersEnd_)
                    return;
                continue;
            }
            connection = jobs_.front();
            jobs_.pop_front();
            --idleWorkers_;
        }

        Answer(*connection, reply);

        {
            std::lock_guard<win::Lock> hold(jobsLock_);
            ++idleWorkers_;
        }
        // After the write is issued the connection is the dispatcher's again.
        if (!Reply(*connection))
            PostQueuedCompletionStatus(port_.get(), 0, kHandledKey, &connection->handled);
    }
}

void Server::Answer(Connection& connection, std::vector<wchar_t>& reply)
{
    FrameHeader header{};
    std::memcpy(&header, connection.message.data(), sizeof header);
    uint32_t chars = static_cast<uint32_t>(reply.size());
    bool answered = false;
    if (!reply.empty()) {
        try {
            answered = handler_(context_, connection.message.data() + RLY_FRAME_HEADER_BYTES, header.length,
                                reply.data(), &chars);
        } catch (...) {
            win::LogCaught(L"IPC server: the request handler");
            answered = false;
        }
    }
    try {
        if (answered)
            AppendFrame(connection.frame, RLY_FRAME_REPLY, reply.data(),
                        std::min<uint32_t>(chars, static_cast<uint32_t>(reply.size())) * 2);
        else
            AppendFrame(connection.frame, RLY_FRAME_NO_REPLY, nullptr, 0);
    } catch (...) {
        win::LogCaught(L"IPC server: framing a reply");
        connection.frame.clear();  // the dispatcher then drops the connection
    }
}

bool Server::Reply(Connection& connection)
{
    if (connection.frame.empty())
        return false;
    connection.write = OVERLAPPED{};
    connection.writeStartedAt = GetTickCount();
    InterlockedExchange(&connection.writing, 1);
    // Done at once or pending, its completion is queued on the port.
    if (WriteFile(connection.pipe.get(), connection.frame.data(), static_cast<DWORD>(connection.frame.size()),
                  nullptr, &connection.write) ||
        GetLastError() == ERROR_IO_PENDING)
        return true;
    InterlockedExchange(&connection.writing, 0);
    return false;
}

}  // namespace rly
