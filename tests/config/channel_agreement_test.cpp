// Damaged and non-ASCII install.cfg files, each read by the module (its
// request, with no target, goes to the channel it read) and by the IPC
// library on its own (rly_ipc32.dll's client sent to no target resolves the
// channel from install.cfg itself): both must find the same channel, or
// both none.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RelayIpc.h"
#include "support/AgentSuite.h"
#include "win/Unique.h"

using testsupport::AgentSuite;
using testsupport::HostProgress;

namespace {

std::string Encoded(UINT codePage, const std::wstring& text)
{
    const int size = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

std::string Utf8(const std::wstring& text)
{
    return Encoded(CP_UTF8, text);
}

std::string Utf16Le(const std::wstring& text)
{
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

// The library's own resolution: a progress query sent to no target, through
// the suite's rly_ipc32.dll loaded in this process. True when the agent
// answered.
bool LibraryReachesTheAgent(const AgentSuite& suite)
{
    win::UniqueModule library(LoadLibraryW(suite.IpcLibrary().c_str()));
    if (!library)
        return false;
    auto create = reinterpret_cast<RelayCreateClientFn>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), "CreateClientInstance")));
    auto destroy = reinterpret_cast<RelayDestroyClientFn>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), "DestroyClientInstance")));
    if (!create || !destroy)
        return false;
    RelayClient* client = create();
    if (!client)
        return false;
    const std::string request = R"({"ModuleRequest":5,"ModuleIdentificator":"agreement"})";
    std::vector<wchar_t> reply(4096, L'\0');
    uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
    const bool answered =
        client->SendRequest(L"", request.data(), static_cast<uint32_t>(request.size()), reply.data(), &size, 10000);
    destroy(client);
    return answered;
}

std::string AgentLog(const AgentSuite& suite)
{
    const std::wstring path = suite / L"requests.log";
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string()
                                                                       : testsupport::ReadFileBytes(path);
}

TEST(ChannelAgreement, TheModuleAndTheLibraryReadOneChannelFromEveryFile)
{
    using namespace std::string_literals;
    // served: the channel the agent is started on, from the suite's own
    // (ASCII, unique) one; file: install.cfg naming it, or naming no valid
    // channel when reachable is false.
    struct Case {
        const char* name;
        std::wstring (*served)(const std::wstring& base);
        std::string (*file)(const std::wstring& served);
        bool reachable;
    };
    auto same = [](const std::wstring& base) { return base; };
    const Case cases[] = {
        // Hostile first: zero bytes behind a UTF-8 mark are left out, so the
        // key and the value read whole.
        {"UTF-8 mark, zero bytes inside key and value", same,
         [](const std::wstring& ch) {
             return "\xEF\xBB\xBF[install]\r\nLanguage=en_II\r\n[ipc]\r\nService\0ChannelName="s +
                    Utf8(ch).insert(3, 1, '\0') + "\r\n";
         },
         true},
        {"UTF-8 mark, damaged bytes before the value",
         [](const std::wstring& base) { return base + L"\u00e4"; },
         [](const std::wstring& ch) {
             return "\xEF\xBB\xBF[ipc]\r\n; \xFF\xC3(\xED\xA0\x80 noise\r\nServiceChannelName=" + Utf8(ch) + "\r\n";
         },
         true},
        {"UTF-16 LE with its mark, non-ASCII channel",
         [](const std::wstring& base) { return base + L"Kan\u00e4l\u0416"; },
         [](const std::wstring& ch) {
             return Utf16Le(L"[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=" + ch + L"\r\n");
         },
         true},
        {"UTF-16 LE with its mark, a zero character inside the key", same,
         [](const std::wstring& ch) {
             return Utf16Le(std::wstring(L"[ipc]\r\nService\0ChannelName=", 27) + ch + L"\r\n");
         },
         true},
        {"UTF-8 without a mark, non-ASCII channel",
         [](const std::wstring& base) { return base + L"\u00fc\u20ac"; },
         [](const std::wstring& ch) { return "[ipc]\r\nServiceChannelName=" + Utf8(ch) + "\r\n"; },
         true},
        {"invalid UTF-8 without a mark: ANSI",
         [](const std::wstring& base) { return base + L"\u00e4"; },
         [](const std::wstring& ch) { return "[ipc]\r\n; \xC3(\r\nServiceChannelName=" + Encoded(CP_ACP, ch) + "\r\n"; },
         true},
        {"duplicate sections and keys: the first of each", same,
         [](const std::wstring& ch) {
             const std::string c = Utf8(ch);
             return "[ipc]\r\nOther=1\r\n servicechannelname = \"" + c + "\"\r\nServiceChannelName=" + c +
                    "Second\r\n[IPC]\r\nServiceChannelName=" + c + "Third\r\n";
         },
         true},
        {"an overlong value before the channel", same,
         [](const std::wstring& ch) {
             return "[ipc]\r\nNote=" + std::string(200000, 'n') + "\r\nServiceChannelName=" + Utf8(ch) + "\r\n";
         },
         true},
        {"an overlong channel: none", same,
         [](const std::wstring& ch) {
             return "[ipc]\r\nServiceChannelName=" + Utf8(ch) + std::string(300, 'c') + "\r\n";
         },
         false},
        {"a non-ASCII channel with a path in it: none", same,
         [](const std::wstring& ch) {
             return "\xEF\xBB\xBF[ipc]\r\nServiceChannelName=" + Utf8(ch + L"\u00e4\\..\\x") + "\r\n";
         },
         false},
        {"the channel only in a second section of the name: none of it", same,
         [](const std::wstring& ch) {
             return "[ipc]\r\nServiceChannelName=bad/name\r\n[ipc]\r\nServiceChannelName=" + Utf8(ch) + "\r\n";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Printed ahead, so that a run ended by the watchdog names its case.
        std::printf("case: %s\n", c.name);
        std::fflush(stdout);
        AgentSuite suite(L"agree");
        suite.WriteScenario("[]", 300);
        const std::wstring served = c.served(suite.channel);
        testsupport::WriteFileBytes(suite / L"install.cfg", c.file(served));
        ASSERT_TRUE(suite.StartAgent(served)) << "the agent serves the channel";

        // The library on its own.
        EXPECT_EQ(LibraryReachesTheAgent(suite), c.reachable) << "rly_ipc32.dll sent to no target";
        const std::string afterLibrary = AgentLog(suite);
        EXPECT_EQ(afterLibrary.find("\"ModuleRequest\":5") != std::string::npos, c.reachable)
            << "the library's request in the agent's log: " << afterLibrary;

        // The module, with no target: the channel it read.
        ASSERT_TRUE(suite.Load());
        HostProgress progress;
        CorvidModule* module = suite.NewModule(&progress);
        suite.check(module, nullptr, 0, 0);
        // Answered remotely (state 0, the agent's text), or the local check.
        EXPECT_EQ(AgentSuite::State(module), c.reachable ? 0 : 1);
        EXPECT_EQ(suite.Text(module), c.reachable ? L"2 problems found" : L"");
        suite.Unload();
        EXPECT_EQ(AgentSuite::Count(suite.LoggedTypes(), 1), c.reachable ? 1 : 0) << "the module's check request";
        suite.KillAgentsOfThisSuite();
    }
}

}  // namespace
