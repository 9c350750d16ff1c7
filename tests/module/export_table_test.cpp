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
#include "support/TempDir.h"

namespace {

using ExportMap = std::map<unsigned, std::string>;  // ordinal -> name

class PeImage {
public:
    explicit PeImage(std::string bytes) : bytes_(std::move(bytes)) {}

    ExportMap Exports() const
    {
        auto dos = At<IMAGE_DOS_HEADER>(0);
        if (dos.e_magic != IMAGE_DOS_SIGNATURE)
            throw std::runtime_error("not a PE file");
        auto nt = At<IMAGE_NT_HEADERS32>(dos.e_lfanew);
        if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            throw std::runtime_error("not a 32-bit PE image");
        sectionsOffset_ = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
        sectionCount_ = nt.FileHeader.NumberOfSections;

        const auto& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        auto exports = At<IMAGE_EXPORT_DIRECTORY>(FromRva(dir.VirtualAddress));
        ExportMap result;
        for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
            DWORD nameRva = At<DWORD>(FromRva(exports.AddressOfNames) + 4 * i);
            WORD index = At<WORD>(FromRva(exports.AddressOfNameOrdinals) + 2 * i);
            result[exports.Base + index] = bytes_.c_str() + FromRva(nameRva);
        }
        // Exports reachable by ordinal only would be unnamed entries.
        unsigned live = 0;
        for (DWORD i = 0; i < exports.NumberOfFunctions; ++i)
            live += At<DWORD>(FromRva(exports.AddressOfFunctions) + 4 * i) != 0;
        if (live != exports.NumberOfNames)
            throw std::runtime_error("export table has unnamed entries");
        return result;
    }

private:
    template <class T>
    T At(size_t offset) const
    {
        if (offset + sizeof(T) > bytes_.size())
            throw std::runtime_error("offset outside the file");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    size_t FromRva(DWORD rva) const
    {
        for (unsigned i = 0; i < sectionCount_; ++i) {
            auto s = At<IMAGE_SECTION_HEADER>(sectionsOffset_ + i * sizeof(IMAGE_SECTION_HEADER));
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        throw std::runtime_error("address outside every section");
    }

    std::string bytes_;
    mutable size_t sectionsOffset_ = 0;
    mutable unsigned sectionCount_ = 0;
};

// Reads "Name [= internal] @N" lines of the EXPORTS section.
ExportMap ParseDef(const std::string& text)
{
    ExportMap result;
    std::istringstream lines(text);
    std::string line;
    bool inExports = false;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string first;
        if (!(words >> first))
            continue;
        if (first == "EXPORTS") {
            inExports = true;
            continue;
        }
        if (!inExports || first == "LIBRARY")
            continue;
        std::string word;
        unsigned ordinal = 0;
        while (words >> word) {
            if (word[0] == '@')
                ordinal = std::stoul(word.substr(1));
        }
        if (ordinal == 0)
            throw std::runtime_error("export without an ordinal: " + first);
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

    ASSERT_GE(expected.size(), 15u);
    EXPECT_EQ(expected.at(1), "CreateInstanceOfModule");
    EXPECT_EQ(expected.at(15), "GetSwitchStateOfModule");
    for (const auto& [ordinal, name] : expected) {
        auto found = actual.find(ordinal);
        ASSERT_NE(found, actual.end()) << "missing ordinal " << ordinal << " (" << name << ")";
        EXPECT_EQ(found->second, name) << "at ordinal " << ordinal;
    }
    EXPECT_EQ(actual.size(), expected.size()) << "the DLL exports names the .def does not list";
}

TEST(ExportTable, ModuleOrdinalsAreDense)
{
    const ExportMap expected =
        ParseDef(testsupport::ReadFileBytes(testsupport::SourceFile("src/module/CorvidRemoteModule.def")));
    unsigned next = 1;
    for (const auto& entry : expected)
        EXPECT_EQ(entry.first, next++) << entry.second;
}

}  // namespace
