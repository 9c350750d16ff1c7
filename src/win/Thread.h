#pragma once
// A thread and a lock on the Win32 API alone: the runtime (win32 thread
// model) has no std::thread and no std::mutex, and the DLLs must not import
// the newer lock primitives. Thread follows std::thread's use (start on
// construction, join, detach; throws when the thread cannot start);
// Lock is the one lock of our code: hold it with std::lock_guard or
// std::unique_lock, never by hand.
#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <tuple>
#include <utility>

#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace win {

class Thread {
public:
    Thread() = default;

    template <class F, class... Args>
    explicit Thread(F&& f, Args&&... args)
    {
        auto body = std::make_unique<std::function<void()>>(
            [f = std::forward<F>(f), tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                std::apply(f, tuple);
            });
        handle_.reset(CreateThread(nullptr, 0, &Thread::Entry, body.get(), 0, &id_));
        if (!handle_)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
        body.release();
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& other) noexcept : handle_(std::move(other.handle_)), id_(std::exchange(other.id_, 0)) {}
    Thread& operator=(Thread&& other) noexcept
    {
        if (this != &other) {
            if (handle_)
                std::terminate();
            handle_ = std::move(other.handle_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    // Like std::thread: forgetting to join or detach is a bug.
    ~Thread()
    {
        if (handle_)
            std::terminate();
    }

    bool joinable() const { return static_cast<bool>(handle_); }
    HANDLE native_handle() const { return handle_.get(); }
    DWORD id() const { return id_; }

    void join()
    {
        WaitForSingleObject(handle_.get(), INFINITE);
        handle_.reset();
        id_ = 0;
    }

    void detach()
    {
        handle_.reset();
        id_ = 0;
    }

private:
    static DWORD WINAPI Entry(void* raw)
    {
        std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
        (*body)();
        return 0;
    }

    UniqueHandle handle_;
    DWORD id_ = 0;
};

class Lock {
public:
    // Throws std::bad_alloc when the system has no memory for the section
    // (older systems fail here rather than on the first wait).
    Lock()
    {
        if (TestAbsent("InitializeCriticalSectionAndSpinCount") || !InitializeCriticalSectionAndSpinCount(&section_, 0))
            throw std::bad_alloc();
    }
    ~Lock() { DeleteCriticalSection(&section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { EnterCriticalSection(&section_); }
    bool try_lock() { return TryEnterCriticalSection(&section_) != FALSE; }
    void unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

}  // namespace win
