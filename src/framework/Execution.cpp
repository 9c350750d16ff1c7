// The two run operations: remote first through the agent program, the
// module's own procedure when it may run locally or the agent fails.
#include <cwchar>
#include <optional>

#include "config/ServiceChannel.h"
#include "framework/AgentProgram.h"
#include "framework/CheckModule.h"
#include "ipc/Messages.h"
#include "appframe/ModuleState.h"
#include "win/DiagnosticLog.h"
#include "sys/Rights.h"
#include "win/Text.h"

namespace {

using framework::kStateCheckAborted;
using framework::kStateChecked;
using framework::kStateChecking;
using framework::kStateResolveAborted;
using framework::kStateResolved;
using framework::kStateResolving;

constexpr unsigned int kCheckRequest = ipc::kRequestCheck;
constexpr unsigned int kResolveRequest = ipc::kRequestResolve;

std::int32_t AbortedStateOf(unsigned int kind)
{
    return kind == kCheckRequest ? kStateCheckAborted : kStateResolveAborted;
}

// Gives back the local-run slot taken before it on every path, so a failed
// run never keeps later ones waiting.
class LocalRunSlot {
public:
    explicit LocalRunSlot(framework::RunState& run) : run_(run) {}
    ~LocalRunSlot() { run_.EndLocalRun(); }
    LocalRunSlot(const LocalRunSlot&) = delete;
    LocalRunSlot& operator=(const LocalRunSlot&) = delete;

private:
    framework::RunState& run_;
};

// The "running" state of a local run: a run left by a throw ends in its
// kind's aborted state, never still "running".
class RunningState {
public:
    RunningState(std::int32_t& state, unsigned int kind) : state_(state), kind_(kind)
    {
        state_ = kind == kCheckRequest ? kStateChecking : kStateResolving;
    }
    ~RunningState()
    {
        if (!finished_)
            state_ = AbortedStateOf(kind_);
    }
    void Finish(bool aborted)
    {
        state_ = aborted ? AbortedStateOf(kind_) : (kind_ == kCheckRequest ? kStateChecked : kStateResolved);
        finished_ = true;
    }
    RunningState(const RunningState&) = delete;
    RunningState& operator=(const RunningState&) = delete;

private:
    std::int32_t& state_;
    const unsigned int kind_;
    bool finished_ = false;
};

// The remote run in flight, for SetAborted and the teardown; none again
// on every exit.
class RemoteKind {
public:
    RemoteKind(framework::RunState& run, unsigned int kind) : run_(run) { run_.SetRemoteKind(kind); }
    ~RemoteKind() { run_.SetRemoteKind(0); }
    RemoteKind(const RemoteKind&) = delete;
    RemoteKind& operator=(const RemoteKind&) = delete;

private:
    framework::RunState& run_;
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

// Runs its action on every exit of a scope; the action throws nothing.
template <class Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(action) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action action_;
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
    } catch (...) {
        // Out of memory before the run began: it never ran, and says so.
        win::LogDiagnostic(2, L"Module: no memory for the check's target; the check did not run");
        CheckNotRun();
        return;
    }
    RunWithFallback(kCheckRequest, parameter);
}

void CCheckModule::ExecuteResolve(int parameter)
{
    appframe::ModuleStateGuard guard;
    AddHold();
    RunHold hold(this, &CCheckModule::DropHold);
    RunWithFallback(kResolveRequest, parameter);
}

void CCheckModule::RunWithFallback(unsigned int kind, int parameter)
{
    bool done = false;
    try {
        done = RunRemotely(kind);
    } catch (...) {
        // Out of memory on the remote path: a failed attempt.
        win::LogDiagnostic(2, L"Module: the remote run failed for want of memory; running locally");
    }
    if (done)
        return;
    try {
        RunLocally(kind, parameter);
    } catch (...) {
        // Even the local run failed: its state says the run did not
        // complete, and the earlier result stays.
        win::LogDiagnostic(2, L"Module: the local run failed for want of memory");
        state = AbortedStateOf(kind);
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
    run.SetAborted(false);
    if (runAbort)
        ResetEvent(runAbort.get());
    bool answered = false;
    {
        RemoteKind inFlight(run, kind);
        try {
            answered = SendModuleRequest(kind, target);
        } catch (...) {
            win::LogDiagnostic(2, L"Module: the remote run failed for want of memory");
        }
    }
    if (IsAborted()) {
        // The host cancelled: the run is over, whatever the agent did, and
        // its state says which kind of run was cancelled.
        state = AbortedStateOf(kind);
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
    while (!run.TryBeginLocalRun()) {
        if (TearingDown())
            return true;
        Sleep(500);
    }
    {
        LocalRunSlot running(run);
        if (TearingDown())
            return true;
        remoteCancelState = -1;
        // Whatever way the run leaves, no generator of it goes on calling
        // the host after the call returned.
        OnExit generator([this] { EndProgressGenerator(); });
        RunningState runState(state, kind);
        run.SetAborted(false);
        PowerRequest awake;
        if (kind == kCheckRequest) {
            CheckInternal(parameter);
        } else {
            solvedCount = 0;
            if (!title.empty())
                Open(title.c_str(), identifier.c_str());
            // An opened channel is told how the resolve ended, a throw
            // included (as aborted).
            bool reported = false;
            OnExit report([this, &reported] {
                if (reported || Channel() < 0)
                    return;
                try {
                    Report(1, reportFlag ? 1 : 0);
                } catch (...) {
                    win::LogDiagnostic(2, L"Module: the resolve's end was not reported for want of memory");
                }
            });
            ResolveInternal(parameter);
            if (Channel() >= 0)
                Report(IsAborted() ? 1 : 0, reportFlag ? 1 : 0);
            reported = true;
        }
        runState.Finish(IsAborted());
    }
    // The run is over; counters it could not write do not undo it.
    try {
        UpdateStatistics();
    } catch (...) {
        win::LogDiagnostic(2, L"Module: the run's statistics were not written for want of memory");
    }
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
        ipcClient.store(ipcLoader->GetClient());
    }
    return Client() != nullptr;
}

bool CCheckModule::SendModuleRequest(unsigned int kind, const appframe::WideString& requestTarget)
{
    // The configured channel is the local agent whether it came from the
    // configuration here or through the export, which passes it as the
    // target when the host gives none.
    const config::RunSettings settings = config::ReadRunSettings();
    const appframe::WideString channel = static_cast<const wchar_t*>(settings.channel);
    const appframe::WideString destination = requestTarget.empty() ? channel : requestTarget;
    // The library reads the target by the same rules; a configured channel
    // that is no plain name never goes anywhere.
    const shared::ChannelTarget resolved = config::ResolveRunTarget(destination, settings.channel);
    if (!resolved.valid) {
        win::LogDiagnostic(3, L"IPC: no valid channel in target \"%s\" (configured \"%s\"); running locally",
                           destination, channel);
        return false;
    }
    // A served channel needs no search for the agent's process (a snapshot
    // of every process, milliseconds per run): whoever serves it gets the
    // request only if it is the suite's agent.
    const bool localAgent = resolved.suiteChannel;
    // The library's first signature check runs while the agent starts; with
    // the channel served there is no start to overlap, and a worker would
    // only cost its own start.
    std::optional<ipc::VerificationAhead> verifying;
    if (localAgent && !framework::ChannelServed(resolved.pipe)) {
        if (!ipcLoader)
            verifying.emplace(framework::IpcLibraryPath());
        if (!framework::EnsureAgentRunning(true))
            return false;
        if (verifying)
            verifying->Wait();
    }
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
