// The module driven as a windowed host drives it: the progress callback hands
// each value to the window's thread with SendMessageW and waits; that thread
// reads the percent (slot 31), cancels (slot 30) or destroys the instance,
// inside the message or from a timer. Every row runs on the local path (a
// channel no pipe can have) and the remote path (the stand-in agent), the
// run on a thread of its own under a watchdog that names the stuck case.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;

constexpr UINT kProgressMessage = WM_APP + 1;  // lParam: the percent
constexpr UINT kBeginMessage = WM_APP + 2;     // timers of the row begin
constexpr UINT kEndMessage = WM_APP + 3;       // and end
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT_PTR kCancelTimer = 2;
// The agent's runs: long enough for a cancel to be told from an answer.
constexpr int kAgentCheckMs = 2500;
constexpr int kAgentResolveMs = 4000;
// A run that has not returned by then is stuck.
constexpr DWORD kWatchdogMs = 60000;

// What the window's thread does inside the callback's SendMessageW.
enum class InCallback { Nothing, ReadPercent, Cancel, Destroy };
// Who calls back: the window through SendMessageW, a callback that itself
// takes 300 ms, or no callback at all.
enum class Callback { SendMessage, Slow, None };

struct Row {
    const char* name;
    Callback callback;
    InCallback inCallback;
    DWORD cancelAfterMs;  // the window's thread cancels from a timer (0: no)
    bool pollPercent;     // the window's thread reads slot 31 every 20 ms
    bool resolve;
    int repeat;
    // The state after the run, per path; -1 for an instance destroyed.
    int localState;
    int remoteState;
};

// Shared between the test, the window's thread and the module's threads.
struct Session {
    testsupport::Mutex lock;
    AgentSuite* suite = nullptr;
    CorvidModule* module = nullptr;  // null once the window destroyed it
    const Row* row = nullptr;
    volatile LONG acted = 0;  // the in-callback action was taken
    DWORD actTick = 0;        // when the cancel or destroy was called
    DWORD slowestRead = 0;    // slot 31 from the window's thread, ms
    DWORD slowestDestroy = 0;
    int reads = 0;
    bool sawBetween = false;  // a read above 0 and below 100
    int callbacks = 0;
};

Session session;
HWND window = nullptr;

using SetAbortedOp = void(CORVID_THISCALL*)(CorvidModule*, CorvidBool);

void SetAborted(CorvidModule* module)
{
    void** table = *reinterpret_cast<void***>(module);
    reinterpret_cast<SetAbortedOp>(table[CORVID_SLOT_SetAborted])(module, true);
}

void ReadPercent(CorvidModule* module)
{
    const DWORD before = GetTickCount();
    const double percent = AgentSuite::Percent(module);
    const DWORD took = GetTickCount() - before;
    std::lock_guard<testsupport::Mutex> hold(session.lock);
    session.slowestRead = std::max(session.slowestRead, took);
    ++session.reads;
    if (percent > 0.0 && percent < 100.0)
        session.sawBetween = true;
}

void Act(InCallback action)
{
    CorvidModule* module = session.module;
    if (module == nullptr)
        return;
    if (action == InCallback::ReadPercent) {
        ReadPercent(module);
        return;
    }
    if (action == InCallback::Nothing || InterlockedExchange(&session.acted, 1) != 0)
        return;
    session.actTick = GetTickCount();
    if (action == InCallback::Cancel) {
        SetAborted(module);
    } else {
        session.module = nullptr;
        session.suite->Destroy(module);
        session.slowestDestroy = std::max(session.slowestDestroy, GetTickCount() - session.actTick);
    }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kProgressMessage:
        Act(session.row->inCallback);
        return 0;
    case kBeginMessage:
        if (session.row->pollPercent)
            SetTimer(hwnd, kPollTimer, 20, nullptr);
        if (session.row->cancelAfterMs != 0)
            SetTimer(hwnd, kCancelTimer, session.row->cancelAfterMs, nullptr);
        return 0;
    case kEndMessage:
        // The instance goes back to the test here, so that no timer already
        // queued uses it afterwards.
        KillTimer(hwnd, kPollTimer);
        KillTimer(hwnd, kCancelTimer);
        *reinterpret_cast<CorvidModule**>(lParam) = session.module;
        session.module = nullptr;
        return 0;
    case WM_TIMER:
        if (wParam == kPollTimer && session.module != nullptr) {
            ReadPercent(session.module);
        } else if (wParam == kCancelTimer) {
            KillTimer(hwnd, kCancelTimer);
            Act(InCallback::Cancel);
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

CorvidBool CORVID_STDCALL OnProgress(void*, const double* percent, const wchar_t*, int)
{
    {
        std::lock_guard<testsupport::Mutex> hold(session.lock);
        ++session.callbacks;
    }
    if (session.row->callback == Callback::Slow)
        Sleep(300);
    else
        SendMessageW(window, kProgressMessage, 0, reinterpret_cast<LPARAM>(percent));
    return true;  // the host never says stop here: cancels come through slot 30
}

// The window's thread: a message-only window and its loop, for the whole test.
class WindowThread {
public:
    WindowThread()
    {
        ready_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        thread_ = testsupport::Thread([this] { Run(); });
        WaitForSingleObject(ready_.get(), 10000);
    }
    ~WindowThread()
    {
        if (window != nullptr)
            PostMessageW(window, WM_CLOSE, 0, 0);
        PostThreadMessageW(thread_.id(), WM_QUIT, 0, 0);
        thread_.join();
    }

private:
    void Run()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CorvidGuiHostTest";
        RegisterClassW(&windowClass);
        window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass.hInstance, nullptr);
        SetEvent(ready_.get());
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == WM_CLOSE && message.hwnd == window)
                break;
            DispatchMessageW(&message);
        }
        DestroyWindow(window);
        window = nullptr;
    }

    win::UniqueHandle ready_;
    testsupport::Thread thread_;
};

struct RunArgs {
    AgentSuite* suite;
    CorvidModule* module;
    bool resolve;
};

DWORD WINAPI RunProc(void* raw)
{
    auto* args = static_cast<RunArgs*>(raw);
    if (args->resolve)
        args->suite->resolve(args->module, 0);
    else
        args->suite->check(args->module, nullptr, 0, 0);
    return 0;
}

// A run that does not return fails the whole test with the case's name;
// nothing else could end it.
void Watchdog(HANDLE run, const std::string& name)
{
    if (WaitForSingleObject(run, kWatchdogMs) == WAIT_OBJECT_0)
        return;
    std::printf("STUCK: case \"%s\" did not return within %lu ms\n", name.c_str(),
                static_cast<unsigned long>(kWatchdogMs));
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
}

struct Outcome {
    DWORD runMs = 0;
    DWORD returnAfterActMs = 0;  // from the cancel or destroy to the run's return
    int state = -1;
    CorvidModule* alive = nullptr;  // null when the window destroyed it
};

// One run of a row on one instance. module: a fresh one when null.
Outcome RunOnce(AgentSuite& suite, const Row& row, const std::string& name, CorvidModule* module)
{
    {
        std::lock_guard<testsupport::Mutex> hold(session.lock);
        session.suite = &suite;
        session.module = module;
        session.row = &row;
        session.acted = 0;
        session.actTick = 0;
    }
    if (row.callback == Callback::None)
        suite.setCallback(module, nullptr, nullptr);
    else
        suite.setCallback(module, OnProgress, nullptr);
    SendMessageW(window, kBeginMessage, 0, 0);
    RunArgs args{&suite, module, row.resolve};
    const DWORD start = GetTickCount();
    win::UniqueHandle run(CreateThread(nullptr, 0, RunProc, &args, 0, nullptr));
    EXPECT_TRUE(run) << name;
    Outcome outcome;
    if (!run)
        return outcome;
    Watchdog(run.get(), name);
    const DWORD end = GetTickCount();
    CorvidModule* alive = nullptr;
    SendMessageW(window, kEndMessage, 0, reinterpret_cast<LPARAM>(&alive));
    outcome.runMs = end - start;
    if (session.actTick != 0)
        outcome.returnAfterActMs = end - session.actTick;
    outcome.alive = alive;
    if (alive != nullptr)
        outcome.state = AgentSuite::State(alive);
    return outcome;
}

const Row kRows[] = {
    // name, callback, in callback, cancel after, poll, resolve, repeat, local state, remote state
    {"destroy inside the callback", Callback::SendMessage, InCallback::Destroy, 0, false, false, 200, -1, -1},
    {"destroy inside the callback of a resolve", Callback::SendMessage, InCallback::Destroy, 0, false, true, 20, -1,
     -1},
    {"read the percent inside the callback", Callback::SendMessage, InCallback::ReadPercent, 0, false, false, 1, 1,
     0},
    {"cancel inside the callback, callback goes on with true", Callback::SendMessage, InCallback::Cancel, 0, false,
     false, 1, 3, 3},
    {"cancel a resolve inside the callback", Callback::SendMessage, InCallback::Cancel, 0, false, true, 1, 4, 4},
    {"slow callback while the window polls the percent", Callback::Slow, InCallback::Nothing, 0, true, false, 1, 1,
     0},
    {"cancel from the window's timer, callback goes on with true", Callback::SendMessage, InCallback::Nothing, 700,
     true, false, 1, 3, 3},
    {"no callback, the window polls the percent", Callback::None, InCallback::Nothing, 0, true, false, 1, 1, 0},
    {"no callback, cancel from the window's timer", Callback::None, InCallback::Nothing, 700, true, false, 1, 3, 3},
};

class GuiHost : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { windowThread = new WindowThread; }
    static void TearDownTestSuite()
    {
        delete windowThread;
        windowThread = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(window, nullptr);
        suite.KillAgentsOfThisSuite();
        remote = GetParam();
        if (remote) {
            suite.WriteScenario("[]", kAgentCheckMs, kAgentResolveMs);
            ASSERT_TRUE(suite.StartAgent());
        } else {
            suite.WriteInstallCfg(L"bad\\name");  // no pipe can have it: every run is local
        }
        ASSERT_TRUE(suite.Load());
    }
    void TearDown() override
    {
        suite.Unload();
        suite.KillAgentsOfThisSuite();
    }
    std::string Name(const Row& row, int round) const
    {
        return std::string(remote ? "remote: " : "local: ") + row.name + " (round " + std::to_string(round + 1) +
               ")";
    }
    int Aborts() const { return remote ? AgentSuite::Count(suite.LoggedTypes(), 6) : 0; }

    static WindowThread* windowThread;
    AgentSuite suite{L"gui"};
    bool remote = false;
};

WindowThread* GuiHost::windowThread = nullptr;

TEST_P(GuiHost, EachRowEndsPromptlyWithTheRowsState)
{
    // Every round is independent (a fresh instance): CTest runs the rounds
    // in shards side by side, each process with its own suite and agent.
    const testsupport::Shard shard = testsupport::ShardOfThisProcess();
    size_t item = 0;
    int ran = 0;
    for (const Row& row : kRows) {
        for (int round = 0; round < row.repeat; ++round) {
            if (!shard.Has(item++))
                continue;
            ++ran;
            const std::string name = Name(row, round);
            SCOPED_TRACE(name);
            session.slowestRead = 0;
            session.slowestDestroy = 0;
            session.reads = 0;
            session.sawBetween = false;
            CorvidModule* module = suite.NewModule(nullptr);
            ASSERT_NE(module, nullptr);
            // A resolve goes where the instance's last check went: a fresh
            // instance's resolve would run locally here.
            if (remote && row.resolve) {
                suite.setCallback(module, nullptr, nullptr);
                suite.check(module, nullptr, 0, 0);
                ASSERT_EQ(suite.Text(module), L"2 problems found");
            }
            const int abortsBefore = Aborts();
            const Outcome outcome = RunOnce(suite, row, name, module);
            const int expected = remote ? row.remoteState : row.localState;

            if (row.inCallback == InCallback::Destroy) {
                ASSERT_NE(session.acted, 0) << "the callback came";
                EXPECT_LE(session.slowestDestroy, 1000u) << "destroying inside the callback returned promptly";
                EXPECT_LE(outcome.returnAfterActMs, 5000u) << "the run ended after the destroy";
                if (remote)
                    EXPECT_EQ(Aborts(), abortsBefore + 1) << "the destroyed run was cancelled at the agent";
                continue;
            }
            const bool cancelled = row.inCallback == InCallback::Cancel || row.cancelAfterMs != 0;
            ASSERT_EQ(outcome.alive, module);
            EXPECT_EQ(outcome.state, expected);
            suite.Destroy(module);
            if (cancelled) {
                ASSERT_NE(session.acted, 0) << "the cancel was called during the run";
                // The agent's runs take seconds: an answer within 1 s of the
                // cancel is the cancel's.
                EXPECT_LE(outcome.returnAfterActMs, remote ? 1500u : 3000u) << "the cancel ended the run";
                if (remote)
                    EXPECT_EQ(Aborts(), abortsBefore + 1) << "the agent was told to abort";
            } else if (remote) {
                EXPECT_EQ(Aborts(), abortsBefore) << "nobody cancelled";
                EXPECT_GE(outcome.runMs, static_cast<DWORD>(kAgentCheckMs - 500)) << "the agent's whole check ran";
            }
            if (row.inCallback == InCallback::ReadPercent || row.pollPercent) {
                EXPECT_GT(session.reads, 0) << "the window read the percent";
                // A read behind a callback waits for the window (forever) or for
                // the slow callback's 300 ms; 200 ms leaves room for a loaded machine.
                EXPECT_LE(session.slowestRead, 200u) << "slot 31 never waits behind a callback";
            }
            if (row.pollPercent && !cancelled)
                EXPECT_TRUE(session.sawBetween) << "a host that only polls sees progress between 0 and 100";
        }
    }
    EXPECT_GT(ran, 0) << "no round in this shard";
    // Every destroyed instance is freed once its threads are done: the
    // library then leaves the process with its last unload.
    const std::wstring file = suite.ModuleFile();
    suite.Unload();
    DWORD waited = 0;
    while (GetModuleHandleW(file.c_str()) != nullptr && waited < 10000) {
        Sleep(50);
        waited += 50;
    }
    EXPECT_EQ(GetModuleHandleW(file.c_str()), nullptr) << "an instance or one of its threads was never done";
}

// The state tells this run's truth: a cancelled remote check shows 3, and
// the next, answered check on the same instance leaves the state as the
// cancelled one found it.
TEST_P(GuiHost, AnAnsweredRunDoesNotKeepAnEarlierCancel)
{
    static const Row cancel = {"cancelled check", Callback::SendMessage, InCallback::Cancel, 0, false, false, 1, 3,
                               3};
    static const Row answer = {"answered check", Callback::SendMessage, InCallback::Nothing, 0, false, false, 1, 1,
                               0};
    CorvidModule* module = suite.NewModule(nullptr);
    ASSERT_NE(module, nullptr);
    const int before = AgentSuite::State(module);
    EXPECT_EQ(RunOnce(suite, cancel, Name(cancel, 0), module).state, 3);
    const Outcome second = RunOnce(suite, answer, Name(answer, 0), module);
    EXPECT_EQ(second.state, remote ? before : 1);
    if (remote)
        EXPECT_EQ(suite.Text(module), L"2 problems found") << "the answer was stored";
}

INSTANTIATE_TEST_SUITE_P(Paths, GuiHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Remote" : "Local";
                         });

}  // namespace
