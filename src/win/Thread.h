#pragma once
// A thread and a lock on the Win32 API alone: the runtime (win32 thread
// model) has no std::thread and no std::mutex, and the DLLs must not import
// the newer lock primitives. Thread follows std::thread's use (start on
// construction, join, detach; throws when the thread cannot start);
// Lock works with std::lock_guard and std::unique_lock.
#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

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
        handle_ = CreateThread(nullptr, 0, &Thread::Entry, body.get(), 0, &id_);
        if (!handle_)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
        body.release();
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    Thread& operator=(Thread&& other) noexcept
    {
        if (this != &other) {
            if (handle_)
                std::terminate();
            handle_ = std::exchange(other.handle_, nullptr);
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

    bool joinable() const { return handle_ != nullptr; }
    DWORD id() const { return id_; }

    void join()
    {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(std::exchange(handle_, nullptr));
        id_ = 0;
    }

    void detach()
    {
        CloseHandle(std::exchange(handle_, nullptr));
        id_ = 0;
    }

private:
    static DWORD WINAPI Entry(void* raw)
    {
        std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
        (*body)();
        return 0;
    }

    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

class Lock {
public:
    Lock() { InitializeCriticalSection(&section_); }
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
