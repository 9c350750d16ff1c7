#include "KxOSAL/KxCriticalSection.h"

#include <windows.h>

#include <new>

namespace KxOSAL {
namespace {

// The section and the number of KxCriticalSection objects that use it.
// The section comes first so that the object's one pointer finds both.
struct SharedSection {
    CRITICAL_SECTION section;
    LONG owners;
};

SharedSection* Shared(CRITICAL_SECTION* section)
{
    return reinterpret_cast<SharedSection*>(section);
}

CRITICAL_SECTION* AddOwner(CRITICAL_SECTION* section)
{
    if (section)
        InterlockedIncrement(&Shared(section)->owners);
    return section;
}

void DropOwner(CRITICAL_SECTION* section)
{
    if (section && InterlockedDecrement(&Shared(section)->owners) == 0) {
        DeleteCriticalSection(section);
        delete Shared(section);
    }
}

}  // namespace

KxCriticalSection::KxCriticalSection() : m_pCriticalSection(nullptr)
{
    // Without memory the pointer stays null and the lock operations do nothing.
    SharedSection* shared = new (std::nothrow) SharedSection;
    if (shared) {
        InitializeCriticalSection(&shared->section);
        shared->owners = 1;
        m_pCriticalSection = &shared->section;
    }
}

KxCriticalSection::KxCriticalSection(const KxCriticalSection& other)
    : m_pCriticalSection(AddOwner(other.m_pCriticalSection))
{
}

KxCriticalSection::~KxCriticalSection()
{
    DropOwner(m_pCriticalSection);
}

KxCriticalSection& KxCriticalSection::operator=(const KxCriticalSection& other)
{
    if (m_pCriticalSection != other.m_pCriticalSection) {
        CRITICAL_SECTION* previous = m_pCriticalSection;
        m_pCriticalSection = AddOwner(other.m_pCriticalSection);
        DropOwner(previous);
    }
    return *this;
}

void KxCriticalSection::Lock()
{
    if (m_pCriticalSection)
        EnterCriticalSection(m_pCriticalSection);
}

int KxCriticalSection::TryLock()
{
    return m_pCriticalSection && TryEnterCriticalSection(m_pCriticalSection) ? 1 : 0;
}

void KxCriticalSection::Unlock()
{
    if (m_pCriticalSection)
        LeaveCriticalSection(m_pCriticalSection);
}

void KxCriticalSection::AssertLockedByThisThread() const {}

void KxCriticalSection::AssertNotLockedByThisThread() const {}

KxCriticalSectionLock::KxCriticalSectionLock(KxCriticalSection& section, int lockNow)
    : m_pSection(&section), m_nLocked(lockNow)
{
    if (lockNow)
        m_pSection->Lock();
}

KxCriticalSectionLock::~KxCriticalSectionLock()
{
    Unlock();
}

void KxCriticalSectionLock::Lock()
{
    if (!m_nLocked) {
        m_pSection->Lock();
        m_nLocked = 1;
    }
}

int KxCriticalSectionLock::TryLock()
{
    if (!m_nLocked)
        m_nLocked = m_pSection->TryLock();
    return m_nLocked;
}

void KxCriticalSectionLock::Unlock()
{
    if (m_nLocked) {
        m_pSection->Unlock();
        m_nLocked = 0;
    }
}

int KxCriticalSectionLock::IsLocked() const
{
    return m_nLocked;
}

}  // namespace KxOSAL
