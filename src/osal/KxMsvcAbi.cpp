// The KxOSAL classes as Microsoft's x86 compiler calls them. Most members
// need nothing: g++ on i686 mingw passes `this` in ECX and lets the callee
// pop, as MSVC does, and static members and free functions are cdecl in both.
// The entry points here cover where the two differ (see the .def):
// - constructors: MSVC callers may use `this`, returned in EAX;
// - members returning a class by value: MSVC passes `this` in ECX and the
//   result's address first on the stack, g++ the other way round; MSVC also
//   returns every struct of an instance member that way (g++: FILETIME in
//   EDX:EAX);
// - class arguments by value: MSVC builds the object in the argument area and
//   the callee destroys it; g++ passes the address of the caller's copy;
// - vtable slot 0: one deleting destructor taking a flags word.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "KxOSAL/KxOSAL.h"

namespace KxOSAL {

static_assert(sizeof(WIN32_FIND_DATAW) == 148 * sizeof(unsigned long), "KxFileSystemItem as MSVC clients see it");
static_assert(sizeof(KxString) == sizeof(wchar_t*), "KxString is passed by value as one pointer");

// One heap for objects that a client allocates and the module frees (or the
// other way round), whichever runtime each side has.
#define KXOSAL_DEFINE_ALLOCATION(Class)                      \
    void* Class::operator new(decltype(sizeof 0) size) noexcept \
    {                                                        \
        return std::malloc(size ? size : 1);                 \
    }                                                        \
    void Class::operator delete(void* block)                 \
    {                                                        \
        std::free(block);                                    \
    }

#define KXOSAL_DEFINE_SLOT0(Class, Allocating)          \
    void* Class::DeletingDestructor(unsigned int flags)  \
    {                                                    \
        this->~Class();                                  \
        if (flags & 1)                                   \
            Allocating::operator delete(this);           \
        return this;                                     \
    }

KXOSAL_DEFINE_ALLOCATION(KxBaseString)
KXOSAL_DEFINE_ALLOCATION(KxPath)
KXOSAL_DEFINE_ALLOCATION(KxFileSystemItem)
KXOSAL_DEFINE_ALLOCATION(IKxProgressCallback)

KXOSAL_DEFINE_SLOT0(KxBaseString, KxBaseString)
KXOSAL_DEFINE_SLOT0(KxAString, KxBaseString)
KXOSAL_DEFINE_SLOT0(KxWString, KxBaseString)
KXOSAL_DEFINE_SLOT0(KxPath, KxPath)
KXOSAL_DEFINE_SLOT0(KxFileSystemItem, KxFileSystemItem)
KXOSAL_DEFINE_SLOT0(IKxProgressCallback, IKxProgressCallback)

}  // namespace KxOSAL

using namespace KxOSAL;

#define KXMSVC extern "C" __attribute__((thiscall))

// Constructors: each entry runs the g++ complete-object constructor it is
// named after, then hands `this` back.
#define KXMSVC_CTOR(sym, ...)                                                          \
    extern "C" __attribute__((thiscall)) void gcc##sym(void* self, ##__VA_ARGS__) __asm__("_" #sym); \
    KXMSVC void* kxmsvc##sym(void* self, ##__VA_ARGS__)

#define KXMSVC_CTOR0(sym) KXMSVC_CTOR(sym) { gcc##sym(self); return self; }
#define KXMSVC_CTOR1(sym, T1) KXMSVC_CTOR(sym, T1 a) { gcc##sym(self, a); return self; }
#define KXMSVC_CTOR2(sym, T1, T2) KXMSVC_CTOR(sym, T1 a, T2 b) { gcc##sym(self, a, b); return self; }
#define KXMSVC_CTOR3(sym, T1, T2, T3) KXMSVC_CTOR(sym, T1 a, T2 b, T3 c) { gcc##sym(self, a, b, c); return self; }

KXMSVC_CTOR1(_ZN6KxOSAL12KxBaseStringC1ERKS0_, const KxBaseString&)
KXMSVC_CTOR0(_ZN6KxOSAL12KxBaseStringC1Ev)
KXMSVC_CTOR1(_ZN6KxOSAL12KxStringListC1ERKS0_, const KxStringList&)
KXMSVC_CTOR0(_ZN6KxOSAL12KxStringListC1Ev)
KXMSVC_CTOR1(_ZN6KxOSAL16KxFileSystemItemC1ERKNS_6KxPathE, const KxPath&)
KXMSVC_CTOR1(_ZN6KxOSAL16KxFileSystemItemC1ERKS0_, const KxFileSystemItem&)
KXMSVC_CTOR1(_ZN6KxOSAL17KxCriticalSectionC1ERKS0_, const KxCriticalSection&)
KXMSVC_CTOR0(_ZN6KxOSAL17KxCriticalSectionC1Ev)
KXMSVC_CTOR1(_ZN6KxOSAL20KxFileSystemItemListC1ERKS0_, const KxFileSystemItemList&)
KXMSVC_CTOR0(_ZN6KxOSAL20KxFileSystemItemListC1Ev)
KXMSVC_CTOR2(_ZN6KxOSAL21KxCriticalSectionLockC1ERNS_17KxCriticalSectionEi, KxCriticalSection&, int)
KXMSVC_CTOR2(_ZN6KxOSAL6KxPathC1ENS0_15ESpecialFoldersEPKw, KxPath::ESpecialFolders, const wchar_t*)
KXMSVC_CTOR1(_ZN6KxOSAL6KxPathC1ENS_12EDriveNumberE, EDriveNumber)
KXMSVC_CTOR1(_ZN6KxOSAL6KxPathC1EPKw, const wchar_t*)
KXMSVC_CTOR1(_ZN6KxOSAL6KxPathC1ERKNS_8KxStringE, const KxString&)
KXMSVC_CTOR1(_ZN6KxOSAL6KxPathC1ERKS0_, const KxPath&)
KXMSVC_CTOR0(_ZN6KxOSAL6KxPathC1Ev)
KXMSVC_CTOR1(_ZN6KxOSAL8KxStringC1EPKc, const char*)
KXMSVC_CTOR2(_ZN6KxOSAL8KxStringC1EPKcNS_11KxCodepagesE, const char*, KxCodepages)
KXMSVC_CTOR2(_ZN6KxOSAL8KxStringC1EPKci, const char*, int)
KXMSVC_CTOR1(_ZN6KxOSAL8KxStringC1EPKh, const unsigned char*)
KXMSVC_CTOR1(_ZN6KxOSAL8KxStringC1EPKw, const wchar_t*)
KXMSVC_CTOR2(_ZN6KxOSAL8KxStringC1EPKwi, const wchar_t*, int)
KXMSVC_CTOR1(_ZN6KxOSAL8KxStringC1ERKS0_, const KxString&)
KXMSVC_CTOR0(_ZN6KxOSAL8KxStringC1Ev)
KXMSVC_CTOR2(_ZN6KxOSAL8KxStringC1Ewi, wchar_t, int)
KXMSVC_CTOR2(_ZN6KxOSAL9KxAStringC1ENS_11KxCodepagesES1_, KxCodepages, KxCodepages)
KXMSVC_CTOR3(_ZN6KxOSAL9KxAStringC1EPKcNS_11KxCodepagesES3_, const char*, KxCodepages, KxCodepages)
KXMSVC_CTOR2(_ZN6KxOSAL9KxAStringC1EPKwNS_11KxCodepagesE, const wchar_t*, KxCodepages)
KXMSVC_CTOR2(_ZN6KxOSAL9KxAStringC1EPS0_NS_11KxCodepagesE, KxAString*, KxCodepages)
KXMSVC_CTOR1(_ZN6KxOSAL9KxAStringC1ERKS0_, const KxAString&)
KXMSVC_CTOR1(_ZN6KxOSAL9KxWStringC1ENS_11KxCodepagesE, KxCodepages)
KXMSVC_CTOR2(_ZN6KxOSAL9KxWStringC1EPKcNS_11KxCodepagesE, const char*, KxCodepages)
KXMSVC_CTOR1(_ZN6KxOSAL9KxWStringC1EPKw, const wchar_t*)
KXMSVC_CTOR1(_ZN6KxOSAL9KxWStringC1EPNS_9KxAStringE, KxAString*)
KXMSVC_CTOR1(_ZN6KxOSAL9KxWStringC1ERKS0_, const KxWString&)

// Members returning a class by value: swap `this` (ECX) and the result's
// address (first on the stack) and go on into the g++ member, which pops
// the same bytes and returns the address in EAX.
#define KXMSVC_RESULT_FIRST(sym)                               \
    __asm__(".text\n.globl _kxmsvc_" #sym "\n_kxmsvc_" #sym ":\n" \
            "\tmovl 4(%esp), %eax\n"                            \
            "\tmovl %ecx, 4(%esp)\n"                            \
            "\tmovl %eax, %ecx\n"                               \
            "\tjmp __" #sym "\n");

KXMSVC_RESULT_FIRST(ZN6KxOSAL12KxStringList10RemoveHeadEv)
KXMSVC_RESULT_FIRST(ZN6KxOSAL12KxStringList10RemoveTailEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL16KxFileSystemItem14GetDisplayNameEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath13GetCommonPathEPKw)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath13GetCommonPathERKNS_8KxStringE)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath13GetCommonPathERKS0_)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath13GetRootAndDirEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath17GetFileNameAndExtEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath18GetPathWithoutRootEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath19GetDirLastComponentEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL6KxPath23GetPathWithoutExtensionEv)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString13SpanExcludingEPKw)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString13SpanIncludingEPKw)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString3MidEi)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString3MidEii)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString4LeftEi)
KXMSVC_RESULT_FIRST(ZNK6KxOSAL8KxString5RightEi)

// FILETIME results: in memory for MSVC, in EDX:EAX from g++.
#define KXMSVC_TIME(sym, member) \
    KXMSVC FILETIME* kxmsvc##sym(const KxFileSystemItem* self, FILETIME* result) { *result = self->member(); return result; }

KXMSVC_TIME(_ZNK6KxOSAL16KxFileSystemItem15GetCreationTimeEv, GetCreationTime)
KXMSVC_TIME(_ZNK6KxOSAL16KxFileSystemItem16GetLastWriteTimeEv, GetLastWriteTime)
KXMSVC_TIME(_ZNK6KxOSAL16KxFileSystemItem17GetLastAccessTimeEv, GetLastAccessTime)

namespace {

// A KxString that the caller built in the argument area; this side owns it.
struct PassedString {
    wchar_t* data;
};

class TakenString {
public:
    explicit TakenString(PassedString passed) { std::memcpy(static_cast<void*>(m_storage), &passed, sizeof passed); }
    ~TakenString() { Get().~KxString(); }
    TakenString(const TakenString&) = delete;
    TakenString& operator=(const TakenString&) = delete;
    KxString& Get() { return *std::launder(reinterpret_cast<KxString*>(m_storage)); }

private:
    alignas(KxString) unsigned char m_storage[sizeof(KxString)];
};

}  // namespace

KXMSVC int kxmsvc_ZNK6KxOSAL8KxString10FindNoCaseES0_(const KxString* self, PassedString sub)
{
    TakenString taken(sub);
    return self->FindNoCase(taken.Get());
}

KXMSVC int kxmsvc_ZNK6KxOSAL8KxString10FindNoCaseES0_i(const KxString* self, PassedString sub, int start)
{
    TakenString taken(sub);
    return self->FindNoCase(taken.Get(), start);
}
