// Local checks and resolves through the loaded DLL: state numbers, the
// generated progress the host sees, cancel through the callback and the
// named abort event.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "CorvidRemoteModule.h"
#include "support/Thread.h"

namespace {

// Progress record shared by the callback, which writes it, and the test body, which reads it. The
// lock guards percents, so a test reads through Seen() instead of touching the vector.
struct Host {
    testsupport::Mutex lock;
    std::vector<double> percents;
    // The default of 1000 lies above every percent from 0 to 100, so a run is not cancelled unless
    // a test lowers it.
    volatile LONG cancelAt = 1000;  // percent at which the callback says stop

    // Returns a copy made under the lock, so the caller can walk the values without holding it.
    std::vector<double> Seen()
    {
        std::lock_guard<testsupport::Mutex> hold(lock);
        return percents;
    }
};

CorvidBool CORVID_STDCALL OnProgress(void* user, const double* percent, const wchar_t*, int)
{
    auto* host = static_cast<Host*>(user);
    std::lock_guard<testsupport::Mutex> hold(host->lock);
    host->percents.push_back(*percent);
    // A false result asks the module to stop. With cancelAt 2, a report of 1 continues and a
    // report of 2 cancels.
    return *percent < host->cancelAt;
}

using StateOp = int(CORVID_THISCALL*)(CorvidModule*);

class LocalRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = LoadLibraryW(L"CorvidRemoteModule.dll");
        ASSERT_NE(library, nullptr);
        auto create = reinterpret_cast<CorvidCreateInstanceFn>(GetProcAddress(library, "CreateInstanceOfModule"));
        destroy = reinterpret_cast<CorvidDestroyInstanceFn>(GetProcAddress(library, "DestroyInstanceOfModule"));
        check = reinterpret_cast<CorvidExecuteCheckFn>(GetProcAddress(library, "ExecuteCheckOfModule"));
        resolve = reinterpret_cast<CorvidExecuteResolveFn>(GetProcAddress(library, "ExecuteResolveOfModule"));
        auto setCallback =
            reinterpret_cast<CorvidSetProgressCallbackFn>(GetProcAddress(library, "SetProgressCallbackOfModule"));
        module = create();
        ASSERT_NE(module, nullptr);
        setCallback(module, OnProgress, &host);
    }
    void TearDown() override
    {
        // The instance must go before FreeLibrary, because destroy is itself code inside the DLL.
        // The pointer is null when a test has already destroyed its instance.
        if (module)
            destroy(module);
        FreeLibrary(library);
    }
    int State()
    {
        // The object's first field points to its method table, so the state is read through the
        // slot, as a host would do without an exported getter.
        void** table = *reinterpret_cast<void***>(module);
        return reinterpret_cast<StateOp>(table[CORVID_SLOT_GetState])(module);
    }

    HMODULE library = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidExecuteCheckFn check = nullptr;
    CorvidExecuteResolveFn resolve = nullptr;
    CorvidModule* module = nullptr;
    Host host;
};

void ExpectRisingTo100(const std::vector<double>& seen)
{
    // Fewer than three values would mean a bare jump from start to end. Equal neighbours are
    // accepted below; only a falling value fails.
    ASSERT_GE(seen.size(), 3u) << "generated steps between 0 and 100";
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.back(), 100.0);
}

TEST_F(LocalRun, CheckEndsInState1WithTheBarAt100)
{
    check(module, nullptr, 0, 0);
    EXPECT_EQ(State(), 1);
    ExpectRisingTo100(host.Seen());
}

TEST_F(LocalRun, ANamedTargetThatNobodyServesFallsBackToTheLocalCheck)
{
    // 18 is the length of the name in characters, without the terminator.
    check(module, L"NoAgentListensHere", 18, 0);
    EXPECT_EQ(State(), 1);
    ExpectRisingTo100(host.Seen());
}

TEST_F(LocalRun, ResolveEndsInState2)
{
    resolve(module, 0);
    EXPECT_EQ(State(), 2);
    ExpectRisingTo100(host.Seen());
}

TEST_F(LocalRun, HostCancelGivesTheAbortedStates)
{
    // The first report of 2 or more returns false, so the run stops early in the bar.
    host.cancelAt = 2;
    check(module, nullptr, 0, 0);
    EXPECT_EQ(State(), 3);
    const double lastCheck = host.Seen().back();
    EXPECT_LT(lastCheck, 100.0) << "a cancelled bar does not run on to 100";

    // cancelAt is still 2, so the resolve is cancelled in the same way and ends in its own aborted
    // state, 4 rather than 3.
    resolve(module, 0);
    EXPECT_EQ(State(), 4);
}

// Signalled from outside, the event completes the run normally.
TEST_F(LocalRun, TheNamedAbortEventCompletesTheRunNormally)
{
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"CorvidRemoteModuleAbortEvent");
    ASSERT_NE(event, nullptr) << "the module creates the event";
    // Set before the check starts, so the run finds the event already signalled and no second
    // thread is needed.
    SetEvent(event);
    check(module, nullptr, 0, 0);
    // Reset by hand so that the signal does not carry over into a later run on the same named
    // event.
    ResetEvent(event);
    CloseHandle(event);
    EXPECT_EQ(State(), 1) << "the event ends the wait; the run itself ends normally";
    EXPECT_EQ(host.Seen().back(), 100.0);
}

TEST_F(LocalRun, DestroyingTheLastInstanceResetsTheEvent)
{
    destroy(module);
    // Cleared so that TearDown does not destroy the instance a second time.
    module = nullptr;
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"CorvidRemoteModuleAbortEvent");
    if (event != nullptr) {  // another test's instance may still hold it open
        // A timeout of zero only samples the event: WAIT_TIMEOUT means it exists but is not
        // signalled.
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(event);
    }
}

}  // namespace
