#include "framework/CheckModule.h"

#include <cwchar>

#include "framework/AgentProgram.h"
#include "framework/TextBuffer.h"
#include "appframe/ModuleState.h"
#include "win/DiagnosticLog.h"
#include "win/Files.h"


namespace {
std::atomic<LONG> instanceCount{0};

// One more load of this library, so that a thread still in its code when
// the host unloads it can finish; null when that fails.
HMODULE PinThisLibrary()
{
    const std::wstring path = win::ModuleFileName(win::ThisModule());
    return path.empty() ? nullptr : LoadLibraryW(path.c_str());
}
}  // namespace

CCheckModule::CCheckModule()
{
    instanceCount.fetch_add(1);
}

CCheckModule::~CCheckModule()
{
    ResetProgress();
    StopRemotePoller();
    // Their procedures have returned: every one held the object.
    retiredThreads.clear();
    ipcLoader.reset();
    ClearItems();
    framework::LowerInstanceCount(instanceCount);
}

LONG CCheckModule::InstanceCount()
{
    return instanceCount.load();
}

void* CCheckModule::DeletingDestructor(unsigned int flags)
{
    if (flags & 1)
        Destroy();
    else
        this->~CCheckModule();
    return this;
}

void CCheckModule::Destroy()
{
    // Nothing else uses the object: it goes now, on the host's thread.
    LONG alone = 1;
    if (holds.compare_exchange_strong(alone, 0)) {
        delete this;
        return;
    }
    // Known before the hold is given up: the last user reads it after its own.
    pinnedLibrary = PinThisLibrary();
    BeginTeardown();
    WaitForHostCalls();
    DropHold();
}

void CCheckModule::BeginTeardown()
{
    tearingDown.store(true);
    run.SetAborted(true);
    generatorEpoch.fetch_add(1);
    if (run.RemoteKind() != 0 && runAbort)
        SetEvent(runAbort.get());
}

void CCheckModule::DropHold()
{
    if (holds.fetch_sub(1) != 1)
        return;
    // The last user may be one of the object's own threads, which its
    // destructor waits for, and the host may have unloaded the library:
    // a thread of its own frees it and then lets the library go.
    win::UniqueHandle freer(CreateThread(nullptr, 0, &CCheckModule::FreeModuleThreadProc, this, 0, nullptr));
    if (!freer) {
        // Better kept than freed under a thread that is still using it.
        win::LogDiagnostic(2, L"Module: no thread to free a destroyed instance; it is kept");
    }
}

DWORD WINAPI CCheckModule::FreeModuleThreadProc(void* parameter)
{
    auto* module = static_cast<CCheckModule*>(parameter);
    const HMODULE pinned = module->pinnedLibrary;
    try {
        delete module;
    } catch (...) {
        win::LogCaught(L"Module: destroying an instance on its freeing thread");
    }
    if (pinned != nullptr)
        FreeLibraryAndExitThread(pinned, 0);
    return 0;
}

int CCheckModule::GetTitle(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(title, buffer, capacity);
}

int CCheckModule::GetIdentifier(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(identifier, buffer, capacity);
}

int CCheckModule::GetDescription(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(description, buffer, capacity);
}

int CCheckModule::GetDescriptionHeader(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(descriptionHeader, buffer, capacity);
}

int CCheckModule::GetModuleType()
{
    appframe::ModuleStateGuard guard;
    return framework::kModuleType;
}

bool CCheckModule::Reserved1()
{
    return true;
}

bool CCheckModule::Reserved2()
{
    return true;
}

int CCheckModule::GetState()
{
    return state;
}

void CCheckModule::SetState(int newState)
{
    state = newState;
}

int CCheckModule::GetRefCount()
{
    return refCount.load();
}

void CCheckModule::AddRef()
{
    refCount.fetch_add(1);
}

void CCheckModule::Release()
{
    ReleaseReference();
}

double CCheckModule::GetResultLevel(int index)
{
    appframe::ModuleStateGuard guard;
    appframe::SingleLock lock(resultLock);
    return resultLevel;
}

int CCheckModule::GetResultText(wchar_t* buffer, int capacity, int index)
{
    appframe::ModuleStateGuard guard;
    appframe::SingleLock lock(resultLock);
    return framework::CopyTextToBuffer(resultText, buffer, capacity);
}

int CCheckModule::GetResultDescription(wchar_t* buffer, int capacity, int index)
{
    appframe::ModuleStateGuard guard;
    appframe::SingleLock lock(resultLock);
    return framework::CopyTextToBuffer(resultDescription, buffer, capacity);
}

int CCheckModule::GetResultDetails(wchar_t* buffer, int capacity, int index)
{
    appframe::ModuleStateGuard guard;
    appframe::SingleLock lock(resultLock);
    return framework::CopyTextToBuffer(resultDetails, buffer, capacity);
}

int CCheckModule::GetSubResultsAsJSON(wchar_t* buffer, int capacity, int index)
{
    appframe::ModuleStateGuard guard;
    try {
        return framework::CopyJsonToBuffer(ipc::SubResultsToJson(subResults), buffer, capacity);
    } catch (...) {
        win::LogCaught(L"Module: GetSubResultsAsJSON");
        return 0;  // out of memory: nothing copied
    }
}

void CCheckModule::StoreResult(double level, const appframe::WideString& text,
                               const appframe::WideString& newDescription, const appframe::WideString& details)
{
    // Copying may run out of memory; swapping cannot.
    appframe::WideString textCopy(text);
    appframe::WideString descriptionCopy(newDescription);
    appframe::WideString detailsCopy(details);
    appframe::SingleLock lock(resultLock);
    resultLevel = level;
    resultText.swap(textCopy);
    resultDescription.swap(descriptionCopy);
    resultDetails.swap(detailsCopy);
}

void CCheckModule::SetProgressCallback(CorvidProgressCallback callback, void* userData)
{
    appframe::ModuleStateGuard guard;
    progressCallback = callback;
    progressUserData = userData;
}

int CCheckModule::GetProgressInfoText(wchar_t* buffer, int capacity)
{
    return framework::CopyTextToBuffer(progressInfoText, buffer, capacity);
}

int CCheckModule::GetCheckButtonTitle(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(checkButtonTitle, buffer, capacity);
}

int CCheckModule::GetCheckInfoText(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(checkInfoText, buffer, capacity);
}

int CCheckModule::GetResolveButtonTitle(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(resolveButtonTitle, buffer, capacity);
}

bool CCheckModule::GetResolveFlag()
{
    return resolveFlag;
}

std::uint64_t CCheckModule::GetResolveValue()
{
    return resolveValue;
}

int CCheckModule::GetUndoInfoText(wchar_t* buffer, int capacity)
{
    appframe::ModuleStateGuard guard;
    return framework::CopyTextToBuffer(undoInfoText, buffer, capacity);
}

int CCheckModule::GetItemCount()
{
    return static_cast<int>(heldItems.size());
}

IHeldItem* CCheckModule::GetItem(int index)
{
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return heldItems[index];
}

void CCheckModule::ClearItems()
{
    for (IHeldItem*& item : heldItems) {
        if (item != nullptr) {
            item->Close();
            item->DeletingDestructor(1);
        }
        item = nullptr;
    }
    heldItems.clear();
}

void CCheckModule::SetAborted(bool flag)
{
    if (!flag) {
        run.SetAborted(false);
        return;
    }
    run.SetDisplayed(100.0);
    // The state names the kind of run cancelled; a remote run keeps no
    // "running" state, so its kind decides.
    const std::uint32_t remote = run.RemoteKind();
    if (state == framework::kStateChecking || remote == ipc::kRequestCheck)
        state = framework::kStateCheckAborted;
    else
        state = framework::kStateResolveAborted;
    run.SetAborted(true);
    // A remote run is cancelled as by the callback's false: the poller
    // tells the agent and ends the run's request.
    if (remote != 0 && runAbort)
        SetEvent(runAbort.get());
}

void CCheckModule::Reserved3()
{
}

void CCheckModule::SetAuxValue(int value)
{
    auxValue = value;
}

int CCheckModule::GetSwitchState(const wchar_t* switchTarget, int targetLength, int parameter)
{
    // This module keeps no switch state.
    return 0;
}
