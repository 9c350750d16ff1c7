#pragma once
// The framework class shared by the suite's check modules.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/ModuleInterfaces.h"
#include "framework/Reporter.h"
#include "framework/RunState.h"
#include "framework/WorkerThread.h"
#include "ipc/IpcLoader.h"
#include "ipc/Messages.h"
#include "ipc/SubResults.h"
#include "appframe/CriticalSection.h"
#include "appframe/WideString.h"
#include "win/Unique.h"

namespace framework {
// The state a host reads through GetState.
enum RunStateValue : std::int32_t {
    kStateNone = 0,
    kStateChecked = 1,
    kStateResolved = 2,
    kStateCheckAborted = 3,
    kStateResolveAborted = 4,
    kStateChecking = 5,
    kStateResolving = 6,
};
// The module type a host reads through GetModuleType.
constexpr int kModuleType = 783;
}  // namespace framework

class CCheckModule : public IUndoResolveModule,
                     public IVigiloHolder,
                     public ModuleExtensions::CReporter,
                     public ThreadParam {
public:
    // Slot 0 of every base: destroys the whole object, frees it on bit 0.
    void* DeletingDestructor(unsigned int flags) override;

    int GetTitle(wchar_t* buffer, int capacity) override;
    int GetIdentifier(wchar_t* buffer, int capacity) override;
    int GetDescription(wchar_t* buffer, int capacity) override;
    int GetDescriptionHeader(wchar_t* buffer, int capacity) override;
    int GetModuleType() override;
    bool Reserved1() override;
    bool Reserved2() override;
    int GetState() override;
    void SetState(int state) override;
    int GetRefCount() override;
    void AddRef() override;
    void Release() override;

    double GetResultLevel(int index) override;
    int GetResultText(wchar_t* buffer, int capacity, int index) override;
    int GetResultDescription(wchar_t* buffer, int capacity, int index) override;
    int GetResultDetails(wchar_t* buffer, int capacity, int index) override;
    int GetSubResultsAsJSON(wchar_t* buffer, int capacity, int index) override;

    void SetProgressCallback(CorvidProgressCallback callback, void* userData) override;
    int GetProgressInfoText(wchar_t* buffer, int capacity) override;
    void ResetProgress() override;

    int GetCheckButtonTitle(wchar_t* buffer, int capacity) override;
    int GetCheckInfoText(wchar_t* buffer, int capacity) override;
    void ExecuteCheck(const wchar_t* target, int targetLength, int parameter) override;

    int GetResolveButtonTitle(wchar_t* buffer, int capacity) override;
    void ExecuteResolve(int parameter) override;
    bool GetResolveFlag() override;
    std::uint64_t GetResolveValue() override;

    void UndoResolve(std::int64_t value) override;
    int GetUndoInfoText(wchar_t* buffer, int capacity) override;

    // Framework group, slots 30 to 37.
    virtual void SetAborted(bool aborted);
    virtual double GetProgressPercent();
    virtual void SetExpectedDuration(unsigned int milliseconds, bool noGeneration);
    virtual void CheckInternal(int parameter) = 0;
    virtual void ResolveInternal(int parameter) = 0;
    virtual void UpdateStatistics();
    virtual void Reserved3();
    virtual void SetAuxValue(int value);

    // Everything below comes after slot 37 in the primary table: g++ gives
    // overriders of secondary-base operations and the destructor slots of
    // their own, in declaration order.
    int GetItemCount() override;
    IHeldItem* GetItem(int index) override;
    void ClearItems() override;

    virtual ~CCheckModule();

    // Releases one reference and returns the count left, as one step: two
    // host threads destroying at once delete the object exactly once.
    std::int32_t ReleaseReference() { return refCount.fetch_sub(1) - 1; }

    // The host is done with the object. Alone it goes at once; while a run
    // or one of its threads still uses it, the run is cancelled, the call
    // returns without waiting, and the last user frees it.
    void Destroy();

    // A check that could not even begin (no memory for its target): its
    // state says it did not complete; the earlier result stays.
    void CheckNotRun() { state = framework::kStateCheckAborted; }

    // Switch-state query behind export 15.
    int GetSwitchState(const wchar_t* target, int targetLength, int parameter);

    // Where System Restore is started from: the first of four candidates
    // that exists, else the last.
    static std::wstring SystemRestorePath();
    static bool IsNativeAmd64();

    // Number of living module objects in the process.
    static LONG InstanceCount();

protected:
    CCheckModule();

    bool IsAborted() const { return run.Aborted(); }
    IRelayClient* Client() const { return ipcClient.load(); }

    // The remote attempt of a run: true when the agent answered and its
    // result was stored.
    bool SendModuleRequest(unsigned int kind, const appframe::WideString& requestTarget);

    // Loads the IPC library once and keeps its client; false without one.
    bool EnsureClient();

    // The remote path of a run; false when the run must go on locally. A
    // remote attempt that runs out of memory is a failed one.
    bool RunRemotely(unsigned int kind);

    // A run of either kind, remote first, then local; nothing escapes. A
    // run that cannot even run locally ends in the kind's aborted state,
    // with the earlier result kept.
    void RunWithFallback(unsigned int kind, int parameter);

    // The module's own procedure on the calling thread, serialised across
    // threads: waits while another local run of this instance lasts.
    bool RunLocally(unsigned int kind, int parameter);

    // A real progress value from the module's own procedure; false when
    // the host asked to abort.
    bool ReportProgress(double percent, const wchar_t* text);

    // One cycle of the progress generator: the run state's numbers, then
    // the host's callback if there is a change to show (or force). False
    // when the host cancelled; *done once the bar shows 100.
    bool GeneratorCycle(bool& force, bool* done, std::uint32_t* pauseMs);

    // Calls the host's callback, if any; false from it sets aborted, and a
    // later true does not clear a cancel. Returns the callback's answer
    // (true without a callback). Never called with a lock held.
    bool CallProgressCallback(double* percent, const wchar_t* text, int textLength);

    // Thread procedures of the progress generator and the remote poller;
    // the parameter is the module's ThreadParam part.
    static DWORD WINAPI ProgressGeneratorThreadProc(void* parameter);
    void RunProgressGenerator();
    static DWORD WINAPI ProgressRemoteThreadProc(void* parameter);
    void RunRemoteProgressPoller();

    // Sends one request of the given kind to the agent with the module's
    // identifier and reads the reply; false unless a whole reply to that
    // kind came back (nothing, a cut reply, or text that is no such reply).
    // waitMs limits the whole call; cancel (may be null) ends it when set.
    bool QueryAgent(unsigned int kind, const appframe::WideString& requestTarget, ipc::ModuleReply* reply,
                    DWORD waitMs, HANDLE cancel);

    // The run's own request with its progress polling around it; true when
    // the agent answered it.
    bool RunRemoteRequest(unsigned int kind, const appframe::WideString& destination, DWORD limitMs,
                          ipc::ModuleReply* reply);

    // Starts a round of the parked poller for the request about to be sent;
    // false when there is nothing to poll for (no callback) or no poller.
    bool StartRemoteProgress(const appframe::WideString& destination);
    // After the run's request: a final query and 100 for an answered run,
    // none for a failed one; returns once the round is over.
    void FinishRemoteProgress(bool answered);
    // One round of the poller, on its thread.
    void PollRemoteRun();
    // The poller's query of the run's target: false when it failed, for
    // want of memory as well.
    bool QueryAgentQuietly(unsigned int kind, ipc::ModuleReply* reply, DWORD waitMs);
    // Hands a percent to the host; the host's answer.
    bool ShowRemotePercent(double percent);
    // The host cancelled: tells the agent and ends the run's request.
    void CancelRemoteRun();
    // Ends the parked poller for good (destruction).
    void StopRemotePoller();

    // Stops and deletes the progress thread; never called with a lock
    // held. A generator still inside the host after the round-end limit is
    // told to end and set aside, not waited for.
    void StopProgressThread();

    // Keeps the object alive while a run or one of its threads uses it; the
    // object's own hold is given up by Destroy.
    void AddHold() { holds.fetch_add(1); }
    void DropHold();
    bool TearingDown() const { return tearingDown.load(); }
    // Cancels what runs and tells the threads to end, without waiting.
    void BeginTeardown();
    static DWORD WINAPI FreeModuleThreadProc(void* parameter);

    // Ends a progress generator this run may have left, within the same
    // bound as StopProgressThread.
    void EndProgressGenerator();

    // Stores a reply's level and texts whole or not at all: the copies are
    // made first, then swapped in.
    void StoreResult(double level, const appframe::WideString& text, const appframe::WideString& description,
                     const appframe::WideString& details);

    std::atomic<std::int32_t> refCount{0};
    appframe::WideString title;
    appframe::WideString identifier;
    appframe::WideString description;
    appframe::WideString descriptionHeader;
    appframe::WideString checkButtonTitle;
    appframe::WideString checkInfoText;
    appframe::WideString resolveButtonTitle;
    appframe::WideString undoInfoText;
    appframe::WideString progressInfoText;
    std::int32_t state = 0;
    bool resolveFlag = false;
    std::uint64_t resolveValue = 0;
    std::int32_t solvedCount = 0;
    std::uint8_t reportFlag = 0;
    appframe::WideString target;
    std::unique_ptr<ipc::IpcLoader> ipcLoader;
    std::atomic<IRelayClient*> ipcClient{nullptr};
    ipc::SubResultList subResults;
    CorvidProgressCallback progressCallback = nullptr;
    void* progressUserData = nullptr;
    bool generateProgress = true;

    // The progress numbers, the abort flag and the run counters.
    framework::RunState run;

    std::unique_ptr<WorkerThread> progressThread;
    double resultLevel = 0.0;
    appframe::WideString resultText;
    appframe::WideString resultDescription;
    appframe::WideString resultDetails;
    appframe::CriticalSection resultLock;
    std::int32_t auxValue = 0;
    std::vector<IHeldItem*> heldItems;

    // The remote poller, parked between runs, and its signals.
    std::unique_ptr<WorkerThread> remotePoller;
    RelaySendRequestExFn sendRequestEx = nullptr;
    appframe::WideString remoteTarget;
    win::UniqueHandle pollerWake;  // auto-reset: a round begins
    win::UniqueHandle pollerIdle;  // no round in progress
    win::UniqueHandle pollerStop;  // end the round now: the run failed, or the end
    win::UniqueHandle runEnded;    // the run's request returned
    win::UniqueHandle runCancel;   // the host cancelled: ends the run's request
    std::atomic<bool> pollerQuit{false};

    // Lifetime beyond the host's destroy: the object's own hold, one per
    // run in progress and one per progress thread or poller round.
    std::atomic<LONG> holds{1};
    std::atomic<bool> tearingDown{false};
    // Calls of the host's progress callback under way: none starts once the
    // teardown began, and the host's destroy waits for those under way.
    std::atomic<LONG> hostCalls{0};
    void WaitForHostCalls();
    HMODULE pinnedLibrary = nullptr;  // keeps the code loaded for the last user
    // A generator ends when this changes; generators set aside wait here
    // until the object goes (their threads have left it by then).
    std::atomic<LONG> generatorEpoch{0};
    std::vector<std::unique_ptr<WorkerThread>> retiredThreads;
    // The host's cancel of the remote run in flight (manual reset, set by
    // SetAborted and Destroy).
    win::UniqueHandle runAbort;
    // The state a cancelled remote run left, and the one it found: an
    // answered remote run puts the latter back (-1: nothing to put back).
    std::int32_t remoteCancelState = -1;
    std::int32_t stateBeforeCancelledRun = 0;
};
