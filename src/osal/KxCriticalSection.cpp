#include "KxOSAL/KxCriticalSection.h"

#include <windows.h>

#include <new>

#include "appframe/Exceptions.h"

namespace KxOSAL {
namespace {

// The section and the number of KxCriticalSection objects that use it.
// The section comes first so that the object's one pointer finds both.
struct SharedSection {
    CRITICAL_SECTION section;
    LONG owners;
};

// Sections for when the heap has nothing left, in the DLL's image: enough
// for the process-wide string pools and a few more, so that those are
// always locked whatever the heap says at load.
constexpr int kReserveSections = 16;
SharedSection reserveSections[kReserveSections];
volatile LONG reserveTaken[kReserveSections];

int ReserveIndex(const SharedSection* shared)
{
    const auto index = shared - reserveSections;
    return index >= 0 && index < kReserveSections ? static_cast<int>(index) : -1;
}

SharedSection* TakeReserve()
{
    for (int i = 0; i < kReserveSections; ++i) {
        if (InterlockedCompareExchange(&reserveTaken[i], 1, 0) == 0)
            return &reserveSections[i];
    }
    return nullptr;
}

void GiveBack(SharedSection* shared)
{
    const int index = ReserveIndex(shared);
    if (index >= 0)
        InterlockedExchange(&reserveTaken[index], 0);
    else
        delete shared;
}

// A section ready to use, from the heap or the reserve; it throws when
// neither can give one, so that an object never goes without its lock.
SharedSection* MakeSection()
{
    SharedSection* shared = new (std::nothrow) SharedSection;
    if (!shared)
        shared = TakeReserve();
    if (shared && !InitializeCriticalSectionAndSpinCount(&shared->section, 0)) {
        GiveBack(shared);
        shared = nullptr;
    }
    if (!shared)
        throw appframe::MemoryException();
    shared->owners = 1;
    return shared;
}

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
        GiveBack(Shared(section));
    }
}

}  // namespace

KxCriticalSection::KxCriticalSection() : m_pCriticalSection(&MakeSection()->section) {}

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
    EnterCriticalSection(m_pCriticalSection);
}

int KxCriticalSection::TryLock()
{
    return TryEnterCriticalSection(m_pCriticalSection) ? 1 : 0;
}

void KxCriticalSection::Unlock()
{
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
