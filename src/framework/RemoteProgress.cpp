// The remote-progress poller: asks the agent for the progress of a request
// in flight twice a second and passes the host's cancel back to it. One
// thread per module, parked between runs; it waits on the run's end rather
// than sleeping, so an answered run costs one final query.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "KxOSAL/KxCodepageString.h"
#include "config/ServiceChannel.h"
#include "framework/CheckModule.h"
#include "ipc/Messages.h"
#include "sys/CrashHook.h"
#include "win/DiagnosticLog.h"

namespace {
constexpr int kReplyChars = 4096;
constexpr DWORD kQueryPauseMs = 500;
// A progress query that takes longer counts as failed.
constexpr DWORD kProgressLimitMs = 2000;
// The host's cancel must return control within a second: the abort request
// and the moment given to the agent's answer to the aborted run fit in it.
constexpr DWORD kAbortLimitMs = 500;
constexpr DWORD kAbortGraceMs = 300;
// How long the end of a run waits for the poller's round: its last query
// plus the host's callback.
constexpr DWORD kRoundEndLimitMs = kProgressLimitMs + 3000;

// The agent's value as a percent for the host, none when it is not a number.
// The reply reader gives a whole number its low 32 bits unsigned, so a
// negative whole percent arrives above 2^31.
std::optional<double> PercentOf(double level)
{
    if (!std::isfinite(level))
        return std::nullopt;
    if (level >= 2147483648.0 && level < 4294967296.0 && level == std::floor(level))
        return 0.0;
    return std::min(std::max(level, 0.0), 100.0);
}
}  // namespace

bool CCheckModule::QueryAgent(unsigned int kind, const appframe::WideString& requestTarget, ipc::ModuleReply* result,
                              DWORD waitMs, HANDLE cancel)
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
    const uint32_t length = static_cast<uint32_t>(bytes.GetLength());
    const int32_t limit = static_cast<int32_t>(std::min<DWORD>(waitMs, 0x7FFFFFFF));
    bool received = false;
    // Connecting never takes longer than the library's usual limit, however
    // long the request may then wait.
    const int32_t connectLimit = std::min<int32_t>(limit, RLY_CONNECT_LIMIT_MS);
    if (sendRequestEx != nullptr) {
        RlyRequestOptions options{sizeof(RlyRequestOptions), limit, connectLimit, cancel};
        received = sendRequestEx(client, requestTarget.c_str(), data ? data : "", length, reply.data(), &replySize,
                                 &options);
    } else {
        // A library without the cancellable request: a long limit would
        // apply to connecting as well, so the run's request waits as the
        // library's -1 does (5 s to connect, then as long as the agent lives).
        received = client->SendRequest(requestTarget.c_str(), data ? data : "", length, reply.data(), &replySize,
                                          limit > RLY_CONNECT_LIMIT_MS ? -1 : limit);
    }
    // A reply cut at the buffer is not the agent's answer.
    if (!received || GetLastError() == ERROR_MORE_DATA)
        return false;
    // The terminator goes at the reply's end; a size above the one given
    // counts as the one given.
    if (reply[0] != L'\0') {
        const size_t end = std::min<uint32_t>(replySize, kReplyChars * sizeof(wchar_t)) / 2;
        reply[end] = L'\0';
    }
    ipc::ModuleReply parsed = ipc::ParseModuleReply(KxOSAL::KxString(reply.data()));
    // Text that is not a reply to this request (unreadable, the wrong root,
    // another type) is no answer.
    if (parsed.request.moduleRequest != kind)
        return false;
    if (result != nullptr)
        *result = std::move(parsed);
    return true;
}

bool CCheckModule::RunRemoteRequest(unsigned int kind, const appframe::WideString& destination, DWORD limitMs,
                                    ipc::ModuleReply* reply)
{
    // Counted before the poller's round starts, as the poller expects; given
    // back, and the round ended, on every exit.
    struct Round {
        CCheckModule& module;
        bool polled = false;
        bool answered = false;
        ~Round()
        {
            if (polled)
                module.FinishRemoteProgress(answered);
            module.run.EndRemoteRequest();
        }
    } round{*this};
    run.BeginRemoteRequest();
    round.polled = StartRemoteProgress(destination);
    round.answered = QueryAgent(kind, destination, reply, limitMs, round.polled ? runCancel.get() : nullptr);
    return round.answered;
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
    // Parked until a run begins; ends only when the module goes.
    for (;;) {
        if (WaitForSingleObject(pollerWake.get(), INFINITE) != WAIT_OBJECT_0 ||
            pollerQuit.load())
            return;
        PollRemoteRun();
        SetEvent(pollerIdle.get());
        // The round's hold, taken by the run that started it.
        DropHold();
    }
}

void CCheckModule::PollRemoteRun()
{
    bool querying = true;
    double lastShown = -1.0;
    // The stop comes first: it wins over the others; the host's cancel wins
    // over the run's end.
    HANDLE waits[3] = {pollerStop.get(), runAbort.get(), runEnded.get()};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, querying ? kQueryPauseMs : INFINITE);
        if (woke == WAIT_OBJECT_0 + 1) {
            // SetAborted or the instance's destruction: as the callback's false.
            if (WaitForSingleObject(runEnded.get(), 0) != WAIT_OBJECT_0)
                CancelRemoteRun();
            return;
        }
        if (woke != WAIT_OBJECT_0 + 2 && woke != WAIT_TIMEOUT)
            return;  // stopped: the run failed, or the module goes
        const bool ended = woke == WAIT_OBJECT_0 + 2;
        if (querying) {
            // After the run's end this is the last query: the agent then
            // reports where it finished.
            ipc::ModuleReply progress;
            if (!QueryAgentQuietly(ipc::kRequestProgress, &progress, kProgressLimitMs)) {
                // A failed query ends the polling; the run goes on.
                querying = false;
            } else if (const std::optional<double> percent = PercentOf(progress.resultLevel)) {
                // The host may have cancelled from inside the callback.
                if (!ShowRemotePercent(*percent) || IsAborted()) {
                    if (!ended)
                        CancelRemoteRun();
                    return;
                }
                lastShown = *percent;
            }
        }
        if (ended)
            break;
    }
    // An answered run ends at 100 for the host, whatever the agent said last.
    if (run.Answered() && lastShown != 100.0)
        ShowRemotePercent(100.0);
}

bool CCheckModule::QueryAgentQuietly(unsigned int kind, ipc::ModuleReply* reply, DWORD waitMs)
{
    try {
        return QueryAgent(kind, remoteTarget, reply, waitMs, pollerStop.get());
    } catch (...) {
        // Out of memory: a failed query, not the poller's end.
        win::LogCaught(L"Module: querying the agent's progress");
        return false;
    }
}

bool CCheckModule::ShowRemotePercent(double percent)
{
    run.SetDisplayed(percent);
    // The host is called without the lock, so its own reads never wait.
    double shown = percent;
    const CorvidProgressCallback callback = progressCallback;
    return callback == nullptr || callback(progressUserData, &shown, nullptr, 0);
}

void CCheckModule::CancelRemoteRun()
{
    run.FinishPercents();
    run.SetAborted(true);
    QueryAgentQuietly(ipc::kRequestAbort, nullptr, kAbortLimitMs);
    // The agent answers an aborted run at once; that answer may still come.
    WaitForSingleObject(runEnded.get(), kAbortGraceMs);
    SetEvent(runCancel.get());
}

bool CCheckModule::StartRemoteProgress(const appframe::WideString& destination)
{
    // Polled with or without a callback: a host may read the percent
    // (slot 31) and cancel (slot 30) on its own.
    if (!remotePoller) {
        pollerWake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        pollerIdle.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
        pollerStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        runEnded.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        runCancel.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        runAbort.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!pollerWake || !pollerIdle || !pollerStop || !runEnded || !runCancel || !runAbort)
            return false;
        remotePoller = std::make_unique<WorkerThread>(&CCheckModule::ProgressRemoteThreadProc,
                                                      static_cast<ThreadParam*>(this), sys::CrashHook(),
                                                      "CCheckModule::ProgressRemoteThreadProc");
    }
    // Started once and parked afterwards; started again only if it ended.
    if (!remotePoller->IsRunning() && !remotePoller->Start())
        return false;
    // A round still inside the host's callback from an earlier run: this
    // run goes unpolled rather than queue a second round behind it.
    if (WaitForSingleObject(pollerIdle.get(), 0) != WAIT_OBJECT_0)
        return false;
    run.ClearPercents();
    remoteTarget = destination;
    run.SetAnswered(false);
    ResetEvent(runEnded.get());
    ResetEvent(runCancel.get());
    ResetEvent(pollerStop.get());
    ResetEvent(pollerIdle.get());
    AddHold();
    SetEvent(pollerWake.get());
    // A cancel that came before the round could see it.
    if (IsAborted())
        SetEvent(runAbort.get());
    return true;
}

void CCheckModule::FinishRemoteProgress(bool answered)
{
    run.SetAnswered(answered);
    // A failed run gets no last query; a cancelled one is the poller's to end.
    if (!answered && !IsAborted())
        SetEvent(pollerStop.get());
    SetEvent(runEnded.get());
    if (WaitForSingleObject(pollerIdle.get(), kRoundEndLimitMs) != WAIT_OBJECT_0)
        SetEvent(pollerStop.get());  // a host callback that does not return
}

void CCheckModule::StopRemotePoller()
{
    if (!remotePoller)
        return;
    pollerQuit.store(true);
    SetEvent(pollerStop.get());
    SetEvent(pollerWake.get());
    remotePoller->Stop(1, INFINITE);
    remotePoller.reset();
}
