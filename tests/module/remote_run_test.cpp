// Remote checks and resolves end to end: the module DLL loaded from a staged
// suite, the signed IPC library beside it, the stand-in agent as a separate
// process (started by the test, or by the module from its file).
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CorvidRemoteModule.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using testsupport::ScopedTempDir;

std::vector<DWORD> AgentProcesses()
{
    return testsupport::ProcessIdsNamed(L"Vigilo.exe");
}

void KillAgents()
{
    testsupport::KillAllNamed(L"Vigilo.exe");
}

struct Progress {
    std::mutex lock;
    std::vector<double> seen;
    volatile LONG cancelAbove = 1000;
};

CorvidBool CORVID_STDCALL OnProgress(void* user, const double* percent, const wchar_t*, int)
{
    auto* progress = static_cast<Progress*>(user);
    std::lock_guard<std::mutex> hold(progress->lock);
    progress->seen.push_back(*percent);
    return *percent <= progress->cancelAbove;
}

// A suite as installed, with its own channel, and the module loaded from it.
class RemoteSuite : public ::testing::Test {
protected:
    void SetUp() override
    {
        KillAgents();
        channel = L"CorvidE2E" + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(GetTickCount());
        const std::wstring& root = suite.Path();
        testsupport::WriteFileBytes(suite / L"install.cfg",
                                    "[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=" +
                                        testsupport::Narrow(channel) + "\r\n");
        WriteScenario("[]");
        testsupport::CopyFileTo(testsupport::BinFile(L"Vigilo.exe"), suite / L"Vigilo.exe");
        testsupport::CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/trusted/rly_ipc32.dll"),
                                suite / L"modules\\common\\rly_ipc32.dll");
        testsupport::CopyFileTo(testsupport::BinFile(L"CorvidRemoteModule.dll"),
                                suite / L"modules\\CorvidRemote\\CorvidRemoteModule.dll");
        (void)root;
    }

    void WriteScenario(const std::string& faults)
    {
        testsupport::WriteFileBytes(
            suite / L"Vigilo.scenario.json",
            R"({"IdleExitMs": 60000, "RequestLog": "requests.log",
                "Check": {"DurationMs": 1500, "Progress": [[0,0],[50,60],[100,100]], "ResultLevel": 2,
                          "ResultText": "2 problems found", "ResultDescription": "desc", "ResultDetails": "details"},
                "Resolve": {"DurationMs": 500, "ResultLevel": 0, "ResultText": "All problems resolved"},
                "Aborted": {"ResultLevel": 0, "ResultText": "Cancelled"}, "Faults": )" + faults + "}");
    }

    void TearDown() override
    {
        for (CorvidModule* module : modules)
            destroy(module);
        if (library)
            FreeLibrary(library);
        if (agent.hProcess) {
            TerminateProcess(agent.hProcess, 1);
            WaitForSingleObject(agent.hProcess, 5000);
            CloseHandle(agent.hProcess);
            CloseHandle(agent.hThread);
        }
        KillAgents();
    }

    void Load()
    {
        library = LoadLibraryW((suite / L"modules\\CorvidRemote\\CorvidRemoteModule.dll").c_str());
        ASSERT_NE(library, nullptr);
        create = Fn<CorvidCreateInstanceFn>("CreateInstanceOfModule");
        destroy = Fn<CorvidDestroyInstanceFn>("DestroyInstanceOfModule");
        check = Fn<CorvidExecuteCheckFn>("ExecuteCheckOfModule");
        resolve = Fn<CorvidExecuteResolveFn>("ExecuteResolveOfModule");
        resultText = Fn<CorvidGetTextFn>("GetResultTextOfModule");
        resultLevel = Fn<CorvidGetResultLevelFn>("GetResultLevelOfModule");
        setCallback = Fn<CorvidSetProgressCallbackFn>("SetProgressCallbackOfModule");
    }

    CorvidModule* NewModule()
    {
        CorvidModule* module = create();
        EXPECT_NE(module, nullptr);
        modules.push_back(module);
        setCallback(module, OnProgress, &progress);
        return module;
    }

    void Destroy(CorvidModule* module)
    {
        destroy(module);
        modules.erase(std::find(modules.begin(), modules.end(), module));
    }

    // The agent started by the test, serving the suite's channel.
    void StartAgent()
    {
        const std::wstring ready = channel + L"Ready";
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        std::wstring command = L"\"" + (suite / L"Vigilo.exe") + L"\" --channel " + channel + L" --ready-event " + ready;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, suite.Path().c_str(),
                                   &startup, &agent));
        EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0) << "the agent did not get ready";
        CloseHandle(event);
    }

    int State(CorvidModule* module)
    {
        using GetState = int(CORVID_THISCALL*)(CorvidModule*);
        void** table = *reinterpret_cast<void***>(module);
        return reinterpret_cast<GetState>(table[CORVID_SLOT_GetState])(module);
    }

    std::wstring Text(CorvidModule* module)
    {
        wchar_t buffer[512] = {};
        resultText(module, buffer, 512);
        return buffer;
    }

    // Request types in the agent's log, in arrival order.
    std::vector<int> LoggedTypes(const std::wstring& identificator = L"CorvidRemoteModule")
    {
        std::vector<int> types;
        const std::wstring path = suite / L"requests.log";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return types;
        const std::string log = testsupport::ReadFileBytes(path);
        size_t at = 0;
        while ((at = log.find("\"ModuleRequest\":", at)) != std::string::npos) {
            at += 16;
            types.push_back(atoi(log.c_str() + at));
        }
        EXPECT_EQ(log.find("\"ModuleIdentificator\":\"" + testsupport::Narrow(identificator) + "\"") == std::string::npos,
                  types.empty());
        return types;
    }

    template <class F>
    F Fn(const char* name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    }

    ScopedTempDir suite{L"suite"};
    std::wstring channel;
    HMODULE library = nullptr;
    CorvidCreateInstanceFn create = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidExecuteCheckFn check = nullptr;
    CorvidExecuteResolveFn resolve = nullptr;
    CorvidGetTextFn resultText = nullptr;
    CorvidGetResultLevelFn resultLevel = nullptr;
    CorvidSetProgressCallbackFn setCallback = nullptr;
    std::vector<CorvidModule*> modules;
    PROCESS_INFORMATION agent{};
    Progress progress;
};

int Count(const std::vector<int>& types, int type)
{
    return static_cast<int>(std::count(types.begin(), types.end(), type));
}

TEST_F(RemoteSuite, ARunningAgentAnswersAndTheStateStays)
{
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    check(module, nullptr, 0, 0);
    EXPECT_EQ(Text(module), L"2 problems found");
    EXPECT_EQ(resultLevel(module), 2.0);
    EXPECT_EQ(State(module), 0) << "a remote run leaves the state";
    const auto types = LoggedTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], 1);
    EXPECT_GE(Count(types, 5), 1) << "the poller asked for progress";
    EXPECT_EQ(AgentProcesses().size(), 1u) << "no second agent was started";
    {
        std::lock_guard<std::mutex> hold(progress.lock);
        ASSERT_FALSE(progress.seen.empty());
        EXPECT_EQ(progress.seen.back(), 100.0);
    }

    // A resolve goes to the stored target with type 2.
    resolve(module, 0);
    EXPECT_EQ(Text(module), L"All problems resolved");
    EXPECT_EQ(Count(LoggedTypes(), 2), 1);
}

TEST_F(RemoteSuite, TheModuleStartsTheAgentFromItsFileAndTheLastInstanceEndsIt)
{
    Load();
    CorvidModule* first = NewModule();
    CorvidModule* second = NewModule();
    ASSERT_TRUE(AgentProcesses().empty());
    check(first, nullptr, 0, 0);
    EXPECT_EQ(Text(first), L"2 problems found");
    ASSERT_EQ(AgentProcesses().size(), 1u) << "started from its file";
    Destroy(first);
    Sleep(200);
    EXPECT_EQ(AgentProcesses().size(), 1u) << "another instance still lives";
    Destroy(second);
    EXPECT_TRUE(testsupport::WaitUntilNoneNamed(L"Vigilo.exe", 5000)) << "the last instance ends the agent it started";
}

// The length decides whether the host's text is used: 0 means the channel.
TEST_F(RemoteSuite, ATargetWithLengthZeroIsIgnored)
{
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    check(module, L"corvid-no-such-host", 0, 0);
    EXPECT_EQ(Text(module), L"2 problems found");
    EXPECT_EQ(Count(LoggedTypes(), 1), 1);
}

TEST_F(RemoteSuite, TheLoopbackAddressIsTheLocalAgent)
{
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    check(module, L"127.0.0.1", 9, 0);
    EXPECT_EQ(Text(module), L"2 problems found");
    EXPECT_EQ(Count(LoggedTypes(), 1), 1);
}

TEST_F(RemoteSuite, AnotherComputerGetsNoLocalAgentStartAndTheRunGoesLocal)
{
    Load();
    CorvidModule* module = NewModule();
    check(module, L"corvid-no-such-host", 19, 0);
    EXPECT_TRUE(AgentProcesses().empty()) << "no local agent is started for another computer";
    EXPECT_EQ(State(module), 1) << "the local procedure ran";
    EXPECT_EQ(Text(module), L"");
}

TEST_F(RemoteSuite, AnUntrustedIpcLibraryMeansALocalRun)
{
    testsupport::CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/untrusted/rly_ipc32.dll"),
                            suite / L"modules\\common\\rly_ipc32.dll");
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    check(module, nullptr, 0, 0);
    EXPECT_EQ(State(module), 1);
    EXPECT_EQ(Text(module), L"");
    EXPECT_TRUE(LoggedTypes().empty()) << "nothing reached the agent";
}

TEST_F(RemoteSuite, CancelDuringARemoteCheckTellsTheAgent)
{
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    progress.cancelAbove = 30;
    check(module, nullptr, 0, 0);
    const auto types = LoggedTypes();
    EXPECT_EQ(Count(types, 6), 1) << "the agent was told to abort";
    EXPECT_EQ(Text(module), L"Cancelled") << "the agent's answer to the aborted run";
    EXPECT_EQ(State(module), 4) << "an abort while no local check runs";
}

// A progress query the agent does not answer ends the poller with the
// abort state and 100 shown; the run's own request is still answered.
TEST_F(RemoteSuite, AFailedProgressQueryEndsThePoller)
{
    WriteScenario(R"([{"Mode": "decline", "Requests": [5], "Skip": 1}])");
    StartAgent();
    Load();
    CorvidModule* module = NewModule();
    check(module, nullptr, 0, 0);
    EXPECT_EQ(Text(module), L"2 problems found");
    EXPECT_EQ(Count(LoggedTypes(), 5), 2) << "no query after the one that failed";
    EXPECT_EQ(Count(LoggedTypes(), 6), 0);
    EXPECT_EQ(State(module), 4);
    using Percent = double(CORVID_THISCALL*)(CorvidModule*);
    void** table = *reinterpret_cast<void***>(module);
    EXPECT_EQ(reinterpret_cast<Percent>(table[CORVID_SLOT_GetProgressPercent])(module), 100.0);
}

// Replies that fill or overflow the module's 4,096-character buffer arrive
// cut and unreadable: the run still counts as answered, with the defaults.
TEST_F(RemoteSuite, RepliesAsLongAsTheBufferOrLongerAreCutSafely)
{
    for (const char* mode : {"exact", "oversize"}) {
        SCOPED_TRACE(mode);
        WriteScenario(std::string(R"([{"Mode": ")") + mode + R"(", "Requests": [1]}])");
        StartAgent();
        Load();
        CorvidModule* module = NewModule();
        check(module, nullptr, 0, 0);
        EXPECT_EQ(Text(module), L"");
        EXPECT_EQ(resultLevel(module), 0.0);
        EXPECT_EQ(State(module), 0) << "answered, so no local run";
        TearDown();
        modules.clear();
        library = nullptr;
        agent = PROCESS_INFORMATION{};
        DeleteFileW((suite / L"requests.log").c_str());
    }
}

}  // namespace
