#pragma once
// Critical section and the scoped lock that holds it.
#include <windows.h>

namespace platform {

class CriticalSection {
public:
    // Spin count 0; throws MemoryException or OleException when the
    // section cannot be created.
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock() { EnterCriticalSection(&section_); }
    void Unlock() { LeaveCriticalSection(&section_); }
    bool TryLock() { return TryEnterCriticalSection(&section_) != FALSE; }

private:
    CRITICAL_SECTION section_;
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

}  // namespace platform
