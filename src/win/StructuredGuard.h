#pragma once
// A structured-exception guard for i686 code built with g++, which has no
// __try/__except: a handler record on the thread's exception chain (FS:[0]).
#include <windows.h>

#include <utility>

namespace win {

// The filter's answer, as for __except: above 0 handles the exception, 0 lets
// outer handlers see it, below 0 resumes at the faulting instruction.
using GuardFilter = LONG (*)(EXCEPTION_POINTERS* info, void* context);
using GuardBody = void (*)(void* context);

// Runs body(bodyContext). When a structured exception is raised inside it and
// the filter handles it, body's frames are abandoned (no destructors run in
// them), *exceptionCode receives the code and the result is true. Otherwise
// body returns normally and the result is false. A C++ exception leaving
// body passes through unchanged.
bool RunSehGuard(GuardBody body, void* bodyContext, GuardFilter filter, void* filterContext,
                DWORD* exceptionCode = nullptr);

// The same with callables: body() and filter(EXCEPTION_POINTERS*) -> LONG.
template <typename Body, typename Filter>
bool SehGuard(Body&& body, Filter&& filter, DWORD* exceptionCode = nullptr)
{
    return RunSehGuard([](void* context) { (*static_cast<Body*>(context))(); }, &body,
                      [](EXCEPTION_POINTERS* info, void* context) -> LONG {
                          return (*static_cast<Filter*>(context))(info);
                      },
                      &filter, exceptionCode);
}

// Runs body() and handles every structured exception it raises.
template <typename Body>
bool SehGuardAll(Body&& body, DWORD* exceptionCode = nullptr)
{
    return SehGuard(std::forward<Body>(body), [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; },
                   exceptionCode);
}

}  // namespace win
