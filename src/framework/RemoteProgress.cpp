// The remote-progress poller: asks the agent for the progress of a request
// in flight twice a second and passes the host's cancel back to it.
#include <algorithm>
#include <vector>

#include "KxOSAL/KxCodepageString.h"
#include "framework/CheckModule.h"
#include "ipc/Messages.h"
#include "system/CrashHook.h"

namespace {
constexpr int kReplyChars = 4096;
constexpr DWORD kIdlePauseMs = 250;
constexpr DWORD kQueryPauseMs = 500;
// How long a finished request waits for the agent's progress to reach 100.
constexpr DWORD kFinishWaitMs = 5000;
}  // namespace

bool CCheckModule::QueryAgent(unsigned int kind, const platform::WideString& requestTarget, ipc::ModuleReply* result)
{
    IRelayClient* client = Client();
    if (client == nullptr)
        return false;
    ipc::ModuleMessage message;
    // The identifier as the host would read it, through the operation.
    const int size = GetIdentifier(nullptr, 0);
    std::vector<wchar_t> name(static_cast<size_t>(std::max(size, 1)), L'\0');
    GetIdentifier(name.data(), size);
    message.moduleIdentificator = name.data();
    message.moduleRequest = kind;
    const KxOSAL::KxString json = ipc::BuildModuleRequest(message);
    KxOSAL::KxAString bytes(static_cast<const wchar_t*>(json), KxOSAL::CodepageUTF8);

    // One character more than the reply size offers, for the terminator of
    // a full reply.
    std::vector<wchar_t> reply(kReplyChars + 1, L'\0');
    uint32_t replySize = kReplyChars * sizeof(wchar_t);
    const char* data = static_cast<const char*>(bytes);
    if (!client->SendRequest(requestTarget.c_str(), data ? data : "", static_cast<uint32_t>(bytes.GetLength()),
                                reply.data(), &replySize, -1))
        return false;
    // The terminator goes at the reply's end; a size above the one given
    // counts as the one given.
    if (reply[0] != L'\0') {
        const size_t end = std::min<uint32_t>(replySize, kReplyChars * sizeof(wchar_t)) / 2;
        reply[end] = L'\0';
    }
    if (result != nullptr)
        *result = ipc::ParseModuleReply(KxOSAL::KxString(reply.data()));
    return true;
}

DWORD WINAPI CCheckModule::ProgressRemoteThreadProc(void* parameter)
{
    auto* module = dynamic_cast<CCheckModule*>(static_cast<ThreadParam*>(parameter));
    if (module != nullptr)
        module->RunRemoteProgressPoller();
    return 0;
}

void CCheckModule::RunRemoteProgressPoller()
{
    // The abort flag was cleared by the starter, before this thread ran:
    // clearing it here could undo a stop that came before this thread got
    // going, and the poller would never end.
    {
        platform::SingleLock lock(progressLock);
        displayedPercent = 0.0;
        reportedPercent = 0.0;
    }
    while (!IsAborted()) {
        platform::SingleLock lock(progressLock);
        if (InterlockedCompareExchange(&remoteRuns, 0, 0) == 0) {
            Sleep(kIdlePauseMs);
        } else if (progressCallback == nullptr) {
            return;
        } else {
            if (Client() != nullptr) {
                ipc::ModuleReply progress;
                if (QueryAgent(ipc::kRequestProgress, target, &progress)) {
                    displayedPercent = progress.resultLevel;
                    if (!progressCallback(progressUserData, &displayedPercent, nullptr, 0)) {
                        QueryAgent(ipc::kRequestAbort, target, nullptr);
                        SetAborted(true);
                        displayedPercent = 100.0;
                        reportedPercent = 100.0;
                    }
                } else {
                    SetAborted(true);
                    displayedPercent = 100.0;
                    reportedPercent = 100.0;
                }
            }
            Sleep(kQueryPauseMs);
        }
        if (displayedPercent >= 100.0)
            return;
    }
}

void CCheckModule::StartRemoteProgress()
{
    if (!progressThread) {
        progressThread = std::make_unique<WorkerThread>(&CCheckModule::ProgressRemoteThreadProc,
                                                        static_cast<ThreadParam*>(this), sys::CrashHook(),
                                                        "CCheckModule::ProgressRemoteThreadProc");
    }
    {
        platform::SingleLock lock(progressLock);
        reportedPercent = 0.0;
        displayedPercent = 0.0;
    }
    SetAborted(false);
    progressThread->Start();
    Sleep(1);
}

void CCheckModule::FinishRemoteProgress()
{
    if (!progressThread)
        return;
    // An agent that keeps answering below 100 must not hold the host forever.
    for (DWORD waited = 0; progressThread->IsRunning() && waited < kFinishWaitMs; waited += 50)
        Sleep(50);
    if (progressThread->IsRunning()) {
        const bool wasAborted = IsAborted();
        StoreAborted(true);
        StopProgressThread();
        StoreAborted(wasAborted);
    } else {
        StopProgressThread();
    }
}
