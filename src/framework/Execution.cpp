// The two run operations: remote first through the agent program, the
// module's own procedure when it may run locally or the agent fails.
#include <cwchar>

#include "framework/CheckModule.h"
#include "platform/ModuleState.h"
#include "system/Rights.h"

namespace {

constexpr unsigned int kCheckRequest = 1;
constexpr unsigned int kResolveRequest = 2;

// Keeps the computer awake while a local run lasts.
class PowerRequest {
public:
    PowerRequest() { SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED); }
    ~PowerRequest() { SetThreadExecutionState(ES_CONTINUOUS); }
    PowerRequest(const PowerRequest&) = delete;
    PowerRequest& operator=(const PowerRequest&) = delete;
};

}  // namespace

void CCheckModule::ExecuteCheck(const wchar_t* newTarget, int targetLength, int parameter)
{
    // Never reads past the text's terminator, whatever length the caller gives.
    if (newTarget != nullptr && targetLength > 0)
        target.assign(newTarget, wcsnlen(newTarget, static_cast<size_t>(targetLength)));

    if (RunRemotely(kCheckRequest))
        return;
    RunLocally(kCheckRequest, parameter);
}

void CCheckModule::ExecuteResolve(int parameter)
{
    platform::ModuleStateGuard guard;
    if (RunRemotely(kResolveRequest))
        return;
    RunLocally(kResolveRequest, parameter);
}

bool CCheckModule::RunRemotely(unsigned int kind)
{
    // Remote when this process may not do the work itself, or a target is set.
    if (sys::IsElevatedAdministrator() && target.empty())
        return false;
    StartRemoteProgress();
    InterlockedIncrement(&remoteRuns);
    if (SendModuleRequest(kind, target)) {
        FinishRemoteProgress();
        InterlockedDecrement(&remoteRuns);
        return true;
    }
    ResetProgress();
    InterlockedDecrement(&remoteRuns);
    return false;
}

bool CCheckModule::RunLocally(unsigned int kind, int parameter)
{
    while (InterlockedCompareExchange(&localRuns, 0, 0) > 0)
        Sleep(500);
    if (InterlockedCompareExchange(&localRuns, 0, 0) != 0)
        return false;

    if (kind == kCheckRequest) {
        state = 5;
        aborted = false;
        InterlockedIncrement(&localRuns);
        {
            PowerRequest awake;
            CheckInternal(parameter);
        }
        InterlockedDecrement(&localRuns);
        state = aborted ? 3 : 1;
    } else {
        state = 6;
        aborted = false;
        InterlockedIncrement(&localRuns);
        solvedCount = 0;
        {
            PowerRequest awake;
            if (!title.empty())
                Open(title.c_str(), identifier.c_str());
            ResolveInternal(parameter);
            if (Channel() >= 0)
                Report(aborted ? 1 : 0, reportFlag ? 1 : 0);
        }
        InterlockedDecrement(&localRuns);
        state = aborted ? 4 : 2;
    }
    UpdateStatistics();
    return true;
}

// The agent path is not wired to the IPC library yet: every remote attempt
// fails and the run goes on locally, as it does when no agent answers.
bool CCheckModule::SendModuleRequest(unsigned int kind, const platform::WideString& requestTarget)
{
    return false;
}
