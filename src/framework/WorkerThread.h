#pragma once
// Every thread the module starts: named, registered with the crash-handler
// library, and run inside a structured-exception guard whose filter is the
// library's crash hook. Start, stop, priority and running queries never wait
// long on the object's own lock. An object can be started again after its
// thread has ended.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "appframe/CriticalSection.h"
#include "win/Unique.h"

// A field shared between threads: the same size and place as the plain
// value, with every read and write atomic.
template <class T>
class SharedValue {
public:
    constexpr SharedValue(T value = T()) : value_(value) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    operator T() const { return std::atomic_ref<T>(const_cast<T&>(value_)).load(); }
    SharedValue& operator=(T value)
    {
        std::atomic_ref<T>(value_).store(value);
        return *this;
    }
    T* Address() { return &value_; }

private:
    T value_;
};

class WorkerThread {
public:
    // The thread's work: takes the parameter, returns the exit code.
    using Procedure = DWORD(WINAPI*)(void* parameter);
    // Exception filter called with the exception and the thread's name
    // (the crash-handler library's export 6).
    using CrashHook = LONG(WINAPI*)(EXCEPTION_POINTERS* info, const char* name);

    // Exit code of a thread whose procedure ended by an exception.
    static constexpr DWORD kCrashExitCode = 0xA11BAD;
    // runState and stopRequest values.
    static constexpr std::int32_t kIdle = 35;
    static constexpr std::int32_t kRunning = 28;
    // Any runState but the two above marks a destroyed or damaged object.
    static constexpr std::int32_t kDestroyed = 0;
    // phase values.
    static constexpr std::int32_t kNotStarted = 0;
    static constexpr std::int32_t kProcedureRunning = 1;
    static constexpr std::int32_t kProcedureEnded = 100;

    // A null procedure or hook, or a null or empty name, raises the
    // non-continuable structured exception 0xC000000D. The name is cut to
    // 255 characters.
    WorkerThread(Procedure procedure, void* parameter, CrashHook crashHook, const char* name);
    // Stops the thread (exit code 1, unlimited wait).
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when the object is not idle, the thread cannot be created, or a
    // thread of an earlier start does not end.
    bool Start();
    // 2: a running thread was ended (waited for, or terminated after
    // waitMs); 1: there was no running thread; 0: the lock was not obtained.
    int Stop(DWORD exitCode, DWORD waitMs);
    // Only while running; a priority set before Start has no effect.
    bool SetPriority(int priority);
    // Resumes a running thread that is still suspended.
    bool Resume();
    // Every operation raises the non-continuable access violation 0xC0000005
    // on a destroyed or damaged object.
    bool IsRunning() const;

    std::int32_t Phase() const { return phase; }
    bool Crashed() const { return crashed != 0; }
    DWORD LastError() const { return lastError; }
    DWORD ExitCode() const { return exitCode; }
    DWORD ThreadId() const { return threadId; }
    // True while Stop waits for the thread; procedures may use it as a hint.
    bool StopRequested() const { return stopRequest == kRunning; }
    const char* Name() const { return name; }

private:
    static DWORD WINAPI ThreadEntry(void* self);
    // Raises an access violation for a destroyed or damaged object; false
    // when the lock was not free within about 20 s.
    bool TryTakeLock();
    void CheckIntact() const;
    // GetExitCodeThread; a failure sets exitCode 0 and raises the continuable
    // invalid-handle exception 0xC0000008.
    DWORD ReadExitCode();

    // Fields shared with the thread are 32-bit values, read without the lock.
    SharedValue<std::int32_t> stopRequest;
    SharedValue<std::int32_t> phase;
    SharedValue<DWORD> lastError;
    SharedValue<std::int32_t> crashed;
    SharedValue<std::int32_t> runState;
    win::UniqueHandle handle;
    DWORD threadId;
    SharedValue<DWORD> exitCode;
    std::int32_t suspendState;
    CrashHook crashHook;
    Procedure procedure;
    void* parameter;
    appframe::CriticalSection lock;
    char name[256];
};

static_assert(sizeof(SharedValue<std::int32_t>) == 4 && alignof(SharedValue<std::int32_t>) == 4);
