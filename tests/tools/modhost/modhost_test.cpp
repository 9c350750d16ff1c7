// modhost.exe run as a separate process on the built module.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/Paths.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using RunResult = testsupport::ProcessRun;

RunResult RunModhost(const std::wstring& arguments, const std::wstring& exe = testsupport::BinFile(L"modhost.exe"),
                     const std::wstring& folder = std::wstring())
{
    RunResult run = testsupport::RunCaptured(L"\"" + exe + L"\" " + arguments, folder);
    EXPECT_TRUE(run.started && run.ended) << "modhost.exe did not start or did not end";
    return run;
}

TEST(Modhost, PrintsTheModulesTextsStateAndResult)
{
    RunResult run = RunModhost(L"\"" + testsupport::BinFile(L"CorvidRemoteModule.dll") + L"\"");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("Identifier:     CorvidRemoteModule"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Type:           783"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("State:          0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Sub-results:    []"), std::string::npos) << run.output;
}

TEST(Modhost, RefusesBadArgumentsAndMissingModules)
{
    const struct {
        const wchar_t* arguments;
        DWORD exitCode;
        const char* message;
    } cases[] = {
        {L"", 2, "usage:"},
        {L"module.dll --bogus", 2, "usage:"},
        {L"no-such-module.dll", 1, "cannot load"},
        {L"\"C:\\windows\\system32\\kernel32.dll\"", 1, "has no export"},
    };
    for (const auto& c : cases) {
        RunResult run = RunModhost(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << testsupport::Narrow(c.arguments) << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

// The demo's suite, staged as the demo stages it.
void StageDemoSuite(const testsupport::ScopedTempDir& suite)
{
    using testsupport::BinFile;
    using testsupport::CopyFileTo;
    using testsupport::SourceFile;
    for (const wchar_t* file : {L"modhost.exe", L"Vigilo.exe", L"ExceptionHandler32.dll", L"ShLogger.dll",
                                L"ShStyler.dll"})
        CopyFileTo(BinFile(file), suite / file);
    CopyFileTo(SourceFile("tools/demo/install.cfg"), suite / L"install.cfg");
    CopyFileTo(SourceFile("tools/demo/product.cfg"), suite / L"product.cfg");
    CopyFileTo(SourceFile("tools/demo/Texts.ini"), suite / L"language\\Texts.ini");
    CopyFileTo(SourceFile("tools/agent/sample.scenario.json"), suite / L"Vigilo.scenario.json");
    CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/trusted/rly_ipc32.dll"),
               suite / L"modules\\common\\rly_ipc32.dll");
    CopyFileTo(BinFile(L"CorvidRemoteModule.dll"), suite / L"modules\\CorvidRemote\\CorvidRemoteModule.dll");
}

// The agent is not running before the check, so the module starts it.
TEST(Modhost, ChecksTheDemoSuiteThroughTheAgent)
{
    testsupport::ScopedTempDir suite(L"demo");
    StageDemoSuite(suite);
    // The module starts its agent only when no Vigilo.exe runs: an agent of
    // a test that ran before this one may still be ending.
    testsupport::KillAllNamed(L"Vigilo.exe");

    RunResult run = RunModhost(L"modules\\CorvidRemote\\CorvidRemoteModule.dll --check --json",
                               suite / L"modhost.exe", suite.Path());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    for (const char* expected : {R"("title":"Remote maintenance check")",
                                 R"("description":"Trevamo Workbench asks its Vigilo service to check this computer.")",
                                 R"("resultText":"2 problems found")", R"("resultDetails":"Startup programs: 14\nTemporary files: 1.2 GB")",
                                 R"("state":0)", R"("resultLevel":2,)", R"("cancelled":false)"})
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << " in " << run.output;
    EXPECT_NE(testsupport::ReadFileBytes(suite / L"Vigilo.requests.log").find(R"("ModuleRequest":1)"),
              std::string::npos);
    // The module ended the agent it started when modhost destroyed its instance.
    EXPECT_TRUE(testsupport::WaitUntilNoneNamed(L"Vigilo.exe", 5000));
}

// A run the module carries out itself (here: a configured channel that is
// no plain name, so no request goes anywhere; no channel at all would be the
// default channel) is told from the state it leaves.
TEST(Modhost, SaysARunWithoutTheAgentRanLocally)
{
    testsupport::ScopedTempDir suite(L"demo");
    StageDemoSuite(suite);
    testsupport::WriteFileBytes(suite / L"install.cfg",
                                "[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=no\\plain\\name\r\n");
    RunResult run = RunModhost(L"modules\\CorvidRemote\\CorvidRemoteModule.dll --check", suite / L"modhost.exe",
                               suite.Path());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("Ran locally in 0:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("modhost --diagnose tells why"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("State:          1"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Answered by the agent"), std::string::npos) << run.output;
}

TEST(Modhost, DrawsTheElapsedTimeAndSaysTheAgentAnswered)
{
    testsupport::ScopedTempDir suite(L"demo");
    StageDemoSuite(suite);
    // The module starts its agent only when no Vigilo.exe runs: an agent of
    // a test that ran before this one may still be ending.
    testsupport::KillAllNamed(L"Vigilo.exe");
    RunResult run = RunModhost(L"modules\\CorvidRemote\\CorvidRemoteModule.dll --check", suite / L"modhost.exe",
                               suite.Path());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // The sample check lasts 8 s: the bar's clock passes 0:05 on its way.
    EXPECT_NE(run.output.find("% 0:0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("% 0:05."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Answered by the agent in 0:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Result text:    2 problems found"), std::string::npos) << run.output;
    EXPECT_TRUE(testsupport::WaitUntilNoneNamed(L"Vigilo.exe", 5000));
}

}  // namespace
