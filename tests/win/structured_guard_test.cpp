// The frame-based guard: what it catches, what it lets through, and that it
// leaves the thread's exception chain as it found it.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

#include "win/StructuredGuard.h"

namespace {

// Reads address 0 as its very first instruction.
extern "C" __attribute__((naked, noinline)) int ReadAddressZero()
{
    // The function is naked, so no prologue comes before the load and the fault's address equals
    // the function's own. The first test compares the two; a normal function could fault some
    // bytes further in.
    asm("movl 0, %eax\n\tret");
}

// The head of the thread's exception chain (FS:[0]).
void* ChainTop()
{
    void* top;
    // FS:[0] holds the chain only on 32-bit x86. The volatile keeps the compiler from reusing an
    // earlier read, which would make the before and after comparisons pass without looking.
    asm volatile("movl %%fs:0, %0" : "=r"(top));
    return top;
}

TEST(StructuredGuard, HandlesFaultsAndRaisedExceptions)
{
    struct Case {
        const char* what;
        void (*body)();
        DWORD code;
    };
    const Case cases[] = {
        {"read of address 0", [] { ReadAddressZero(); }, EXCEPTION_ACCESS_VIOLATION},
        {"RaiseException", [] { RaiseException(0xE0001234, 0, 0, nullptr); }, 0xE0001234},
        {"non-continuable", [] { RaiseException(0xE0004321, EXCEPTION_NONCONTINUABLE, 0, nullptr); }, 0xE0004321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* before = ChainTop();
        DWORD code = 0;
        DWORD seenByFilter = 0;
        void* faultAddress = nullptr;
        bool reachedEnd = false;
        bool handled = win::SehGuard(
            [&] {
                c.body();
                reachedEnd = true;
            },
            [&](EXCEPTION_POINTERS* info) -> LONG {
                seenByFilter = info->ExceptionRecord->ExceptionCode;
                faultAddress = info->ExceptionRecord->ExceptionAddress;
                return EXCEPTION_EXECUTE_HANDLER;
            },
            &code);
        EXPECT_TRUE(handled);
        EXPECT_FALSE(reachedEnd);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(seenByFilter, c.code);
        // Only this fault has an address known beforehand; for the other two cases it lies inside
        // the system's code for RaiseException.
        if (c.code == EXCEPTION_ACCESS_VIOLATION) {
            EXPECT_EQ(faultAddress, reinterpret_cast<void*>(&ReadAddressZero));
        }
        EXPECT_EQ(ChainTop(), before);
    }
}

TEST(StructuredGuard, NormalReturnIsNotAnException)
{
    void* before = ChainTop();
    int calls = 0;
    // An arbitrary start value, still there at the end if a normal return leaves the caller's code
    // untouched.
    DWORD code = 77;
    EXPECT_FALSE(win::SehGuardAll([&] { ++calls; }, &code));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(ChainTop(), before);
}

TEST(StructuredGuard, ContinueSearchReachesTheOuterGuard)
{
    bool innerSaw = false;
    // Starts as true because the assignment in the body must be skipped when the outer guard
    // unwinds past it. A false at the end would show that the inner call had returned.
    bool innerHandled = true;
    DWORD outerCode = 0;
    bool outerHandled = win::SehGuardAll(
        [&] {
            innerHandled = win::SehGuard([] { RaiseException(0xE0000001, 0, 0, nullptr); },
                                        [&](EXCEPTION_POINTERS*) -> LONG {
                                            innerSaw = true;
                                            return EXCEPTION_CONTINUE_SEARCH;
                                        });
        },
        &outerCode);
    EXPECT_TRUE(innerSaw);
    EXPECT_TRUE(outerHandled);
    EXPECT_EQ(outerCode, 0xE0000001u);
    // The outer guard took over: the inner call never returned.
    EXPECT_TRUE(innerHandled);
}

TEST(StructuredGuard, ContinueExecutionResumesAfterRaise)
{
    int filterCalls = 0;
    bool reachedEnd = false;
    bool handled = win::SehGuard(
        [&] {
            // Flags of 0 make the exception continuable. Continuing one raised with
            // EXCEPTION_NONCONTINUABLE would raise a further exception instead of returning here.
            RaiseException(0xE0000002, 0, 0, nullptr);
            reachedEnd = true;
        },
        [&](EXCEPTION_POINTERS*) -> LONG {
            ++filterCalls;
            return EXCEPTION_CONTINUE_EXECUTION;
        });
    EXPECT_FALSE(handled);
    EXPECT_TRUE(reachedEnd);
    EXPECT_EQ(filterCalls, 1);
}

TEST(StructuredGuard, CppExceptionsInsideTheBodyStillWork)
{
    int caught = 0;
    bool handled = win::SehGuardAll([&] {
        try {
            throw std::runtime_error("inside");
        } catch (const std::runtime_error&) {
            ++caught;
        }
    });
    EXPECT_FALSE(handled);
    EXPECT_EQ(caught, 1);
}

TEST(StructuredGuard, CppExceptionLeavingTheBodyRestoresTheChain)
{
    void* before = ChainTop();
    bool caught = false;
    try {
        // The guard does not turn this exception into a handled fault: it passes through to the
        // catch below, so there is no return value to check.
        win::SehGuardAll([] { throw std::runtime_error("leaves the guard"); });
    } catch (const std::runtime_error&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ChainTop(), before);
    // A fault afterwards still finds a sound chain.
    DWORD code = 0;
    // A record left behind would point into a dead stack frame, and this dispatch would walk
    // through it.
    EXPECT_TRUE(win::SehGuardAll([] { ReadAddressZero(); }, &code));
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

TEST(StructuredGuard, RepeatedFaultsOnOneThread)
{
    void* before = ChainTop();
    // Many rounds on one thread show whether a handled fault leaves something behind that would
    // spoil the next one; ASSERT stops at the first bad round.
    for (int i = 0; i < 200; ++i) {
        DWORD code = 0;
        ASSERT_TRUE(win::SehGuardAll([] { ReadAddressZero(); }, &code));
        ASSERT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    }
    EXPECT_EQ(ChainTop(), before);
}

}  // namespace
