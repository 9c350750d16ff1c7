/*
 * Presents a check module to its host: the constructor loads the localized texts and opens a named
 * abort event, and CheckInternal and ResolveInternal run the same bounded wait with different
 * limits. That wait starts a worker whose procedure returns at once, polls for its end or an
 * abort, and reports progress 0 before and 100 after. The code that runs on behalf of the host or
 * a new thread first takes a ModuleStateGuard.
 */
#include "module/CorvidRemoteModuleCheckModule.h"

#include "config/TextStore.h"
#include "appframe/ModuleState.h"
#include "sys/CrashHook.h"
#include "sys/ModuleResources.h"
#include "win/DiagnosticLog.h"

// The destructor gives back what is acquired here, so a share lasts as long as its object.
CCorvidRemoteModuleCheckModule::ResourcesShare::ResourcesShare()
{
    appframe::ModuleStateGuard guard;
    sys::AcquireModuleResources();
}

CCorvidRemoteModuleCheckModule::ResourcesShare::~ResourcesShare()
{
    appframe::ModuleStateGuard guard;
    sys::ReleaseModuleResources();
}

CCorvidRemoteModuleCheckModule::CCorvidRemoteModuleCheckModule()
{
    appframe::ModuleStateGuard guard;
    const appframe::WideString ownSection;  // empty: this library's file name
    title = config::LoadLocalizedString(L"IDS_STRING_TITLE", true, ownSection);
    identifier = L"CorvidRemoteModule";
    description = config::LoadLocalizedString(L"IDS_STRING_DESCRIPTION", true, ownSection);
    descriptionHeader = config::LoadLocalizedString(L"IDS_STRING_DESCRIPTION_HEADER", true, ownSection);
    checkButtonTitle = config::LoadLocalizedString(L"IDS_STRING_CHECK_BUTTON_TITLE", true, ownSection);
    resolveButtonTitle = config::LoadLocalizedString(L"IDS_STRING_RESOLVE_BUTTON_TITLE", true, ownSection);
    // Named so that another process may end a running local procedure;
    // an existing event of that name is opened instead.
    abortEvent.reset(CreateEventW(nullptr, TRUE, FALSE, kAbortEventName));
}

CCorvidRemoteModuleCheckModule::~CCorvidRemoteModuleCheckModule()
{
    appframe::ModuleStateGuard guard;
    if (abortEvent) {
        SetEvent(abortEvent.get());
        // The event is manual-reset and would otherwise stay signalled for other holders of the
        // name, ending their waits at once.
        ResetEvent(abortEvent.get());
    }
}

void* CCorvidRemoteModuleCheckModule::DeletingDestructor(unsigned int flags)
{
    return CCheckModule::DeletingDestructor(flags);
}

namespace {

constexpr DWORD kCheckLimitMs = 60000;
constexpr DWORD kResolveLimitMs = 30000;
constexpr DWORD kPollMs = 100;

// The local procedures have no work of their own: the agent does it.
DWORD WINAPI LocalWorkerProc(void*)
{
    appframe::ModuleStateGuard guard;
    return 0;
}

}  // namespace

void CCorvidRemoteModuleCheckModule::CheckInternal(int parameter)
{
    appframe::ModuleStateGuard guard;
    RunBoundedWait(kCheckLimitMs, "CCorvidRemoteModuleCheckModule::CheckInternalThreadProc");
}

void CCorvidRemoteModuleCheckModule::ResolveInternal(int parameter)
{
    appframe::ModuleStateGuard guard;
    RunBoundedWait(kResolveLimitMs, "CCorvidRemoteModuleCheckModule::ResolveInternalThreadProc");
}

// The limit counts polls, not measured time: with 30000 and polls of 100 the loop makes at most
// 301 passes after the first wait. An abort during a poll ends it at once, while IsAborted() is
// looked at only between polls.
void CCorvidRemoteModuleCheckModule::RunBoundedWait(DWORD limitMs, const char* workerName)
{
    SetExpectedDuration(limitMs, false);
    ReportProgress(0.0, L"");
    std::unique_ptr<WorkerThread> worker;
    try {
        worker = std::make_unique<WorkerThread>(&LocalWorkerProc, WorkerParam(), sys::CrashHook(), workerName);
    } catch (...) {
        // No worker: progress still goes from 0 to 100, without a wait.
        win::LogCaught(L"Module: starting the local worker");
    }
    if (worker) {
        worker->Start();
        // A signalled (or missing) abort event, or the host's cancel, ends
        // the wait at once.
        DWORD waited = 0;
        if (!IsAborted() && WaitForSingleObject(abortEvent.get(), kPollMs) == WAIT_TIMEOUT) {
            while (waited <= limitMs && !IsAborted()) {
                waited += kPollMs;
                if (!worker->IsRunning()) {
                    worker->Stop(1, INFINITE);
                    break;
                }
                if (WaitForSingleObject(abortEvent.get(), kPollMs) != WAIT_TIMEOUT)
                    break;
            }
        }
        // The worker is destroyed before 100 is reported, so completion is announced only after
        // that clean-up.
        worker.reset();
    }
    ReportProgress(100.0, L"");
}
