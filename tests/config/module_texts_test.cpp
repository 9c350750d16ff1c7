// The module's texts through its real exports, from staged suites: filled
// placeholders, a UTF-16 text file with non-ASCII text, the log line of a
// missing text, and text files that are huge, garbage or missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/StagedSuite.h"
#include "support/Paths.h"
#include "support/TempDir.h"

using testsupport::Escaped;
using testsupport::StagedSuite;

namespace {

// The tests pick answers by position: 0 is the title, 1 the identifier, 2 the description, 3 the
// header, 4 and 5 the button titles, 6 the log path. A query added anywhere but at the end shifts
// those indexes.
const std::vector<std::wstring> kModuleQueries = {L"module-title",  L"module-identifier", L"module-description",
                                                  L"module-header", L"module-check",      L"module-resolve",
                                                  L"logpath"};

StagedSuite RealModuleSuite()
{
    return StagedSuite(L"CorvidRemoteModule.dll", L"CorvidRemoteModule.dll");
}

// Takes the log path as the host printed it, with doubled backslashes, and undoes the escaping
// before touching the file. A log that does not exist reads as an empty string, so a search in it
// simply finds nothing.
std::string LogOf(const std::string& logPathAnswer)
{
    const std::wstring path = testsupport::Unescaped(logPathAnswer);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string();
    return testsupport::ReadFileBytes(path);
}

// UTF-16 Texts.ini and product.cfg with non-ASCII text; the upper-case form
// is upper-cased beyond ASCII.
TEST(ModuleTexts, ExportsReturnTheFilledTexts)
{
    StagedSuite suite = RealModuleSuite();
    // Language=de_DE is what leads to Texts_de.ini; the plain Texts.ini written further down
    // differs only so that reading it would show.
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", "Language=de_DE", "trevaproduct=scour"});
    suite.WriteUtf16(L"host\\product.cfg", {L"[install]", L"pro1=\u00C5cme Suite", L"pro3=Sp\u00FCler",
                                            L"function_vigilo=W\u00E4chter"});
    // The placeholders differ in case on purpose: %pro1% and %Pro1% give the value as written,
    // while %PRO1% gives it in upper case. The \\n in this literal puts a backslash and an n into
    // the file, not a line break.
    suite.WriteUtf16(L"host\\language\\Texts_de.ini",
                     {L"[CorvidRemoteModule]", L"IDS_STRING_TITLE=Fernpr\u00FCfung \u2013 \u691C\u67FB %pro1%",
                      L"IDS_STRING_DESCRIPTION=%Pro1% fragt %function_vigilo%.\\nZweite Zeile",
                      L"IDS_STRING_DESCRIPTION_HEADER=%PROSILVER% pr\u00FCft",
                      L"IDS_STRING_CHECK_BUTTON_TITLE=Jetzt pr\u00FCfen (%PRO1%)",
                      L"IDS_STRING_RESOLVE_BUTTON_TITLE=Beheben"});
    // The plain file is not the one in use.
    suite.WriteAnsi(L"host\\language\\Texts.ini", {"[CorvidRemoteModule]", "IDS_STRING_TITLE=wrong file"});
    auto answers = suite.Ask(kModuleQueries);
    // The host escapes what it prints, so expected texts go through Escaped before the comparison.
    EXPECT_EQ(answers[0], Escaped(L"Fernpr\u00FCfung \u2013 \u691C\u67FB \u00C5cme Suite"));
    EXPECT_EQ(answers[1], "CorvidRemoteModule");
    // Here \n is a real line feed: the module has turned the two characters from the file into
    // one, and the host has escaped it again for output.
    EXPECT_EQ(answers[2], Escaped(L"\u00C5cme Suite fragt W\u00E4chter.\nZweite Zeile"));
    // Only the inserted value is upper-cased. Spüler from pro3 becomes SPÜLER, while the ü of the
    // surrounding text keeps its case.
    EXPECT_EQ(answers[3], Escaped(L"SP\u00DCLER pr\u00FCft"));
    EXPECT_EQ(answers[4], Escaped(L"Jetzt pr\u00FCfen (\u00C5CME SUITE)"));
    EXPECT_EQ(answers[5], "Beheben");
    EXPECT_EQ(LogOf(answers[6]).find("sev=9"), std::string::npos) << "every text was found";
}

TEST(ModuleTexts, AMissingTextIsEmptyAndLoggedWithTheModulesName)
{
    StagedSuite suite = RealModuleSuite();
    // Without an install.cfg the plain Texts.ini serves. The description stands only in [general],
    // and the header and the resolve button title stand nowhere.
    suite.WriteAnsi(L"host\\language\\Texts.ini",
                    {"[CorvidRemoteModule]", "IDS_STRING_TITLE=Remote check", "IDS_STRING_CHECK_BUTTON_TITLE=Check",
                     "[general]", "IDS_STRING_DESCRIPTION=Shared description"});
    auto answers = suite.Ask(kModuleQueries);
    EXPECT_EQ(answers[0], "Remote check");
    // A text absent from the module's own section is taken from [general], and that does not count
    // as missing.
    EXPECT_EQ(answers[2], "Shared description");
    EXPECT_EQ(answers[3], "");
    EXPECT_EQ(answers[4], "Check");
    EXPECT_EQ(answers[5], "");
    // The log belongs to the staged host folder, so each suite reads its own log and not one left
    // by another run.
    EXPECT_EQ(testsupport::Unescaped(answers[6]), suite.HostDir() + L"\\Logs\\ExceptionHandler32.log");
    const std::string log = LogOf(answers[6]);
    // These are the two texts found in neither section. The lookup under [general] must have
    // failed too before such a line is written.
    for (const char* id : {"IDS_STRING_DESCRIPTION_HEADER", "IDS_STRING_RESOLVE_BUTTON_TITLE"}) {
        const std::string line =
            std::string(" sev=9 LoadLocalizedString ## ERROR: Result is empty ## ModuleName: CorvidRemoteModule ## "
                        "StringID: ") +
            id + "\r\n";
        // A search rather than a comparison of whole lines, because whatever the logger puts
        // before " sev=9" is not fixed here.
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
    EXPECT_EQ(log.find("StringID: IDS_STRING_TITLE"), std::string::npos) << log;
}

TEST(ModuleTexts, EnglishFileWhenNoLanguageIsSet)
{
    StagedSuite suite = RealModuleSuite();
    // Section and key are in lower case here, yet the module asks for them in upper or mixed case,
    // so the lookup must ignore case.
    suite.WriteAnsi(L"host\\language\\Texts_EN.ini", {"[corvidremotemodule]", "ids_string_title=English title"});
    auto answers = suite.Ask({L"module-title"});
    EXPECT_EQ(answers[0], "English title");
}

TEST(ModuleTexts, BadTextFilesLeaveTheModuleWorking)
{
    // Several megabytes: many sections, then the module's with a long text.
    std::string big;
    const std::string filler(1000, 'f');
    // Each section takes a little over 1,000 bytes, so about 3 MB lie before the module's section.
    // A reader that stops at a fixed size would never reach the title.
    for (int i = 0; i < 3000; ++i)
        big += "[filler" + std::to_string(i) + "]\r\nkey=" + filler + "\r\n";
    // One value of a million characters, which has to pass through the file reader, the export and
    // the host's own buffer without being cut.
    const std::string longDescription(1000000, 'd');
    big += "[CorvidRemoteModule]\r\nIDS_STRING_TITLE=Title after the filler\r\nIDS_STRING_DESCRIPTION=" +
           longDescription + "\r\n";

    std::string garbage;
    unsigned seed = 12345;
    for (int i = 0; i < 200000; ++i) {
        // A fixed seed makes the noise the same in every run, so a failure can be repeated.
        // Unsigned arithmetic wraps at 32 bits by definition; the top byte is used because the low
        // bits of such a generator repeat quickly. The first byte is 0xD3.
        seed = seed * 1103515245u + 12345u;
        garbage += static_cast<char>(seed >> 24);
    }
    const std::string afterGarbage = garbage + "\r\n[CorvidRemoteModule]\r\nIDS_STRING_TITLE=After garbage\r\n";

    const struct {
        const char* name;
        const std::string* content;  // nullptr: no file
        // After garbage two results are accepted, since the noise may or may not keep the platform
        // from recognising the section behind it.
        std::vector<std::string> titles;  // any of these
    } cases[] = {
        {"several megabytes", &big, {"Title after the filler"}},
        {"binary garbage", &garbage, {""}},
        {"garbage, then a section", &afterGarbage, {"", "After garbage"}},
        {"missing file", nullptr, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new suite for each case keeps the text file of one case from serving the next, which
        // matters most for the missing file.
        StagedSuite suite = RealModuleSuite();
        if (c.content)
            suite.WriteBytes(L"host\\language\\Texts.ini", *c.content);
        auto answers = suite.Ask({L"module-identifier", L"module-title", L"module-description"});
        // The identifier does not come from the text file, so it must be right even when that file
        // is useless.
        EXPECT_EQ(answers[0], "CorvidRemoteModule");
        bool known = false;
        for (const std::string& title : c.titles)
            known = known || answers[1] == title;
        // The message is cut to 200 characters, as a wrong answer could be megabytes long.
        EXPECT_TRUE(known) << answers[1].substr(0, 200);
        // Comparing addresses picks out the one case that has a description to compare.
        if (c.content == &big) {
            EXPECT_EQ(answers[2], longDescription);
        }
    }
}

}  // namespace
