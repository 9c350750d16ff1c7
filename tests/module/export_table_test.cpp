// The built DLL's export table must match the checked-in .def list exactly:
// the same names at the same ordinals, and nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/Paths.h"
#include "support/PeImage.h"
#include "support/TempDir.h"

namespace {

using ExportMap = testsupport::PeImage::ExportMap;
using testsupport::PeImage;

// Reads "Name [= internal] @N" lines of the EXPORTS section.
ExportMap ParseDef(const std::string& text)
{
    ExportMap result;
    std::istringstream lines(text);
    std::string line;
    bool inExports = false;
    while (std::getline(lines, line)) {
        // Everything from the first semicolon on is a comment and is cut. Without one, find
        // returns npos and substr keeps the whole line.
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string first;
        // A blank or comment-only line yields no word and is skipped before it can count as an
        // export without an ordinal.
        if (!(words >> first))
            continue;
        if (first == "EXPORTS") {
            inExports = true;
            continue;
        }
        // Lines ahead of EXPORTS are ignored, and so is a LIBRARY line wherever it stands.
        if (!inExports || first == "LIBRARY")
            continue;
        std::string word;
        unsigned ordinal = 0;
        // Only a word starting with '@' sets the ordinal, so "= internal" passes by without
        // effect: "Name = internal @16" gives 16. The export's own name was read before this loop
        // and is never taken for an ordinal.
        while (words >> word) {
            if (word[0] == '@')
                ordinal = std::stoul(word.substr(1));
        }
        // Zero doubles as "no ordinal seen", so an explicit @0 is refused as well.
        if (ordinal == 0)
            throw std::runtime_error("export without an ordinal: " + first);
        // emplace leaves an existing entry alone and reports false, so a repeated ordinal throws
        // instead of silently dropping a name.
        if (!result.emplace(ordinal, first).second)
            throw std::runtime_error("ordinal used twice: " + std::to_string(ordinal));
    }
    return result;
}

TEST(ExportTable, MatchesTheDefinitionFile)
{
    const ExportMap expected =
        ParseDef(testsupport::ReadFileBytes(testsupport::SourceFile("src/module/CorvidRemoteModule.def")));
    const ExportMap actual = PeImage(testsupport::ReadFileBytes(testsupport::BinFile(L"CorvidRemoteModule.dll"))).Exports();

    // An empty or barely parsed list would let the loop below pass without checking anything, so
    // the test stops here first.
    ASSERT_GE(expected.size(), 15u);
    EXPECT_EQ(expected.at(1), "CreateInstanceOfModule");
    EXPECT_EQ(expected.at(15), "GetSwitchStateOfModule");
    for (const auto& [ordinal, name] : expected) {
        auto found = actual.find(ordinal);
        ASSERT_NE(found, actual.end()) << "missing ordinal " << ordinal << " (" << name << ")";
        EXPECT_EQ(found->second, name) << "at ordinal " << ordinal;
    }
    // The loop proved that each listed export is in the DLL; equal sizes then rule out extra ones.
    EXPECT_EQ(actual.size(), expected.size()) << "the DLL exports names the .def does not list";
}

TEST(ExportTable, ModuleOrdinalsAreDense)
{
    const ExportMap expected =
        ParseDef(testsupport::ReadFileBytes(testsupport::SourceFile("src/module/CorvidRemoteModule.def")));
    // Relies on the map iterating by ascending ordinal. With 1, 2, 4 the third entry compares 4
    // with 3 and fails.
    unsigned next = 1;
    for (const auto& entry : expected)
        EXPECT_EQ(entry.first, next++) << entry.second;
}

// The KxOSAL ordinals keep their members under the names Microsoft's
// compiler asks for; MinGW clients find the g++ symbols further on.
TEST(ExportTable, KxOSALOrdinalsCarryMsvcNames)
{
    const ExportMap actual = PeImage(testsupport::ReadFileBytes(testsupport::BinFile(L"CorvidRemoteModule.dll"))).Exports();
    const struct {
        unsigned ordinal;
        const char* name;
    } members[] = {
        {16, "??0KxBaseString@KxOSAL@@QAE@ABV01@@Z"},
        {111, "??0KxString@KxOSAL@@QAE@XZ"},
        {122, "??1KxString@KxOSAL@@QAE@XZ"},
        {201, "??HKxOSAL@@YA?AVKxString@0@ABV10@0@Z"},
        {232, "?Mid@KxString@KxOSAL@@QBE?AV12@HH@Z"},
        {285, "?PathSeparator@KxPath@KxOSAL@@2QB_WB"},
        {339, "??1KxPath@KxOSAL@@UAE@XZ"},
        {343, "??4KxPath@KxOSAL@@UAEAAV01@ABV01@@Z"},
    };
    for (const auto& member : members) {
        auto found = actual.find(member.ordinal);
        ASSERT_NE(found, actual.end()) << member.ordinal;
        EXPECT_EQ(found->second, member.name) << "at ordinal " << member.ordinal;
    }
    // Turned round to search by name, because the g++ symbols are held only to a lower bound, not
    // to fixed ordinals.
    std::map<std::string, unsigned> byName;
    for (const auto& [ordinal, name] : actual)
        byName[name] = ordinal;
    for (const char* gcc : {"_ZN6KxOSAL8KxStringC1Ev", "_ZNK6KxOSAL8KxString3MidEii", "_ZN6KxOSAL6KxPath13PathSeparatorE"}) {
        auto found = byName.find(gcc);
        ASSERT_NE(found, byName.end()) << gcc;
        // 479 is the first ordinal accepted.
        EXPECT_GT(found->second, 478u) << gcc;
    }
}

}  // namespace
