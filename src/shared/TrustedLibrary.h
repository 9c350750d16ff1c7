#pragma once
// Loads a library only as the file that passed the trust checks, for the
// module and the stand-in agent alike.
//
// The path is checked through a held handle and then loaded by name. Where
// the system enforces it (Windows), the held file and its folders cannot be
// renamed in between; where it does not (Wine lets held folders be renamed),
// what the loader maps is compared with the verified file before any of its
// code runs (a load notification on the loading thread), and a mapping that
// differs has its start-up code disarmed so that the load fails without it.
//
// A file verified once stays verified for the process while some caller
// holds it: its holder denies writing, so another load of the same file
// (volume and file index) reuses the verdict instead of checking the
// signature again. A file put in its place is a new file and checked anew.
// Likewise the mapping: a load that gets back the module another load of
// the same held file compared, still mapped by a reference kept since that
// comparison, does not compare it again; once no load holds it, the next
// mapping is compared anew.
#include <windows.h>

#include <string>

namespace shared {

enum class TrustedLoad {
    kLoaded,
    kNotFound,    // nothing at the path
    kNotTrusted,  // no valid signature of a trusted publisher, or what was mapped is not that file
    kLoadFailed,  // trusted, but the system could not load it
};

// One caller's hold on a verified file's verdict; given back on destruction.
class VerdictHold {
public:
    VerdictHold() = default;
    ~VerdictHold();
    VerdictHold(VerdictHold&& other) noexcept : entry_(other.entry_), mapping_(other.mapping_)
    {
        other.entry_ = nullptr;
        other.mapping_ = false;
    }
    VerdictHold& operator=(VerdictHold&& other) noexcept;
    VerdictHold(const VerdictHold&) = delete;
    VerdictHold& operator=(const VerdictHold&) = delete;

    bool held() const { return entry_ != nullptr; }
    void reset();

private:
    friend TrustedLoad LoadTrustedLibrary(const std::wstring&, HMODULE&, VerdictHold&);
    friend void VerifyAhead(const std::wstring&, VerdictHold&);
    void* entry_ = nullptr;
    bool mapping_ = false;  // one of the holds of the entry's compared mapping
};

// On kLoaded, module is one reference of the verified library (the caller
// frees it) and hold keeps its verdict for the next load; else module is null.
TrustedLoad LoadTrustedLibrary(const std::wstring& path, HMODULE& module, VerdictHold& hold);

// Checks the file at path as a load does, ahead of the load: a trusted file's
// verdict is kept in hold, so that a load of the same file while hold lives
// reuses it. Keeps nothing for a file that fails (the load then checks and
// refuses it itself) or where no verdict can be kept.
void VerifyAhead(const std::wstring& path, VerdictHold& hold);

// How many loads checked a signature and how many reused a held verdict, and
// the same for the comparison of the mapping, for the process; a test reads
// them to see that a held file is checked once.
struct TrustedLoadCounts {
    long signatureChecks = 0;
    long verdictsReused = 0;
    long mappingsRefused = 0;
    long mappingComparisons = 0;  // mappings compared with the held file
    long mappingsReused = 0;      // loads that got back a mapping compared before
};
TrustedLoadCounts TrustedLoadStatistics();

// The image mapped at base is the held file laid out by the loader: headers
// and every section equal the file's, relocated, apart from the slots the
// loader itself fills (imports, TLS index, security cookie). With
// writtenToo false, writable sections are not compared (code that has run
// may have changed them).
bool MappingMatchesFile(HANDLE file, const void* base, bool writtenToo);

}  // namespace shared
