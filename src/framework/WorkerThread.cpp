#include "framework/WorkerThread.h"

#include <atomic>

#include "ExceptionHandler32.h"
#include "win/StructuredGuard.h"

namespace {

constexpr DWORD kInvalidParameter = 0xC000000D;   // STATUS_INVALID_PARAMETER
constexpr DWORD kAccessViolation = 0xC0000005;    // STATUS_ACCESS_VIOLATION
constexpr DWORD kInvalidHandle = 0xC0000008;      // STATUS_INVALID_HANDLE
// Raised when a C++ exception leaves a procedure, so that the crash hook
// sees it like any other failure (the code compilers use for C++ throws).
constexpr DWORD kCxxException = 0xE06D7363;

constexpr int kLockTries = 2000;
constexpr DWORD kLockRetryMs = 10;
constexpr int kOldThreadPolls = 33;
constexpr DWORD kOldThreadPollMs = 10;
constexpr DWORD kTerminateWaitMs = 10000;

// Slot numbers the crash-handler library gives for its keys 7 (the worker
// object) and 8 (the address of its phase), fetched once per process.
constexpr DWORD kWorkerKey = CrashHandlerWorkerKey;
constexpr DWORD kPhaseKey = CrashHandlerPhaseKey;
std::atomic<DWORD> workerSlot{TLS_OUT_OF_INDEXES};
std::atomic<DWORD> phaseSlot{TLS_OUT_OF_INDEXES};

// Misuse is reported the way the platform reports it: a structured exception.
std::int32_t CheckArguments(WorkerThread::Procedure procedure, WorkerThread::CrashHook hook, const char* name)
{
    if (!procedure || !hook || !name || !*name)
        RaiseException(kInvalidParameter, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return WorkerThread::kIdle;
}

}  // namespace

// The arguments are checked before the lock exists, so that a refused
// construction leaves no critical section behind.
WorkerThread::WorkerThread(Procedure procedure, void* parameter, CrashHook crashHook, const char* name)
    : stopRequest(CheckArguments(procedure, crashHook, name)),
      phase(kNotStarted),
      lastError(0),
      crashed(0),
      runState(kIdle),
      threadId(0),
      exitCode(0),
      suspendState(kRunning),
      crashHook(crashHook),
      procedure(procedure),
      parameter(parameter),
      name{}
{
    if (workerSlot.load() == TLS_OUT_OF_INDEXES)
        workerSlot.store(GetGlobalTlsIndex(kWorkerKey));
    if (phaseSlot.load() == TLS_OUT_OF_INDEXES)
        phaseSlot.store(GetGlobalTlsIndex(kPhaseKey));
    lstrcpynA(this->name, name, sizeof this->name);
}

WorkerThread::~WorkerThread()
{
    Stop(1, INFINITE);
    // A later call through a stale pointer then raises instead of using a dead lock.
    runState = kDestroyed;
}

void WorkerThread::CheckIntact() const
{
    if (runState != kRunning && runState != kIdle)
        RaiseException(kAccessViolation, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

bool WorkerThread::TryTakeLock()
{
    CheckIntact();
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (lock.TryLock())
            return true;
        Sleep(kLockRetryMs);
    }
    return false;
}

bool WorkerThread::IsRunning() const
{
    CheckIntact();
    return runState == kRunning;
}

DWORD WorkerThread::ReadExitCode()
{
    DWORD code = 0;
    if (!GetExitCodeThread(handle.get(), &code)) {
        exitCode = 0;
        RaiseException(kInvalidHandle, 0, 0, nullptr);
        return 0;
    }
    return code;
}

bool WorkerThread::Start()
{
    if (!TryTakeLock())
        return false;
    bool started = false;
    if (runState == kIdle) {
        bool oldThreadGone = true;
        if (handle) {
            // The thread marks itself idle just before it ends: give it a moment.
            DWORD code = STILL_ACTIVE;
            for (int poll = 0; poll < kOldThreadPolls && code == STILL_ACTIVE; ++poll) {
                if (!GetExitCodeThread(handle.get(), &code)) {
                    code = static_cast<DWORD>(-1);
                    break;
                }
                if (code == STILL_ACTIVE)
                    Sleep(kOldThreadPollMs);
            }
            // A thread that does not end keeps its handle; nothing new starts
            // beside it.
            oldThreadGone = code != STILL_ACTIVE;
            if (oldThreadGone) {
                handle.reset();
                threadId = 0;
            }
        }
        if (oldThreadGone) {
            crashed = 0;
            stopRequest = kIdle;
            suspendState = kRunning;
            exitCode = 0;
            phase = kNotStarted;
            DWORD id = 0;
            handle.reset(CreateThread(nullptr, 0, &WorkerThread::ThreadEntry, this, CREATE_SUSPENDED, &id));
            threadId = handle ? id : 0;
            if (handle) {
                exitCode = STILL_ACTIVE;
                runState = kRunning;
                if (ResumeThread(handle.get()) != static_cast<DWORD>(-1)) {
                    suspendState = kIdle;
                    started = true;
                }
            }
        }
    }
    lock.Unlock();
    SwitchToThread();
    return started;
}

int WorkerThread::Stop(DWORD code, DWORD waitMs)
{
    if (!TryTakeLock())
        return 0;
    int result = 0;
    if (runState == kRunning) {
        DWORD current = ReadExitCode();
        if (current == STILL_ACTIVE) {
            stopRequest = kRunning;
            if (suspendState == kRunning) {
                if (ResumeThread(handle.get()) != static_cast<DWORD>(-1))
                    suspendState = kIdle;
            } else {
                SwitchToThread();
            }
            WaitForSingleObject(handle.get(), waitMs);
            current = ReadExitCode();
            if (current == STILL_ACTIVE) {
                DWORD forced = code == STILL_ACTIVE ? static_cast<DWORD>(-1) : code;
                TerminateThread(handle.get(), forced);
                // Termination is asynchronous: let it finish before the object is reused.
                WaitForSingleObject(handle.get(), kTerminateWaitMs);
                exitCode = forced;
            } else {
                exitCode = current;
            }
            if (CloseHandle(handle.release())) {
                threadId = 0;
                result = 2;
            }
        }
    }
    if (result == 0) {
        result = 1;
        if (handle) {
            // An ended procedure has marked the object idle; its thread may
            // still be in its last instructions.
            WaitForSingleObject(handle.get(), waitMs);
            exitCode = ReadExitCode();
            CloseHandle(handle.release());
            threadId = 0;
        }
    }
    runState = kIdle;
    stopRequest = kIdle;
    lock.Unlock();
    return result;
}

bool WorkerThread::SetPriority(int priority)
{
    if (!TryTakeLock())
        return false;
    bool done = runState == kRunning && SetThreadPriority(handle.get(), priority);
    lock.Unlock();
    return done;
}

bool WorkerThread::Resume()
{
    if (!TryTakeLock())
        return false;
    bool done = false;
    if (runState == kRunning && suspendState == kRunning && ResumeThread(handle.get()) != static_cast<DWORD>(-1)) {
        suspendState = kIdle;
        done = true;
    }
    lock.Unlock();
    return done;
}

DWORD WINAPI WorkerThread::ThreadEntry(void* argument)
{
    auto* self = static_cast<WorkerThread*>(argument);
    SetTerminateExceptionHandler();
    if (DWORD slot = workerSlot.load(); slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, self);
    self->phase = kProcedureRunning;
    if (DWORD slot = phaseSlot.load(); slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, self->phase.Address());

    DWORD result = 0;
    DWORD faultError = 0;
    bool failed = win::SehGuard(
        [self, &result] {
            bool thrown = false;
            try {
                result = self->procedure(self->parameter);
            } catch (...) {
                thrown = true;
            }
            if (thrown)
                RaiseException(kCxxException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        },
        [self, &faultError](EXCEPTION_POINTERS* info) -> LONG {
            // The procedure's error code at the fault, whatever the hook does.
            faultError = GetLastError();
            LONG decision = self->crashHook(info, self->name);
            SetLastError(faultError);
            return decision;
        });

    if (failed) {
        self->lastError = faultError;
        self->phase = kProcedureEnded;
        self->crashed = 1;
        result = kCrashExitCode;
    } else {
        self->phase = kProcedureEnded;
        self->crashed = 0;
        self->lastError = 0;
    }
    SwitchToThread();
    // From here on the object may be reused or destroyed by its owner.
    self->runState = kIdle;
    return result;
}
