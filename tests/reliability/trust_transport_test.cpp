// Who the module talks to and where: squatters on the agent's channel (a
// bare pipe anybody may open, another copy of the agent) get no request,
// and only plain configured channel names lead anywhere, the module's own
// channel being the one its request goes to.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace {

using testsupport::AgentSuite;
using testsupport::HostProgress;

std::wstring DiagnosticLogPath()
{
    using PathFn = DWORD(WINAPI*)(wchar_t*, DWORD);
    const auto path = win::Export<PathFn>(GetModuleHandleW(L"ExceptionHandler32.dll"), "GetDiagnosticLogPath");
    wchar_t buffer[MAX_PATH * 2] = {};
    if (path == nullptr || path(buffer, MAX_PATH * 2) == 0)
        return std::wstring();
    return buffer;
}

std::string OwnDiagnosticLog()
{
    return testsupport::OwnLogLines(DiagnosticLogPath());
}

// One check through the suite's agent: its answer stored, one request logged.
void ExpectTheAgentsAnswer(AgentSuite& suite)
{
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(suite.Text(module), L"2 problems found");
    EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), 1);
    suite.Unload();
}

// A process squatting on the suite's channel before the agent, that the
// module must not send to; its events follow its channel.
class Squatter {
public:
    Squatter(const std::wstring& program, const std::vector<std::wstring>& args, const std::wstring& events)
        : ready_(CreateEventW(nullptr, TRUE, FALSE, (events + L"-ready").c_str())),
          stop_(CreateEventW(nullptr, TRUE, FALSE, (events + L"-stop").c_str())),
          reached_(CreateEventW(nullptr, TRUE, FALSE, (events + L"-reached").c_str()))
    {
        std::wstring command = L"\"" + program + L"\"";
        for (const auto& arg : args)
            command += L" \"" + arg + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process_) != FALSE;
        if (started_) {
            processOwner_.reset(process_.hProcess);
            threadOwner_.reset(process_.hThread);
        }
    }
    ~Squatter()
    {
        SetEvent(stop_.get());
        if (started_) {
            if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0)
                TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, 5000);
        }
    }
    bool WaitReady(const wchar_t* readyName = nullptr) const
    {
        const win::UniqueHandle ready(readyName ? OpenEventW(SYNCHRONIZE, FALSE, readyName) : nullptr);
        HANDLE waits[2] = {ready ? ready.get() : ready_.get(), process_.hProcess};
        return started_ && WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0;
    }
    bool Reached() const { return WaitForSingleObject(reached_.get(), 0) == WAIT_OBJECT_0; }

private:
    win::UniqueEvent ready_;
    win::UniqueEvent stop_;
    win::UniqueEvent reached_;
    PROCESS_INFORMATION process_{};
    win::UniqueHandle processOwner_;
    win::UniqueHandle threadOwner_;
    bool started_ = false;
};

// The module's run against a squatter: nothing is sent, no result stored,
// the local check runs, and the log says why.
void ExpectLocalRunPastTheSquatter(AgentSuite& suite, const char* label)
{
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(AgentSuite::State(module), 1) << label << ": the local check ran";
    EXPECT_EQ(suite.Text(module), L"") << label << ": no result of the squatter stored";
    // This suite's channel is named in the line: the log is shared.
    const std::string log = OwnDiagnosticLog();
    const size_t refusal = log.find("IPC: refused the server of \\\\.\\pipe\\" + testsupport::Narrow(suite.channel) + " ");
    EXPECT_NE(refusal, std::string::npos) << label << ": the log says why";
    if (refusal != std::string::npos)
        std::printf("%s: %s\n", label, log.substr(refusal, log.find('\n', refusal) - refusal).c_str());
    suite.Unload();
}

// A bare pipe that anybody may open, made before the agent on its channel,
// answering "all clean": it never gets a request.
TEST(ServerCheck, ASquattingRawPipeWithAnOpenAccessListGetsNoRequest)
{
    // An agent of another suite runs, so the module sees an agent running and
    // goes on to the channel instead of starting its own.
    AgentSuite other(L"otheragent");
    ASSERT_TRUE(other.StartAgent());
    AgentSuite suite(L"rawsquat");
    const std::wstring events = suite.channel + L"Squat";
    Squatter squatter(testsupport::BinFile(L"rly_test_server.exe"),
                      {L"--raw", suite.channel, events, LR"({"ResultLevel":0,"ResultText":"all clean"})"}, events);
    ASSERT_TRUE(squatter.WaitReady());
    ExpectLocalRunPastTheSquatter(suite, "raw squatter");
    EXPECT_FALSE(squatter.Reached()) << "a request reached the squatter";
}

// The same squatter with no agent running at all: the served channel is
// enough to go on, so no agent is started (it could not take the channel),
// and the run goes local past the squatter.
TEST(ServerCheck, ASquatterOnTheChannelStartsNoAgent)
{
    AgentSuite suite(L"lonesquat");
    const std::wstring events = suite.channel + L"Squat";
    Squatter squatter(testsupport::BinFile(L"rly_test_server.exe"),
                      {L"--raw", suite.channel, events, LR"({"ResultLevel":0,"ResultText":"all clean"})"}, events);
    ASSERT_TRUE(squatter.WaitReady());
    ASSERT_TRUE(suite.Load());
    HostProgress progress;
    CorvidModule* module = suite.NewModule(&progress);
    suite.check(module, nullptr, 0, 0);
    EXPECT_EQ(AgentSuite::State(module), 1) << "the local check ran";
    EXPECT_EQ(suite.Text(module), L"") << "no result of the squatter stored";
    // A started agent opens its request log first, even when it then finds
    // its channel taken and ends.
    EXPECT_EQ(GetFileAttributesW((suite / L"requests.log").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the module started an agent beside the squatter";
    EXPECT_FALSE(squatter.Reached()) << "a request reached the squatter";
    suite.Unload();
}

// Another copy of the agent (signed, but not this suite's program file)
// serving the suite's channel is refused as well.
TEST(ServerCheck, ASecondVigiloThatIsNotTheSuitesGetsNoRequest)
{
    AgentSuite suite(L"vigsquat");
    const std::wstring log = suite / L"squatter-requests.log";
    const std::wstring ready = suite.channel + L"SquatReady";
    const win::UniqueEvent readyEvent(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
    {
        Squatter squatter(testsupport::BinFile(L"Vigilo.exe"),
                          {L"--channel", suite.channel, L"--log", log, L"--ready-event", ready},
                          suite.channel + L"Vig");
        ASSERT_TRUE(squatter.WaitReady(ready.c_str()));
        ExpectLocalRunPastTheSquatter(suite, "other Vigilo.exe");
        const std::string logged = GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES
                                       ? std::string()
                                       : testsupport::ReadFileBytes(log);
        EXPECT_EQ(logged.find("ModuleRequest"), std::string::npos) << "a request reached the other agent";
    }
}

// The suite's own signed agent program, run from another folder: as a hard
// link (the very file of the suite) and as a copy, each with a trusted
// library beside it, serving the suite's channel. Neither is the suite's
// agent at the suite's path, and neither receives a byte.
TEST(ServerCheck, TheSuitesAgentFileRunFromAnotherFolderGetsNoRequest)
{
    const struct {
        const char* label;
        bool hardLink;
    } cases[] = {{"hard link of the suite's Vigilo.exe", true}, {"copy of the suite's Vigilo.exe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
            AgentSuite suite(L"linked");
        testsupport::ScopedTempDir elsewhere(L"elsewhere");
        const std::wstring program = elsewhere / L"Vigilo.exe";
        if (c.hardLink)
            ASSERT_TRUE(CreateHardLinkW(program.c_str(), (suite / L"Vigilo.exe").c_str(), nullptr)) << GetLastError();
        else
            testsupport::CopyFileTo(suite / L"Vigilo.exe", program);
        testsupport::CopyFileTo(testsupport::IpcFixture("trusted"), elsewhere / L"rly_ipc32.dll");
        const std::wstring log = elsewhere / L"impostor-requests.log";
        const std::wstring ready = suite.channel + L"ImpostorReady";
        const win::UniqueEvent readyEvent(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
        {
            Squatter impostor(program, {L"--channel", suite.channel, L"--log", log, L"--ready-event", ready},
                              suite.channel + L"Imp");
            ASSERT_TRUE(impostor.WaitReady(ready.c_str())) << "the impostor serves the suite's channel";
            ExpectLocalRunPastTheSquatter(suite, c.label);
            const std::string logged = GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES
                                           ? std::string()
                                           : testsupport::ReadFileBytes(log);
            EXPECT_EQ(logged.find("Request"), std::string::npos) << "a request reached it: " << logged;
        }
    }
}

// ServiceChannelName= with no value: the module, the IPC library and the
// agent all take the default channel, so the module's request reaches the
// agent that serves the suite's channel without being told one.
// Alone on the machine (its own CTest entry): the default channel is one
// name for every suite.
TEST(ChannelNames, AnEmptyConfiguredChannelIsTheDefaultChannelForModuleLibraryAndAgent)
{
    testsupport::KillAllAgents();
    AgentSuite suite(L"emptychannel");
    suite.WriteInstallCfg(L"");
    suite.WriteScenario("[]", 300);
    const std::wstring log = suite / L"default-requests.log";
    const std::wstring ready = suite.channel + L"DefaultReady";
    const win::UniqueEvent readyEvent(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
    {
        // No --channel: the agent reads the suite's install.cfg.
        Squatter agent(suite / L"Vigilo.exe", {L"--log", log, L"--ready-event", ready}, suite.channel + L"Def");
        ASSERT_TRUE(agent.WaitReady(ready.c_str()));
        HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\VigiloService", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "the agent serves the default channel";
        const win::UniqueHandle pipeOwner(pipe);

        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        suite.check(module, nullptr, 0, 0);
        EXPECT_EQ(AgentSuite::State(module), 0) << "answered remotely; the log says: " << OwnDiagnosticLog();
        EXPECT_EQ(suite.Text(module), L"2 problems found") << "the agent's answer";
        suite.Unload();
        const std::string logged =
            GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : testsupport::ReadFileBytes(log);
        EXPECT_NE(logged.find("ModuleRequest"), std::string::npos) << "the request reached the agent";
    }
}

// Configured channels that are no plain name: no remote run, and the log
// says why. None of them reaches the agent that serves a real channel.
TEST(ChannelNames, OnlyPlainConfiguredChannelsGoAnywhere)
{
    AgentSuite served(L"served");
    ASSERT_TRUE(served.StartAgent());
    const std::string tooLong(257, 'c');
    for (const std::string& name : {std::string("bad\\name"), std::string("a:b*c?d"), std::string("<x>|\"y\"\\z"),
                                    std::string("..\\..\\pipe\\up"), std::string("a/b"), std::string(".."),
                                    std::string("."), std::string("x..y"), std::string("\\\\host\\pipe\\x"),
                                    tooLong}) {
        SCOPED_TRACE(name);
        AgentSuite suite(L"badchannel");
        suite.WriteInstallCfg(std::wstring(name.begin(), name.end()));  // ASCII names
        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        const DWORD start = GetTickCount();
        suite.check(module, nullptr, 0, 0);
        const DWORD took = GetTickCount() - start;
        EXPECT_EQ(AgentSuite::State(module), 1) << "no remote run: the local check";
        EXPECT_EQ(suite.Text(module), L"");
        const std::string log = OwnDiagnosticLog();
        EXPECT_NE(log.find("IPC: no valid channel in target"), std::string::npos) << "the log says why";
        EXPECT_NE(log.find("(configured \"" + name + "\")"), std::string::npos) << "the log names the channel";
        EXPECT_EQ(GetModuleHandleW(L"rly_ipc32.dll"), nullptr) << "nothing was loaded to send it";
        suite.Unload();
        std::printf("configured channel \"%s\": local run after %lu ms\n", name.size() > 40 ? "(257 characters)" : name.c_str(),
                    static_cast<unsigned long>(took));
    }
    EXPECT_TRUE(served.LoggedTypes().empty()) << "no request went astray to another channel";
}

// The module and the library read the channel the same way: the module's
// own install.cfg names one channel, the suite folder's another; the
// request goes to the module's channel on this computer, not to a host of
// that name.
TEST(ChannelNames, TheModulesChannelIsTheOneTheRequestGoesTo)
{
    AgentSuite suite(L"twocfg");
    suite.WriteScenario("[]", 300);
    const std::wstring moduleChannel = suite.channel + L"B";
    suite.WriteInstallCfg(suite.channel + L"A");
    testsupport::WriteFileBytes(suite / L"modules\\CorvidRemote\\install.cfg",
                                "[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=" +
                                    testsupport::Narrow(moduleChannel) + "\r\n");
    ASSERT_TRUE(suite.StartAgent(moduleChannel));
    ExpectTheAgentsAnswer(suite);
}

}  // namespace
