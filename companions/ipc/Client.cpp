#include "Client.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "PipeIo.h"
#include "PipeSecurity.h"
#include "Protocol.h"
#include "ServerIdentity.h"
#include "Target.h"
#include "win/DiagnosticLog.h"

namespace rly {
namespace {

constexpr DWORD kMaxBackoffMs = 250;
constexpr DWORD kConnectSliceMs = 100;
// Scratch objects kept for later calls; more concurrent calls make their own.
constexpr size_t kKeptScratch = 4;

win::UniqueHandle OpenPipe(const std::wstring& path, const Deadline& deadline, DWORD& error)
{
    DWORD backoff = 10;
    for (;;) {
        // Identification only: the server may learn who we are but cannot act as us.
        HANDLE pipe = CreateFileW(path.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return win::UniqueHandle(pipe);
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)
            return win::UniqueHandle();
        DWORD left = deadline.Remaining();
        if (left == 0)
            return win::UniqueHandle();
        DWORD pause = std::min(backoff, left);
        if (error == ERROR_PIPE_BUSY) {
            // Returns as soon as an instance is free; 0 would mean the pipe's default.
            WaitNamedPipeW(path.c_str(), std::max<DWORD>(pause, 1));
        } else {
            Sleep(pause);
        }
        backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
}

bool Fail(uint32_t* replySize, DWORD error)
{
    if (replySize)
        *replySize = 0;
    SetLastError(error);
    return false;
}

// What one call may wait for: connecting, the whole call, and the caller's
// cancel event.
struct Limits {
    Deadline overall;
    DWORD connectMs;
    HANDLE cancel;
};

bool Cancelled(HANDLE cancel)
{
    return cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0;
}

Limits LimitsOf(int32_t waitMs, int32_t connectMs, HANDLE cancel)
{
    Limits limits{waitMs < 0 ? Deadline::Never() : Deadline::After(static_cast<DWORD>(waitMs)),
                  connectMs < 0 ? DWORD(RLY_CONNECT_LIMIT_MS) : static_cast<DWORD>(connectMs), cancel};
    // Connecting never outlasts the whole call.
    limits.connectMs = std::min(limits.connectMs, limits.overall.Remaining());
    return limits;
}

// However the server went away (closed, disconnected us, or is closing),
// the caller learns one thing: the connection broke. ERROR_NO_DATA stays
// the server's "declined".
DWORD TransportError(DWORD error)
{
    if (error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
        return ERROR_BROKEN_PIPE;
    return error;
}

bool Exchange(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
              uint32_t* replySize, const Limits& limits, Scratch& scratch)
{
    if (!target || !reply || !replySize || (!request && requestLength != 0) ||
        requestLength > RLY_MAX_REQUEST_BYTES)
        return Fail(replySize, ERROR_INVALID_PARAMETER);

    auto path = ResolveClientTarget(target);
    if (!path)
        return Fail(replySize, ERROR_BAD_PATHNAME);
    if (!scratch.io.Ready())
        return Fail(replySize, ERROR_NOT_ENOUGH_MEMORY);

    // Connecting in short slices, so that a cancel is seen between them.
    const Deadline connecting = Deadline::After(limits.connectMs);
    DWORD error = 0;
    win::UniqueHandle pipe;
    // A server that closed the connection before the request went out (its
    // limit for a whole request can pass while we check who it is) never
    // saw it: that request is sent once more on a new connection, within
    // the same limits. Once any byte may have gone out it is never resent.
    for (int attempt = 0;; ++attempt) {
    for (;;) {
        if (Cancelled(limits.cancel))
            return Fail(replySize, ERROR_CANCELLED);
        pipe = OpenPipe(*path, Deadline::After(std::min<DWORD>(connecting.Remaining(), kConnectSliceMs)), error);
        if (pipe || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || connecting.Remaining() == 0)
            break;
    }
    if (!pipe)
        return Fail(replySize, error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY ? ERROR_TIMEOUT : error);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
        error = GetLastError();
        if (attempt == 0 && TransportError(error) == ERROR_BROKEN_PIPE) {
            pipe.reset();
            continue;  // dropped before anything was written
        }
        return Fail(replySize, TransportError(error));
    }
    // Nothing goes to a server that is not the suite's.
    if (!IsTrustedServer(pipe.get(), *path))
        return Fail(replySize, ERROR_ACCESS_DENIED);

    AppendFrame(scratch.frame, RLY_FRAME_REQUEST, request, requestLength);
    IoResult wrote = scratch.io.Write(pipe.get(), scratch.frame.data(), static_cast<DWORD>(scratch.frame.size()),
                                      error, limits.overall, limits.cancel);
    if (wrote == IoResult::Done)
        break;
    if (wrote == IoResult::Stopped)
        return Fail(replySize, ERROR_CANCELLED);
    if (attempt > 0 || !scratch.io.RefusedAtStart() ||
        (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED))
        return Fail(replySize, TransportError(error));
    pipe.reset();
    scratch.frame.clear();
    }

    std::vector<char>& message = scratch.message;
    message.resize(RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES);
    DWORD got = 0;
    IoResult read = scratch.io.Read(pipe.get(), message.data(), static_cast<DWORD>(message.size()), got, error,
                                    limits.overall, limits.cancel);
    if (read == IoResult::Stopped)
        return Fail(replySize, ERROR_CANCELLED);
    if (read != IoResult::Done)
        // A reply over the limit arrives as ERROR_MORE_DATA; it is refused whole.
        return Fail(replySize, error == ERROR_MORE_DATA ? ERROR_INVALID_DATA : TransportError(error));

    FrameHeader header{};
    if (!ParseFrame(message.data(), got, RLY_MAX_REPLY_BYTES, header))
        return Fail(replySize, ERROR_INVALID_DATA);
    if (header.kind == RLY_FRAME_NO_REPLY && header.length == 0)
        return Fail(replySize, ERROR_NO_DATA);
    if (header.kind != RLY_FRAME_REPLY || header.length % 2 != 0)
        return Fail(replySize, ERROR_INVALID_DATA);

    // Room is kept for a terminator so that a caller who terminates the text
    // at the reported length stays inside its buffer.
    uint32_t capacity = *replySize & ~1u;
    uint32_t room = capacity >= 2 ? capacity - 2 : 0;
    uint32_t copied = std::min<uint32_t>(header.length, room);
    if (capacity >= 2) {
        std::memcpy(reply, message.data() + RLY_FRAME_HEADER_BYTES, copied);
        reply[copied / 2] = L'\0';
    }
    *replySize = copied;
    SetLastError(copied < header.length ? ERROR_MORE_DATA : 0);
    return true;
}

}  // namespace

Client::~Client()
{
    for (Scratch* scratch : free_)
        delete scratch;
}

Scratch* Client::TakeScratch()
{
    Scratch* scratch = nullptr;
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (!free_.empty()) {
            scratch = free_.back();
            free_.pop_back();
        }
    }
    return scratch ? scratch : new Scratch();
}

void Client::GiveBack(Scratch* scratch)
{
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (free_.size() < kKeptScratch) {
            try {
                free_.push_back(scratch);
                scratch = nullptr;
            } catch (...) {
                win::LogCaught(L"IPC client: keeping a scratch buffer");
            }
        }
    }
    delete scratch;
}

void* Client::DeletingDestructor(unsigned int flags)
{
    if (flags & 1)
        delete this;
    else
        this->~Client();
    return this;
}

bool Client::SendRequest(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
                         uint32_t* replySize, int32_t waitMs)
{
    return Send(target, request, requestLength, reply, replySize, waitMs, -1, nullptr);
}

bool Client::Send(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
                  uint32_t* replySize, int32_t waitMs, int32_t connectMs, HANDLE cancel)
{
    Scratch* scratch = nullptr;
    try {
        scratch = TakeScratch();
        const bool sent =
            Exchange(target, request, requestLength, reply, replySize, LimitsOf(waitMs, connectMs, cancel), *scratch);
        const DWORD error = GetLastError();
        GiveBack(scratch);
        SetLastError(error);
        return sent;
    } catch (...) {
        win::LogCaught(L"IPC client: SendRequest");
        delete scratch;
        return Fail(replySize, ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace rly
