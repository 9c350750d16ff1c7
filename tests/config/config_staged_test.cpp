// Configuration files, language variants, branding and texts, read from
// inside staged suites by the module's code (the probe library, staged as
// CorvidRemoteModule.dll).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/StagedSuite.h"
#include "support/TempDir.h"

using testsupport::Escaped;
using testsupport::StagedSuite;

namespace {

// Expected paths go through Escaped because the host prints its answers escaped, with each
// backslash doubled; a raw path would not compare equal.
TEST(StagedConfig, HostAndModulePaths)
{
    StagedSuite suite;
    auto answers = suite.Ask({L"hostexe", L"modulefile", L"hostfolder"});
    EXPECT_EQ(answers[0], Escaped(suite.HostDir() + L"\\confighost.exe"));
    EXPECT_EQ(answers[1], Escaped(suite.Library()));
    // The folder comes back with its trailing backslash, so a file name can be appended to it
    // directly.
    EXPECT_EQ(answers[2], Escaped(suite.HostDir() + L"\\"));
}

// install.cfg in the host folder, the module folder, its parent and the
// folder two above it: the first that exists wins; with none, the last is
// used and every value is its default.
TEST(StagedConfig, InstallCfgCandidatesInOrder)
{
    // The array order is the search order under test, and an entry's index is written into its
    // file's values, so Channel2 in an answer means that the third candidate was read.
    const std::wstring candidates[] = {L"host\\install.cfg", L"p2\\p1\\mod\\install.cfg", L"p2\\p1\\install.cfg",
                                       L"p2\\install.cfg"};
    // The round with first = 4 is the one with no install.cfg: the writing loop below starts at 4
    // and does not run.
    for (int first = 0; first <= 4; ++first) {
        SCOPED_TRACE("first existing candidate " + std::to_string(first));
        StagedSuite suite;
        // All candidates from the first one on are written, not just the expected one, so a wrong
        // order shows. With first = 1, files 1, 2 and 3 exist, and the answers must be Channel1
        // and xx_1.
        for (int i = first; i < 4; ++i)
            suite.WriteAnsi(candidates[i], {"[install]", "Language=xx_" + std::to_string(i), "[ipc]",
                                            "ServiceChannelName=Channel" + std::to_string(i)});
        auto answers = suite.Ask({L"installcfg", L"channel", L"install|install|Language|en_II"});
        // With no file, the path answered is still that of candidate 3, while the channel is empty
        // and the language is the default passed in the query.
        const int used = first < 4 ? first : 3;
        EXPECT_EQ(answers[0], Escaped(suite.Root() + L"\\" + candidates[used]));
        EXPECT_EQ(answers[1], first < 4 ? "Channel" + std::to_string(first) : "");
        EXPECT_EQ(answers[2], first < 4 ? "xx_" + std::to_string(first) : "en_II");
    }
}

// Values of install.cfg are kept between reads, but never past a change:
// a rewrite at once with text of the same size (even one whose time the
// clock cannot tell from the first), a file that appears earlier in the
// search order, and one that goes away.
TEST(StagedConfig, InstallCfgChangesAreSeenByTheNextRead)
{
    StagedSuite suite;
    suite.WriteAnsi(L"p2\\install.cfg", {"[ipc]", "ServiceChannelName=ChannelA"});
    const std::wstring farthest = suite.Root() + L"\\p2\\install.cfg";
    const std::wstring host = suite.Root() + L"\\host\\install.cfg";
    // All steps go into one Ask so that values kept from earlier reads could still be there when
    // the file changes. The second channel query reads with nothing changed. ChannelA, ChannelB
    // and ChannelC have equal lengths, so the file size gives no hint of a rewrite; for ChannelB
    // the last-write time is put back as well.
    auto answers = suite.Ask(std::vector<std::wstring>{L"channel", L"channel",
                              L"rewrite-same-time|" + farthest + L"|[ipc]|ServiceChannelName=ChannelB", L"channel",
                              L"write|" + farthest + L"|[ipc]|ServiceChannelName=ChannelC", L"channel",
                              L"write|" + host + L"|[ipc]|ServiceChannelName=HostChannel", L"channel", L"installcfg",
                              L"delete|" + host, L"channel", L"install|ipc|ServiceChannelName|none"});
    // The host folder's file is first in the search order, so writing it hides the far one. Once
    // it is deleted, the far file counts again with its last written text, ChannelC, and not with
    // a value kept from before.
    const std::vector<std::string> expected = {"ChannelA", "ChannelA", "written", "ChannelB",      "written",
                                               "ChannelC", "written",  "HostChannel", Escaped(host), "deleted",
                                               "ChannelC", "ChannelC"};
    EXPECT_EQ(answers, expected);
}

// FindLocalizedFile for one language tag over several folders.
struct FindCase {
    std::vector<std::wstring> files;  // below the case's folder
    std::wstring expected;            // "" = not found, path unchanged
};

// Runs all cases of one language line in a single suite. Each case has its own folder, so its
// files do not mix with another's, and answer i belongs to case i. The line is written as given
// below [install], so it may also be one that sets no Language at all.
void CheckFind(const char* languageLine, const std::vector<FindCase>& cases)
{
    SCOPED_TRACE(languageLine);
    StagedSuite suite;
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", languageLine});
    std::vector<std::wstring> queries;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The folder names d0, d1 and so on follow the case order. The test with a tag that climbs
        // out of its folder names d1 and depends on this numbering.
        const std::wstring folder = L"data\\d" + std::to_wstring(i) + L"\\";
        // The files all get the same content; the cases differ only in which names exist.
        for (const std::wstring& file : cases[i].files)
            suite.WriteAnsi(folder + file, {"[x]", "k=v"});
        // The query always asks for the plain Texts.ini, whether or not the case has that file;
        // the variants must be derived from this name and the tag.
        queries.push_back(L"find|" + suite.Root() + L"\\" + folder + L"Texts.ini");
    }
    auto answers = suite.Ask(queries);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::wstring folder = suite.Root() + L"\\data\\d" + std::to_wstring(i) + L"\\";
        // The probe prefixes the path with 1 or 0. On a miss the path must come back exactly as it
        // was asked, not as the last candidate tried.
        const std::string expected = cases[i].expected.empty() ? "0|" + Escaped(folder + L"Texts.ini")
                                                               : "1|" + Escaped(folder + cases[i].expected);
        EXPECT_EQ(answers[i], expected) << "case " << i;
    }
}

// For en_II the order is the whole tag, then the part before the underscore, then the plain name.
// Each case takes away the winner of the one before it, and a file for another language alone
// counts as not found.
TEST(StagedConfig, FindLocalizedFileWithTagAndPrefix)
{
    CheckFind("Language=en_II", {
                                    {{L"Texts_en_II.ini", L"Texts_en.ini", L"Texts.ini"}, L"Texts_en_II.ini"},
                                    {{L"Texts_en.ini", L"Texts.ini"}, L"Texts_en.ini"},
                                    {{L"Texts.ini"}, L"Texts.ini"},
                                    {{L"Texts_de.ini"}, L""},
                                    {{}, L""},
                                });
}

// The install.cfg here has an [install] section but no Language key. Finding Texts_en.ini before
// the plain file, and Texts_en_II.ini by itself, shows that both forms of the default tag are
// tried.
TEST(StagedConfig, FindLocalizedFileWithoutLanguageUsesEnII)
{
    CheckFind("Module=wb", {
                               {{L"Texts_en.ini", L"Texts.ini"}, L"Texts_en.ini"},
                               {{L"Texts_en_II.ini"}, L"Texts_en_II.ini"},
                           });
}

TEST(StagedConfig, FindLocalizedFileTagWithoutUnderscore)
{
    // Only name + "_" + tag is tried before the plain file.
    CheckFind("Language=de", {
                                 {{L"Texts_de.ini", L"Texts.ini"}, L"Texts_de.ini"},
                                 {{L"Texts_d.ini", L"Texts.ini"}, L"Texts.ini"},
                             });
}

// The whole tag is still used, so "Texts_" plus "_en" gives Texts__en.ini with two underscores.
// Texts_.ini is passed over even when it is the only file there.
TEST(StagedConfig, FindLocalizedFileUnderscoreAtPositionZeroSkipsThePrefix)
{
    // Tag "_en": the prefix candidate would be "Texts_.ini"; it is skipped.
    CheckFind("Language=_en", {
                                  {{L"Texts_.ini", L"Texts.ini"}, L"Texts.ini"},
                                  {{L"Texts__en.ini", L"Texts.ini"}, L"Texts__en.ini"},
                                  {{L"Texts_.ini"}, L""},
                              });
}

// Case 1 puts a real T.ini into d1, so a tag that could climb out of d0 would find it and case 0
// would answer that path. Case 0 must get its own Texts.ini instead.
TEST(StagedConfig, FindLocalizedFileTagCannotLeaveTheFolder)
{
    // Candidate A would be d0\Texts_x\..\..\d1\T.ini, that is d1\T.ini.
    CheckFind("Language=x\\..\\..\\d1\\T", {
                                                {{L"Texts.ini"}, L"Texts.ini"},
                                                {{L"T.ini"}, L""},
                                            });
    // A tag with a colon in it must also leave the plain file as the answer.
    CheckFind("Language=C:", {{{L"Texts.ini"}, L"Texts.ini"}});
}

// The subfolder is searched with the same order of names, but only after the folder itself has
// given nothing: a plain Texts.ini in the folder beats an exact en_II match below it. The search
// also goes down a second time, into language\language.
TEST(StagedConfig, FindLocalizedFileInTheLanguageSubFolder)
{
    CheckFind("Language=en_II", {
                                    {{L"language\\Texts_en_II.ini"}, L"language\\Texts_en_II.ini"},
                                    {{L"language\\Texts_en.ini", L"language\\Texts.ini"}, L"language\\Texts_en.ini"},
                                    {{L"language\\Texts.ini"}, L"language\\Texts.ini"},
                                    {{L"language\\language\\Texts_en.ini"}, L"language\\language\\Texts_en.ini"},
                                    {{L"language\\Texts_fr.ini"}, L""},
                                    // the folder's own file comes first
                                    {{L"Texts.ini", L"language\\Texts_en_II.ini"}, L"Texts.ini"},
                                });
}

// One query fills nine placeholders, so the answer lists nine values in this order. They are
// separated by semicolons because a bar would split the query into fields.
const wchar_t* kAllLowerForms =
    L"fill|%company%;%companyfull%;%pro1%;%pro2%;%pro3%;%pro4%;%prosilver%;%promobile%;%function_vigilo%";

// Without a product.cfg in the host folder, the host's install.cfg serves as the branding file.
// Only the keys it sets replace defaults: company, pro1 and function_vigilo change, while
// companyfull and pro2 to pro4 keep theirs. %prosilver% becomes "Acme Suite" because it falls back
// to pro1 when no product or edition is set.
TEST(StagedConfig, NoProductCfgTakesBrandingFromTheHostsInstallCfg)
{
    StagedSuite suite;
    suite.WriteAnsi(L"host\\install.cfg",
                    {"[install]", "company=Acme", "pro1=Acme Suite", "function_vigilo=Sentinel", "RegKey=Workbench"});
    // A product.cfg beside the module is not the branding file.
    suite.WriteAnsi(L"p2\\p1\\mod\\product.cfg", {"[install]", "company=Wrong"});
    auto answers = suite.Ask({L"productcfg", kAllLowerForms, L"regkey"});
    EXPECT_EQ(answers[0], Escaped(suite.HostDir() + L"\\install.cfg"));
    EXPECT_EQ(answers[1],
              "Acme;Trevamo GmbH;Acme Suite;Brisklane;Scourmate;Wardmate;Acme Suite;Scourmate Mobile;Sentinel");
    // The key is put together as SOFTWARE, the company and RegKey; the doubled backslashes come
    // from the host's escaping.
    EXPECT_EQ(answers[2], "SOFTWARE\\\\Acme\\\\Workbench");
}

TEST(StagedConfig, NoConfigurationAtAllGivesEveryDefault)
{
    StagedSuite suite;
    auto answers = suite.Ask({L"productcfg", kAllLowerForms, L"regkey", L"channel",
                              L"install|install|Language|en_II", L"install|install|trevaproduct|",
                              L"textfile", L"text|IDS_STRING_TITLE|"});
    EXPECT_EQ(answers[0], Escaped(suite.HostDir() + L"\\install.cfg"));
    EXPECT_EQ(answers[1], "Trevamo;Trevamo GmbH;Trevamo Workbench;Brisklane;Scourmate;Wardmate;Trevamo "
                          "Workbench;Scourmate Mobile;Vigilo");
    EXPECT_EQ(answers[2], "");  // no RegKey: no suite key
    EXPECT_EQ(answers[3], "");
    // This default and the empty one after it come from the queries themselves; the other answers
    // show what the module falls back to.
    EXPECT_EQ(answers[4], "en_II");
    EXPECT_EQ(answers[5], "");
    // A text file path is answered although the test writes no such file; the text lookup that
    // follows then gives an empty string.
    EXPECT_EQ(answers[6], Escaped(suite.HostDir() + L"\\language\\Texts_EN.ini"));
    EXPECT_EQ(answers[7], "");
}

// Language de_AT has no product_de_AT.cfg here, so the prefix "de" picks product_de.cfg ahead of
// product.cfg. The company is then Firma rather than Plain, and the registry key joins it with
// RegKey from install.cfg.
TEST(StagedConfig, ProductCfgLanguageVariantAndRegistryKey)
{
    StagedSuite suite;
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", "Language=de_AT", "RegKey=Suite 7"});
    suite.WriteAnsi(L"host\\product.cfg", {"[install]", "company=Plain"});
    suite.WriteAnsi(L"host\\product_de.cfg", {"[install]", "company=Firma"});
    auto answers = suite.Ask({L"productcfg", L"fill|%company%/%Company%/%COMPANY%", L"regkey"});
    EXPECT_EQ(answers[0], Escaped(suite.HostDir() + L"\\product_de.cfg"));
    // The spelling of the placeholder chooses the form: %company% and %Company% give the value as
    // stored, %COMPANY% gives it in capitals.
    EXPECT_EQ(answers[1], "Firma/Firma/FIRMA");
    EXPECT_EQ(answers[2], "SOFTWARE\\\\Firma\\\\Suite 7");
}

TEST(StagedConfig, LongValuesAreReadWhole)
{
    StagedSuite suite;
    const std::string value(1000, 'v');
    // The marker "end" after 40,000 letters makes a value cut short fail the comparison, 40,003
    // characters in all.
    const std::string longer = std::string(40000, 'w') + "end";
    suite.WriteAnsi(L"host\\install.cfg", {"[ipc]", "ServiceChannelName=" + value, "[install]", "big=" + longer});
    auto answers = suite.Ask({L"channel", L"install|install|big|"});
    EXPECT_EQ(answers[0], value);
    EXPECT_EQ(answers[1], longer);
}

// prosilver: edition tests before product tests, without regard to case.
TEST(StagedConfig, ProsilverTable)
{
    // Product stands for the trevaproduct key and edition for Module. The first row shows the
    // precedence: scour alone would give Three, but the edition wb_wb is tested first and gives
    // One. Unknown values and absent keys end at One too.
    const struct {
        const char* product;  // nullptr: key absent
        const char* edition;
        const char* expected;
    } cases[] = {
        {"scour", "wb_wb", "One"},    {"SCour", nullptr, "Three"},   {"brisk", nullptr, "Two"},
        {nullptr, "BRISK_WB", "Two"}, {nullptr, "scour_wb", "Three"}, {"Ward", nullptr, "Four"},
        {"x", "ward_WB", "Four"},     {"other", "other", "One"},      {nullptr, nullptr, "One"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.product ? c.product : "-") + " / " + (c.edition ? c.edition : "-"));
        StagedSuite suite;
        std::vector<std::string> install = {"[install]"};
        // A null entry leaves the line out, so the key is absent and not merely empty.
        if (c.product)
            install.push_back(std::string("trevaproduct=") + c.product);
        if (c.edition)
            install.push_back(std::string("Module=") + c.edition);
        suite.WriteAnsi(L"host\\install.cfg", install);
        // Four distinct values make the answer name the key that was chosen.
        suite.WriteAnsi(L"host\\product.cfg", {"[install]", "pro1=One", "pro2=Two", "pro3=Three", "pro4=Four"});
        auto answers = suite.Ask({L"prosilver", L"fill|%prosilver%,%Prosilver%,%PROSILVER%"});
        EXPECT_EQ(answers[0], c.expected);
        std::string upper = c.expected;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        for (char& ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(answers[1], std::string(c.expected) + "," + c.expected + "," + upper);
    }
}

TEST(StagedConfig, TextsFromTheStore)
{
    StagedSuite suite;
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", "Language=en_II"});
    suite.WriteAnsi(L"host\\product.cfg",
                    {"[install]", "company=Acme", "companyfull=Acme Inc", "pro1=Acme Suite", "pro2=%pro3% Lite",
                     "pro3=Cleaner"});
    // IDS_SHARED stands in all four sections, so its answer shows which one is searched first: the
    // module's, then the host executable's, then the general one. Section and key names are in
    // mixed case on purpose, since lookups must ignore case. Placeholders are stricter: %pRo1% and
    // %prO1% match none of the known spellings and stay as they are.
    suite.WriteAnsi(L"host\\language\\Texts.ini",
                    {"[CorvidREMOTEModule]", "Ids_String_Title=Title from the module section",
                     "IDS_SHARED=module wins", "IDS_TWO_LINES=first\\nsecond\\n",
                     "IDS_FORMS=%pro1%/%Pro1%/%PRO1%/%pRo1%/%prO1%/%company%-%Companyfull%-%COMPANYFULL%/%pro2%",
                     "IDS_PATH=C:\\new\\name", "[ConfigHost]", "IDS_HOST_ONLY=from the host's section",
                     "IDS_SHARED=host loses", "[GENERAL]", "ids_Only_General=from general", "IDS_SHARED=general loses",
                     "[OtherModule]", "IDS_OTHER=other module", "IDS_SHARED=other wins"});
    // The third field names the module whose section is searched; left empty, the lookup uses
    // CorvidRemoteModule.
    auto answers = suite.Ask({
        L"textfile", L"text|ids_string_title|", L"text|IDS_SHARED|", L"text|IDS_HOST_ONLY|",
        L"text|IDS_ONLY_GENERAL|", L"text|IDS_TWO_LINES|", L"text|IDS_FORMS|", L"rawtext|IDS_FORMS|",
        L"text|IDS_PATH|", L"text|IDS_OTHER|OtherModule", L"text|IDS_SHARED|othermodule", L"text|IDS_OTHER|",
        L"text|IDS_MISSING|", L"text|IDS_MISSING_TOO|OtherModule", L"logpath",
    });
    EXPECT_EQ(answers[0], Escaped(suite.HostDir() + L"\\language\\Texts.ini"));
    EXPECT_EQ(answers[1], "Title from the module section");
    EXPECT_EQ(answers[2], "module wins");
    EXPECT_EQ(answers[3], "from the host's section");
    EXPECT_EQ(answers[4], "from general");
    EXPECT_EQ(answers[5], "first\\nsecond\\n");  // line feeds, as the host escapes them
    // %pro2% is "%pro3% Lite": the later %pro3% step fills it again.
    EXPECT_EQ(answers[6], "Acme Suite/Acme Suite/ACME SUITE/%pRo1%/%prO1%/Acme-Acme Inc-ACME INC/Cleaner Lite");
    // The raw query turns filling off, so the placeholders come back as stored in the file.
    EXPECT_EQ(answers[7], "%pro1%/%Pro1%/%PRO1%/%pRo1%/%prO1%/%company%-%Companyfull%-%COMPANYFULL%/%pro2%");
    // Backslash + "n" inside a path is a line break too: the host prints the
    // line feeds as "\n", where an untouched path would show "\\".
    EXPECT_EQ(answers[8], "C:\\new\\name");
    // IDS_OTHER is found only when its module is named. The same id with no module name, two
    // answers further on, gives an empty string, because OtherModule's section is not part of the
    // default search.
    EXPECT_EQ(answers[9], "other module");
    EXPECT_EQ(answers[10], "other wins");
    EXPECT_EQ(answers[11], "");
    EXPECT_EQ(answers[12], "");
    EXPECT_EQ(answers[13], "");
    // An empty path would leave nothing to read, so the test stops here instead of failing on
    // every log line below.
    ASSERT_FALSE(answers[14].empty());
    const std::string log = testsupport::ReadFileBytes(testsupport::Unescaped(answers[14]));
    // Each of the three failed lookups must leave one of these texts, with the module name it
    // searched under. They are matched as substrings, so whatever precedes " sev=9" on a log line
    // does not matter.
    for (const char* line : {
             " sev=9 LoadLocalizedString ## ERROR: Result is empty ## ModuleName: CorvidRemoteModule ## StringID: "
             "IDS_OTHER\r\n",
             " sev=9 LoadLocalizedString ## ERROR: Result is empty ## ModuleName: CorvidRemoteModule ## StringID: "
             "IDS_MISSING\r\n",
             " sev=9 LoadLocalizedString ## ERROR: Result is empty ## ModuleName: OtherModule ## StringID: "
             "IDS_MISSING_TOO\r\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    // Texts that were found are not logged.
    EXPECT_EQ(log.find("IDS_SHARED"), std::string::npos) << log;
}

}  // namespace

namespace {

enum class Encoding { Utf16, Utf8WithMark, Utf8 };

// Converts in two calls, the first only measuring. Both pass the length explicitly, so no
// terminating null is counted or written. For empty text the measuring call returns 0 and the
// result stays empty.
std::string Utf8Of(const std::wstring& text)
{
    std::string bytes;
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    bytes.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

void WriteIn(const StagedSuite& suite, Encoding encoding, const std::wstring& relative,
             const std::vector<std::wstring>& lines)
{
    if (encoding == Encoding::Utf16) {
        suite.WriteUtf16(relative, lines);
        return;
    }
    // The two UTF-8 forms differ only in these three leading bytes; the lines after them are
    // identical.
    std::string bytes = encoding == Encoding::Utf8WithMark ? "\xEF\xBB\xBF" : "";
    for (const std::wstring& line : lines)
        bytes += Utf8Of(line) + "\r\n";
    suite.WriteBytes(relative, bytes);
}

// install.cfg, product.cfg and Texts.ini give the same values whether they
// were saved as UTF-16, as UTF-8 with its byte-order mark or as UTF-8
// without one; the registry key path too.
TEST(StagedConfig, TheSameValuesFromUtf16AndUtf8Files)
{
    // The value mixes a Latin umlaut, a dash, two ideographs and a character beyond the 16-bit
    // range, which takes a surrogate pair in UTF-16 and four bytes in UTF-8.
    const std::wstring pro1 = L"Pr\u00FCfung \u2013 \u691C\u67FB \U0001F600";
    // The Note line has blanks around the equals sign, quotes and a trailing blank; the value read
    // must be only the text inside the quotes.
    const std::vector<std::wstring> install = {
        L"[install]", L"Language=en_II", L"RegKey=Kan\u00E4l Suite \u691C\u67FB", L"Note = \"quoted \u00C4\" ",
        L"[ipc]", L"ServiceChannelName=Kan\u00E4l-Channel"};
    // The pro2 value refers to pro1, whose filling step is already over when pro2 is inserted, so
    // "%pro1% Lite" stays in the answer. In TextsFromTheStore pro2 refers to pro3, whose step
    // comes later, and is filled.
    const std::vector<std::wstring> product = {
        L"[install]", L"company=Firm\u00E4", L"pro1=" + pro1, L"pro2='%pro1% Lite'",
        L"[font]", L"regular=R\u00F4boto", L"light=R\u00F4boto L\u00EFght"};
    const std::vector<std::wstring> texts = {
        L"[CorvidRemoteModule]", L"IDS_TITLE=Kan\u00E4l f\u00FCr %pro1%", L"ids_lines=eins\\nzwei \u00DF",
        L"[General]", L"IDS_GENERAL=Gr\u00FC\u00DFe", L"IDS_TITLE=general loses"};
    // Queries and expected answers are matched by index, so an entry added to one list needs its
    // partner at the same place in the other. The last query asks for an absent key, to see that a
    // default with a non-ASCII letter also comes back intact.
    const std::vector<std::wstring> queries = {
        L"regkey", L"channel", L"install|install|RegKey|", L"install|install|Note|", L"install|install|Language|x",
        L"fill|%company%/%pro1%/%pro2%", L"text|IDS_TITLE|", L"text|IDS_LINES|", L"text|ids_general|",
        L"fontface|0", L"fontface|1", L"install|ipc|absent|fallback \u00FC"};
    const std::vector<std::string> expected = {
        Escaped(L"SOFTWARE\\Firm\u00E4\\Kan\u00E4l Suite \u691C\u67FB"),
        Escaped(L"Kan\u00E4l-Channel"),
        Escaped(L"Kan\u00E4l Suite \u691C\u67FB"),
        Escaped(L"quoted \u00C4"),
        "en_II",
        Escaped(L"Firm\u00E4/" + pro1 + L"/%pro1% Lite"),  // a value's placeholders are not filled again
        Escaped(L"Kan\u00E4l f\u00FCr " + pro1),
        Escaped(L"eins\nzwei \u00DF"),
        Escaped(L"Gr\u00FC\u00DFe"),
        Escaped(L"R\u00F4boto"),
        Escaped(L"R\u00F4boto L\u00EFght"),
        Escaped(L"fallback \u00FC"),
    };
    const struct {
        const char* name;
        Encoding encoding;
    } encodings[] = {{"UTF-16", Encoding::Utf16},
                     {"UTF-8 with byte-order mark", Encoding::Utf8WithMark},
                     {"UTF-8 without byte-order mark", Encoding::Utf8}};
    // A fresh suite for each encoding keeps files of the previous round from supplying the values.
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.name);
        StagedSuite suite;
        WriteIn(suite, e.encoding, L"host\\install.cfg", install);
        WriteIn(suite, e.encoding, L"host\\product.cfg", product);
        WriteIn(suite, e.encoding, L"host\\language\\Texts.ini", texts);
        const std::vector<std::string> answers = suite.Ask(queries);
        // The sizes are checked first because the loop indexes both lists up to the expected
        // count.
        ASSERT_EQ(answers.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(answers[i], expected[i]) << testsupport::Narrow(queries[i]);
    }
}

// 8-bit files that are not UTF-8 stay in the ANSI code page; plain ASCII
// behind a UTF-8 byte-order mark keeps its first section.
TEST(StagedConfig, AnsiFilesStayAnsiAndAMarkedAsciiFileKeepsItsFirstSection)
{
    StagedSuite suite;
    // In UTF-8 the byte E4 would have to be followed by two continuation bytes; here an "l"
    // follows, so the file cannot be UTF-8 and must be read in the ANSI code page.
    suite.WriteAnsi(L"host\\install.cfg", {"[install]", "Language=en_II", "RegKey=Kan\xE4l"});
    // The mark stands directly before the first section header. Taken as text it would spoil
    // "[install]", and company would fall back to its default instead of Marked.
    suite.WriteBytes(L"host\\product.cfg", "\xEF\xBB\xBF[install]\r\ncompany=Marked\r\n");
    const std::vector<std::string> answers = suite.Ask({L"install|install|RegKey|", L"fill|%company%"});
    EXPECT_EQ(answers[0], Escaped(L"Kan\u00E4l"));
    EXPECT_EQ(answers[1], "Marked");
}

}  // namespace
