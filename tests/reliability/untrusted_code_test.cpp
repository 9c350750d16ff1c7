// Code the module must not run and channels it must not share: IPC
// libraries that fail the signature or publisher test (also when swapped in
// while the module runs), libraries planted in the working folder, a second
// server on a taken channel, a channel name that no pipe can have.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Processes.h"

namespace {

using testsupport::AgentSuite;
using testsupport::HostProgress;

std::wstring LoadedFile(const wchar_t* name)
{
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr)
        return std::wstring();
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

int g_untrustedTried = 0;

std::vector<DWORD> ThreadsOfThisProcess()
{
    return testsupport::ThreadIdsOf(GetCurrentProcessId());
}

TEST(UntrustedCode, AnIpcLibraryThatFailsTheTestsIsNeverLoadedAndTheRunGoesLocal)
{
    for (const char* fixture : {"untrusted", "unsigned", "tampered"}) {
        SCOPED_TRACE(fixture);
        // The agent starts with the trusted library (it loads no other),
        // then the suite's file is replaced with the copy under test.
        AgentSuite suite(L"untrusted");
        ASSERT_TRUE(suite.StartAgent());
        ASSERT_TRUE(MoveFileExW(suite.IpcLibrary().c_str(), (suite.IpcLibrary() + L".agent").c_str(), 0))
            << GetLastError();
        testsupport::CopyFileTo(testsupport::IpcFixture(fixture), suite.IpcLibrary());
        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        const DWORD start = GetTickCount();
        suite.check(module, nullptr, 0, 0);
        std::printf("%s: check took %lu ms\n", fixture, static_cast<unsigned long>(GetTickCount() - start));
        EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
        EXPECT_EQ(suite.Text(module), L"");
        EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"") << "never loaded into the host";
        EXPECT_TRUE(suite.LoggedTypes().empty()) << "nothing reached the agent";
        // A second check of the instance does not retry the load.
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"");
        suite.Unload();
        suite.KillAgent();
        ++g_untrustedTried;
    }
}

// The first check with no agent running checks the library's signature
// while it starts the agent: a failing file is still refused, and the
// check leaves no thread behind. Either the module's agent serves (its own
// trusted copy beside the program) or it cannot start at all.
// Alone on the machine (its own CTest entry): the module skips its start of
// the agent when any Vigilo.exe runs.
TEST(UntrustedCode, TheColdStartStillRefusesALibraryThatFailsAndLeavesNoThread)
{
    testsupport::KillAllAgents();
    struct Case {
        const char* fixture;
        bool agentServes;
        int instances;  // a start that fails takes the whole start bound each time
    };
    const Case cases[] = {{"tampered", true, 2}, {"unsigned", true, 2}, {"untrusted", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.agentServes ? ", the agent serves" : ", no agent can start"));
        AgentSuite suite(L"cold", c.fixture);
        suite.WriteScenario("[]", 300);
        if (c.agentServes)
            testsupport::CopyFileTo(testsupport::IpcFixture("trusted"), suite / L"rly_ipc32.dll");
        ASSERT_TRUE(suite.Load());
        for (int instance = 0; instance < c.instances; ++instance) {
            SCOPED_TRACE(instance == 0 ? "first instance" : "second instance");
            HostProgress progress;
            CorvidModule* module = suite.NewModule(&progress);
            const std::vector<DWORD> before = ThreadsOfThisProcess();
            suite.check(module, nullptr, 0, 0);
            EXPECT_EQ(ThreadsOfThisProcess(), before) << "a thread outlived the check";
            EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
            EXPECT_EQ(suite.Text(module), L"");
            EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"") << "never loaded into the host";
            // The agent the module started lives until its last instance goes.
            EXPECT_EQ(suite.AgentsOfThisSuite().empty(), !c.agentServes) << "the module started its agent";
            suite.Destroy(module);
        }
        EXPECT_TRUE(suite.LoggedTypes().empty()) << "nothing reached the agent";
        suite.Unload();
        suite.KillAgentsOfThisSuite();
        ++g_untrustedTried;
    }
}

// The loader is made once per instance: a file swapped in later is not
// looked at by that instance, and a new instance refuses it.
TEST(UntrustedCode, ALibrarySwappedWhileTheModuleRunsIsNeverLoaded)
{
    for (const char* fixture : {"untrusted", "tampered"}) {
        SCOPED_TRACE(fixture);
        AgentSuite suite(L"swap");
        suite.WriteScenario("[]", 300);
        ASSERT_TRUE(suite.StartAgent());
        ASSERT_TRUE(suite.Load());
        HostProgress first, second;
        CorvidModule* early = suite.NewModule(&first);
        suite.check(early, nullptr, 0, 0);
        ASSERT_EQ(suite.Text(early), L"2 problems found");
        const std::wstring trusted = LoadedFile(L"rly_ipc32.dll");
        ASSERT_EQ(trusted, suite.IpcLibrary());

        // Swapped on disk: a loaded library can be renamed, not overwritten.
        ASSERT_TRUE(MoveFileExW(suite.IpcLibrary().c_str(), (suite.IpcLibrary() + L".old").c_str(), 0))
            << GetLastError();
        testsupport::CopyFileTo(testsupport::IpcFixture(fixture), suite.IpcLibrary());

        suite.check(early, nullptr, 0, 0);
        EXPECT_EQ(suite.Text(early), L"2 problems found") << "the instance keeps the library it verified";
        EXPECT_EQ(AgentSuite::State(early), 0);

        CorvidModule* late = suite.NewModule(&second);
        suite.check(late, nullptr, 0, 0);
        EXPECT_EQ(AgentSuite::State(late), 1) << "the new instance refused the swapped file and ran locally";
        EXPECT_EQ(suite.Text(late), L"");
        EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), 2) << "only the early instance's checks arrived";

        suite.Destroy(early);
        EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"") << "the swapped file was never loaded";
        suite.check(late, nullptr, 0, 0);
        EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"");
        suite.Unload();
        suite.KillAgent();
        ++g_untrustedTried;
    }
}

// Libraries in the working folder: the module finds its own by full path.
TEST(UntrustedCode, LibrariesPlantedInTheWorkingFolderAreNeverLoaded)
{
    // The agent of another suite serves the channel; this suite has no IPC
    // library of its own, only a trusted copy planted in the working folder.
    AgentSuite served(L"served");
    ASSERT_TRUE(served.StartAgent());
    AgentSuite suite(L"planted", nullptr);
    suite.WriteInstallCfg(served.channel);
    testsupport::ScopedTempDir planted(L"planted");
    testsupport::CopyFileTo(testsupport::BinFile(L"ShLogger.dll"), planted / L"ShLogger.dll");
    testsupport::CopyFileTo(testsupport::IpcFixture("trusted"), planted / L"rly_ipc32.dll");
    wchar_t before[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.Path().c_str()));

    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    const std::wstring logger = LoadedFile(L"ShLogger.dll");
    EXPECT_NE(logger, planted / L"ShLogger.dll") << "the logger comes from the host folder or nowhere";
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(AgentSuite::State(module), 1) << "no library of the suite: local";
    EXPECT_EQ(LoadedFile(L"rly_ipc32.dll"), L"") << "the planted copy was not loaded";
    EXPECT_TRUE(served.LoggedTypes().empty());
    suite.Unload();
    SetCurrentDirectoryW(before);
    std::printf("planted logger: loaded from '%s'\n", testsupport::Narrow(logger).c_str());
    ++g_untrustedTried;
}

// The stand-in agent loads its library as the module does: a library planted
// beside it that fails the checks is refused before any of its code runs
// (the marker library would create a file), and with nothing else to load
// the agent serves nothing.
TEST(UntrustedCode, ALibraryPlantedBesideTheStandInAgentIsRefused)
{
    const std::wstring marker =
        testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/marker") + L"\\rly_marker.dll";
    const struct {
        const char* label;
        std::wstring library;
    } cases[] = {
        {"marker library", marker},
        {"unsigned", testsupport::IpcFixture("unsigned")},
        {"untrusted signer", testsupport::IpcFixture("untrusted")},
        {"tampered", testsupport::IpcFixture("tampered")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::ScopedTempDir folder(L"planted-agent");
        testsupport::CopyFileTo(testsupport::BinFile(L"Vigilo.exe"), folder / L"Vigilo.exe");
        testsupport::CopyFileTo(c.library, folder / L"rly_ipc32.dll");
        const std::wstring ran = folder / L"marker-ran";
        SetEnvironmentVariableW(L"CORVID_MARKER_FILE", ran.c_str());
        const std::wstring channel = L"CorvidPlanted" + std::to_wstring(GetCurrentProcessId());
        const testsupport::ProcessRun run = testsupport::RunCaptured(
            L"\"" + (folder / L"Vigilo.exe") + L"\" --channel " + channel + L" --idle-exit 2000", folder.Path(),
            30000);
        SetEnvironmentVariableW(L"CORVID_MARKER_FILE", nullptr);
        ASSERT_TRUE(run.ended) << run.output;
        EXPECT_EQ(run.exitCode, 3u) << "no library it may load: " << run.output;
        EXPECT_NE(run.output.find("refused: not trusted"), std::string::npos) << run.output;
        EXPECT_EQ(GetFileAttributesW(ran.c_str()), INVALID_FILE_ATTRIBUTES) << "code of the planted library ran";
        std::printf("%s beside the agent: %s", c.label, run.output.c_str());
        ++g_untrustedTried;
    }

    // The control: the marker loaded plainly does leave its file.
    testsupport::ScopedTempDir control(L"marker-control");
    const std::wstring ran = control / L"marker-ran";
    SetEnvironmentVariableW(L"CORVID_MARKER_FILE", ran.c_str());
    HMODULE plain = LoadLibraryW(marker.c_str());
    SetEnvironmentVariableW(L"CORVID_MARKER_FILE", nullptr);
    ASSERT_NE(plain, nullptr);
    FreeLibrary(plain);
    EXPECT_NE(GetFileAttributesW(ran.c_str()), INVALID_FILE_ATTRIBUTES) << "the marker shows a run";
}

TEST(PipeSecurity, ASecondServerOnATakenChannelIsRefused)
{
    AgentSuite suite(L"pipe");
    suite.WriteScenario("[]", 300);
    ASSERT_TRUE(suite.StartAgent());

    // Another agent process on the same channel ends with code 4.
    AgentSuite intruder(L"intruder");
    EXPECT_FALSE(intruder.StartAgent(suite.channel)) << "it never gets ready";
    EXPECT_EQ(intruder.AgentExit(20000), 4u);

    // A raw server that asks to be the first instance: Windows refuses it;
    // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and adds an instance, which
    // then shows that the agent's instance was there before it.
    const std::wstring pipe = L"\\\\.\\pipe\\" + suite.channel;
    HANDLE squatter = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (squatter != INVALID_HANDLE_VALUE) {
        DWORD instances = 0;
        EXPECT_TRUE(GetNamedPipeHandleStateW(squatter, nullptr, &instances, nullptr, nullptr, nullptr, 0));
        EXPECT_GE(instances, 2u) << "the agent's instance exists";
        CloseHandle(squatter);
        std::printf("raw second server: the flag was ignored (Wine), %lu instances\n",
                    static_cast<unsigned long>(instances));
    }

    // A raw server that came first keeps the agent out.
    AgentSuite late(L"late");
    const std::wstring taken = L"\\\\.\\pipe\\" + late.channel;
    HANDLE first = CreateNamedPipeW(taken.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(late.StartAgent());
    EXPECT_EQ(late.AgentExit(20000), 4u) << "the agent does not share a channel";
    CloseHandle(first);

    // The channel still belongs to the first agent.
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), 1);
    suite.Unload();
}

TEST(PipeSecurity, AChannelNameNoPipeCanHaveMeansALocalRun)
{
    AgentSuite served(L"served");
    ASSERT_TRUE(served.StartAgent());
    for (const char* name : {"bad\\name", "a:b*c?d", "<x>|\"y\"", "..\\..\\pipe\\up", "a/b"}) {
        SCOPED_TRACE(name);
        AgentSuite suite(L"badchannel");
        const std::string ascii(name);
        suite.WriteInstallCfg(std::wstring(ascii.begin(), ascii.end()));
        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(AgentSuite::State(module), 1) << "no pipe of that name: the local check";
        EXPECT_EQ(suite.Text(module), L"");
        suite.Unload();
        ++g_untrustedTried;
    }
    EXPECT_TRUE(served.LoggedTypes().empty()) << "no request went astray to another channel";
    std::printf("RELIABILITY untrusted-code: %d untrusted libraries, swaps, planted files and bad channel names tried, "
                "none loaded or reached, host alive\n",
                g_untrustedTried);
}

}  // namespace
