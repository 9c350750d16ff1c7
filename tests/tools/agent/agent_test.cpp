// Vigilo.exe as a separate process on a channel of its own, driven through
// rly_ipc32.dll the way the module drives it: UTF-8 requests built by
// BuildModuleRequest, UTF-16 replies read by ParseModuleReply.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "IpcTestKit.h"
#include "ipc/Messages.h"
#include "json/JsonValue.h"
#include "support/Paths.h"
#include "support/TempDir.h"
#include "win/Unique.h"

namespace {

using ipctest::ChildProcess;
using testsupport::ScopedTempDir;

// Bound on the wait for a new agent's ready event.
constexpr DWORD kReadyMs = 20000;
// Default client wait in Send, and also the bound for joining a request thread.
constexpr DWORD kCallMs = 30000;

// Copies by length and not up to a terminator, so a zero inside the text does not shorten it.
std::wstring Wide(const KxOSAL::KxString& text)
{
    return std::wstring(static_cast<const wchar_t*>(text), text.GetLength());
}

// Builds the request as the module does, then turns its UTF-16 text into the UTF-8 bytes that
// SendRequest takes. The default identificator is the one ProgressOf uses, so a progress query
// finds a run started with plain Request(1).
std::string Request(uint32_t type, const std::wstring& id = L"CorvidRemote")
{
    ipc::ModuleMessage message;
    message.moduleIdentificator = KxOSAL::KxString(id.c_str());
    message.moduleRequest = type;
    return ipctest::Utf8(Wide(ipc::BuildModuleRequest(message)));
}

// Passes the length along, so a reply holding a zero unit or no terminator is parsed whole. A text
// that is not a readable reply comes back with request type 0 and empty texts, which the tests for
// broken replies rely on.
ipc::ModuleReply Parse(const std::wstring& text)
{
    return ipc::ParseModuleReply(KxOSAL::KxString(text.c_str(), static_cast<int>(text.size())));
}

// Outcome of one SendRequest. `error` is filled on success too, because a cut reply counts as
// success with ERROR_MORE_DATA; `text` stays empty when the call fails.
struct Reply {
    bool ok = false;
    DWORD error = 0;
    uint32_t bytes = 0;
    std::wstring text;
};

// One SendRequest; `bufferChars` 4096 and 8,192 bytes is what the module passes.
Reply Send(RelayClient* client, const std::wstring& channel, const std::string& request, int32_t waitMs = kCallMs,
           uint32_t bufferChars = 4096, uint32_t size = 8192)
{
    Reply reply;
    std::vector<wchar_t> buffer(bufferChars, L'\0');
    // In and out: the room in bytes before the call, the reply's length in bytes after it. The
    // client is told only this number, so `size` must not exceed bufferChars * 2 (4096 characters
    // give 8192 bytes).
    reply.bytes = size;
    std::wstring target = L".\\" + channel;
    reply.ok = client->SendRequest(target.c_str(), request.data(), static_cast<uint32_t>(request.size()),
                                   buffer.data(), &reply.bytes, waitMs);
    // Read straight after the call, before the string work below can change the thread's last
    // error.
    reply.error = GetLastError();
    // The length is in bytes and the text in 2-byte units: 600 bytes make 300 characters.
    if (reply.ok)
        reply.text.assign(buffer.data(), reply.bytes / 2);
    return reply;
}

// A request sent on a thread of its own; Wait bounds the wait for it.
class PendingSend {
public:
    // `agent` is ended when this goes away with the request still open, so
    // that the thread never outlives the client it uses.
    PendingSend(ChildProcess& agent, RelayClient* client, std::wstring channel, std::string request,
                int32_t waitMs = -1)
        : agent_(agent), state_(std::make_shared<State>())
    {
        // All inputs are set before CreateThread, since the new thread reads them without a lock.
        state_->client = client;
        state_->channel = std::move(channel);
        state_->request = std::move(request);
        state_->waitMs = waitMs;
        // The thread gets a shared_ptr of its own on the heap, so the state lives as long as
        // either side needs it. Run deletes this copy; if no thread starts, nobody else would, so
        // it is deleted here.
        auto* parameter = new std::shared_ptr<State>(state_);
        thread_.reset(CreateThread(nullptr, 0, Run, parameter, 0, nullptr));
        if (!thread_)
            delete parameter;
    }
    ~PendingSend()
    {
        if (Done())
            return;
        // Ending the agent breaks its end of the connection, which makes an open SendRequest
        // return even when it was given no time limit.
        agent_.Kill();
        // A thread still inside SendRequest would go on using a client and a library that the
        // fixture is about to destroy. Ending the whole test process is the only way out left, and
        // the streams are flushed first because TerminateProcess does not do it.
        if (!Wait(kCallMs)) {
            std::fprintf(stderr, "agent_test: a request did not end after its agent was killed\n");
            std::fflush(nullptr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    // When the thread could not be created, Done is true but Wait is false. Polling loops
    // therefore end, and a following ASSERT_TRUE on Wait reports the failure.
    bool Done() const { return !thread_ || WaitForSingleObject(thread_.get(), 0) == WAIT_OBJECT_0; }
    bool Wait(DWORD ms) const { return thread_ && WaitForSingleObject(thread_.get(), ms) == WAIT_OBJECT_0; }
    // Valid only once Done or Wait has returned true: the reply is a plain field that the thread
    // writes without a lock, and the thread's end is what makes it readable here. Before that it
    // holds the defaults.
    const Reply& Result() const { return state_->reply; }
    // Stays 0 until the request has ended; it covers the whole SendRequest call, as seen by the
    // client.
    DWORD ElapsedMs() const { return state_->elapsedMs; }

private:
    // Shared by the owner and the thread; the last of the two to let go frees it.
    struct State {
        RelayClient* client = nullptr;
        std::wstring channel;
        std::string request;
        int32_t waitMs = -1;
        Reply reply;
        std::atomic<DWORD> elapsedMs{0};
    };
    static DWORD WINAPI Run(void* parameter)
    {
        // Takes over the reference made in the constructor and frees its heap holder at once, so
        // that no later step has to remember it.
        auto* shared = static_cast<std::shared_ptr<State>*>(parameter);
        std::shared_ptr<State> state = *shared;
        delete shared;
        ULONGLONG start = GetTickCount64();
        state->reply = Send(state->client, state->channel, state->request, state->waitMs);
        state->elapsedMs = static_cast<DWORD>(GetTickCount64() - start);
        return 0;
    }
    // Held by reference for the destructor, so the agent must outlive this object. The tests
    // declare the agent first, which makes it go last.
    ChildProcess& agent_;
    std::shared_ptr<State> state_;
    win::UniqueHandle thread_;
};

// Vigilo.exe serving a unique channel with a scenario written for the test.
class AgentProcess {
public:
    // Starts the agent but does not wait for it; a test calls WaitReady before its first request.
    // Arguments in `extra` come after the usual ones, and `withScenario` false leaves out both the
    // scenario file and the --scenario argument.
    explicit AgentProcess(const std::string& scenario, const std::vector<std::wstring>& extra = {},
                          bool withScenario = true)
        : channel_(ipctest::UniqueChannel(L"agent"))
    {
        std::wstring readyName = channel_ + L"-ready";
        // Created before the process starts, so the name exists by the time the agent looks for
        // it. Manual reset keeps it signalled after the first wait.
        ready_.reset(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
        std::vector<std::wstring> args{L"--channel", channel_, L"--log", LogPath(), L"--ready-event", readyName};
        if (withScenario) {
            // Written before the child starts, since the agent may read it as soon as it runs.
            testsupport::WriteFileBytes(ScenarioPath(), scenario);
            args.insert(args.end(), {L"--scenario", ScenarioPath()});
        }
        // The default of two minutes makes an agent left behind by a failed test end by itself. It
        // is left out when the test gives its own value, so the option does not appear twice.
        bool idleGiven = false;
        for (const auto& a : extra)
            idleGiven = idleGiven || a == L"--idle-exit";
        if (!idleGiven)
            args.insert(args.end(), {L"--idle-exit", L"120000"});
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<ChildProcess>(testsupport::BinFile(L"Vigilo.exe"), args);
    }

    // True once the agent serves; false when it exited or took too long.
    bool WaitReady()
    {
        if (!child_->Started())
            return false;
        // The event comes first because WaitForMultipleObjects reports the lowest signalled index.
        // An agent that exits early gives WAIT_OBJECT_0 + 1 and a slow one WAIT_TIMEOUT, so both
        // count as not ready, and an early exit is noticed without waiting the full 20 s.
        HANDLE waits[2] = {ready_.get(), child_->Handle()};
        return WaitForMultipleObjects(2, waits, FALSE, kReadyMs) == WAIT_OBJECT_0;
    }

    const std::wstring& Channel() const { return channel_; }
    std::wstring ScenarioPath() const { return dir_ / L"scenario.json"; }
    std::wstring LogPath() const { return dir_ / L"requests.log"; }
    ChildProcess& Child() { return *child_; }

    // Splits the log at CR LF and checks that nothing is left after the last one. For "a\r\nb\r\n"
    // the ends are found at 1 and 4, `start` moves to 3 and then 6, and 6 is the size. An empty
    // log gives no lines and passes.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::string bytes = testsupport::ReadFileBytes(LogPath());
        size_t start = 0;
        for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(bytes.substr(start, end - start));
        EXPECT_EQ(start, bytes.size()) << "the log ends with a whole line";
        return lines;
    }

private:
    // Declared first and so destroyed last: the child object and the event go before the directory
    // that holds the scenario and the log.
    ScopedTempDir dir_{L"vigilo"};
    std::wstring channel_;
    win::UniqueHandle ready_;
    std::unique_ptr<ChildProcess> child_;
};

// Loads the client library and makes one client for each test. The agent is left to the test,
// because its scenario differs from case to case.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests use Client()
        // without checking it.
        ASSERT_TRUE(library_.Loaded());
        ASSERT_NE(client_.get(), nullptr);
    }
    RelayClient* Client() { return client_.get(); }

    // Must stay above client_, which is made from this library and has to be released before it
    // goes.
    ipctest::Library library_{testsupport::BinFile(L"rly_ipc32.dll")};
    ipctest::ClientRef client_{library_};
};

// Progress of `id` as the module's poller reads it.
double ProgressOf(RelayClient* client, const std::wstring& channel, const std::wstring& id = L"CorvidRemote")
{
    Reply r = Send(client, channel, Request(5, id));
    EXPECT_TRUE(r.ok) << r.error;
    ipc::ModuleReply parsed = Parse(r.text);
    // The echoed type tells a real progress reply from an unreadable one, which parses as type 0.
    // The check is not fatal, so the level is returned either way; an identificator with no run
    // reads 100.
    EXPECT_EQ(parsed.request.moduleRequest, 5u) << testsupport::Narrow(r.text);
    return parsed.resultLevel;
}

// The details carry an escaped line break, escaped quotes and a non-ASCII letter, so one reply
// exercises JSON escaping and the way from UTF-8 to UTF-16.
const char kCheckScenario[] = R"({
  "Check": {"DurationMs": 4000, "ResultLevel": 2, "ResultText": "2 found",
            "ResultDescription": "Two settings", "ResultDetails": "a\nb \"quoted\" é"},
  "Resolve": {"DurationMs": 0, "ResultLevel": 1.5, "ResultText": "fixed"},
  "Aborted": {"ResultLevel": 7, "ResultText": "stopped", "ResultDescription": "by request"}
})";

// Runs the check on a second thread while this one polls its progress through the same client,
// then compares the final reply with the scenario.
TEST_F(AgentTest, CheckReportsRisingProgressThenItsResult)
{
    AgentProcess agent(kCheckScenario);
    ASSERT_TRUE(agent.WaitReady());
    EXPECT_EQ(ProgressOf(Client(), agent.Channel()), 100.0) << "no run yet";

    PendingSend check(agent.Child(), Client(), agent.Channel(), Request(1));
    // Readings in the order taken. The first loop drops the 100s that mean the run has not begun,
    // for up to 100 tries 50 ms apart, and keeps the first lower value.
    std::vector<double> seen;
    // From the first query that sees the run until the run's reply.
    for (int i = 0; i < 100 && seen.empty(); ++i, Sleep(50))
        if (double p = ProgressOf(Client(), agent.Channel()); p < 100.0)
            seen.push_back(p);
    while (!check.Done() && seen.size() < 200) {
        double p = ProgressOf(Client(), agent.Channel());
        // Done is asked again after the query: a reading taken while the run was ending may
        // already be the 100 of "no run", which would make progress seem to rise by itself.
        if (!check.Done())
            seen.push_back(p);
        Sleep(200);
    }
    ASSERT_TRUE(check.Wait(kCallMs));
    const Reply& r = check.Result();
    ASSERT_TRUE(r.ok) << r.error;
    ipc::ModuleReply reply = Parse(r.text);
    EXPECT_EQ(reply.request.moduleRequest, 1u);
    EXPECT_EQ(reply.resultLevel, 2.0);
    EXPECT_EQ(reply.resultText, L"2 found");
    EXPECT_EQ(reply.resultDescription, L"Two settings");
    EXPECT_EQ(reply.resultDetails, L"a\nb \"quoted\" \u00e9");
    // Leaves 500 ms of slack under the 4000 ms duration, for coarse timers.
    EXPECT_GE(check.ElapsedMs(), 3500u) << "the run takes its duration";

    // Polling every 200 ms over 4 s should give far more; fewer than three readings would make the
    // rising check below mean little.
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i], seen[i - 1]) << "progress never goes back";
    EXPECT_LT(seen.front(), 50.0);
    EXPECT_GT(seen.back(), seen.front()) << "progress rises during the run";
    EXPECT_LT(seen.front(), 100.0);
    EXPECT_EQ(ProgressOf(Client(), agent.Channel()), 100.0) << "the run has ended";

    // A resolve takes its own values; a real level stays real.
    Reply resolve = Send(Client(), agent.Channel(), Request(2));
    ASSERT_TRUE(resolve.ok);
    ipc::ModuleReply resolved = Parse(resolve.text);
    EXPECT_EQ(resolved.request.moduleRequest, 2u);
    EXPECT_EQ(resolved.resultLevel, 1.5);
    EXPECT_EQ(resolved.resultText, L"fixed");
}

// A run belongs to its identificator: A's progress must not show up under B. The curve is a list
// of pairs, here with 37 at both ends, so the comparison can be exact whatever moment the query
// hits.
TEST_F(AgentTest, ProgressFollowsTheScenarioCurvePerIdentificator)
{
    // Flat at 37 for the whole run, so any query during it must read 37.
    AgentProcess agent(R"({"Check": {"DurationMs": 60000, "Progress": [[0, 37], [100, 37]]}})");
    ASSERT_TRUE(agent.WaitReady());
    PendingSend check(agent.Child(), Client(), agent.Channel(), Request(1, L"A"));
    // Starts at 100, the answer for no run, so the loop goes on until the check has reached the
    // agent.
    double p = 100;
    for (int i = 0; i < 100 && p == 100; ++i, Sleep(100))
        p = ProgressOf(Client(), agent.Channel(), L"A");
    EXPECT_EQ(p, 37.0);
    EXPECT_EQ(ProgressOf(Client(), agent.Channel(), L"B"), 100.0) << "B has no run";
    // Ends the 60 s run now; the wait below allows only 30 s.
    Reply abort = Send(Client(), agent.Channel(), Request(6, L"A"));
    ASSERT_TRUE(abort.ok);
    ASSERT_TRUE(check.Wait(kCallMs));
}

// An abort travels as a request of its own, and two replies come of it: the abort's, whose level
// is the number of runs ended, and the aborted check's, which keeps type 1 but carries the
// scenario's "Aborted" values.
TEST_F(AgentTest, AbortEndsTheRunOfThatIdentificatorEarly)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 120000},
                           "Aborted": {"ResultLevel": 7, "ResultText": "stopped", "ResultDescription": "by request"}})");
    ASSERT_TRUE(agent.WaitReady());
    PendingSend check(agent.Child(), Client(), agent.Channel(), Request(1, L"Mod"));
    // The abort must not overtake the check, so the run is first seen through its progress.
    bool running = false;
    for (int i = 0; i < 100 && !running; ++i, Sleep(100))
        running = ProgressOf(Client(), agent.Channel(), L"Mod") < 100.0;
    ASSERT_TRUE(running);

    // Another identificator's abort ends nothing.
    Reply other = Send(Client(), agent.Channel(), Request(6, L"Other"));
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(Parse(other.text).request.moduleRequest, 6u);
    EXPECT_EQ(Parse(other.text).resultLevel, 0.0);
    // Gives a wrongly aborted run time to end and be noticed by the check below.
    Sleep(300);
    EXPECT_FALSE(check.Done());

    Reply abort = Send(Client(), agent.Channel(), Request(6, L"Mod"));
    ASSERT_TRUE(abort.ok);
    EXPECT_EQ(Parse(abort.text).resultLevel, 1.0) << "one run ended";
    ASSERT_TRUE(check.Wait(kCallMs)) << "the run ends long before its two minutes";
    const Reply& r = check.Result();
    ASSERT_TRUE(r.ok) << r.error;
    ipc::ModuleReply reply = Parse(r.text);
    EXPECT_EQ(reply.request.moduleRequest, 1u);
    EXPECT_EQ(reply.resultLevel, 7.0);
    EXPECT_EQ(reply.resultText, L"stopped");
    EXPECT_EQ(reply.resultDescription, L"by request");
    EXPECT_EQ(ProgressOf(Client(), agent.Channel(), L"Mod"), 100.0);
}

// A request with a readable number as its type gets an answer that echoes it, even when the type
// means nothing to the agent. A request that cannot be read gets no reply at all.
TEST_F(AgentTest, OtherTypesGetLevelZeroAndUnreadableRequestsAreDeclined)
{
    AgentProcess agent("{}");
    ASSERT_TRUE(agent.WaitReady());
    // The last value is above 2147483647, so it survives only if the type is handled as unsigned
    // on the whole way there and back.
    for (uint32_t type : {0u, 3u, 4u, 7u, 9u, 11u, 12u, 4000000000u}) {
        Reply r = Send(Client(), agent.Channel(), Request(type));
        ASSERT_TRUE(r.ok) << type;
        ipc::ModuleReply reply = Parse(r.text);
        EXPECT_EQ(reply.request.moduleRequest, type);
        EXPECT_EQ(reply.resultLevel, 0.0);
    }
    // In turn: no JSON, JSON that is not an object, a type given as a string, a missing type, and
    // bytes that are not valid UTF-8.
    for (const char* bad : {"not json", "[1]", "{\"ModuleRequest\":\"1\"}", "{\"ModuleIdentificator\":\"x\"}", "\xff\xfe"}) {
        Reply r = Send(Client(), agent.Channel(), bad);
        EXPECT_FALSE(r.ok) << bad;
        // The client reports a request closed without a reply as ERROR_NO_DATA, unlike the
        // ERROR_BROKEN_PIPE of an agent that died.
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NO_DATA)) << bad;
    }
}

// The log keeps requests byte for byte, except that line breaks are escaped so that one request
// stays one line. The requests go out one after another, so the log order must match.
TEST_F(AgentTest, RequestLogHoldsEachRequestOnItsOwnLine)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 0}})");
    ASSERT_TRUE(agent.WaitReady());
    // Accents, a check mark and quotes in the first identificator show that the log is not
    // re-encoded. The fourth entry is not a valid request and must be logged all the same.
    std::vector<std::string> sent{Request(1, L"M\u00f3dulo \u2713 \"q\""), Request(5, L"M"), Request(6, L"M"),
                                  "line\r\nbreak", Request(2, L"")};
    // The replies are ignored here; the unreadable request is expected to fail.
    for (const auto& request : sent)
        Send(Client(), agent.Channel(), request);
    std::vector<std::string> lines = agent.LogLines();
    ASSERT_EQ(lines.size(), sent.size());
    EXPECT_EQ(lines[0], sent[0]) << "UTF-8 as received";
    EXPECT_EQ(lines[1], sent[1]);
    EXPECT_EQ(lines[2], sent[2]);
    EXPECT_EQ(lines[3], "line\\r\\nbreak");
    EXPECT_EQ(lines[4], sent[4]);
    EXPECT_NE(lines[0].find("\"ModuleRequest\":1"), std::string::npos);
}

// One row for a fault that ends a check without a usable reply.
struct SimpleFault {
    const char* name;
    const char* faults;  // the scenario's "Faults" array
    bool ok;             // SendRequest's result for a check
    DWORD error;         // GetLastError() when it fails
};

// Three ways to lose a reply, told apart by the client's error. Each case has an agent of its own,
// since a crash leaves none for the next.
TEST_F(AgentTest, DeclineHangAndCrashEndTheRequestAsTheySay)
{
    const SimpleFault cases[] = {
        {"decline", R"([{"Mode": "decline", "Requests": [1]}])", false, ERROR_NO_DATA},
        {"hang ends at HoldMs with no reply", R"([{"Mode": "hang", "Requests": [1], "HoldMs": 1000}])", false,
         ERROR_NO_DATA},
        {"crash", R"([{"Mode": "crash", "Requests": [1]}])", false, ERROR_BROKEN_PIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The array from the table is set into the scenario: the head ends at "Faults": and the
        // closing brace is added after it.
        AgentProcess agent(std::string(R"({"Check": {"DurationMs": 300}, "Faults": )") + c.faults + "}");
        ASSERT_TRUE(agent.WaitReady());
        // A wait of -1 instead of the default 30 s, so that the end has to come from the agent and
        // not from the client's own time limit.
        Reply r = Send(Client(), agent.Channel(), Request(1), -1);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        // Holds for the crash too: the line is in the file although the process ended without
        // answering.
        EXPECT_EQ(agent.LogLines().size(), 1u) << "the request was received";
    }
}

// With AfterMs the crash comes 4 s into a 60 s run, so the request is open and its progress
// visible when the process dies. The client must get an error, not wait out the run.
TEST_F(AgentTest, CrashMidRunEndsTheProcessWhileTheRequestIsOpen)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 60000}, "Faults": [{"Mode": "crash", "Requests": [1], "AfterMs": 4000}]})");
    ASSERT_TRUE(agent.WaitReady());
    PendingSend check(agent.Child(), Client(), agent.Channel(), Request(1));
    bool running = false;
    for (int i = 0; i < 50 && !running; ++i, Sleep(100))
        running = ProgressOf(Client(), agent.Channel()) < 100.0;
    EXPECT_TRUE(running) << "progress queries see the run before the crash";
    ASSERT_TRUE(check.Wait(kCallMs));
    EXPECT_FALSE(check.Result().ok);
    EXPECT_EQ(check.Result().error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    // The exit code of a crash fault, distinct from the 0 of an idle exit and the 2 and 4 of a
    // refused start.
    EXPECT_EQ(agent.Child().WaitExit(kCallMs), 9u);
}

// A hang with no HoldMs keeps the request open for as long as the agent lives, yet must not block
// the agent for requests of other types.
TEST_F(AgentTest, HangHoldsTheRequestButServesOthers)
{
    AgentProcess agent(R"({"Faults": [{"Mode": "hang", "Requests": [5]}]})");
    ASSERT_TRUE(agent.WaitReady());
    PendingSend held(agent.Child(), Client(), agent.Channel(), Request(5));
    // A second request of the same type hangs as well, but with a limit of 1500 ms, so the client
    // gives up with ERROR_TIMEOUT while `held` stays open.
    Reply bounded = Send(Client(), agent.Channel(), Request(5), 1500);
    EXPECT_FALSE(bounded.ok);
    EXPECT_EQ(bounded.error, static_cast<DWORD>(ERROR_TIMEOUT));
    // Type 3 is not in the fault's "Requests", so it is answered while two others have been held.
    Reply other = Send(Client(), agent.Channel(), Request(3));
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(Parse(other.text).request.moduleRequest, 3u);
    EXPECT_FALSE(held.Done()) << "still no answer";
    // Killed while held: the waiting client learns at once.
    agent.Child().Kill();
    ASSERT_TRUE(held.Wait(kCallMs));
    EXPECT_FALSE(held.Result().ok);
}

// The same 8 s delay is met with two limits: 1 s runs out, 30 s gets the full reply. The client's
// giving up on the first request must not spoil the second.
TEST_F(AgentTest, SlowReplyComesLateButWhole)
{
    AgentProcess agent(R"({"Faults": [{"Mode": "slow", "Requests": [3], "DelayMs": 8000}]})");
    ASSERT_TRUE(agent.WaitReady());
    Reply early = Send(Client(), agent.Channel(), Request(3), 1000);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, static_cast<DWORD>(ERROR_TIMEOUT));
    Reply late = Send(Client(), agent.Channel(), Request(3), kCallMs);
    ASSERT_TRUE(late.ok) << late.error;
    EXPECT_EQ(Parse(late.text).request.moduleRequest, 3u);
    // The limit of 5 s is below the fault's 8 s, so success proves that type 5 was not delayed.
    Reply progress = Send(Client(), agent.Channel(), Request(5), 5000);
    EXPECT_TRUE(progress.ok) << "other types are not slowed";
}

// Faults for the same type are used in the order given: the first two serve one request each
// because of "Count": 1, and the third, with no count, serves all later ones.
TEST_F(AgentTest, MalformedAndRandomRepliesAreNotReadable)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 0, "ResultText": "hidden"},
      "Faults": [{"Mode": "malformed", "Requests": [1], "Count": 1},
                 {"Mode": "malformed", "Requests": [1], "Count": 1, "Text": "[{'ModuleRequest':1,"},
                 {"Mode": "random", "Requests": [1], "Length": 300, "Seed": 7}]})");
    ASSERT_TRUE(agent.WaitReady());

    Reply cut = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(cut.ok);
    // Finding the scenario's text shows that the reply began as the usual one; the failed parse
    // below shows that it is not complete.
    EXPECT_NE(cut.text.find(L"hidden"), std::wstring::npos) << "the usual reply, cut short";
    json::JsonValue value;
    EXPECT_FALSE(value.parse(cut.text, 0xC0));
    // Unreadable text yields type 0, which differs from the 1 that was asked, so a caller can tell
    // that no real answer came.
    EXPECT_EQ(Parse(cut.text).request.moduleRequest, 0u);
    EXPECT_TRUE(Parse(cut.text).resultText.empty());

    Reply given = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(given.ok);
    EXPECT_EQ(given.text, L"[{'ModuleRequest':1,");
    EXPECT_EQ(Parse(given.text).request.moduleRequest, 0u);

    Reply random1 = Send(Client(), agent.Channel(), Request(1));
    Reply random2 = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(random1.ok && random2.ok);
    // "Length" counts characters: 300 of them are 600 bytes.
    EXPECT_EQ(random1.bytes, 600u);
    EXPECT_EQ(random1.text, random2.text) << "a seed repeats the bytes";
    // Guards against a reply that repeats only because it is one constant unit.
    EXPECT_NE(random1.text, std::wstring(300, random1.text[0])) << "not one repeated unit";
    EXPECT_TRUE(Parse(random1.text).resultText.empty());
}

// Sends pairs of equal requests, one with a large buffer to see the true reply and one with the
// module's size to see how it is cut. Each fault's "Count" of 2 matches one pair, so adding or
// removing a request shifts all the later ones.
TEST_F(AgentTest, SizedRepliesHaveExactlyTheirLength)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 0, "ResultLevel": 3, "ResultText": "big", "ResultDetails": "d"},
      "Faults": [{"Mode": "exact", "Requests": [1], "Count": 2},
                 {"Mode": "oversize", "Requests": [1], "Length": 6000, "Count": 2},
                 {"Mode": "oversize", "Requests": [5]}]})");
    ASSERT_TRUE(agent.WaitReady());
    // In characters, so the size passed is 32768 bytes, enough for the longest reply here (8192
    // characters, 16384 bytes).
    const uint32_t big = 16384;

    // Exactly 4,096 characters of valid reply; the module's 8,192-byte size
    // then receives it cut by the terminator's room.
    Reply exact = Send(Client(), agent.Channel(), Request(1), kCallMs, big, big * 2);
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.text.size(), 4096u);
    ipc::ModuleReply parsed = Parse(exact.text);
    EXPECT_EQ(parsed.resultLevel, 3.0);
    EXPECT_EQ(parsed.resultText, L"big");
    // The reply is brought to its length by filler after the scenario's own "d", which leaves the
    // JSON valid and the other fields unchanged.
    EXPECT_EQ(parsed.resultDetails.substr(0, 2), L"dx");
    Reply exactModule = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(exactModule.ok);
    // A cut reply is still a success; only the last error tells that more was there.
    EXPECT_EQ(exactModule.error, static_cast<DWORD>(ERROR_MORE_DATA));
    // 8192 bytes less 2 for the terminator, which leaves 4095 of the 4096 characters.
    EXPECT_EQ(exactModule.bytes, 8190u);

    // The exact fault has served its two requests, so the oversize one takes over.
    Reply over = Send(Client(), agent.Channel(), Request(1), kCallMs, big, big * 2);
    ASSERT_TRUE(over.ok);
    EXPECT_EQ(over.text.size(), 6000u);
    EXPECT_EQ(Parse(over.text).resultText, L"big");
    Reply overModule = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(overModule.ok);
    EXPECT_EQ(overModule.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(Parse(overModule.text).request.moduleRequest, 0u) << "cut JSON does not parse";

    // Progress replies can be oversize too (default 8,192 characters).
    Reply progress = Send(Client(), agent.Channel(), Request(5), kCallMs, big, big * 2);
    ASSERT_TRUE(progress.ok);
    EXPECT_EQ(progress.text.size(), 8192u);
    // The filler does not touch the level: with no run it is the usual 100.
    EXPECT_EQ(Parse(progress.text).resultLevel, 100.0);

    // Both counts used up: the usual reply again.
    Reply usual = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(usual.ok);
    EXPECT_EQ(Parse(usual.text).resultDetails, L"d");
}

// The agent sends the texts as they are, without checking them, and starts over after the last.
// The fourth request therefore gets the first text again.
TEST_F(AgentTest, TextRepliesGoOutVerbatimInTurn)
{
    // A progress that stays below 100, a text with a lone surrogate and a
    // zero (as code units), and plain text, then around again.
    AgentProcess agent(R"({"Faults": [{"Mode": "text", "Requests": [5],
        "Texts": ["[{\"ModuleRequest\":5,\"ResultLevel\":40}]", [91, 55296, 0, 93], "plain"]}]})");
    ASSERT_TRUE(agent.WaitReady());
    Reply first = Send(Client(), agent.Channel(), Request(5));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(Parse(first.text).resultLevel, 40.0);
    Reply units = Send(Client(), agent.Channel(), Request(5));
    ASSERT_TRUE(units.ok);
    // The length is given because the literal holds a zero. 55296 is 0xD800, and 91 and 93 are the
    // brackets, so four units must arrive with none replaced or dropped.
    EXPECT_EQ(units.text, std::wstring(L"[\xD800\0]", 4));
    EXPECT_EQ(Send(Client(), agent.Channel(), Request(5)).text, L"plain");
    EXPECT_EQ(Parse(Send(Client(), agent.Channel(), Request(5)).text).resultLevel, 40.0);
    // Another type is not caught by the fault and does not use up a turn.
    EXPECT_EQ(Parse(Send(Client(), agent.Channel(), Request(3)).text).request.moduleRequest, 3u);
}

// One fault covers two types and counts them together. Skip 1 lets the first 5 through, the 3 does
// not match and is not counted, the next 5 and the 6 are the two declined, and from then on both
// types are answered again.
TEST_F(AgentTest, FaultsSelectByTypeSkipAndCount)
{
    AgentProcess agent(R"({"Faults": [{"Mode": "decline", "Requests": [5, 6], "Skip": 1, "Count": 2}]})");
    ASSERT_TRUE(agent.WaitReady());
    std::vector<std::pair<uint32_t, bool>> expected{{5, true},  {3, true}, {5, false},
                                                    {6, false}, {5, true}, {6, true}};
    for (size_t i = 0; i < expected.size(); ++i) {
        Reply r = Send(Client(), agent.Channel(), Request(expected[i].first));
        EXPECT_EQ(r.ok, expected[i].second) << "request " << i << " of type " << expected[i].first;
    }
}

// The running agent must pick up an edited file without a restart, and must not fall back to
// built-in values when the edit cannot be read.
TEST_F(AgentTest, ScenarioChangesAreReadAtTheNextRequest)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 0, "ResultText": "first"}})");
    ASSERT_TRUE(agent.WaitReady());
    EXPECT_EQ(Parse(Send(Client(), agent.Channel(), Request(1)).text).resultText, L"first");
    testsupport::WriteFileBytes(agent.ScenarioPath(),
                                R"({"Check": {"DurationMs": 0, "ResultText": "second, longer"}})");
    EXPECT_EQ(Parse(Send(Client(), agent.Channel(), Request(1)).text).resultText, L"second, longer");
    // A broken edit keeps the last good scenario.
    testsupport::WriteFileBytes(agent.ScenarioPath(), R"({"Check": )");
    EXPECT_EQ(Parse(Send(Client(), agent.Channel(), Request(1)).text).resultText, L"second, longer");
}

// The idle time of 1 s is passed as an extra argument, so the constructor leaves out its two
// minutes.
TEST_F(AgentTest, ExitsAfterItsIdleTimeButNotDuringARun)
{
    AgentProcess agent(R"({"Check": {"DurationMs": 3000}})", {L"--idle-exit", L"1000"});
    ASSERT_TRUE(agent.WaitReady());
    // The check takes 3 s, three times the idle time; a reply shows that an open run does not
    // count as idle.
    Reply r = Send(Client(), agent.Channel(), Request(1), kCallMs);
    EXPECT_TRUE(r.ok) << "a run longer than the idle time is served to its end";
    EXPECT_EQ(agent.Child().WaitExit(20000), 0u);
    // With the agent gone there is nobody on the channel, so the request must fail.
    Reply after = Send(Client(), agent.Channel(), Request(5), 1000);
    EXPECT_FALSE(after.ok);
}

// Compares two agents with the same 800 ms in their scenarios: one also has the command line
// option, the other does not.
TEST_F(AgentTest, IdleTimeComesFromTheScenarioUnlessGiven)
{
    // The fixture passes --idle-exit 120000, which wins over the scenario.
    AgentProcess given(R"({"IdleExitMs": 800})");
    ASSERT_TRUE(given.WaitReady());
    ScopedTempDir dir(L"vigilo");
    testsupport::WriteFileBytes(dir / L"s.json", R"({"IdleExitMs": 800})");
    // Started directly, because AgentProcess adds --idle-exit whenever the test does not.
    ChildProcess fromScenario(testsupport::BinFile(L"Vigilo.exe"),
                              {L"--channel", ipctest::UniqueChannel(L"idle"), L"--scenario", dir / L"s.json"});
    ASSERT_TRUE(fromScenario.Started());
    EXPECT_EQ(fromScenario.WaitExit(20000), 0u);
    // WaitExit gives STILL_ACTIVE when its time runs out. This agent was ready before the other
    // one started, so by now it has been idle for well over 800 ms.
    EXPECT_EQ(given.Child().WaitExit(1500), static_cast<DWORD>(STILL_ACTIVE));
}

// Makes sure that an agent with nothing to read still works, with values of its own.
TEST_F(AgentTest, WithoutAScenarioFileItAnswersBuiltInValues)
{
    // No --scenario, and no Vigilo.scenario.json beside the program.
    ASSERT_EQ(GetFileAttributesW(testsupport::BinFile(L"Vigilo.scenario.json").c_str()), INVALID_FILE_ATTRIBUTES);
    // The last argument keeps the scenario file from being written and --scenario from being
    // passed.
    AgentProcess agent("", {}, false);
    ASSERT_TRUE(agent.WaitReady());
    Reply r = Send(Client(), agent.Channel(), Request(1));
    ASSERT_TRUE(r.ok) << r.error;
    ipc::ModuleReply reply = Parse(r.text);
    EXPECT_EQ(reply.request.moduleRequest, 1u);
    EXPECT_EQ(reply.resultLevel, 0.0);
    EXPECT_EQ(reply.resultText, L"Check complete");
    EXPECT_EQ(reply.resultDescription, L"The agent checked this computer.");
}

// Errors in a scenario or on the command line must stop the agent at startup with code 2, unlike
// an edit made while it runs, which is ignored.
TEST_F(AgentTest, BadCommandLinesAndScenariosEndWithCode2)
{
    ScopedTempDir dir(L"vigilo");
    const std::pair<const char*, const char*> scenarios[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"unknown member", R"({"Chekc": {}})"},
        {"unknown mode", R"({"Faults": [{"Mode": "explode"}]})"},
        {"text without a text", R"({"Faults": [{"Mode": "text"}]})"},
        {"code unit above 0xFFFF", R"({"Faults": [{"Mode": "text", "Text": [65536]}]})"},
        {"negative duration", R"({"Check": {"DurationMs": -1}})"},
        {"curve going back", R"({"Check": {"Progress": [[50, 0], [10, 100]]}})"},
        {"percent above 100", R"({"Check": {"Progress": [[0, 0], [100, 101]]}})"},
    };
    for (const auto& [name, text] : scenarios) {
        SCOPED_TRACE(name);
        // The same file is rewritten for each case; the child before it has been waited for by
        // then.
        testsupport::WriteFileBytes(dir / L"bad.json", text);
        // A new channel for each case keeps a leftover agent from turning the expected code into
        // the 4 of an occupied channel.
        ChildProcess child(testsupport::BinFile(L"Vigilo.exe"),
                           {L"--channel", ipctest::UniqueChannel(L"bad"), L"--scenario", dir / L"bad.json"});
        EXPECT_EQ(child.WaitExit(20000), 2u);
    }
    // A file that does not exist, a time that is not a number, an unknown option, and an option
    // without its value.
    const std::vector<std::wstring> commandLines[] = {
        {L"--scenario", dir / L"missing.json"},
        {L"--idle-exit", L"soon"},
        {L"--bogus"},
        {L"--channel"},
    };
    for (const auto& args : commandLines) {
        ChildProcess child(testsupport::BinFile(L"Vigilo.exe"), args);
        EXPECT_EQ(child.WaitExit(20000), 2u) << testsupport::Narrow(args[0]);
    }
}

// The channel admits one server. The second agent gets an idle time of 5 s so that, if it were let
// in, it would end with another code and fail the check instead of lingering.
TEST_F(AgentTest, SecondAgentOnTheSameChannelIsRefused)
{
    AgentProcess first("{}");
    ASSERT_TRUE(first.WaitReady());
    ChildProcess second(testsupport::BinFile(L"Vigilo.exe"), {L"--channel", first.Channel(), L"--idle-exit", L"5000"});
    EXPECT_EQ(second.WaitExit(20000), 4u);
}

// Here the agent gets neither --channel nor --scenario: it must find the channel from the suite it
// stands in and the scenario from the file next to it.
TEST_F(AgentTest, InASuiteItServesTheSuitesChannelWithTheScenarioBesideIt)
{
    std::wstring channel = ipctest::UniqueChannel(L"suite");
    ipctest::StagedSuite suite(channel);
    std::wstring libraryPath = suite.LibraryPath();
    // Cuts the known tail off the library's path to get the suite's root. The length is taken
    // through std::wstring, which does not count the literal's terminator.
    std::wstring root = libraryPath.substr(0, libraryPath.size() - std::wstring(L"\\modules\\common\\rly_ipc32.dll").size());
    testsupport::CopyFileTo(testsupport::BinFile(L"Vigilo.exe"), root + L"\\Vigilo.exe");
    // The agent loads only a trusted library: the build's signed copy.
    testsupport::CopyFileTo(testsupport::BinFile(L"modules\\common\\rly_ipc32.dll"), libraryPath);
    // The relative log name must end up in the suite's root, where it is read below.
    testsupport::WriteFileBytes(root + L"\\Vigilo.scenario.json",
                                R"({"IdleExitMs": 60000, "RequestLog": "req.log",
                                    "Check": {"DurationMs": 0, "ResultText": "from the suite"}})");
    std::wstring ready = channel + L"-ready";
    win::UniqueHandle readyEvent(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
    ChildProcess child(root + L"\\Vigilo.exe", {L"--ready-event", ready});
    // Same order as in WaitReady: the event first, so that an agent that exits early is reported
    // as index 1 and fails the assertion.
    HANDLE waits[2] = {readyEvent.get(), child.Handle()};
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, kReadyMs), WAIT_OBJECT_0);
    // A client of the suite's own library: it talks to the suite's agent.
    ipctest::Library suiteLibrary(libraryPath);
    ASSERT_TRUE(suiteLibrary.Loaded());
    ipctest::ClientRef suiteClient(suiteLibrary);
    Reply r = Send(suiteClient.get(), channel, Request(1));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Parse(r.text).resultText, L"from the suite");
    // One request gives one line: its bytes and a CR LF, with nothing before or after.
    EXPECT_EQ(testsupport::ReadFileBytes(root + L"\\req.log"), Request(1) + "\r\n");
    child.Kill();
}

// Keeps the shipped sample in step with the agent: a member the agent does not know would end it
// with code 2 before it is ready.
TEST_F(AgentTest, SampleScenarioIsUsable)
{
    // --log overrides the sample's RequestLog, so nothing is written beside it.
    AgentProcess agent("", {L"--scenario", testsupport::SourceFile("tools/agent/sample.scenario.json")}, false);
    ASSERT_TRUE(agent.WaitReady());
    Reply r = Send(Client(), agent.Channel(), Request(2));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Parse(r.text).resultText, L"All problems resolved");
}

// Many more runs asked for than the server has handler threads or pipe
// instances: the agent keeps 24 in flight and declines the rest at once, so
// progress queries and aborts are answered within 1 s and an abort ends its
// run while the others go on.
TEST_F(AgentTest, ManyRunsInFlightLeaveProgressAndAbortAnsweredWithinASecond)
{
    // A kind of run and how many to ask for; both numbers are well above the 24 admitted.
    struct Case {
        const char* label;
        uint32_t type;
        int runs;
    };
    const Case cases[] = {{"64 checks", 1, 64}, {"96 resolves", 2, 96}};
    constexpr int kInFlight = 24;  // the agent's documented bound
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Runs of 60 s, so that none should end by itself while the test measures.
        AgentProcess agent(R"({"Check": {"DurationMs": 60000}, "Resolve": {"DurationMs": 60000},
                               "Aborted": {"ResultLevel": 7, "ResultText": "stopped"}})");
        ASSERT_TRUE(agent.WaitReady());
        std::vector<std::unique_ptr<PendingSend>> runs;
        // Each run has its own identificator, so an abort can pick out a single one. The vector is
        // declared after the agent and so is destroyed before it, as PendingSend requires.
        for (int i = 0; i < c.runs; ++i)
            runs.push_back(std::make_unique<PendingSend>(agent.Child(), Client(), agent.Channel(),
                                                         Request(c.type, L"Run" + std::to_wstring(i))));
        auto doneCount = [&] {
            int done = 0;
            for (const auto& run : runs)
                done += run->Done() ? 1 : 0;
            return done;
        };
        // Waits up to about 15 s for the expected refusals: 64 - 24 = 40 checks, or 96 - 24 = 72
        // resolves.
        for (int i = 0; i < 150 && doneCount() < c.runs - kInFlight; ++i)
            Sleep(100);
        // Time for a refusal too many to show up before the runs are sorted.
        Sleep(300);
        std::vector<int> admitted;
        for (int i = 0; i < c.runs; ++i) {
            if (!runs[i]->Done()) {
                // Which runs get in depends on thread timing, so the indexes are collected and not
                // assumed.
                admitted.push_back(i);
            } else {
                EXPECT_FALSE(runs[i]->Result().ok) << "run " << i;
                EXPECT_EQ(runs[i]->Result().error, static_cast<DWORD>(ERROR_NO_DATA)) << "run " << i;
                EXPECT_LT(runs[i]->ElapsedMs(), 5000u) << "declined at once, run " << i;
            }
        }
        // Fatal, because the sampling below indexes into this list.
        ASSERT_EQ(static_cast<int>(admitted.size()), kInFlight);

        DWORD slowest = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Spreads four samples over the admitted runs, first and last included: with 24 of
            // them k * 23 / 3 gives 0, 7, 15 and 23.
            const int i = admitted[k * (admitted.size() - 1) / 3];
            const std::wstring id = L"Run" + std::to_wstring(i);
            DWORD start = GetTickCount();
            Reply progress = Send(Client(), agent.Channel(), Request(5, id), 5000);
            // Unsigned subtraction gives the right time even if the tick count wraps between the
            // two readings.
            const DWORD progressMs = GetTickCount() - start;
            ASSERT_TRUE(progress.ok) << progress.error;
            EXPECT_LT(Parse(progress.text).resultLevel, 100.0) << "run " << i << " is in flight";
            start = GetTickCount();
            Reply abort = Send(Client(), agent.Channel(), Request(6, id), 5000);
            const DWORD abortMs = GetTickCount() - start;
            ASSERT_TRUE(abort.ok) << abort.error;
            EXPECT_EQ(Parse(abort.text).resultLevel, 1.0) << "run " << i;
            EXPECT_LT(progressMs, 1000u) << "progress of run " << i;
            EXPECT_LT(abortMs, 1000u) << "abort of run " << i;
            slowest = std::max({slowest, progressMs, abortMs});
            // The result may be read only after the thread has ended, so this wait has to come
            // before the checks on Result.
            ASSERT_TRUE(runs[i]->Wait(2000)) << "the aborted run " << i << " ended";
            ASSERT_TRUE(runs[i]->Result().ok) << runs[i]->Result().error;
            EXPECT_EQ(Parse(runs[i]->Result().text).resultText, L"stopped");
        }
        std::printf("%s: %d runs asked, %zu in flight, slowest progress or abort %lu ms\n", c.label, c.runs,
                    admitted.size(), static_cast<unsigned long>(slowest));
        // The refused runs plus the four aborted here: 40 + 4 = 44 checks, or 72 + 4 = 76
        // resolves. A higher count would mean that an abort ended more than its own run.
        EXPECT_EQ(doneCount(), c.runs - kInFlight + 4) << "the other runs go on";
        // Ends the remaining 20 runs instead of waiting out their 60 s. The four aborted above are
        // asked again, which has nothing left to end, so the replies are not checked.
        for (int i : admitted)
            Send(Client(), agent.Channel(), Request(6, L"Run" + std::to_wstring(i)), 5000);
        for (const auto& run : runs)
            EXPECT_TRUE(run->Wait(kCallMs));
    }
}

}  // namespace
