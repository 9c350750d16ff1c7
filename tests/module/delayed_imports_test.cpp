// The module's import table holds only what loading it, creating an
// instance and its getters need; shell, COM, OLE Automation, trust and
// certificate functions are reached on first use, and still work.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/Paths.h"
#include "support/PeImage.h"
#include "support/StagedSuite.h"

using testsupport::StagedSuite;

namespace {

const char* const kDelayed[] = {"shell32.dll", "ole32.dll", "oleaut32.dll", "wintrust.dll", "crypt32.dll"};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A host that loads the module, makes an instance and reads its texts has
// none of these DLLs loaded by the module: loading it pulls in none, and
// the instance only what GDI+ itself imports.
TEST(DelayedImports, LoadingTheModuleAndItsGettersLoadNoneOfThem)
{
    StagedSuite suite(L"CorvidRemoteModule.dll");
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", "Language=en_II"});
    suite.WriteAnsi(L"host\\language\\Texts.ini", {"[CorvidRemoteModule]", "IDS_TITLE=Title"});
    const auto answers = suite.Ask({L"loaded", L"module-title", L"module-identifier", L"module-description",
                                    L"module-header", L"module-check", L"module-resolve", L"module-again",
                                    L"loaded"});
    ASSERT_EQ(answers.size(), 9u);
    EXPECT_EQ(answers[0], "none") << "loaded by the module's own imports";
    // The instance starts GDI+, which imports COM and OLE Automation itself.
    const std::string afterInstance = answers[8];
    for (const char* unneeded : {"shell32.dll", "wintrust.dll", "crypt32.dll"})
        EXPECT_EQ(afterInstance.find(unneeded), std::string::npos) << afterInstance;
    if (afterInstance.find("ole32.dll") != std::string::npos)
        EXPECT_NE(afterInstance.find("gdiplus.dll"), std::string::npos) << afterInstance;
}

TEST(DelayedImports, TheImportTableNamesNoneOfThem)
{
    const auto imports =
        testsupport::PeImage(testsupport::ReadFileBytes(testsupport::BinFile(L"CorvidRemoteModule.dll"))).Imports();
    ASSERT_FALSE(imports.empty());
    for (const auto& [dll, functions] : imports) {
        for (const char* delayed : kDelayed)
            EXPECT_NE(Lower(dll), delayed) << "imports " << functions.size() << " functions from " << dll;
    }
}

// The calls themselves, through the module's code: each loads its DLL.
TEST(DelayedImports, TheCallsStillWorkAndLoadTheirDll)
{
    StagedSuite suite;
    const auto answers =
        suite.Ask({L"loaded", L"windowsfolder", L"loaded", L"jsondate|36526.5", L"loaded"});
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], "none");
    EXPECT_NE(answers[1].find("windows"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("shell32.dll"), std::string::npos) << answers[2];
    EXPECT_EQ(answers[3].substr(0, answers[3].find('|')), "\"2000-01-01 12:00:00\"") << answers[3];
    EXPECT_GT(answers[3].size(), answers[3].find('|') + 3) << "the system's own date form";
    EXPECT_NE(answers[4].find("oleaut32.dll"), std::string::npos) << answers[4];
}

}  // namespace
