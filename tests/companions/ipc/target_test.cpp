// How targets become pipe names and where the suite's channel name comes from.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "RelayIpc.h"

#include "Target.h"
#include "support/Paths.h"
#include "support/TempDir.h"

namespace {

// Checks the two steps that lead to a pipe path. ResolveTarget turns a target, the suite's channel
// name and a list of local host names into a path, or into nothing when the target is refused.
// ChannelFromInstallCfg takes that channel name from a list of folders, and InstallCfgFolders
// supplies the real list. The target tests share this fixed list, so their results don't depend on
// the machine, except for the one that asks Windows for the computer's name.
const std::vector<std::wstring> kLocal = {L"127.0.0.1", L"localhost", L"::1", L".", L"MYPC", L"mypc.example.org"};

TEST(Targets, MapToPipes)
{
    struct Case {
        const wchar_t* target;
        const wchar_t* pipe;
    };
    // Local names match in any case, but a channel keeps the caller's spelling: "suite" gives
    // \\.\pipe\suite. A lone name becomes a host only behind two backslashes, and then gets the
    // suite's channel.
    const Case cases[] = {
        {L"", L"\\\\.\\pipe\\Suite"},
        {L"127.0.0.1", L"\\\\.\\pipe\\Suite"},
        {L"LOCALHOST", L"\\\\.\\pipe\\Suite"},
        {L"::1", L"\\\\.\\pipe\\Suite"},
        {L"mypc", L"\\\\.\\pipe\\Suite"},
        {L"MyPC.Example.Org", L"\\\\.\\pipe\\Suite"},
        {L"suite", L"\\\\.\\pipe\\suite"},
        // A plain name is a channel here, never a host.
        {L"OtherPC", L"\\\\.\\pipe\\OtherPC"},
        {L"192.168.1.7", L"\\\\.\\pipe\\192.168.1.7"},
        {L"server.example.org", L"\\\\.\\pipe\\server.example.org"},
        {L"Chan with spaces", L"\\\\.\\pipe\\Chan with spaces"},
        {L"192.168.1.7\\Chan", L"\\\\192.168.1.7\\pipe\\Chan"},
        {L"\\\\OtherPC", L"\\\\OtherPC\\pipe\\Suite"},
        {L"OtherPC\\Chan", L"\\\\OtherPC\\pipe\\Chan"},
        {L"\\\\OtherPC\\Chan", L"\\\\OtherPC\\pipe\\Chan"},
        {L"\\\\OtherPC\\pipe\\Chan", L"\\\\OtherPC\\pipe\\Chan"},
        {L".\\Chan", L"\\\\.\\pipe\\Chan"},
        {L"\\\\.\\pipe\\Chan", L"\\\\.\\pipe\\Chan"},
        {L"MYPC\\Chan", L"\\\\.\\pipe\\Chan"},
        {L"localhost\\Chan with spaces", L"\\\\.\\pipe\\Chan with spaces"},
    };
    for (const auto& c : cases) {
        auto pipe = rly::ResolveTarget(c.target, L"Suite", kLocal);
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(pipe.has_value()) << testsupport::Narrow(c.target);
        EXPECT_EQ(*pipe, c.pipe) << testsupport::Narrow(c.target);
    }
}

TEST(Targets, ThatNameNoValidChannelAreRefused)
{
    // "fe80::1" fails although "::1" passes, because only the latter is in kLocal. Spaces are
    // refused in a host but allowed in a channel, and "host\" doesn't fall back to the suite's
    // channel.
    const std::wstring refused[] = {
        L"fe80::1",         L"bad host\\Chan",     L"host/other", L"\\\\",       L"\\\\\\Chan", L"host\\",
        L"host\\a\\b",      L"host\\a/b",    L"host\\pipe\\", L"\\\\host\\pipe\\",
        L"host\\" + std::wstring(RLY_MAX_CHANNEL_CHARS + 1, L'c'), std::wstring(RLY_MAX_CHANNEL_CHARS + 1, L'h'),
        // No climbing out of the pipe namespace, no drive or stream syntax.
        L"..",              L"..\\Chan",   L"\\\\..\\pipe\\Chan", L".\\..",     L".\\.",
        L"host\\..",       L"host\\a..b",  L"a:b",           L"host\\a:b", L".host\\Chan",
        L"a/b",             L"tab\there",
    };
    for (const auto& target : refused)
        EXPECT_FALSE(rly::ResolveTarget(target, L"Suite", kLocal).has_value()) << testsupport::Narrow(target);
}

TEST(Targets, ANamedChannelNeedsNoSuiteChannel)
{
    EXPECT_EQ(*rly::ResolveTarget(L".\\Chan", L"", kLocal), L"\\\\.\\pipe\\Chan");
    EXPECT_EQ(*rly::ResolveTarget(L"Chan", L"", kLocal), L"\\\\.\\pipe\\Chan");
    // These targets name no channel themselves, so an empty suite channel leaves nothing to put
    // behind \pipe\.
    for (const wchar_t* target : {L"", L".", L"localhost", L"\\\\OtherPC"})
        EXPECT_FALSE(rly::ResolveTarget(target, L"", kLocal).has_value()) << testsupport::Narrow(target);
}

TEST(Targets, TheLongestChannelNameIsAccepted)
{
    // With the refused RLY_MAX_CHANNEL_CHARS + 1 above, this fixes the limit as inclusive; the
    // ".\" in front doesn't count towards it.
    const std::wstring longest(RLY_MAX_CHANNEL_CHARS, L'c');
    EXPECT_EQ(*rly::ResolveTarget(L".\\" + longest, L"Suite", kLocal), L"\\\\.\\pipe\\" + longest);
}

TEST(Targets, LocalNamesIncludeThisComputer)
{
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer size, so it must include the terminator that MAX_COMPUTERNAME_LENGTH
    // leaves out.
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &length));
    auto names = rly::LocalHostNames();
    EXPECT_NE(std::find(names.begin(), names.end(), std::wstring(computer)), names.end());
    // If the name weren't recognised as local, it would be taken as a plain channel and end the
    // path in place of "Suite".
    EXPECT_EQ(*rly::ResolveTarget(computer, L"Suite", names), L"\\\\.\\pipe\\Suite");
}

TEST(SuiteChannel, FirstInstallCfgFoundDecides)
{
    testsupport::ScopedTempDir dir(L"rlycfg");
    // The trailing backslash matches the form InstallCfgFolders returns.
    auto folder = [&](const wchar_t* name) { return dir / name + L"\\"; };
    testsupport::WriteFileBytes(dir / L"a\\install.cfg", "[ipc]\r\nServiceChannelName=FromA\r\n");
    testsupport::WriteFileBytes(dir / L"b\\install.cfg", "[ipc]\r\nServiceChannelName=FromB\r\n");
    testsupport::WriteFileBytes(dir / L"empty\\install.cfg", "[install]\r\nLanguage=de\r\n");
    testsupport::WriteFileBytes(dir / L"bad\\install.cfg", "[ipc]\r\nServiceChannelName=not\\valid\r\n");
    testsupport::WriteFileBytes(dir / L"dots\\install.cfg", "[ipc]\r\nServiceChannelName=..\r\n");
    // A folder without the file lets the search go on, whereas "empty" has a file without the key,
    // which ends it with the default channel.
    testsupport::MakeDirs(dir / L"nothing");

    struct Case {
        std::vector<std::wstring> folders;
        std::wstring expected;
    };
    const Case cases[] = {
        {{folder(L"nothing"), folder(L"a"), folder(L"b")}, L"FromA"},
        {{folder(L"b"), folder(L"a")}, L"FromB"},
        {{L"", folder(L"a")}, L"FromA"},
        {{folder(L"empty"), folder(L"a")}, RLY_DEFAULT_CHANNEL},
        // The first file decides even when its value is no plain name:
        // then there is no channel at all, rather than some other one.
        {{folder(L"bad"), folder(L"a")}, L""},
        {{folder(L"dots")}, L""},
        {{folder(L"nothing")}, RLY_DEFAULT_CHANNEL},
        {{}, RLY_DEFAULT_CHANNEL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rly::ChannelFromInstallCfg(c.folders), c.expected);
}

TEST(SuiteChannel, SearchRunsFromTheHostProgramToTwoFoldersAboveTheLibrary)
{
    auto folders = rly::InstallCfgFolders();
    // Guards the indexing below.
    ASSERT_EQ(folders.size(), 4u);
    std::wstring exeFolder = testsupport::ExeDir() + L"\\";
    EXPECT_EQ(folders[0], exeFolder);
    // Linked into this test, "the library" is the test program itself.
    EXPECT_EQ(folders[1], exeFolder);
    std::wstring parent = exeFolder.substr(0, exeFolder.find_last_of(L'\\', exeFolder.size() - 2) + 1);
    EXPECT_EQ(folders[2], parent);
    std::wstring grandparent = parent.substr(0, parent.find_last_of(L'\\', parent.size() - 2) + 1);
    EXPECT_EQ(folders[3], grandparent);
}

}  // namespace
