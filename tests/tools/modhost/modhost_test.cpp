// modhost.exe run as a separate process on the built module.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>

#include "support/Paths.h"
#include "support/TempDir.h"

namespace {

struct RunResult {
    DWORD exitCode = 0;
    std::string output;  // stdout and stderr together
};

RunResult RunModhost(const std::wstring& arguments, const std::wstring& exe = testsupport::BinFile(L"modhost.exe"),
                     const std::wstring& folder = std::wstring())
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    RunResult result;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        ADD_FAILURE() << "modhost.exe did not start: " << GetLastError();
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return result;
    }
    CloseHandle(writeEnd);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
        result.output.append(chunk, got);
    CloseHandle(readEnd);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return result;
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

// The demo's suite, staged as the demo stages it; the agent is not running
// before the check, so the module starts it.
TEST(Modhost, ChecksTheDemoSuiteThroughTheAgent)
{
    using testsupport::BinFile;
    using testsupport::CopyFileTo;
    using testsupport::SourceFile;
    testsupport::ScopedTempDir suite(L"demo");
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
    bool agentLeft = true;
    for (int i = 0; i < 50 && agentLeft; ++i) {
        agentLeft = false;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            agentLeft |= lstrcmpiW(entry.szExeFile, L"Vigilo.exe") == 0;
        CloseHandle(snapshot);
        if (agentLeft)
            Sleep(100);
    }
    EXPECT_FALSE(agentLeft);
}

}  // namespace
