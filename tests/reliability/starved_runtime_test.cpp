// When the heap has nothing left, a thread's first throw is a bad_alloc
// that its caller catches, not the end of the process; and a lock that
// cannot have memory is still a lock, or its construction fails. Run
// through a DLL built with the shipped runtime objects whose every C
// allocation can be made to fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

template <class F>
F Export(HMODULE library, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class StarvedRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_ = LoadLibraryW(L"CorvidStarvedRuntime.dll");
        ASSERT_NE(library_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        if (library_)
            FreeLibrary(library_);
    }
    HMODULE library_ = nullptr;
};

TEST_F(StarvedRuntime, FreshThreadsThrowingWithNoHeapCatchTheirBadAlloc)
{
    auto catching = Export<int (*)(int)>(library_, "StarvedThreadsCatch");
    auto refused = Export<LONG (*)()>(library_, "RefusedAllocations");
    ASSERT_TRUE(catching && refused);
    // One thread, then a dozen at once: each needs its own exception state.
    for (int threads : {1, 12}) {
        const LONG before = refused();
        EXPECT_EQ(catching(threads), threads) << threads << " threads";
        std::printf("%d threads: %ld allocations refused, every throw caught\n", threads, refused() - before);
        // The allocations were really refused, the exception state's among them.
        EXPECT_GE(refused() - before, 2L * threads);
    }
}

TEST_F(StarvedRuntime, LocksMadeWithNoHeapLockOrFailToBeMade)
{
    auto starvedLocks = Export<int (*)(int, int*, int*)>(library_, "StarvedLocks");
    ASSERT_NE(starvedLocks, nullptr);
    // Twice: the locks given back the first time serve again.
    for (int round = 0; round < 2; ++round) {
        int made = 0;
        int excluding = 0;
        const int threw = starvedLocks(64, &made, &excluding);
        std::printf("round %d: %d locks made with no heap, %d of them exclude, then %s\n", round, made, excluding,
                    threw ? "construction failed" : "no failure");
        // The process-wide string pools need four.
        EXPECT_GE(made, 4) << "round " << round;
        EXPECT_EQ(excluding, made) << "a lock that does not exclude, round " << round;
        EXPECT_EQ(threw, 1) << "64 locks made with no memory at all, round " << round;
    }
}

}  // namespace
