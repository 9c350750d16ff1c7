#include "win/StructuredGuard.h"

namespace win {
namespace {

// Starts with the layout of the system's registration record (next, handler).
struct GuardRecord {
    GuardRecord* next;
    void* handler;
    GuardFilter filter;
    void* filterContext;
    DWORD code;
    void* resume[5];  // __builtin_setjmp buffer
};

// The head of the thread's exception chain lives at FS:[0].
GuardRecord* ChainTop()
{
    GuardRecord* top;
    asm volatile("movl %%fs:0, %0" : "=r"(top) : : "memory");
    return top;
}

void SetChainTop(GuardRecord* top)
{
    asm volatile("movl %0, %%fs:0" : : "r"(top) : "memory");
}

extern "C" EXCEPTION_DISPOSITION __cdecl CorvidGuardHandler(EXCEPTION_RECORD* record, void* establisher,
                                                           CONTEXT* context, void* /*dispatcher*/)
{
    auto* guard = static_cast<GuardRecord*>(establisher);
    // Unwinds started by others pass through: nothing of ours to clean up.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    EXCEPTION_POINTERS pointers{record, context};
    LONG decision = guard->filter(&pointers, guard->filterContext);
    if (decision < 0)
        return ExceptionContinueExecution;
    if (decision == 0)
        return ExceptionContinueSearch;
    guard->code = record->ExceptionCode;
    // Gives every record registered after ours its unwind call and leaves
    // ours on top of the chain; then back into RunSehGuard.
    RtlUnwind(guard, nullptr, record, nullptr);
    __builtin_longjmp(guard->resume, 1);
}

}  // namespace

__attribute__((noinline)) bool RunSehGuard(GuardBody body, void* bodyContext, GuardFilter filter, void* filterContext,
                                          DWORD* exceptionCode)
{
    GuardRecord guard{};
    guard.handler = reinterpret_cast<void*>(&CorvidGuardHandler);
    guard.filter = filter;
    guard.filterContext = filterContext;
    guard.next = ChainTop();
    if (__builtin_setjmp(guard.resume) == 0) {
        SetChainTop(&guard);
        try {
            body(bodyContext);
        } catch (...) {
            // A C++ exception passes through: our record must not outlive this frame.
            SetChainTop(guard.next);
            throw;
        }
        SetChainTop(guard.next);
        return false;
    }
    // Resumed by the handler: the chain's top is our record.
    SetChainTop(guard.next);
    if (exceptionCode)
        *exceptionCode = guard.code;
    return true;
}

}  // namespace win
