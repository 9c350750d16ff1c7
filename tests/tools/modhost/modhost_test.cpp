// modhost.exe run as a separate process on the built module.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/Paths.h"

namespace {

struct RunResult {
    DWORD exitCode = 0;
    std::string output;  // stdout and stderr together
};

RunResult RunModhost(const std::wstring& arguments)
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
    std::wstring command = L"\"" + testsupport::BinFile(L"modhost.exe") + L"\" " + arguments;
    RunResult result;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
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

}  // namespace
