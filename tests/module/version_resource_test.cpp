// Every shipped file carries a version resource whose numbers and names are
// the project's: read back with the system's version API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Paths.h"

namespace {

// What Read found in one file. present stays false when any step before the fixed block fails, and
// the other fields then keep their empty defaults.
struct VersionInfo {
    bool present = false;
    DWORD fileMS = 0, fileLS = 0, productMS = 0, productLS = 0, fileType = 0;
    std::wstring fileVersion, productVersion, company, product, originalName;
};

// Looks up one named string in the table for US English (0409) and Unicode (04B0). A string stored
// under another language or code page counts as missing.
std::wstring Value(const std::vector<BYTE>& block, const wchar_t* name)
{
    wchar_t path[96];
    swprintf(path, 96, L"\\StringFileInfo\\040904B0\\%ls", name);
    void* value = nullptr;
    UINT length = 0;
    // The marker text makes a missing string fail the caller's comparison with a readable message.
    if (!VerQueryValueW(block.data(), path, &value, &length) || length == 0)
        return L"(missing)";
    // The pointer leads into the block, so the text is copied out into the returned string before
    // the block is freed.
    return static_cast<const wchar_t*>(value);
}

VersionInfo Read(const std::wstring& file)
{
    VersionInfo info;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    // A size of zero is how the system reports a file without a version resource.
    if (size == 0)
        return info;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return info;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed)
        return info;
    // The fixed signature of VS_FIXEDFILEINFO; a block without it does not count as a version
    // resource.
    info.present = fixed->dwSignature == 0xFEEF04BD;
    info.fileMS = fixed->dwFileVersionMS;
    info.fileLS = fixed->dwFileVersionLS;
    info.productMS = fixed->dwProductVersionMS;
    info.productLS = fixed->dwProductVersionLS;
    info.fileType = fixed->dwFileType;
    info.fileVersion = Value(block, L"FileVersion");
    info.productVersion = Value(block, L"ProductVersion");
    info.company = Value(block, L"CompanyName");
    info.product = Value(block, L"ProductName");
    info.originalName = Value(block, L"OriginalFilename");
    return info;
}

// Widens one char at a time, which is right for plain ASCII text such as version numbers.
std::wstring Wide(const char* text)
{
    return std::wstring(text, text + strlen(text));
}

TEST(VersionResources, AFileWithoutOneIsSeen)
{
    // The test program has none: the reader must tell.
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    EXPECT_FALSE(Read(self).present);
}

TEST(VersionResources, EveryShippedFileCarriesTheProjectVersion)
{
    const DWORD major = CORVID_VERSION_MAJOR, minor = CORVID_VERSION_MINOR, patch = CORVID_VERSION_PATCH;
    // The project version has three parts and the resource strings have four, so 1.2.3 is expected
    // as 1.2.3.0.
    const std::wstring dotted = Wide(CORVID_PROJECT_VERSION) + L".0";
    const struct {
        const wchar_t* name;
        DWORD type;
    } files[] = {
        {L"CorvidRemoteModule.dll", VFT_DLL}, {L"rly_ipc32.dll", VFT_DLL}, {L"ExceptionHandler32.dll", VFT_DLL},
        {L"ShLogger.dll", VFT_DLL},           {L"ShStyler.dll", VFT_DLL},  {L"Vigilo.exe", VFT_APP},
        {L"modhost.exe", VFT_APP},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(testsupport::Narrow(file.name));
        const VersionInfo info = Read(testsupport::BinFile(file.name));
        // The fields mean nothing without a resource, so the test stops here at the first such
        // file; the checks below let it go on to the next.
        ASSERT_TRUE(info.present);
        // Two 16-bit numbers share each DWORD: version 1.2.3 gives 0x00010002 here and 0x00030000
        // in the low part, whose lower half is the fourth number, 0.
        EXPECT_EQ(info.fileMS, (major << 16) | minor);
        EXPECT_EQ(info.fileLS, patch << 16);
        EXPECT_EQ(info.productMS, info.fileMS);
        EXPECT_EQ(info.productLS, info.fileLS);
        EXPECT_EQ(info.fileType, file.type);
        EXPECT_EQ(info.fileVersion, dotted);
        EXPECT_EQ(info.productVersion, dotted);
        EXPECT_EQ(info.company, Wide(CORVID_COMPANY_NAME));
        EXPECT_EQ(info.product, Wide(CORVID_PRODUCT_NAME));
        EXPECT_EQ(info.originalName, file.name);
    }
}

// The strings that exercise the KxString loader belong to its test, not to
// what ships.
TEST(VersionResources, NoTestStringsInTheModule)
{
    // Mapped as data only: the resources can be read, but DllMain does not run and no dependencies
    // are loaded.
    HMODULE module = LoadLibraryExW(testsupport::BinFile(L"CorvidRemoteModule.dll").c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    wchar_t text[64];
    for (UINT id = 29001; id <= 29005; ++id)
        EXPECT_EQ(LoadStringW(module, id, text, 64), 0) << id;
    FreeLibrary(module);
}

}  // namespace
