// How often the module's code opens the configuration and text files,
// counted from outside: the staged host patches the platform's CreateFileW
// for its whole process (the platform's own profile reads included).
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/StagedSuite.h"
#include "support/TempDir.h"
#include "win/Unique.h"

using testsupport::StagedSuite;

namespace {

// Gives the file a last-write time a day back, as an installed file has;
// a file written in the last seconds is read again on purpose.
void Age(const std::wstring& path)
{
    win::UniqueHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file) << testsupport::Narrow(path);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= 24ULL * 3600ULL * 10000000ULL;
    FILETIME dayAgo{time.LowPart, time.HighPart};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &dayAgo));
}

// "name=count;..." as the host prints it.
std::map<std::string, int> Counts(const std::string& answer)
{
    std::map<std::string, int> counts;
    std::istringstream items(answer);
    std::string item;
    while (std::getline(items, item, ';')) {
        const size_t equals = item.find('=');
        if (equals != std::string::npos)
            counts[item.substr(0, equals)] = std::stoi(item.substr(equals + 1));
    }
    return counts;
}

enum class Encoding { Ansi, Utf16, Utf8 };

void Write(const StagedSuite& suite, Encoding encoding, const std::wstring& relative,
           const std::vector<std::string>& lines)
{
    if (encoding == Encoding::Ansi) {
        suite.WriteAnsi(relative, lines);
    } else if (encoding == Encoding::Utf16) {
        std::vector<std::wstring> wide;
        for (const std::string& line : lines)
            wide.emplace_back(line.begin(), line.end());
        suite.WriteUtf16(relative, wide);
    } else {
        std::string bytes = "\xEF\xBB\xBF";
        for (const std::string& line : lines)
            bytes += line + "\r\n";
        suite.WriteBytes(relative, bytes);
    }
    Age(suite.Root() + L"\\" + relative);
}

// A file that changed is read again: the kept values never outlive the
// file they came from.
TEST(ConfigOpens, AChangedFileIsReadAgainAndAnUnchangedOneIsNot)
{
    StagedSuite suite;
    const std::wstring product = suite.HostDir() + L"\\branding.cfg";
    suite.WriteAnsi(L"host\\branding.cfg", {"[install]", "pro1=Before"});
    Age(product);
    const std::wstring read = L"read|install|pro1|none|" + product;
    const auto answers = suite.Ask({L"count-opens", read, read, L"opens",
                                    L"write|" + product + L"|[install]|pro1=After the change", read, L"opens"});
    ASSERT_EQ(answers.size(), 7u);
    ASSERT_EQ(answers[0], "counting");
    EXPECT_EQ(answers[1], "Before");
    EXPECT_EQ(answers[2], "Before");
    EXPECT_EQ(Counts(answers[3])["branding.cfg"], 1) << answers[3];
    EXPECT_EQ(answers[5], "After the change");
    // The probe's write opened it once, the new read once.
    EXPECT_EQ(Counts(answers[6])["branding.cfg"], 3) << answers[6];
}

// The first instance, its texts and a second instance: each file once,
// whatever its encoding.
TEST(ConfigOpens, TheFirstInstanceOpensEachFileOnce)
{
    for (const Encoding encoding : {Encoding::Ansi, Encoding::Utf16, Encoding::Utf8}) {
        SCOPED_TRACE(static_cast<int>(encoding));
        StagedSuite suite(L"CorvidRemoteModule.dll");
        Write(suite, encoding, L"host\\install.cfg",
              {"[install]", "Language=en_II", "trevaproduct=scour", "[ipc]", "ServiceChannelName=CorvidOpens"});
        Write(suite, encoding, L"host\\product.cfg",
              {"[install]", "company=Acme", "pro1=Acme Suite", "pro3=Cleaner", "[font]", "normal=Arial"});
        Write(suite, encoding, L"host\\language\\Texts.ini",
              {"[CorvidRemoteModule]", "IDS_TITLE=%pro1% remote", "IDS_DESCRIPTION=Checks %pro3%",
               "[general]", "IDS_CHECK=Check"});
        const auto answers = suite.Ask({L"count-opens", L"module-title", L"module-identifier",
                                        L"module-description", L"module-check", L"module-resolve", L"opens",
                                        L"module-again", L"module-title", L"opens"});
        ASSERT_EQ(answers.size(), 10u);
        ASSERT_EQ(answers[0], "counting");
        auto first = Counts(answers[6]);
        EXPECT_EQ(first["product.cfg"], 1) << answers[6];
        EXPECT_EQ(first["texts.ini"], 1) << answers[6];
        EXPECT_EQ(first["install.cfg"], 1) << answers[6];
        EXPECT_EQ(answers[7], "created");
        auto second = Counts(answers[9]);
        EXPECT_EQ(second["product.cfg"], 1) << answers[9];
        EXPECT_EQ(second["texts.ini"], 1) << answers[9];
        EXPECT_EQ(second["install.cfg"], 1) << answers[9];
    }
}

}  // namespace
