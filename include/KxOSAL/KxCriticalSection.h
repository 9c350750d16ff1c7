// KxOSAL lock and its scoped guard.
#pragma once

#include "KxOSAL/KxOSALConfig.h"

struct _RTL_CRITICAL_SECTION;

namespace KxOSAL {

// Owns one platform critical section on the heap. Copies and assignments
// share that section; the last owner deletes it.
class KXOSAL_CLASS KxCriticalSection {
public:
    KxCriticalSection();
    KxCriticalSection(const KxCriticalSection& other);
    ~KxCriticalSection();
    KxCriticalSection& operator=(const KxCriticalSection& other);

    // Blocks; re-entrant for the owning thread.
    void Lock();
    // Nonzero when taken (or already held by this thread).
    int TryLock();
    void Unlock();

    // Diagnostic hooks; they check nothing.
    void AssertLockedByThisThread() const;
    void AssertNotLockedByThisThread() const;

private:
    _RTL_CRITICAL_SECTION* m_pCriticalSection;
};

// Takes a KxCriticalSection for one scope. Unlock and the destructor are
// the same operation, so an early Unlock leaves nothing for scope end.
class KXOSAL_CLASS KxCriticalSectionLock {
public:
    KxCriticalSectionLock(KxCriticalSection& section, int lockNow = 1);
    ~KxCriticalSectionLock();
    KxCriticalSectionLock(const KxCriticalSectionLock&) = delete;
    KxCriticalSectionLock& operator=(const KxCriticalSectionLock&) = delete;

    void Lock();
    int TryLock();
    void Unlock();
    int IsLocked() const;

private:
    KxCriticalSection* m_pSection;
    int m_nLocked;
};

}  // namespace KxOSAL
