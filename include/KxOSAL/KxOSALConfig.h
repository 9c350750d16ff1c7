// How a client's compiler sees the KxOSAL classes.
//
// The classes keep Microsoft's x86 C++ binary interface whichever compiler
// built the module: decorated names, `this` in ECX, one deleting destructor
// in vtable slot 0 and overloaded virtuals in reverse order of declaration.
// Under Microsoft's compiler (or clang in its mode) the classes are imported
// and have ordinary virtual destructors. Under GCC slot 0 is declared
// explicitly (g++ would emit two destructor slots); `delete` through a base
// pointer still destroys the whole object.
//
// Objects of the polymorphic classes are allocated by the class's own
// operator new, so the module frees what a client allocated with the heap
// that allocated it. Run-time type information does not cross compilers:
// no dynamic_cast or typeid on these objects from an MSVC-built client.
#pragma once

#if defined(_MSC_VER)
#define KXOSAL_MSVC_CLIENT 1
#define KXOSAL_CLASS __declspec(dllimport)
#define KXOSAL_SLOT0(Class) virtual ~Class();
#define KXOSAL_SLOT0_OVERRIDE(Class) ~Class() override;
#else
#define KXOSAL_CLASS
#if defined(__cpp_impl_destroying_delete)
#include <new>
#define KXOSAL_DELETE_THROUGH_SLOT0(Class) \
    void operator delete(Class* object, std::destroying_delete_t) { object->DeletingDestructor(1); }
#else
// Before C++20: call DeletingDestructor(1) instead of delete.
#define KXOSAL_DELETE_THROUGH_SLOT0(Class)
#endif
// Bit 0 of flags: free the memory. Returns this.
#define KXOSAL_SLOT0(Class)                                \
    virtual void* DeletingDestructor(unsigned int flags); \
    ~Class();                                             \
    KXOSAL_DELETE_THROUGH_SLOT0(Class)
// A derived class keeps its base's operator delete.
#define KXOSAL_SLOT0_OVERRIDE(Class)                       \
    void* DeletingDestructor(unsigned int flags) override; \
    ~Class();
#endif

// Allocation of a polymorphic class, shared by the module and its clients.
// operator new answers null when memory runs out: no exception crosses.
#define KXOSAL_ALLOCATION                                            \
    static void* operator new(decltype(sizeof 0) size) noexcept; \
    static void operator delete(void* block);
