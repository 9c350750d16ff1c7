#pragma once
// Overlapped pipe reads and writes with a time limit and an optional stop event.
#include <windows.h>

#include "win/Unique.h"

namespace rly {

// A time limit measured with the wrap-safe 32-bit tick count.
class Deadline {
public:
    static Deadline Never() { return Deadline(); }
    static Deadline After(DWORD ms)
    {
        Deadline d;
        d.infinite_ = false;
        d.start_ = GetTickCount();
        d.limit_ = ms;
        return d;
    }
    bool Infinite() const { return infinite_; }
    // Milliseconds left, INFINITE for no limit.
    DWORD Remaining() const
    {
        if (infinite_)
            return INFINITE;
        DWORD elapsed = GetTickCount() - start_;
        return elapsed >= limit_ ? 0 : limit_ - elapsed;
    }

private:
    bool infinite_ = true;
    DWORD start_ = 0;
    DWORD limit_ = 0;
};

enum class IoResult { Done, Failed, TimedOut, Stopped };

// One overlapped operation on a handle opened with FILE_FLAG_OVERLAPPED.
// The operation never outlives the call: on time-out or stop it is cancelled
// and its completion awaited.
class PipeIo {
public:
    PipeIo();
    bool Ready() const { return static_cast<bool>(event_); }

    IoResult Read(HANDLE pipe, void* buffer, DWORD size, DWORD& got, DWORD& error, const Deadline& deadline,
                  HANDLE stop = nullptr);
    IoResult Write(HANDLE pipe, const void* data, DWORD size, DWORD& error, const Deadline& deadline,
                   HANDLE stop = nullptr);
    IoResult Connect(HANDLE pipe, DWORD& error, HANDLE stop);
    // Whether the last operation was refused as it started, so that none of
    // its bytes moved.
    bool RefusedAtStart() const { return refusedAtStart_; }

private:
    IoResult Finish(HANDLE pipe, BOOL started, DWORD& bytes, DWORD& error, const Deadline& deadline, HANDLE stop);

    win::UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool refusedAtStart_ = false;
};

}  // namespace rly
