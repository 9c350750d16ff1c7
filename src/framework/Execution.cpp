// The two run operations: remote first through the agent program, the
// module's own procedure when it may run locally or the agent fails.
#include <cwchar>

#include "config/ServiceChannel.h"
#include "framework/AgentProgram.h"
#include "framework/CheckModule.h"
#include "appframe/ModuleState.h"
#include "win/DiagnosticLog.h"
#include "system/Rights.h"
#include "win/Text.h"

namespace {

constexpr unsigned int kCheckRequest = 1;
constexpr unsigned int kResolveRequest = 2;

// Gives back the local-run slot taken before it on every path, so a failed
// run never keeps later ones waiting.
class LocalRunSlot {
public:
    explicit LocalRunSlot(volatile LONG& counter) : counter_(counter) {}
    ~LocalRunSlot() { InterlockedDecrement(&counter_); }
    LocalRunSlot(const LocalRunSlot&) = delete;
    LocalRunSlot& operator=(const LocalRunSlot&) = delete;

private:
    volatile LONG& counter_;
};

// Keeps the computer awake while a local run lasts.
class PowerRequest {
public:
    // Away mode comes with Vista; before it the whole request is refused, so
    // the system-required part is asked alone.
    PowerRequest()
    {
        if (!SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED))
            SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    }
    ~PowerRequest() { SetThreadExecutionState(ES_CONTINUOUS); }
    PowerRequest(const PowerRequest&) = delete;
    PowerRequest& operator=(const PowerRequest&) = delete;
};

// A run's hold on the module: a host that destroys the instance meanwhile
// does not free it under the run.
class RunHold {
public:
    explicit RunHold(CCheckModule* module, void (CCheckModule::*drop)()) : module_(module), drop_(drop) {}
    ~RunHold() { (module_->*drop_)(); }
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;

private:
    CCheckModule* module_;
    void (CCheckModule::*drop_)();
};

}  // namespace

void CCheckModule::ExecuteCheck(const wchar_t* newTarget, int targetLength, int parameter)
{
    AddHold();
    RunHold hold(this, &CCheckModule::DropHold);
    // Called by the host through the table as well: nothing may escape.
    try {
        // Never reads past the text's terminator, whatever length the caller gives.
        if (newTarget != nullptr && targetLength > 0)
            target.assign(newTarget, wcsnlen(newTarget, static_cast<size_t>(targetLength)));
        if (RunRemotely(kCheckRequest))
            return;
        RunLocally(kCheckRequest, parameter);
    } catch (...) {
        // Out of memory: the run ends with what it had.
    }
}

void CCheckModule::ExecuteResolve(int parameter)
{
    platform::ModuleStateGuard guard;
    AddHold();
    RunHold hold(this, &CCheckModule::DropHold);
    try {
        if (RunRemotely(kResolveRequest))
            return;
        RunLocally(kResolveRequest, parameter);
    } catch (...) {
        // Out of memory: the run ends with what it had.
    }
}

bool CCheckModule::RunRemotely(unsigned int kind)
{
    // Remote when this process may not do the work itself, or a target is set.
    if (sys::IsElevatedAdministrator() && target.empty())
        return false;
    if (TearingDown())
        return true;  // destroyed before the run began: nothing to run for
    // What the state was before any cancelled remote run left its mark.
    const std::int32_t before =
        (remoteCancelState >= 0 && state == remoteCancelState) ? stateBeforeCancelledRun : state;
    StoreAborted(false);
    if (runAbort)
        ResetEvent(runAbort.get());
    InterlockedExchange(&remoteKind, static_cast<LONG>(kind));
    const bool answered = SendModuleRequest(kind, target);
    InterlockedExchange(&remoteKind, 0);
    if (IsAborted()) {
        // The host cancelled: the run is over, whatever the agent did, and
        // its state says which kind of run was cancelled.
        state = kind == kCheckRequest ? 3 : 4;
        stateBeforeCancelledRun = before;
        remoteCancelState = state;
        return true;
    }
    if (answered) {
        // An answered run leaves the state as it found it, without the mark
        // of an earlier cancelled one.
        if (remoteCancelState >= 0 && state == remoteCancelState)
            state = before;
        remoteCancelState = -1;
        return true;
    }
    ResetProgress();
    return false;
}

bool CCheckModule::RunLocally(unsigned int kind, int parameter)
{
    // Taking the slot is one step: two threads never both find it free.
    while (InterlockedCompareExchange(&localRuns, 1, 0) != 0) {
        if (TearingDown())
            return true;
        Sleep(500);
    }
    if (TearingDown()) {
        InterlockedDecrement(&localRuns);
        return true;
    }
    remoteCancelState = -1;

    if (kind == kCheckRequest) {
        state = 5;
        StoreAborted(false);
        {
            LocalRunSlot running(localRuns);
            PowerRequest awake;
            CheckInternal(parameter);
        }
        state = IsAborted() ? 3 : 1;
    } else {
        state = 6;
        StoreAborted(false);
        {
            LocalRunSlot running(localRuns);
            solvedCount = 0;
            PowerRequest awake;
            if (!title.empty())
                Open(title.c_str(), identifier.c_str());
            ResolveInternal(parameter);
            if (Channel() >= 0)
                Report(IsAborted() ? 1 : 0, reportFlag ? 1 : 0);
        }
        state = IsAborted() ? 4 : 2;
    }
    UpdateStatistics();
    return true;
}

bool CCheckModule::EnsureClient()
{
    if (!ipcLoader)
        ipcLoader = std::make_unique<ipc::IpcLoader>(framework::IpcLibraryPath());
    if (Client() == nullptr) {
        // The cancellable request, when the library has it; known before
        // the client is, so that no caller sees a client without it.
        sendRequestEx = reinterpret_cast<RelaySendRequestExFn>(
            reinterpret_cast<void*>(ipcLoader->Export("SendRequestEx")));
        std::atomic_ref<IRelayClient*>(ipcClient).store(ipcLoader->GetClient());
    }
    return Client() != nullptr;
}

bool CCheckModule::SendModuleRequest(unsigned int kind, const platform::WideString& requestTarget)
{
    // The configured channel is the local agent whether it came from the
    // configuration here or through the export, which passes it as the
    // target when the host gives none.
    const config::RunSettings settings = config::ReadRunSettings();
    const platform::WideString channel = static_cast<const wchar_t*>(settings.channel);
    const platform::WideString destination = requestTarget.empty() ? channel : requestTarget;
    // The library reads the target by the same rules; a configured channel
    // that is no plain name never goes anywhere.
    const config::ChannelTarget resolved = config::ResolveRunTarget(destination, settings.channel);
    if (!resolved.valid) {
        win::LogDiagnostic(3, L"IPC: no valid channel in target \"%s\" (configured \"%s\"); running locally",
                           destination, channel);
        return false;
    }
    // A served channel needs no search for the agent's process (a snapshot
    // of every process, milliseconds per run): whoever serves it gets the
    // request only if it is the suite's agent.
    const bool localAgent = resolved.suiteChannel;
    // The library's first signature check runs while the agent starts.
    ipc::VerificationAhead verifying(ipcLoader ? std::wstring() : framework::IpcLibraryPath());
    if (localAgent && !framework::ChannelServed(resolved.pipe) && !framework::EnsureAgentRunning(true))
        return false;
    verifying.Wait();
    if (!EnsureClient())
        return false;

    ipc::ModuleReply reply;
    // No reply, a cut one or one that is not this run's answer: a failed
    // run, and the stored result stays as it was.
    if (!RunRemoteRequest(kind, destination, settings.runLimitMs, &reply))
        return false;
    StoreResult(reply.resultLevel, reply.resultText, reply.resultDescription, reply.resultDetails);
    return true;
}
