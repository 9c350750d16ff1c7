// modhost.exe --diagnose on suites staged in temporary folders, each with a
// channel of its own: broken installations first, then sound ones.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/Paths.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using testsupport::BinFile;
using testsupport::CopyFileTo;
using testsupport::Narrow;
using testsupport::SourceFile;

// Gives one of the staged variants of the IPC library. The name is a folder below the fixtures
// directory, which the build passes in as CORVID_FIXTURES_DIR, and the file name is the same in
// each, so the variants can replace one another in a suite.
std::wstring IpcFixture(const char* name)
{
    return testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/" + name + "/rly_ipc32.dll");
}

// A suite as installed, its own modhost.exe as the host.
class Suite {
public:
    // Stages a complete, sound suite. Tests that need a broken one delete or overwrite files
    // afterwards, so each failure comes from a single known change.
    Suite() : root_(L"diag")
    {
        static volatile LONG counter = 0;
        // The channel is a machine-wide pipe name, so it must not collide. The process id
        // separates test runs side by side, the counter separates suites within one run, and the
        // tick count separates runs that get the same process id. Process 4120 staging its second
        // suite at tick 90500 gets CorvidDiag4120n2t90500.
        channel = L"CorvidDiag" + std::to_wstring(GetCurrentProcessId()) + L"n" +
                  std::to_wstring(InterlockedIncrement(&counter)) + L"t" + std::to_wstring(GetTickCount());
        for (const wchar_t* file :
             {L"modhost.exe", L"Vigilo.exe", L"ExceptionHandler32.dll", L"ShLogger.dll", L"ShStyler.dll"})
            CopyFileTo(BinFile(file), root_ / file);
        CopyFileTo(SourceFile("tools/demo/product.cfg"), root_ / L"product.cfg");
        CopyFileTo(SourceFile("tools/demo/Texts.ini"), root_ / L"language\\Texts.ini");
        CopyFileTo(IpcFixture("trusted"), root_ / L"modules\\common\\rly_ipc32.dll");
        CopyFileTo(BinFile(L"CorvidRemoteModule.dll"), root_ / L"modules\\CorvidRemote\\CorvidRemoteModule.dll");
        // The agent, the module and Served() have to agree on the channel, so the name written
        // here is the one kept in the member.
        WriteInstallCfg("[install]\r\nLanguage=en_II\r\nRegKey=Workbench\r\n[ipc]\r\nServiceChannelName=" +
                        Narrow(channel) + "\r\n");
        // Level 2 and its text are what the sound suite's test expects back, and requests.log is
        // the file it reads. The check takes 1500 ms, which leaves time for a progress query while
        // it runs.
        testsupport::WriteFileBytes(root_ / L"Vigilo.scenario.json",
                                    R"({"IdleExitMs": 60000, "RequestLog": "requests.log",
                "Check": {"DurationMs": 1500, "Progress": [[0,0],[100,100]], "ResultLevel": 2,
                          "ResultText": "2 problems found"}})");
    }
    // Runs before root_ is destroyed. Windows does not delete the image of a running process, so
    // an agent still alive would keep the temporary folder from being removed.
    ~Suite() { EndAgent(); }

    void WriteInstallCfg(const std::string& bytes) const { testsupport::WriteFileBytes(root_ / L"install.cfg", bytes); }
    void Remove(const std::wstring& relative) const { DeleteFileW((root_ / relative).c_str()); }
    // Overwrites the trusted library the constructor put at this path.
    void UseIpcFixture(const char* name) const
    {
        CopyFileTo(IpcFixture(name), root_ / L"modules\\common\\rly_ipc32.dll");
    }

    // Runs the suite's own host. Find() needs the default --json; an empty option string gives the
    // readable lines instead.
    testsupport::ProcessRun Diagnose(const std::wstring& options = L"--json") const
    {
        return testsupport::RunCaptured(L"\"" + (root_ / L"modhost.exe") + L"\" --diagnose " + options,
                                        root_.Path());
    }

    // The suite's agent, started as the suite would, serving its channel.
    bool StartAgent()
    {
        // CreateProcessW may write into its command line, so it gets the string's own buffer and
        // not a literal. The quotes keep a folder with spaces in one piece.
        std::wstring command = L"\"" + (root_ / L"Vigilo.exe") + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, root_.Path().c_str(),
                            &startup, &agent_))
            return false;
        // The process exists well before its pipe does, so this polls up to 100 times, 100 ms
        // apart: about ten seconds. On giving up the agent stays in agent_, and the destructor
        // ends it.
        for (int i = 0; i < 100; ++i) {
            if (Served())
                return true;
            Sleep(100);
        }
        return false;
    }
    // Harmless without an agent and when called twice, because the handle is null before a start
    // and cleared after the end.
    void EndAgent()
    {
        if (agent_.hProcess) {
            TerminateProcess(agent_.hProcess, 1);
            // TerminateProcess returns before the process is gone. Waiting makes sure its files
            // are released before the folder is removed.
            WaitForSingleObject(agent_.hProcess, 10000);
            CloseHandle(agent_.hProcess);
            CloseHandle(agent_.hThread);
            agent_ = PROCESS_INFORMATION{};
        }
    }
    bool Served() const
    {
        // A pipe whose instances are all busy makes the wait fail too, but with another error. So
        // only "file not found" counts as unserved. The 0 selects the pipe's own default time-out,
        // not an immediate return; a pipe that does not exist fails at once.
        return WaitNamedPipeW(Pipe().c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND;
    }
    std::wstring Pipe() const { return L"\\\\.\\pipe\\" + channel; }
    std::wstring Root() const { return root_.Path(); }

    std::wstring channel;

private:
    testsupport::ScopedTempDir root_;
    PROCESS_INFORMATION agent_{};
};

// All three stay empty when the report lacks the check, so a comparison with "ok" or "fail" then
// fails with the report printed.
struct Verdict {
    std::string verdict;
    std::string detail;
    std::string action;
};

// One check of the JSON report (details as escaped in the JSON text).
Verdict Find(const std::string& report, const std::string& check)
{
    Verdict found;
    // Matches text instead of parsing JSON, so it relies on the report having no spaces and on the
    // order check, verdict, detail, action. The closing quote after the name makes the whole name
    // match.
    const std::string head = "{\"check\":\"" + check + "\",\"verdict\":\"";
    size_t at = report.find(head);
    if (at == std::string::npos)
        return found;
    at += head.size();
    // Cuts the text up to the next delimiter and moves on behind it, so the calls below must
    // follow the report's order. From fail","detail":"not found","action":"... the first call
    // returns fail and leaves the position at "not found".
    auto field = [&](const char* next) {
        const size_t end = report.find(next, at);
        std::string value = report.substr(at, end - at);
        at = end + std::string(next).size();
        return value;
    };
    found.verdict = field("\",\"detail\":\"");
    found.detail = field("\",\"action\":\"");
    found.action = field("\"}");
    return found;
}

struct BrokenCase {
    const char* name;
    // A std::function rather than a function pointer, because the squatting case captures a local
    // variable.
    std::function<void(Suite&)> breakIt;
    const char* check;
    const char* detail;  // a part of the failing check's detail
    const char* roundTrip;  // the check's verdict afterwards
};

// Each case breaks a fresh suite in one way. Five of them stop the round trip, which is then
// skipped; without Texts.ini the diagnosis fails as a whole, yet the round trip still succeeds.
TEST(ModhostDiagnose, FailsEachBrokenInstallationWithItsReasonAndWhatToDo)
{
    // Kept outside the table because the pipe has to stay open after breakIt returns, until the
    // diagnosis has seen it.
    HANDLE squatter = INVALID_HANDLE_VALUE;
    const BrokenCase cases[] = {
        {"unsigned library", [](Suite& s) { s.UseIpcFixture("unsigned"); }, "IPC library", "not signed", "skip"},
        {"library changed after signing", [](Suite& s) { s.UseIpcFixture("tampered"); }, "IPC library",
         "changed after signing", "skip"},
        {"library of another publisher", [](Suite& s) { s.UseIpcFixture("untrusted"); }, "IPC library",
         "not a trusted publisher", "skip"},
        {"missing agent", [](Suite& s) { s.Remove(L"Vigilo.exe"); }, "agent", "not found", "skip"},
        {"channel squatted",
         [&](Suite& s) {
             // This test process owns the pipe, so the detail is expected to name the test's own
             // executable as the one serving the channel.
             squatter = CreateNamedPipeW(s.Pipe().c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4, 4096, 4096, 0,
                                         nullptr);
         },
         "channel", "tools_modhost_diagnose.exe", "skip"},
        {"missing Texts.ini", [](Suite& s) { s.Remove(L"language\\Texts.ini"); }, "Texts.ini", "not found", "ok"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Suite suite;
        c.breakIt(suite);
        const testsupport::ProcessRun run = suite.Diagnose();
        // Closed before Served() below, which would otherwise find this pipe, and before the
        // ASSERT, which leaves the test at once. The reset keeps the next case from closing the
        // handle again.
        if (squatter != INVALID_HANDLE_VALUE) {
            CloseHandle(squatter);
            squatter = INVALID_HANDLE_VALUE;
        }
        ASSERT_TRUE(run.ended) << run.output;
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_NE(run.output.find("\"ok\":false"), std::string::npos) << run.output;
        const Verdict failed = Find(run.output, c.check);
        EXPECT_EQ(failed.verdict, "fail") << run.output;
        EXPECT_NE(failed.detail.find(c.detail), std::string::npos) << failed.detail;
        EXPECT_FALSE(failed.action.empty()) << run.output;
        EXPECT_EQ(Find(run.output, "check").verdict, c.roundTrip) << run.output;
        // An agent the diagnosis started is ended again.
        EXPECT_FALSE(suite.Served()) << run.output;
    }
}

// UTF-8 configuration files are read as UTF-8 by the module and the IPC
// library alike: a non-ASCII channel is served and answered.
TEST(ModhostDiagnose, AUtf8InstallCfgWithANonAsciiChannelIsSound)
{
    Suite suite;
    // The two escaped bytes are "ä" in UTF-8. The letter after them is no hexadecimal digit, so
    // the second escape ends where it should.
    suite.WriteInstallCfg("[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=Kan\xC3\xA4l" +
                          Narrow(suite.channel) + "\r\n");
    const testsupport::ProcessRun run = suite.Diagnose();
    const Verdict file = Find(run.output, "install.cfg");
    EXPECT_EQ(file.verdict, "ok") << run.output;
    EXPECT_NE(file.detail.find("UTF-8 without byte-order mark"), std::string::npos) << file.detail;
    EXPECT_NE(file.detail.find("Kan\xC3\xA4l"), std::string::npos) << file.detail;
    EXPECT_EQ(Find(run.output, "check").verdict, "ok") << run.output;
    EXPECT_FALSE(suite.Served()) << run.output;
}

// The verdict on install.cfg's encoding is the module's own reader's: files
// it decodes itself, and UTF-16 without its mark, which it leaves to the
// platform; in each the channel is the one the round trip reaches.
TEST(ModhostDiagnose, JudgesEachEncodingAsTheModuleReadsIt)
{
    // Each case re-encodes the same ASCII text. In the first, the zero bytes stand right behind
    // "[install]", which is nine characters long, and at the very end.
    const struct {
        const char* name;
        std::string (*bytes)(const std::string& text);
        const char* detail;
    } cases[] = {
        {"UTF-8 with its mark and zero bytes",
         [](const std::string& text) { return "\xEF\xBB\xBF" + text.substr(0, 9) + '\0' + text.substr(9) + '\0'; },
         "UTF-8 with byte-order mark"},
        {"UTF-16 BE with its mark",
         [](const std::string& text) {
             // High byte first: "[" becomes 00 5B. A zero high byte is right only because the text
             // is ASCII.
             std::string bytes = "\xFE\xFF";
             for (char c : text)
                 bytes += std::string(1, '\0') + c;
             return bytes;
         },
         "UTF-16 BE with byte-order mark"},
        {"UTF-16 LE without its mark",
         [](const std::string& text) {
             // Low byte first: "[" becomes 5B 00, with nothing in front to tell the encoding.
             std::string bytes;
             for (char c : text)
                 bytes += std::string(1, c) + '\0';
             return bytes;
         },
         "UTF-16 without byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Suite suite;
        suite.WriteInstallCfg(c.bytes("[install]\r\nLanguage=en_II\r\nRegKey=Workbench\r\n[ipc]\r\nServiceChannelName=" +
                                      Narrow(suite.channel) + "\r\n"));
        const testsupport::ProcessRun run = suite.Diagnose();
        ASSERT_TRUE(run.ended) << run.output;
        const Verdict file = Find(run.output, "install.cfg");
        EXPECT_EQ(file.verdict, "ok") << run.output;
        EXPECT_NE(file.detail.find(c.detail), std::string::npos) << file.detail;
        // An "ok" here shows that the channel name survived the decoding, since the round trip has
        // to reach the agent through it.
        EXPECT_EQ(Find(run.output, "check").verdict, "ok") << run.output;
        EXPECT_FALSE(suite.Served()) << run.output;
    }
}

TEST(ModhostDiagnose, QuotesTheModulesLogWhenItRefusesTheLibrary)
{
    Suite suite;
    suite.UseIpcFixture("unsigned");
    const testsupport::ProcessRun run = suite.Diagnose();
    const Verdict library = Find(run.output, "IPC library");
    // The log lines are quoted inside the check's detail, so the reason can be read from the
    // report alone.
    EXPECT_NE(library.detail.find("log: ERROR: FATAL - Not trusted"), std::string::npos) << library.detail;
    EXPECT_NE(library.detail.find("IPCLoader: Could not load IPC-library at"), std::string::npos) << library.detail;
}

TEST(ModhostDiagnose, PrintsOneLinePerCheckWithVerdictAndAction)
{
    Suite suite;
    suite.Remove(L"Vigilo.exe");
    const testsupport::ProcessRun run = suite.Diagnose(L"");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    // The leading line break ties each text to the start of a line, and the padding is part of the
    // format. With the agent missing, the checks before it still pass, the channel and agent start
    // are only informative, and both round trips are skipped.
    for (const char* line : {"\nok    layout:", "\nok    install.cfg:", "\nok    product.cfg:", "\nok    Texts.ini:",
                             "\nok    IPC library:", "\nFAIL  agent:", "\ninfo  channel:", "\ninfo  agent start:",
                             "\nskip  check:", "\nskip  progress query:"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " in " << run.output;
    EXPECT_NE(run.output.find("-> install Vigilo.exe in the suite's folder"), std::string::npos) << run.output;
}

TEST(ModhostDiagnose, ASoundSuiteStartsItsAgentForTheRoundTripsAndEndsIt)
{
    Suite suite;
    const testsupport::ProcessRun run = suite.Diagnose();
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("\"ok\":true"), std::string::npos) << run.output;
    for (const char* check : {"layout", "install.cfg", "product.cfg", "Texts.ini", "IPC library"})
        EXPECT_EQ(Find(run.output, check).verdict, "ok") << check << " in " << run.output;
    // Details are compared as they stand in the JSON text: a quote appears there as \" and a
    // backslash as \\, and each of these is escaped once more for C++. The registry key ends in
    // the RegKey value of the staged install.cfg.
    EXPECT_NE(Find(run.output, "install.cfg").detail.find("channel \\\"" + Narrow(suite.channel) +
                                                          "\\\", language \\\"en_II\\\", registry key "
                                                          "\\\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Trevamo\\\\Workbench"),
              std::string::npos)
        << run.output;
    EXPECT_NE(Find(run.output, "Texts.ini").detail.find("title \\\"Remote maintenance check\\\""), std::string::npos);
    EXPECT_NE(Find(run.output, "IPC library").detail.find("signer \\\"fixture trevamo code signing\\\""),
              std::string::npos);
    EXPECT_NE(Find(run.output, "channel").detail.find("nobody serves it"), std::string::npos) << run.output;
    EXPECT_NE(Find(run.output, "agent start").detail.find("Trevamo Workbench (Vigilo.exe)"), std::string::npos);
    const Verdict check = Find(run.output, "check");
    EXPECT_EQ(check.verdict, "ok") << run.output;
    EXPECT_NE(check.detail.find("result level 2, \\\"2 problems found\\\" (agent started"), std::string::npos)
        << check.detail;
    const Verdict progress = Find(run.output, "progress query");
    EXPECT_EQ(progress.verdict, "ok") << run.output;
    // Position 0 means the detail starts with these words.
    EXPECT_EQ(progress.detail.find("answered in "), 0u) << progress.detail;
    // The check went through the agent, the progress query during it.
    const std::string requests = testsupport::ReadFileBytes(suite.Root() + L"\\requests.log");
    EXPECT_NE(requests.find("\"ModuleRequest\":1"), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"ModuleRequest\":5"), std::string::npos) << requests;
    EXPECT_FALSE(suite.Served());
}

TEST(ModhostDiagnose, NamesTheSuitesAgentServingTheChannelAndLeavesItRunning)
{
    Suite suite;
    // Started before the diagnosis and required to be up, since otherwise the diagnosis would find
    // the channel free and start an agent itself.
    ASSERT_TRUE(suite.StartAgent());
    const testsupport::ProcessRun run = suite.Diagnose();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const Verdict channel = Find(run.output, "channel");
    EXPECT_EQ(channel.verdict, "ok") << run.output;
    EXPECT_NE(channel.detail.find("Vigilo.exe\\\""), std::string::npos) << channel.detail;
    EXPECT_NE(channel.detail.find("the suite's agent"), std::string::npos) << channel.detail;
    const Verdict check = Find(run.output, "check");
    EXPECT_EQ(check.verdict, "ok") << run.output;
    // The counterpart of the sound suite's test: the remark must be absent, because the running
    // agent was used.
    EXPECT_EQ(check.detail.find("agent started"), std::string::npos) << check.detail;
    EXPECT_TRUE(suite.Served());
}

TEST(ModhostDiagnose, JudgesAnotherFolderAndRefusesBadArguments)
{
    Suite suite;
    suite.Remove(L"Vigilo.exe");
    // Here the host comes from the build's folder and the suite is named as an argument. The
    // layout is then "warn", where the suite's own host reports "ok".
    const testsupport::ProcessRun other = testsupport::RunCaptured(
        L"\"" + BinFile(L"modhost.exe") + L"\" --diagnose \"" + suite.Root() + L"\" --json");
    EXPECT_EQ(other.exitCode, 1u) << other.output;
    EXPECT_EQ(Find(other.output, "agent").verdict, "fail") << other.output;
    EXPECT_EQ(Find(other.output, "layout").verdict, "warn") << other.output;
    const testsupport::ProcessRun bad =
        testsupport::RunCaptured(L"\"" + BinFile(L"modhost.exe") + L"\" --diagnose one two");
    // Exit code 2 is for arguments that cannot be used, apart from 1 for a diagnosis that found a
    // failure and 0 for a sound suite.
    EXPECT_EQ(bad.exitCode, 2u) << bad.output;
}

}  // namespace
