#include "Client.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "PipeIo.h"
#include "PipeSecurity.h"
#include "Protocol.h"
#include "ServerIdentity.h"
#include "Target.h"

namespace rly {
namespace {

constexpr DWORD kMaxBackoffMs = 250;

sys::UniqueHandle OpenPipe(const std::wstring& path, const Deadline& deadline, DWORD& error)
{
    DWORD backoff = 10;
    for (;;) {
        // Identification only: the server may learn who we are but cannot act as us.
        HANDLE pipe = CreateFileW(path.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return sys::UniqueHandle(pipe);
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)
            return sys::UniqueHandle();
        DWORD left = deadline.Remaining();
        if (left == 0)
            return sys::UniqueHandle();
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

bool Exchange(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
              uint32_t* replySize, int32_t waitMs)
{
    if (!target || !reply || !replySize || (!request && requestLength != 0) ||
        requestLength > RLY_MAX_REQUEST_BYTES)
        return Fail(replySize, ERROR_INVALID_PARAMETER);

    auto path = ResolveClientTarget(target);
    if (!path)
        return Fail(replySize, ERROR_BAD_PATHNAME);

    Deadline overall = waitMs < 0 ? Deadline::Never() : Deadline::After(static_cast<DWORD>(waitMs));
    Deadline connecting = waitMs < 0 ? Deadline::After(RLY_CONNECT_LIMIT_MS) : overall;

    DWORD error = 0;
    sys::UniqueHandle pipe = OpenPipe(*path, connecting, error);
    if (!pipe)
        return Fail(replySize, error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY ? ERROR_TIMEOUT : error);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
        return Fail(replySize, GetLastError());
    // Nothing goes to a server that is not the suite's.
    if (!IsTrustedServer(pipe.get(), *path))
        return Fail(replySize, ERROR_ACCESS_DENIED);

    PipeIo io;
    if (!io.Ready())
        return Fail(replySize, GetLastError());

    std::vector<char> frame;
    AppendFrame(frame, RLY_FRAME_REQUEST, request, requestLength);
    if (io.Write(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), error, overall) != IoResult::Done)
        return Fail(replySize, error);

    std::vector<char> message(RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES);
    DWORD got = 0;
    IoResult read = io.Read(pipe.get(), message.data(), static_cast<DWORD>(message.size()), got, error, overall);
    if (read != IoResult::Done)
        // A reply over the limit arrives as ERROR_MORE_DATA; it is refused whole.
        return Fail(replySize, error == ERROR_MORE_DATA ? ERROR_INVALID_DATA : error);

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
    try {
        return Exchange(target, request, requestLength, reply, replySize, waitMs);
    } catch (...) {
        return Fail(replySize, ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace rly
