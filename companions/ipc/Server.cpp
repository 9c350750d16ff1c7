#include "Server.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "PipeIo.h"
#include "Protocol.h"
#include "Target.h"
#include "win/Thread.h"

namespace rly {
namespace {
constexpr DWORD kPipeBuffer = RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES;
}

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
    std::lock_guard<win::Lock> lock(lifecycle_);
    return running_;
}

win::UniqueHandle Server::CreateInstance(bool first)
{
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    if (!allowRemote_)
        mode |= PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE pipe = CreateNamedPipeW(path_.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                                   security_->Attributes());
    if (pipe == INVALID_HANDLE_VALUE && !allowRemote_ && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Systems before Vista lack the flag; the access list still keeps
        // network logons out.
        pipe = CreateNamedPipeW(path_.c_str(), open, mode & ~PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
                                kPipeBuffer, kPipeBuffer, 0, security_->Attributes());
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
    try {
        std::lock_guard<win::Lock> lock(lifecycle_);
        if (running_) {
            SetLastError(ERROR_ALREADY_INITIALIZED);
            return false;
        }
        std::wstring name = (channel && *channel) ? std::wstring(channel) : SuiteChannelName();
        if (!handler || !IsValidChannelName(name) || (flags & ~static_cast<uint32_t>(RLY_SERVER_ALLOW_REMOTE))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        path_ = LocalPipePath(name);
        allowRemote_ = (flags & RLY_SERVER_ALLOW_REMOTE) != 0;
        handler_ = handler;
        context_ = context;
        security_ = std::make_unique<PipeSecurity>(allowRemote_);
        if (!security_->Attributes())
            return false;
        win::UniqueHandle first = CreateInstance(true);
        if (!first) {
            DWORD error = GetLastError();
            security_.reset();
            SetLastError(error);
            return false;
        }
        stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        slotFreed_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!stop_ || !slotFreed_)
            return false;
        HANDLE raw = first.release();
        try {
            acceptor_ = win::Thread([this, raw] { AcceptLoop(raw); });
        } catch (...) {
            CloseHandle(raw);
            throw;
        }
        running_ = true;
        SetLastError(0);
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

void Server::Stop()
{
    try {
        std::lock_guard<win::Lock> lock(lifecycle_);
        if (!running_)
            return;
        SetEvent(stop_.get());
        if (acceptor_.joinable())
            acceptor_.join();
        running_ = false;
        stop_.reset();
        slotFreed_.reset();
        security_.reset();
    } catch (...) {
        // Joining fails only when called from one of the server's own threads.
    }
}

void Server::Reap(bool all)
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || (*it)->done.load()) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::Launch(win::UniqueHandle pipe)
{
    auto connection = std::make_unique<Connection>();
    Connection* record = connection.get();
    HANDLE raw = pipe.release();
    ++active_;
    try {
        connection->thread = win::Thread([this, raw, record] {
            Serve(raw);
            --active_;
            record->done.store(true);
            SetEvent(slotFreed_.get());
        });
    } catch (...) {
        --active_;
        CloseHandle(raw);
        return;
    }
    try {
        connections_.push_back(std::move(connection));
    } catch (...) {
        connection->thread.join();
    }
}

void Server::AcceptLoop(HANDLE first)
{
    win::UniqueHandle listening(first);
    PipeIo io;
    while (io.Ready()) {
        try {
            Reap(false);
        } catch (...) {
        }
        bool stopped = false;
        while (!stopped && active_.load() >= RLY_SERVER_MAX_CONNECTIONS) {
            HANDLE waits[2] = {stop_.get(), slotFreed_.get()};
            stopped = WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1;
        }
        if (stopped)
            break;
        DWORD error = 0;
        IoResult result = io.Connect(listening.get(), error, stop_.get());
        if (result == IoResult::Stopped)
            break;
        if (result != IoResult::Done) {
            // A client that came and went before we saw it: start over on this instance.
            DisconnectNamedPipe(listening.get());
            if (WaitForSingleObject(stop_.get(), 10) == WAIT_OBJECT_0)
                break;
            continue;
        }
        // The next instance exists before this one is handed on, so the
        // name never lapses and no other process can take it over.
        win::UniqueHandle next = CreateInstance(false);
        while (!next) {
            if (WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0)
                break;
            next = CreateInstance(false);
        }
        if (!next)
            break;
        Launch(std::move(listening));
        listening = std::move(next);
    }
    listening.reset();
    try {
        Reap(true);
    } catch (...) {
    }
}

void Server::Serve(HANDLE raw)
{
    win::UniqueHandle pipe(raw);
    PipeIo io;
    if (!io.Ready())
        return;
    std::vector<char> message;
    std::vector<wchar_t> reply;
    std::vector<char> frame;
    try {
        message.resize(RLY_FRAME_HEADER_BYTES + RLY_MAX_REQUEST_BYTES);
        reply.resize(RLY_MAX_REPLY_BYTES / 2);
    } catch (...) {
        return;
    }
    for (;;) {
        DWORD got = 0;
        DWORD error = 0;
        // Oversize messages fail with ERROR_MORE_DATA and end the connection.
        if (io.Read(pipe.get(), message.data(), static_cast<DWORD>(message.size()), got, error,
                    Deadline::After(RLY_SERVER_IDLE_LIMIT_MS), stop_.get()) != IoResult::Done)
            return;
        FrameHeader header{};
        if (!ParseFrame(message.data(), got, RLY_MAX_REQUEST_BYTES, header) || header.kind != RLY_FRAME_REQUEST)
            return;
        uint32_t chars = static_cast<uint32_t>(reply.size());
        bool answered = false;
        try {
            answered = handler_(context_, message.data() + RLY_FRAME_HEADER_BYTES, header.length, reply.data(), &chars);
        } catch (...) {
            answered = false;
        }
        try {
            if (answered)
                AppendFrame(frame, RLY_FRAME_REPLY, reply.data(),
                            std::min<uint32_t>(chars, static_cast<uint32_t>(reply.size())) * 2);
            else
                AppendFrame(frame, RLY_FRAME_NO_REPLY, nullptr, 0);
        } catch (...) {
            return;
        }
        if (io.Write(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), error,
                     Deadline::After(RLY_SERVER_IDLE_LIMIT_MS), stop_.get()) != IoResult::Done)
            return;
    }
}

}  // namespace rly
