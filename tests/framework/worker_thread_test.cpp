// WorkerThread on real threads, with a test crash hook and with the real one
// of ExceptionHandler32.dll (built beside this test).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionHandler32.h"
#include "framework/WorkerThread.h"
#include "win/StructuredGuard.h"
#include "support/Thread.h"

namespace {

// Takes WorkerThread through normal ends, requested and forced stops, restarts, crashes and misuse
// on real threads. Small procedures play the worker's job, and TestCrashHook records what it sees
// in hookCalls, which tests empty through TakeHookCalls under the same mutex. One test uses the
// real crash handler and reads its record instead. This bound limits the polling loops and the
// waiting procedures, so a thread that is never released still ends.
constexpr DWORD kBoundMs = 10000;

// What the test crash hook saw.
struct HookCall {
    std::string name;
    DWORD code;
    DWORD threadId;
};
testsupport::Mutex hookMutex;
std::vector<HookCall> hookCalls;

// Runs on the failing thread while the test thread may be reading, hence the lock. Returning
// EXCEPTION_EXECUTE_HANDLER lets the guard around the procedure take over, so only that thread
// ends and not the process.
LONG WINAPI TestCrashHook(EXCEPTION_POINTERS* info, const char* name)
{
    std::lock_guard<testsupport::Mutex> lock(hookMutex);
    hookCalls.push_back({name ? name : "", info->ExceptionRecord->ExceptionCode, GetCurrentThreadId()});
    SetLastError(1);  // the thread's own error code must survive the hook
    return EXCEPTION_EXECUTE_HANDLER;
}

// Returns the recorded calls and leaves the list empty in one locked step, so no call can slip in
// between and be lost.
std::vector<HookCall> TakeHookCalls()
{
    std::lock_guard<testsupport::Mutex> lock(hookMutex);
    return std::exchange(hookCalls, {});
}

// Polls without calling Stop, so a true result means the thread ended by itself. Returns false if
// it is still running after about kBoundMs.
bool WaitUntilIdle(const WorkerThread& worker)
{
    for (DWORD waited = 0; waited < kBoundMs; waited += 5) {
        if (!worker.IsRunning())
            return true;
        Sleep(5);
    }
    return false;
}

DWORD WINAPI ReturnSeven(void*)
{
    return 7;
}

TEST(WorkerThread, ReturnedExitCodeAndPhase)
{
    WorkerThread worker(&ReturnSeven, nullptr, &TestCrashHook, "Test::ReturnSeven");
    EXPECT_EQ(worker.Phase(), WorkerThread::kNotStarted);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntilIdle(worker));
    // Stop returns 1 when the thread has already ended and 2 when it had to end one. The exit code
    // stays the procedure's 7, not the 1 passed here.
    EXPECT_EQ(worker.Stop(1, INFINITE), 1);
    EXPECT_EQ(worker.ExitCode(), 7u);
    EXPECT_EQ(worker.Phase(), WorkerThread::kProcedureEnded);
    EXPECT_FALSE(worker.Crashed());
    EXPECT_EQ(worker.LastError(), 0u);
}

// Runs until its worker is asked to stop (bounded).
struct StopAware {
    WorkerThread* worker = nullptr;
    std::atomic<bool> entered{false};
};

// Returns its own code 5, which lets a test tell a cooperative end from a forced one that would
// carry the code given to Stop.
DWORD WINAPI RunUntilStopRequested(void* parameter)
{
    auto* state = static_cast<StopAware*>(parameter);
    state->entered = true;
    for (DWORD waited = 0; waited < kBoundMs && !state->worker->StopRequested(); waited += 1)
        Sleep(1);
    return 5;
}

TEST(WorkerThread, StopEndsARunningThreadWithinTheWait)
{
    StopAware state;
    WorkerThread worker(&RunUntilStopRequested, &state, &TestCrashHook, "Test::RunUntilStopRequested");
    // The worker needs the address of state at construction, so the pointer back can only be set
    // now, and it must be set before Start lets the procedure read it.
    state.worker = &worker;
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_NE(worker.ThreadId(), 0u);
    // Start can return before the procedure has begun, so the phase is only checked once the
    // procedure has reported its entry.
    for (DWORD waited = 0; waited < kBoundMs && !state.entered; waited += 1)
        Sleep(1);
    EXPECT_EQ(worker.Phase(), WorkerThread::kProcedureRunning);
    EXPECT_EQ(worker.Stop(1, INFINITE), 2);
    // 5 rather than 1 shows that the procedure saw the request and returned.
    EXPECT_EQ(worker.ExitCode(), 5u);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.ThreadId(), 0u);
    // Nothing left to stop.
    EXPECT_EQ(worker.Stop(1, INFINITE), 1);
}

// Holds a procedure in place until the test lets it go. The event is manual-reset, so once set it
// stays open for later runs too. Each test declares its gate before the worker, so the handle is
// closed only after the worker is destroyed.
struct Gate {
    HANDLE open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> runs{0};
    ~Gate() { CloseHandle(open); }
};

DWORD WINAPI WaitAtGate(void* parameter)
{
    auto* gate = static_cast<Gate*>(parameter);
    // Counted before the wait, so a run shows up even if the gate never opens.
    ++gate->runs;
    WaitForSingleObject(gate->open, kBoundMs);
    return 0;
}

TEST(WorkerThread, SecondStartWhileRunningIsRefused)
{
    Gate gate;
    WorkerThread worker(&WaitAtGate, &gate, &TestCrashHook, "Test::WaitAtGate");
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.Start());
    SetEvent(gate.open);
    // The thread may or may not have finished by now, so both 1 and 2 are right.
    EXPECT_GT(worker.Stop(1, INFINITE), 0);
    EXPECT_EQ(gate.runs.load(), 1);
}

TEST(WorkerThread, StartsAgainAfterItsThreadEnded)
{
    Gate gate;
    // Opened in advance, so each run passes straight through and ends on its own.
    SetEvent(gate.open);
    WorkerThread worker(&WaitAtGate, &gate, &TestCrashHook, "Test::WaitAtGate");
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntilIdle(worker));
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntilIdle(worker));
    EXPECT_EQ(gate.runs.load(), 2);
    EXPECT_EQ(worker.Stop(1, INFINITE), 1);
    EXPECT_EQ(worker.ExitCode(), 0u);
}

TEST(WorkerThread, StopEndsAThreadThatOutlivesTheWait)
{
    struct Case {
        DWORD code;
        DWORD expectedExitCode;  // 259 would read as "still active": it becomes -1
    };
    const Case cases[] = {{9, 9}, {STILL_ACTIVE, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Gate gate;  // never opened: the procedure waits for its full bound
        WorkerThread worker(&WaitAtGate, &gate, &TestCrashHook, "Test::WaitAtGate");
        ASSERT_TRUE(worker.Start());
        // WaitAtGate never looks at the stop request and would wait 10 s, so the 50 ms run out and
        // the thread is ended with the given code.
        EXPECT_EQ(worker.Stop(c.code, 50), 2);
        EXPECT_EQ(worker.ExitCode(), c.expectedExitCode);
        EXPECT_FALSE(worker.IsRunning());
        // Usable again after the forced end.
        SetEvent(gate.open);
        ASSERT_TRUE(worker.Start());
        EXPECT_GT(worker.Stop(1, INFINITE), 0);
    }
}

TEST(WorkerThread, PriorityAndResumeOnlyWhileRunning)
{
    Gate gate;
    WorkerThread worker(&WaitAtGate, &gate, &TestCrashHook, "Test::WaitAtGate");
    EXPECT_FALSE(worker.SetPriority(THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(worker.SetPriority(THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_FALSE(worker.Resume());  // Start resumed it already
    SetEvent(gate.open);
    EXPECT_GT(worker.Stop(1, INFINITE), 0);
    EXPECT_FALSE(worker.SetPriority(THREAD_PRIORITY_NORMAL));
}

TEST(WorkerThread, LongNameIsCutTo255Characters)
{
    std::string longName(300, 'n');
    // A repeating alphabet instead of one letter, so that a name cut at the wrong end would
    // differ.
    for (size_t i = 0; i < longName.size(); ++i)
        longName[i] = static_cast<char>('a' + i % 26);
    WorkerThread worker(&ReturnSeven, nullptr, &TestCrashHook, longName.c_str());
    EXPECT_EQ(std::string(worker.Name()), longName.substr(0, 255));
}

// Procedures that fail; each first leaves an error code of its own.
constexpr DWORD kProcedureError = 4321;

// The sanitizer is switched off here so that the null read reaches the processor as a real fault.
// Both volatiles keep the compiler from dropping the read or reasoning from the known null.
__attribute__((no_sanitize("undefined"))) DWORD WINAPI DereferenceNull(void*)
{
    SetLastError(kProcedureError);
    volatile int* volatile nowhere = nullptr;
    return static_cast<DWORD>(*nowhere);
}

DWORD WINAPI RaiseOwnException(void*)
{
    SetLastError(kProcedureError);
    RaiseException(0xE0001234, 0, 0, nullptr);
    return 0;
}

DWORD WINAPI ThrowCppException(void*)
{
    SetLastError(kProcedureError);
    throw std::runtime_error("escapes the procedure");
}

TEST(WorkerThread, FailingProceduresReachTheCrashHookAndEndOnlyTheirThread)
{
    struct Case {
        WorkerThread::Procedure procedure;
        const char* name;
        DWORD code;
        bool errorAtFault;  // a C++ throw runs the unwinder first, which has its own error codes
    };
    const Case cases[] = {
        {&DereferenceNull, "Test::DereferenceNull", EXCEPTION_ACCESS_VIOLATION, true},
        {&RaiseOwnException, "Test::RaiseOwnException", 0xE0001234, true},
        {&ThrowCppException, "Test::ThrowCppException", 0xE06D7363, false},
    };
    // Discards calls recorded by earlier tests, so the count of exactly one below holds.
    TakeHookCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerThread worker(c.procedure, nullptr, &TestCrashHook, c.name);
        ASSERT_TRUE(worker.Start());
        // Read before Stop, after which ThreadId gives 0.
        DWORD threadId = worker.ThreadId();
        ASSERT_TRUE(WaitUntilIdle(worker));
        EXPECT_EQ(worker.Stop(1, INFINITE), 1);
        EXPECT_EQ(worker.ExitCode(), WorkerThread::kCrashExitCode);
        EXPECT_TRUE(worker.Crashed());
        EXPECT_EQ(worker.Phase(), WorkerThread::kProcedureEnded);
        if (c.errorAtFault) {
            // The hook set the error code to 1 on the same thread, so seeing 4321 proves the value
            // at the fault was kept.
            EXPECT_EQ(worker.LastError(), kProcedureError);
        }
        auto calls = TakeHookCalls();
        // Fatal on purpose, since the next lines index the first element.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, c.name);
        EXPECT_EQ(calls[0].code, c.code);
        EXPECT_EQ(calls[0].threadId, threadId);
        // The object stays usable: a second run fails the same way.
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(WaitUntilIdle(worker));
        EXPECT_EQ(worker.Stop(1, INFINITE), 1);
        EXPECT_EQ(worker.ExitCode(), WorkerThread::kCrashExitCode);
        EXPECT_EQ(TakeHookCalls().size(), 1u);
    }
}

TEST(WorkerThread, RealCrashHandlerRecordsTheWorker)
{
    WorkerThread worker(&DereferenceNull, nullptr, &CrashHandlerFilter, "Test::RealHook");
    CrashHandlerRecord before{};
    // The caller states the size of its structure before each call.
    before.size = sizeof before;
    GetLastCrashRecord(&before);  // count 0 when nothing crashed yet
    ASSERT_TRUE(worker.Start());
    DWORD threadId = worker.ThreadId();
    ASSERT_TRUE(WaitUntilIdle(worker));
    EXPECT_EQ(worker.Stop(1, INFINITE), 1);
    EXPECT_EQ(worker.ExitCode(), WorkerThread::kCrashExitCode);

    CrashHandlerRecord record{};
    record.size = sizeof record;
    ASSERT_TRUE(GetLastCrashRecord(&record));
    // Compared with the earlier count because other tests in this process may already have gone
    // through the handler.
    EXPECT_EQ(record.count, before.count + 1);
    EXPECT_EQ(record.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(record.threadId, threadId);
    EXPECT_STREQ(record.threadName, "Test::RealHook");
    EXPECT_EQ(record.worker, &worker);
    // The handler runs while the procedure is still on the stack, so the record says running,
    // although the worker itself reports ended once the thread is gone.
    EXPECT_EQ(record.phase, WorkerThread::kProcedureRunning);
    EXPECT_TRUE(record.registered);
}

TEST(WorkerThread, MisuseAtConstructionRaisesInvalidParameter)
{
    struct Case {
        const char* what;
        WorkerThread::Procedure procedure;
        WorkerThread::CrashHook hook;
        const char* name;
    };
    const Case cases[] = {
        {"null procedure", nullptr, &TestCrashHook, "Test::Misuse"},
        {"null hook", &ReturnSeven, nullptr, "Test::Misuse"},
        {"null name", &ReturnSeven, &TestCrashHook, nullptr},
        {"empty name", &ReturnSeven, &TestCrashHook, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD code = 0;
        // The worker is built inside the guard because the constructor itself raises the
        // exception, and the guard passes its code out through the pointer.
        bool raised = win::SehGuardAll([&] { WorkerThread worker(c.procedure, nullptr, c.hook, c.name); }, &code);
        EXPECT_TRUE(raised);
        EXPECT_EQ(code, 0xC000000Du);
    }
}

TEST(WorkerThread, DestroyedObjectRaisesAccessViolation)
{
    // Storage that outlives the object, so that the stale call reads our own memory.
    alignas(WorkerThread) unsigned char storage[sizeof(WorkerThread)];
    auto* worker = new (storage) WorkerThread(&ReturnSeven, nullptr, &TestCrashHook, "Test::Destroyed");
    // Only the destructor runs; the storage stays readable. An access violation below must
    // therefore come from the object's own state and not from freed memory.
    worker->~WorkerThread();
    struct Case {
        const char* what;
        void (*call)(WorkerThread*);
    };
    const Case cases[] = {
        {"IsRunning", [](WorkerThread* w) { w->IsRunning(); }},
        {"Start", [](WorkerThread* w) { w->Start(); }},
        {"Stop", [](WorkerThread* w) { w->Stop(1, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD code = 0;
        // Each call is guarded separately, so one that fails to raise is reported under its own
        // name and the rest still run.
        EXPECT_TRUE(win::SehGuardAll([&] { c.call(worker); }, &code));
        EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    }
}

}  // namespace
