#pragma once
// The application framework's names for our one lock, win::Lock, kept for
// the code written against them. Only the layers that see win include this.
#include "win/Thread.h"

namespace appframe {

// Spin count 0; throws std::bad_alloc when the section cannot be created.
class CriticalSection : public win::Lock {
public:
    void Lock() { lock(); }
    void Unlock() { unlock(); }
    bool TryLock() { return try_lock(); }
};

// Holds one lock for its lifetime.
class SingleLock {
public:
    explicit SingleLock(CriticalSection& lock) : lock_(lock) { lock_.Lock(); }
    ~SingleLock() { lock_.Unlock(); }
    SingleLock(const SingleLock&) = delete;
    SingleLock& operator=(const SingleLock&) = delete;

private:
    CriticalSection& lock_;
};

}  // namespace appframe
