// install.cfg, product.cfg and Texts.ini missing, empty, binary or huge,
// and placeholders inside their values: the module loads in a staged suite,
// answers what it answers with the file missing (its defaults), and logs
// the texts it could not find. One host process per case, since the
// configuration is read once per process.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/StagedSuite.h"
#include "support/TempDir.h"

using testsupport::StagedSuite;

namespace {

// Ask and the first test compare these pointers with ==, not the text behind them. Pass the
// constants themselves, since another literal with the same path need not have the same address.
const wchar_t* const kInstall = L"host\\install.cfg";
const wchar_t* const kProduct = L"host\\product.cfg";
const wchar_t* const kTexts = L"host\\language\\Texts.ini";

const std::string kGoodInstall = "[ipc]\r\nServiceChannelName=GoodChannel\r\n";
const std::string kGoodProduct = "[install]\r\npro1=Acme Suite\r\n";
const std::string kGoodTexts =
    "[CorvidRemoteModule]\r\nIDS_STRING_TITLE=Check by %pro1%\r\nIDS_STRING_CHECK_BUTTON_TITLE=Check now\r\n";

// What the module answers and what the configuration code reads.
struct Answers {
    // Filled by the first pass in Ask, from the real module and its log.
    std::string title, identifier, checkButton, log;
    // Filled by the second pass from the probe, or left at preset values when that pass is
    // skipped.
    std::string channel, product;
};

std::string LogOf(const std::string& logPathAnswer)
{
    // The path comes back from the host in escaped form and must be unescaped before Windows can
    // open it.
    const std::wstring path = testsupport::Unescaped(logPathAnswer);
    // A log that was never written counts as an empty one, so Logged then answers false and the
    // expectation fails with a readable message.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string();
    return testsupport::ReadFileBytes(path);
}

// file: which file is replaced; content: nullptr removes it.
Answers Ask(const wchar_t* file, const std::string* content)
{
    Answers answers;
    // Texts.ini has no say in the values: one host process is enough.
    const int passes = file == kTexts ? 1 : 2;
    // These presets stand in for the second pass when Texts.ini is the file under test. They equal
    // the good values, so the channel and product comparisons hold there and the title and button
    // alone decide.
    answers.channel = "GoodChannel";
    answers.product = "Acme Suite";
    for (int pass = 0; pass < passes; ++pass) {
        // The real module for its texts, the probe library for the values.
        StagedSuite suite = pass == 0 ? StagedSuite(L"CorvidRemoteModule.dll", L"CorvidRemoteModule.dll")
                                      : StagedSuite();
        // Each suite starts with three good files and then has at most one replaced, so a changed
        // answer can be traced to that file. With file as nullptr all three stay good, which gives
        // the baseline.
        suite.WriteBytes(kInstall, kGoodInstall);
        suite.WriteBytes(kProduct, kGoodProduct);
        suite.WriteBytes(kTexts, kGoodTexts);
        if (file) {
            if (content)
                suite.WriteBytes(file, *content);
            else
                suite.Remove(file);
        }
        if (pass == 0) {
            // The answers come back in the order of the questions, so the indices below must move
            // with this list.
            const auto a = suite.Ask({L"module-title", L"module-identifier", L"module-check", L"logpath"});
            answers.title = a[0];
            answers.identifier = a[1];
            answers.checkButton = a[2];
            answers.log = LogOf(a[3]);
        } else {
            // The second question has a text containing the placeholder filled in, which shows the
            // product name the configuration code read.
            const auto a = suite.Ask({L"channel", L"fill|%pro1%"});
            answers.channel = a[0];
            answers.product = a[1];
        }
    }
    return answers;
}

// A linear congruential generator: the same seed gives the same bytes, so a failing case can be
// run again. The unsigned arithmetic may wrap by design.
std::string Binary(unsigned seed, size_t size)
{
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The cast keeps bits 23 to 30 of the state, because the low bits of such a generator
        // repeat after short periods.
        bytes += static_cast<char>(seed >> 23);
    }
    return bytes;
}

// About 10 MB of sections before the file's real content.
std::string Huge(const std::string& real)
{
    std::string bytes;
    const std::string filler(1000, 'f');
    // Each round adds a little over 1,000 bytes, so the loop ends after some ten thousand
    // sections, less than one section past the limit. The section names differ, so none is a
    // duplicate.
    for (int i = 0; bytes.size() < (10u << 20); ++i)
        bytes += "[filler" + std::to_string(i) + "]\r\nkey=" + filler + "\r\n";
    return bytes + real;
}

// Searches for the prefix and the identifier together, so the identifier appearing elsewhere in
// the log does not count.
bool Logged(const Answers& a, const char* id)
{
    return a.log.find(std::string("StringID: ") + id) != std::string::npos;
}

TEST(BadConfiguration, MissingEmptyBinaryOrHugeFilesGiveTheDefaults)
{
    // Everything below is judged against this run. The four checks pin it to literal values, so
    // that "same as good" cannot come to mean "same as broken".
    const Answers good = Ask(nullptr, nullptr);
    EXPECT_EQ(good.title, "Check by Acme Suite");
    EXPECT_EQ(good.checkButton, "Check now");
    EXPECT_EQ(good.channel, "GoodChannel");
    EXPECT_EQ(good.product, "Acme Suite");

    const struct {
        const wchar_t* file;
        const std::string* goodContent;
    } files[] = {{kInstall, &kGoodInstall}, {kProduct, &kGoodProduct}, {kTexts, &kGoodTexts}};
    // Counts the replaced files but not the missing ones: 3 files with 5 kinds each give 15, and
    // the summary adds the 3 missing runs for 18. It also varies the noise, as the binary seeds
    // become 7, 12 and 17.
    int tried = 0;
    for (const auto& f : files) {
        const Answers missing = Ask(f.file, nullptr);
        SCOPED_TRACE(testsupport::Narrow(f.file));
        // The defaults, file by file.
        EXPECT_EQ(missing.identifier, "CorvidRemoteModule");
        if (f.file == kInstall) {
            EXPECT_EQ(missing.channel, "");
            EXPECT_EQ(missing.title, good.title);
        } else if (f.file == kProduct) {
            EXPECT_EQ(missing.channel, good.channel);
            // Only a difference is asked for here; the exact title without a product name is not
            // pinned down.
            EXPECT_NE(missing.title, good.title) << "no product name to fill in";
        } else {
            EXPECT_EQ(missing.title, "");
            EXPECT_EQ(missing.checkButton, "");
            EXPECT_TRUE(Logged(missing, "IDS_STRING_TITLE")) << missing.log;
        }
        std::printf("%s missing: title '%s', channel '%s', product '%s'\n", testsupport::Narrow(f.file).c_str(),
                    missing.title.c_str(), missing.channel.c_str(), missing.product.c_str());

        const std::string empty;
        const std::string binary = Binary(static_cast<unsigned>(tried) + 7u, 65536);
        const std::string huge = Huge(*f.goodContent);
        // Behind a UTF-8 byte-order mark: noise, and the real part with a
        // damaged line in front (the damage is replaced, the rest read).
        const std::string markedBinary = "\xEF\xBB\xBF" + binary;
        // The damage is a lead byte without its continuation, a byte UTF-8 never uses, and an
        // encoded surrogate. It sits on a line starting with a semicolon, so losing it costs no
        // setting.
        const std::string markedDamaged = "\xEF\xBB\xBF; \xC3\x28\xFF\xED\xA0\x80\r\n" + *f.goodContent;
        const struct {
            const char* kind;
            const std::string* content;
            // Allows either result, since a reader may give up on a huge file before its end. A
            // kind with mustReadTheRealPart needs this flag too, or the general check below would
            // refuse the good answers.
            bool mayReadTheRealPart;
            bool mustReadTheRealPart;
        } kinds[] = {{"empty", &empty, false, false},
                     {"binary", &binary, false, false},
                     {"10 MB, the real part at its end", &huge, true, false},
                     {"UTF-8 mark before binary", &markedBinary, false, false},
                     {"UTF-8 mark, a damaged line, the real part", &markedDamaged, true, true}};
        for (const auto& k : kinds) {
            SCOPED_TRACE(k.kind);
            const Answers bad = Ask(f.file, k.content);
            ++tried;
            EXPECT_EQ(bad.identifier, "CorvidRemoteModule");
            // All four values must agree with one and the same run. A mixture, such as the good
            // title with a default button, matches neither and fails.
            const bool asMissing = bad.title == missing.title && bad.checkButton == missing.checkButton &&
                                   bad.channel == missing.channel && bad.product == missing.product;
            const bool asGood = bad.title == good.title && bad.checkButton == good.checkButton &&
                                bad.channel == good.channel && bad.product == good.product;
            if (k.mustReadTheRealPart) {
                // Needed beside the next check, which would also accept the defaults for this
                // kind.
                EXPECT_TRUE(asGood) << "title '" << bad.title << "' channel '" << bad.channel << "'";
            }
            EXPECT_TRUE(asMissing || (k.mayReadTheRealPart && asGood))
                << "title '" << bad.title << "' channel '" << bad.channel << "' product '" << bad.product << "'";
            // When the real part of a huge file was read, the title was found and there is nothing
            // to log.
            if (f.file == kTexts && asMissing)
                EXPECT_TRUE(Logged(bad, "IDS_STRING_TITLE")) << "the missing text is logged";
            std::printf("%s %s: %s\n", testsupport::Narrow(f.file).c_str(), k.kind,
                        asGood ? "read as the good file" : "the defaults");
        }
    }
    std::printf("RELIABILITY bad-config: %d bad files tried (3 files x missing, empty, binary, 10 MB, UTF-8 marked binary and damaged), "
                "module loaded every time, defaults answered\n",
                tried + 3);
}

TEST(BadConfiguration, PlaceholdersInsideValuesAreFilledOnceAndNeverLoop)
{
    StagedSuite suite(L"CorvidRemoteModule.dll", L"CorvidRemoteModule.dll");
    suite.WriteBytes(kInstall, "[ipc]\r\nServiceChannelName=%pro1%Channel\r\n");
    // Both values name themselves, so an expansion that scanned its own output again would grow
    // without end.
    suite.WriteBytes(kProduct, "[install]\r\npro1=%pro1%%pro1%\r\npro3=%pro3% and %pro1%\r\n");
    // The title tries a known name twice, an unknown one, an empty pair of percent signs and a
    // name that is never closed. The button tries the name in capitals and in mixed case.
    suite.WriteBytes(kTexts, "[CorvidRemoteModule]\r\nIDS_STRING_TITLE=%pro1%|%pro3%|%unknown%|%%|%pro1\r\n"
                             "IDS_STRING_CHECK_BUTTON_TITLE=%PRO1%%Pro1%\r\n");
    const auto a = suite.Ask({L"module-title", L"module-check", L"module-identifier"});
    std::printf("placeholders: title '%s', button '%s'\n", a[0].c_str(), a[1].c_str());
    EXPECT_EQ(a[2], "CorvidRemoteModule");
    // Filled once: a value naming itself is not expanded again, unknown
    // names and lone percent signs stay as written.
    EXPECT_EQ(a[0], "%pro1%%pro1%|%pro3% and %pro1%|%unknown%|%%|%pro1");
    // %PRO1% gives the value in capitals, while %Pro1% finds the same name and gives the value as
    // written.
    EXPECT_EQ(a[1], "%PRO1%%PRO1%%pro1%%pro1%") << "the upper-case form upper-cases the value";

    StagedSuite probe;
    probe.WriteBytes(kInstall, "[ipc]\r\nServiceChannelName=%pro1%Channel\r\n");
    // pro1 has a value here, so an unfilled channel name cannot be blamed on an unknown
    // placeholder. Filling it would give AcmeChannel.
    probe.WriteBytes(kProduct, "[install]\r\npro1=Acme\r\n");
    const auto b = probe.Ask({L"channel"});
    std::printf("placeholders: channel '%s'\n", b[0].c_str());
    EXPECT_EQ(b[0], "%pro1%Channel") << "the channel name is taken as written";
}

}  // namespace
