// Loading and unloading a shipped DLL must give back every thread-local-
// storage slot it took: a host that loads the module for each run would
// otherwise run out after about a thousand runs. Nothing of ours is linked
// in, so every DLL (the crash handler too) really unloads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "support/ShippedUse.h"
#include "support/TlsSlots.h"

namespace {

using testsupport::Shipped;

// A slot kept per cycle shows as a difference of as many: the counts are
// compared exactly, so a few dozen cycles tell it.
constexpr int kCycles = 40;

class TlsCycles : public ::testing::TestWithParam<Shipped> {};

TEST_P(TlsCycles, LoadAndUnloadGiveBackEverySlot)
{
    const Shipped& dll = GetParam();
    // The first cycle may load system DLLs that keep slots for the process.
    testsupport::LoadUseUnload(dll, -1);
    ASSERT_FALSE(HasFatalFailure());

    const int before = testsupport::FreeTlsSlots();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
        testsupport::LoadUseUnload(dll, i);
    ASSERT_FALSE(HasFatalFailure());
    const int after = testsupport::FreeTlsSlots();
    std::printf("%ls: %d free slots before, %d after %d cycles\n", dll.file, before, after, kCycles);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Shipped, TlsCycles, ::testing::ValuesIn(testsupport::kShippedDlls),
                         testsupport::ShippedTestName);

}  // namespace
