// The remote decision of a check with no target, inside a staged suite: a
// process that is not an elevated administrator asks the agent on the
// configured channel; an elevated one runs the module's own check.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/Paths.h"
#include "support/Processes.h"
#include "support/StagedSuite.h"

namespace {

// Each test gets its own staged suite and its own agent process on a channel of its own. The
// agent's request log then shows whether a check went out to the agent or stayed in the module.
class RemoteDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and tick count keep the channel, and the ready event named after it,
        // apart from those of other test runs on the machine.
        channel = L"CorvidDecision" + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(GetTickCount());
        suite.WriteAnsi(L"host\\install.cfg", {"[ipc]", "ServiceChannelName=" + testsupport::Narrow(channel)});
        suite.WriteAnsi(L"agent.json", {R"({"IdleExitMs": 60000, "Check": {"DurationMs": 300, "ResultText": "from the agent"}})"});
        testsupport::CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/trusted/rly_ipc32.dll"),
                                suite.Root() + L"\\p2\\p1\\common\\rly_ipc32.dll");
        testsupport::CopyFileTo(testsupport::BinFile(L"Vigilo.exe"), suite.Root() + L"\\p2\\Vigilo.exe");
        // The agent loads only a trusted library.
        testsupport::CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/trusted/rly_ipc32.dll"),
                                suite.Root() + L"\\p2\\rly_ipc32.dll");

        const std::wstring ready = channel + L"Ready";
        // Created before the agent starts, so its signal cannot be missed. Manual reset keeps the
        // event set however late the wait begins.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        std::wstring command = L"\"" + suite.Root() + L"\\p2\\Vigilo.exe\" --channel " + channel + L" --scenario \"" +
                               suite.Root() + L"\\agent.json\" --log \"" + Log() + L"\" --ready-event " + ready;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer instead of a constant.
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &agent));
        // Holds the test back for up to 20 seconds until the agent reports ready; a check sent
        // earlier could find nobody on the channel.
        EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
        CloseHandle(event);
    }
    void TearDown() override
    {
        TerminateProcess(agent.hProcess, 0);
        // Termination is asynchronous. The wait lets the process really end before the suite, a
        // member destroyed after TearDown, goes away.
        WaitForSingleObject(agent.hProcess, 5000);
        CloseHandle(agent.hProcess);
        CloseHandle(agent.hThread);
    }
    std::wstring Log() const { return suite.Root() + L"\\requests.log"; }
    // A log that does not exist yet reads as empty text, so a test can search for a request and
    // find none without a special case.
    std::string Logged() const
    {
        return GetFileAttributesW(Log().c_str()) == INVALID_FILE_ATTRIBUTES ? std::string()
                                                                           : testsupport::ReadFileBytes(Log());
    }

    testsupport::StagedSuite suite;
    std::wstring channel;
    PROCESS_INFORMATION agent{};
};

TEST_F(RemoteDecision, NotElevatedGoesToTheConfiguredChannel)
{
    // The answers line up with the commands: index 0 belongs to notelevated and index 1 to
    // checkdirect.
    const auto answers = suite.Ask({L"notelevated", L"checkdirect"});
    // State 0 together with the scenario's text shows a remote answer. The module's own check
    // would give state 1 and no text, as the elevated test expects.
    EXPECT_EQ(answers[1], "state=0 text=from the agent");
    EXPECT_NE(Logged().find(R"("ModuleRequest":1)"), std::string::npos);
}

TEST_F(RemoteDecision, ElevatedWithoutATargetRunsTheOwnCheck)
{
    const auto answers = suite.Ask({L"checkdirect"});
    EXPECT_EQ(answers[0], "state=1 text=");
    // The state alone would not rule out a request that was sent and then ignored, so the log is
    // checked too.
    EXPECT_EQ(Logged().find(R"("ModuleRequest":1)"), std::string::npos) << "nothing was sent to the agent";
}

}  // namespace
