/*
 * Runs one overlapped pipe operation at a time and makes it look synchronous to the caller. Read,
 * Write and Connect each reset the shared OVERLAPPED, start the operation and leave the outcome to
 * Finish, which waits for completion, the deadline or the stop event. Since they share one event
 * and one OVERLAPPED, calls on the same object must not overlap.
 */
#include "PipeIo.h"

namespace rly {

PipeIo::PipeIo() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

IoResult PipeIo::Finish(HANDLE pipe, BOOL started, DWORD& bytes, DWORD& error, const Deadline& deadline, HANDLE stop)
{
    error = 0;
    refusedAtStart_ = false;
    if (!started) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            refusedAtStart_ = true;
            return IoResult::Failed;
        }
        // The I/O event comes first because the lowest signalled index wins: an operation that
        // completes together with the stop event still counts as done.
        HANDLE waits[2] = {event_.get(), stop};
        DWORD count = stop ? 2 : 1;
        DWORD waited = WaitForMultipleObjects(count, waits, FALSE, deadline.Remaining());
        if (waited != WAIT_OBJECT_0) {
            CancelIo(pipe);
            DWORD ignored = 0;
            // Waits for the cancelled operation to end, as the system may use overlapped_ and the
            // caller's buffer until then.
            GetOverlappedResult(pipe, &overlapped_, &ignored, TRUE);
            error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
            return waited == WAIT_TIMEOUT ? IoResult::TimedOut : IoResult::Stopped;
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped_, &bytes, FALSE)) {
        error = GetLastError();
        return IoResult::Failed;
    }
    return IoResult::Done;
}

IoResult PipeIo::Read(HANDLE pipe, void* buffer, DWORD size, DWORD& got, DWORD& error, const Deadline& deadline,
                      HANDLE stop)
{
    got = 0;
    // ReadFile and WriteFile clear the event themselves as they start.
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    BOOL started = ReadFile(pipe, buffer, size, nullptr, &overlapped_);
    IoResult result = Finish(pipe, started, got, error, deadline, stop);
    // A message larger than the buffer fails the read, and its partial count is not passed on.
    if (result == IoResult::Failed && error == ERROR_MORE_DATA)
        got = 0;
    return result;
}

IoResult PipeIo::Write(HANDLE pipe, const void* data, DWORD size, DWORD& error, const Deadline& deadline, HANDLE stop)
{
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    BOOL started = WriteFile(pipe, data, size, nullptr, &overlapped_);
    DWORD written = 0;
    IoResult result = Finish(pipe, started, written, error, deadline, stop);
    if (result == IoResult::Done && written != size) {
        error = ERROR_WRITE_FAULT;
        return IoResult::Failed;
    }
    return result;
}

IoResult PipeIo::Connect(HANDLE pipe, DWORD& error, HANDLE stop)
{
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    ResetEvent(event_.get());
    if (ConnectNamedPipe(pipe, &overlapped_)) {
        error = 0;
        return IoResult::Done;
    }
    error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
        error = 0;
        return IoResult::Done;
    }
    DWORD bytes = 0;
    // Finish calls GetLastError again, so nothing that changes it may come between
    // ConnectNamedPipe and this call.
    return Finish(pipe, FALSE, bytes, error, Deadline::Never(), stop);
}

}  // namespace rly
