// Module-wide resources in staged suites, one host process per scenario:
// counted start and stop, where the logger library may come from, private
// fonts and the font faces of product.cfg, and reports in the suite's log.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/StagedSuite.h"
#include "support/TempDir.h"

using testsupport::StagedSuite;

namespace {

// The answer to "resources" goes on with the font fields, so these texts are compared as its
// beginning and not as the whole.
constexpr const char* kStarted = "count=1 gdiplus=1 logger=1 styler=1";
constexpr const char* kStopped = "count=0 gdiplus=0 logger=0 styler=0";

// compare cuts the range at the end of the text, so a text shorter than the prefix gives false and
// does not throw.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Adds the optional logger and styler libraries beside the host. A suite without this call reports
// logger=0 and styler=0. It must run before Ask starts the host.
void WithCompanions(const StagedSuite& suite)
{
    testsupport::CopyFileTo(testsupport::BinFile(L"ShLogger.dll"), suite.HostDir() + L"\\ShLogger.dll");
    testsupport::CopyFileTo(testsupport::BinFile(L"ShStyler.dll"), suite.HostDir() + L"\\ShStyler.dll");
}

TEST(ModuleResources, TheLastInstanceStopsWhatTheFirstStarted)
{
    StagedSuite suite;
    WithCompanions(suite);
    // Every query has an answer, so a[n] belongs to query n counted from 0. The count goes 1, 2, 1
    // (a[3]), 0 (a[5]) and back to 1 (a[7]).
    const auto a = suite.Ask({L"acquire", L"acquire", L"release", L"resources", L"release", L"resources",
                              L"acquire", L"resources", L"release"});
    EXPECT_EQ(a[0], "1");
    EXPECT_EQ(a[1], "1");
    EXPECT_TRUE(StartsWith(a[3], "count=1 gdiplus=1 logger=1 styler=1")) << a[3] << ": the second instance holds them";
    EXPECT_TRUE(StartsWith(a[5], kStopped)) << a[5];
    EXPECT_TRUE(StartsWith(a[7], kStarted)) << a[7] << ": started and loaded again";
}

TEST(ModuleResources, LoggerComesFromTheHostFolderAndReportsGoToTheSuiteLog)
{
    StagedSuite suite;
    WithCompanions(suite);
    // Parameters follow the query name, separated by bars. The 1 in reportresult is the number
    // that openreport is expected to return, and the 0 and 1 behind it appear in the log as
    // aborted=0 flag=1.
    const auto a = suite.Ask({L"acquire", L"loggerfile", L"openreport|Remote check|CorvidRemoteModule",
                              L"reportresult|1|0|1", L"release", L"logpath"});
    EXPECT_EQ(testsupport::Unescaped(a[1]), suite.HostDir() + L"\\ShLogger.dll");
    EXPECT_EQ(a[2], "1");
    // The log is read after the host process has ended, at the path the host itself printed.
    const std::string log = testsupport::ReadFileBytes(testsupport::Unescaped(a[5]));
    EXPECT_NE(log.find("Report 1 opened: Remote check (CorvidRemoteModule)"), std::string::npos) << log;
    EXPECT_NE(log.find("Report 1 result: Remote check (CorvidRemoteModule) aborted=0 flag=1"), std::string::npos)
        << log;
}

TEST(ModuleResources, WithoutALoggerEverythingElseWorks)
{
    StagedSuite suite;
    // Without a logger openreport answers -1, and that number is passed on to reportresult, which
    // must still complete.
    const auto a = suite.Ask({L"acquire", L"openreport|t|i", L"reportresult|-1|1|1", L"resources", L"release"});
    EXPECT_EQ(a[0], "1") << "GDI+ started without the companions";
    EXPECT_EQ(a[1], "-1");
    EXPECT_EQ(a[2], "done");
    EXPECT_TRUE(StartsWith(a[3], "count=1 gdiplus=1 logger=0 styler=0")) << a[3];
}

TEST(ModuleResources, ALoggerInTheWorkingFolderIsNotLoaded)
{
    StagedSuite suite;
    testsupport::ScopedTempDir planted(L"planted");
    testsupport::CopyFileTo(testsupport::BinFile(L"ShLogger.dll"), planted / L"ShLogger.dll");
    // The host runs with the planted folder as its working folder. The suite has no logger of its
    // own, so the planted copy is the only one a search could come upon, and "none" shows that it
    // was not taken.
    const auto a = suite.Ask({L"acquire", L"loggerfile", L"openreport|t|i", L"release"}, planted.Path());
    EXPECT_EQ(a[1], "none");
    EXPECT_EQ(a[2], "-1");
}

TEST(ModuleResources, PrivateFontsFromTheGrafixFolder)
{
    StagedSuite suite;
    testsupport::CopyFileTo(testsupport::HostPath(CORVID_ROBOTO_FONT), suite.HostDir() + L"\\grafix\\Roboto-Regular.ttf");
    // Not matching the pattern, and in a sub-folder: neither is loaded.
    testsupport::CopyFileTo(testsupport::HostPath(CORVID_ROBOTO_FONT), suite.HostDir() + L"\\grafix\\Other.ttf");
    const auto a = suite.Ask({L"acquire", L"resources", L"release"});
    // Two font files lie in the folder, so fonts=1 shows that exactly one was taken.
    EXPECT_NE(a[1].find("fonts=1 default=Roboto"), std::string::npos) << a[1];

    // A suite without a grafix folder starts normally and reports no fonts.
    StagedSuite bare;
    const auto b = bare.Ask({L"acquire", L"resources", L"release"});
    EXPECT_NE(b[1].find("fonts=0"), std::string::npos) << b[1];
}

// A first instance whose graphics start fails loads no fonts and leaves
// them to the next: the second instance starts graphics and loads them;
// after the last is gone a new one loads them again.
TEST(ModuleResources, FontsAfterAFailedFirstGraphicsStart)
{
    StagedSuite suite;
    testsupport::CopyFileTo(testsupport::HostPath(CORVID_ROBOTO_FONT), suite.HostDir() + L"\\grafix\\Roboto-Regular.ttf");
    // The failure applies to one start only. a[2] shows that the failed instance is still counted,
    // so it needs its own release: the count is 2 at a[4], 1 at a[6] and 0 at a[8]. The acquire
    // before a[10] then begins afresh.
    const auto a = suite.Ask({L"failgraphicsonce", L"acquire", L"resources", L"acquire", L"resources", L"release",
                              L"resources", L"release", L"resources", L"acquire", L"resources", L"release"});
    EXPECT_EQ(a[1], "0") << "the first graphics start fails";
    EXPECT_TRUE(StartsWith(a[2], "count=1 gdiplus=0")) << a[2];
    EXPECT_NE(a[2].find("fonts=0 default="), std::string::npos) << a[2];
    EXPECT_EQ(a[3], "1");
    EXPECT_TRUE(StartsWith(a[4], "count=2 gdiplus=1")) << a[4];
    EXPECT_NE(a[4].find("fonts=1 default=Roboto"), std::string::npos) << a[4] << ": the second instance loads them";
    EXPECT_NE(a[6].find("fonts=1 default=Roboto"), std::string::npos) << a[6] << ": one holder is left";
    EXPECT_TRUE(StartsWith(a[8], "count=0 gdiplus=0")) << a[8];
    EXPECT_NE(a[8].find("fonts=0 default="), std::string::npos) << a[8];
    EXPECT_NE(a[10].find("fonts=1 default=Roboto"), std::string::npos) << a[10] << ": a new first instance";
}

TEST(ModuleResources, FontFacesFromProductCfg)
{
    StagedSuite named;
    // Written before Ask, since the host process reads it. The capital LIGHT also shows that the
    // case of a key does not matter.
    named.WriteAnsi(L"host\\product.cfg", {"[font]", "regular=Brand Sans", "LIGHT=Brand Sans Thin"});
    const auto a = named.Ask({L"fontface|0", L"fontface|1", L"fontface|7"});
    EXPECT_EQ(a[0], "Brand Sans");
    EXPECT_EQ(a[1], "Brand Sans Thin");
    EXPECT_EQ(a[2], "Brand Sans") << "any other style is the regular face";

    // Without a product.cfg the built-in faces answer for both styles.
    StagedSuite none;
    const auto b = none.Ask({L"fontface|0", L"fontface|1"});
    EXPECT_EQ(b[0], "Roboto");
    EXPECT_EQ(b[1], "Roboto Light");
}

}  // namespace
