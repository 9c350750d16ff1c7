// The code for systems older than the one the tests run on. Wine offers
// the newer functions whatever version it reports, so the test build's
// switch (CORVID_TEST_ABSENT in the environment of the process under test)
// takes them as missing; each case runs the built files with and without it
// and shows the older system's path and its result.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AgentSuite.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/StagedSuite.h"
#include "support/Thread.h"

namespace {

using testsupport::AgentSuite;
using testsupport::StagedSuite;

// The switch for the processes this one starts from now until the end of
// the scope. This process itself calls nothing that reads it.
class Absent {
public:
    explicit Absent(const wchar_t* names) { SetEnvironmentVariableW(L"CORVID_TEST_ABSENT", names); }
    ~Absent() { SetEnvironmentVariableW(L"CORVID_TEST_ABSENT", nullptr); }
    Absent(const Absent&) = delete;
    Absent& operator=(const Absent&) = delete;
};

std::vector<std::string> AskProbe(const StagedSuite& suite, const wchar_t* absent,
                                  const std::vector<std::wstring>& queries)
{
    Absent scope(absent);
    return suite.Ask(queries);
}

// The module's own platform answers: the newer query refused, the older
// system's rule answers.
TEST(Fallbacks, PlatformAnswersFollowTheOlderSystemsRules)
{
    const struct {
        const wchar_t* absent;
        const wchar_t* query;
        const char* expected;
        const char* why;
    } cases[] = {
        // No workstation query: the version is unknown, which counts as
        // older than 2000 and older than Vista alike.
        {L"NetWkstaGetInfo", L"platform", "unknown", "workstation query missing"},
        {L"netapi32.dll", L"platform", "unknown", "network library missing"},
        {L"", L"platform", "500 6", "as Wine reports Windows 7"},
        // The token's elevation cannot be read: not elevated.
        {L"TokenElevation", L"elevated", "0", "elevation unreadable"},
        {L"", L"elevated", "1", "as Wine reports every process"},
        // Not a member of Backup Operators, unless membership cannot be
        // tested at all: then the caller is not held back.
        {L"CheckTokenMembership", L"member|551", "1", "membership test missing"},
        {L"advapi32.dll", L"member|551", "1", "security library missing"},
        {L"", L"member|551", "0", "the platform's answer"},
        // Older systems decide by membership of Administrators.
        {L"NetWkstaGetInfo", L"elevated", "1", "version unknown: Administrators member"},
        {L"NetWkstaGetInfo,CheckTokenMembership", L"elevated", "1", "version unknown, no membership test"},
    };
    StagedSuite suite;
    for (const auto& c : cases) {
        const std::vector<std::string> answers = AskProbe(suite, c.absent, {c.query});
        ASSERT_EQ(answers.size(), 1u) << c.why;
        EXPECT_EQ(answers[0], c.expected) << testsupport::Narrow(c.query) << " with [" << testsupport::Narrow(c.absent)
                                          << "] missing: " << c.why;
    }
}

// _vscwprintf, _wcstoi64 and _wcstoui64 came after the runtime of Windows
// 2000: without them the module's own versions answer, exactly as the
// runtime's do.
TEST(Fallbacks, WithoutTheNewerRuntimeFunctionsTheOwnVersionsAnswerTheSame)
{
    const struct {
        const wchar_t* query;
        std::string expected;
    } cases[] = {
        {L"format|1000", "7:" + std::string(1000, 'x') + ":-9007199254740993"},
        {L"int64|-9223372036854775808x", "-9223372036854775808 rest=x"},
        {L"int64|9223372036854775808", "9223372036854775807 rest= range"},
        {L"int64|0x7fffffffffffffff", "9223372036854775807 rest="},
        {L"uint64|18446744073709551615", "18446744073709551615 rest="},
        {L"uint64|18446744073709551616", "18446744073709551615 rest= range"},
        {L"uint64|-1", "18446744073709551615 rest="},
        {L"int64|  017 rest", "15 rest= rest"},
    };
    std::vector<std::wstring> queries;
    for (const auto& c : cases)
        queries.push_back(c.query);
    StagedSuite suite;
    const std::vector<std::string> own = AskProbe(suite, L"_vscwprintf,_wcstoi64,_wcstoui64", queries);
    const std::vector<std::string> runtime = AskProbe(suite, L"", queries);
    ASSERT_EQ(own.size(), queries.size());
    ASSERT_EQ(runtime.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(own[i], cases[i].expected) << testsupport::Narrow(cases[i].query) << ", own version";
        EXPECT_EQ(runtime[i], cases[i].expected) << testsupport::Narrow(cases[i].query) << ", the runtime's";
    }
}

// Shell items of paths come with Vista: without them an item has no
// display name, and nothing else is asked of the shell.
TEST(Fallbacks, WithoutShellItemsAnItemHasNoDisplayName)
{
    StagedSuite suite;
    suite.WriteAnsi(L"host\\Shown Name.txt", {"x"});
    const std::wstring query = L"displayname|" + suite.HostDir() + L"\\Shown Name.txt";
    for (const wchar_t* absent : {L"SHCreateItemFromIDList", L"ILCreateFromPathW", L"shell32.dll"}) {
        const std::vector<std::string> answers = AskProbe(suite, absent, {query});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], "") << "[" << testsupport::Narrow(absent) << "] missing";
    }
    const std::vector<std::string> present = AskProbe(suite, L"", {query});
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].rfind("Shown Name", 0), 0u) << present[0];
}

// The invariant locale came with XP: refused, names still compare without
// regard to case (the product and edition names of install.cfg here).
TEST(Fallbacks, WithoutTheInvariantLocaleNamesStillCompareWithoutCase)
{
    const struct {
        const char* product;
        const char* edition;
        const char* expected;
    } cases[] = {
        {"BRISK", "", "Two"}, {"Scour", "", "Three"}, {"x", "WARD_wb", "Four"},
        {"brisks", "", "One"}, {"scou", "", "One"}, {"other", "wb_wb", "One"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " / " + c.edition);
        StagedSuite suite;
        suite.WriteAnsi(L"host\\install.cfg",
                        {"[install]", std::string("trevaproduct=") + c.product, std::string("Module=") + c.edition});
        suite.WriteAnsi(L"host\\product.cfg", {"[install]", "pro1=One", "pro2=Two", "pro3=Three", "pro4=Four"});
        for (const wchar_t* absent : {L"LOCALE_INVARIANT", L""}) {
            const std::vector<std::string> answers = AskProbe(suite, absent, {L"prosilver"});
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0], c.expected) << "[" << testsupport::Narrow(absent) << "] missing";
        }
    }
}

// A suite as installed with modhost.exe beside the agent, on a channel of
// its own; the agent answers quickly.
class ModhostSuite {
public:
    ModhostSuite() : suite_(L"fallback")
    {
        for (const wchar_t* file : {L"modhost.exe", L"ExceptionHandler32.dll", L"ShLogger.dll", L"ShStyler.dll"})
            testsupport::CopyFileTo(testsupport::BinFile(file), suite_ / file);
        suite_.WriteScenario("[]", 200);
    }

    AgentSuite& Suite() { return suite_; }

    testsupport::ProcessRun Run(const wchar_t* absent, const std::wstring& arguments)
    {
        Absent scope(absent);
        testsupport::ProcessRun run =
            testsupport::RunCaptured(L"\"" + (suite_ / L"modhost.exe") + L"\" " + arguments, suite_.Root(), 60000);
        EXPECT_TRUE(run.started && run.ended) << "modhost.exe " << testsupport::Narrow(arguments)
                                              << " did not start or did not end within 60 s";
        return run;
    }

    testsupport::ProcessRun Check(const wchar_t* absent)
    {
        return Run(absent, L"modules\\CorvidRemote\\CorvidRemoteModule.dll --check");
    }

private:
    AgentSuite suite_;
};

bool Has(const testsupport::ProcessRun& run, const char* text)
{
    return run.output.find(text) != std::string::npos;
}

// A program of another user serving the suite's channel: its pipe is owned
// by the Users group. It counts what reaches it.
class ForeignServer {
public:
    explicit ForeignServer(const std::wstring& channel) : name_(L"\\\\.\\pipe\\" + channel)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:P(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                  nullptr))
            return;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        pipe_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                     1, 8192, 8192, 0, &attributes));
        LocalFree(descriptor);
        if (pipe_)
            thread_.reset(CreateThread(nullptr, 0, &ForeignServer::Serve, this, 0, nullptr));
    }

    ~ForeignServer()
    {
        stop_ = 1;
        // Wakes a ConnectNamedPipe still waiting.
        win::UniqueHandle wake(
            CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (thread_ && WaitForSingleObject(thread_.get(), 10000) != WAIT_OBJECT_0)
            TerminateThread(thread_.get(), 1);
    }

    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    bool Serving() const { return static_cast<bool>(thread_); }
    LONG Connections() const { return connections_; }
    LONG BytesReceived() const { return bytes_; }

private:
    static DWORD WINAPI Serve(void* self)
    {
        auto* server = static_cast<ForeignServer*>(self);
        while (!server->stop_) {
            if (!ConnectNamedPipe(server->pipe_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                break;
            if (server->stop_)
                break;
            InterlockedIncrement(&server->connections_);
            // The client decides within its own bound; whatever it writes
            // meanwhile arrives here.
            for (int i = 0; i < 20; ++i) {
                DWORD available = 0;
                if (!PeekNamedPipe(server->pipe_.get(), nullptr, 0, nullptr, &available, nullptr))
                    break;
                if (available > 0) {
                    InterlockedExchangeAdd(&server->bytes_, static_cast<LONG>(available));
                    break;
                }
                Sleep(50);
            }
            DisconnectNamedPipe(server->pipe_.get());
        }
        return 0;
    }

    std::wstring name_;
    win::UniqueHandle pipe_;
    win::UniqueHandle thread_;
    volatile LONG stop_ = 0;
    volatile LONG connections_ = 0;
    volatile LONG bytes_ = 0;
};

// Before Vista the system does not name a pipe's server: the pipe's owner
// is judged instead. Another user's pipe gets no request.
TEST(Fallbacks, WithoutTheServerProcessIdAPipeOfAnotherUserGetsNoRequest)
{
    for (const wchar_t* absent : {L"GetNamedPipeServerProcessId", L""}) {
        SCOPED_TRACE(testsupport::Narrow(absent));
        ModhostSuite suite;
        ForeignServer foreign(suite.Suite().channel);
        ASSERT_TRUE(foreign.Serving());
        const testsupport::ProcessRun run = suite.Check(absent);
        EXPECT_TRUE(Has(run, "Ran locally")) << run.output;
        EXPECT_FALSE(Has(run, "Answered by the agent")) << run.output;
        EXPECT_GE(foreign.Connections(), 1) << "the module never reached the channel";
        EXPECT_EQ(foreign.BytesReceived(), 0) << "a request went to the other user's program";
    }
}

// The suite's own agent passes every older path: judged by its pipe's owner,
// opened with the older right, its image read by the older function.
TEST(Fallbacks, TheSuitesAgentIsAcceptedOnEveryOlderPath)
{
    for (const wchar_t* absent : {L"GetNamedPipeServerProcessId", L"PROCESS_QUERY_LIMITED_INFORMATION",
                                  L"GetNamedPipeServerProcessId,QueryFullProcessImageNameW", L"psapi.dll", L""}) {
        SCOPED_TRACE(testsupport::Narrow(absent));
        ModhostSuite suite;
        ASSERT_TRUE(suite.Suite().StartAgent());
        const testsupport::ProcessRun run = suite.Check(absent);
        EXPECT_TRUE(Has(run, "Answered by the agent")) << run.output;
        EXPECT_TRUE(Has(run, "Result text:    2 problems found")) << run.output;
        EXPECT_EQ(AgentSuite::Count(suite.Suite().LoggedTypes(), 1), 1) << "the check reached the agent once";
    }
}

// With the version unknown the module takes the path of a system older
// than Vista yet not the Run key: the scheduled task, then the program
// file without "runas"; the rights rule of older systems lets the request
// go to the agent. (The start under each real version's path is shown by
// tools_old_windows; a start here would race the start bound under the
// load of the whole test run.)
TEST(Fallbacks, WithTheVersionUnknownTheStartPathHasNoRunasAndTheAgentAnswers)
{
    ModhostSuite suite;
    const testsupport::ProcessRun unknown = suite.Run(L"NetWkstaGetInfo", L"--diagnose");
    EXPECT_TRUE(Has(unknown, "platform version unknown: the scheduled task")) << unknown.output;
    EXPECT_FALSE(Has(unknown, "runas")) << unknown.output;
    const testsupport::ProcessRun known = suite.Run(L"", L"--diagnose");
    EXPECT_TRUE(Has(known, "platform 500 version 6: the scheduled task")) << known.output;
    EXPECT_TRUE(Has(known, "with the \"runas\" verb")) << known.output;

    ASSERT_TRUE(suite.Suite().StartAgent());
    const int before = AgentSuite::Count(suite.Suite().LoggedTypes(), 1);
    const testsupport::ProcessRun run = suite.Check(L"NetWkstaGetInfo");
    EXPECT_TRUE(Has(run, "Answered by the agent")) << run.output;
    EXPECT_EQ(AgentSuite::Count(suite.Suite().LoggedTypes(), 1), before + 1) << run.output;
}

// modhost's diagnosis on a system that does not name a pipe's server, or
// whose image query is missing, says so instead of judging the server.
TEST(Fallbacks, TheDiagnosisSaysWhatAnOlderSystemCannotTell)
{
    ModhostSuite suite;
    ASSERT_TRUE(suite.Suite().StartAgent());
    const struct {
        const wchar_t* absent;
        const char* expected;
    } cases[] = {
        {L"GetNamedPipeServerProcessId", "is served; this Windows does not tell by whom"},
        {L"QueryFullProcessImageNameW", "(image unreadable)"},
        {L"", ": the suite's agent"},
    };
    for (const auto& c : cases) {
        const testsupport::ProcessRun run = suite.Run(c.absent, L"--diagnose");
        EXPECT_TRUE(Has(run, c.expected)) << "[" << testsupport::Narrow(c.absent) << "] missing:\n" << run.output;
    }
}

}  // namespace
