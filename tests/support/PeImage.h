/*
 * Parses a PE32 image held as a string of file bytes and lists its named exports and load-time
 * imports. The constructor checks the signatures and notes where the section table lies, which the
 * other methods depend on. Exports and Imports start from the data directories and turn each RVA
 * into a file offset with FromRva before reading there. Input that fails a check throws
 * std::runtime_error.
 */
#pragma once
// Reads the export and import tables of a 32-bit PE file from its bytes,
// without loading it.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace testsupport {

class PeImage {
public:
    using ExportMap = std::map<unsigned, std::string>;  // ordinal -> name
    // DLL name as written -> imported names, "#N" for an import by ordinal.
    using ImportMap = std::map<std::string, std::set<std::string>>;

    explicit PeImage(std::string bytes) : bytes_(std::move(bytes))
    {
        auto dos = At<IMAGE_DOS_HEADER>(0);
        if (dos.e_magic != IMAGE_DOS_SIGNATURE)
            throw std::runtime_error("not a PE file");
        nt_ = At<IMAGE_NT_HEADERS32>(dos.e_lfanew);
        if (nt_.Signature != IMAGE_NT_SIGNATURE || nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            throw std::runtime_error("not a 32-bit PE image");
        // The section table follows the optional header, whose size the file itself states. With
        // e_lfanew 0x80 and a size of 0xE0, it starts at 0x80 + 0x18 + 0xE0 = 0x178.
        sectionsOffset_ = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                          nt_.FileHeader.SizeOfOptionalHeader;
        sectionCount_ = nt_.FileHeader.NumberOfSections;
    }

    ExportMap Exports() const
    {
        const auto& dir = nt_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        auto exports = At<IMAGE_EXPORT_DIRECTORY>(FromRva(dir.VirtualAddress));
        ExportMap result;
        for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
            // The name and ordinal tables run in parallel. The ordinal table holds indexes
            // relative to Base, so Base 1 and index 2 give ordinal 3.
            DWORD nameRva = At<DWORD>(FromRva(exports.AddressOfNames) + 4 * i);
            WORD index = At<WORD>(FromRva(exports.AddressOfNameOrdinals) + 2 * i);
            result[exports.Base + index] = Text(nameRva);
        }
        // Exports reachable by ordinal only would be unnamed entries.
        unsigned live = 0;
        // A zero address is a gap in the ordinal range, not an export, so it is not counted.
        for (DWORD i = 0; i < exports.NumberOfFunctions; ++i)
            live += At<DWORD>(FromRva(exports.AddressOfFunctions) + 4 * i) != 0;
        if (live != exports.NumberOfNames)
            throw std::runtime_error("export table has unnamed entries");
        return result;
    }

    // The load-time imports (delay-loaded ones are resolved by the code).
    ImportMap Imports() const
    {
        ImportMap result;
        const auto& dir = nt_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (dir.VirtualAddress == 0)
            return result;
        // The descriptor array carries no count that is used here; an entry whose Name is zero
        // ends it.
        for (size_t at = FromRva(dir.VirtualAddress);; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            auto descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(at);
            if (descriptor.Name == 0)
                break;
            // Descriptors that repeat a DLL name add to the same set.
            auto& names = result[Text(descriptor.Name)];
            // Without a separate lookup table, FirstThunk serves: in the file it still holds the
            // lookup values, which the loader replaces with addresses only in memory.
            const DWORD thunks = descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
            for (size_t entry = FromRva(thunks);; entry += 4) {
                const DWORD value = At<DWORD>(entry);
                if (value == 0)
                    break;
                // The top bit marks an import by ordinal, held in the low 16 bits: 0x80000011
                // becomes "#17".
                if (value & IMAGE_ORDINAL_FLAG32)
                    names.insert("#" + std::to_string(value & 0xFFFF));
                else
                    names.insert(Text(value + 2));  // after the hint
            }
        }
        return result;
    }

private:
    template <class T>
    T At(size_t offset) const
    {
        if (offset + sizeof(T) > bytes_.size())
            throw std::runtime_error("offset outside the file");
        T value;
        // Copied rather than cast, since the offset need not be aligned for T.
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    std::string Text(DWORD rva) const
    {
        const size_t at = FromRva(rva);
        const size_t end = bytes_.find('\0', at);
        if (end == std::string::npos)
            throw std::runtime_error("unterminated name");
        return bytes_.substr(at, end - at);
    }

    size_t FromRva(DWORD rva) const
    {
        for (unsigned i = 0; i < sectionCount_; ++i) {
            auto s = At<IMAGE_SECTION_HEADER>(sectionsOffset_ + i * sizeof(IMAGE_SECTION_HEADER));
            // Either size can be the larger one, as raw data is padded to the file alignment. With
            // VirtualAddress 0x1000 and PointerToRawData 0x400, RVA 0x1010 becomes offset 0x410.
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        throw std::runtime_error("address outside every section");
    }

    std::string bytes_;
    IMAGE_NT_HEADERS32 nt_{};
    size_t sectionsOffset_ = 0;
    unsigned sectionCount_ = 0;
};

}  // namespace testsupport
