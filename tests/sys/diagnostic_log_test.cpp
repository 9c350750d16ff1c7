// The module's side of the crash-handler library: its imports, and the log
// wrapper the module calls, writing into the real log file.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "ExceptionHandler32.h"
#include "support/Paths.h"
#include "support/TempDir.h"
#include "sys/CrashHook.h"
#include "win/DiagnosticLog.h"

namespace {

using namespace testsupport;

// A library's functions can be imported by name or by ordinal number; the two kinds are kept apart
// because the tests have different expectations for each.
struct Imports {
    std::set<std::string> names;
    std::set<WORD> numbers;
};

// What a loaded image imports from one library, read from its import table.
Imports ImportsFrom(HMODULE image, const char* library)
{
    Imports found;
    auto* base = reinterpret_cast<const BYTE*>(image);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // The image is already mapped, so every address in its headers is simply an offset from the
    // base. The 32-bit structures fit only 32-bit images.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return found;
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        // Library names are compared without regard to case. The search goes on after a match, so
        // several entries for one library are merged.
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), library) != 0)
            continue;
        // In a loaded image the loader has overwritten FirstThunk with function addresses. The
        // original table still holds names and ordinals, so it is preferred when the image has
        // one.
        DWORD thunks = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
        for (auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + thunks); thunk->u1.AddressOfData;
             ++thunk) {
            // The top bit marks an import by number, held in the low 16 bits: 0x80000006 is
            // ordinal 6. Otherwise the value is the offset of a name record.
            if (IMAGE_SNAP_BY_ORDINAL32(thunk->u1.Ordinal))
                found.numbers.insert(static_cast<WORD>(IMAGE_ORDINAL32(thunk->u1.Ordinal)));
            else
                found.names.insert(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData)->Name);
        }
    }
    return found;
}

TEST(CrashHandlerImports, ModuleBindsNamesAndNumbers)
{
    HMODULE module = LoadLibraryW(BinFile(L"CorvidRemoteModule.dll").c_str());
    ASSERT_NE(module, nullptr);
    Imports imports = ImportsFrom(module, "ExceptionHandler32.dll");
    // The names were copied into strings, so the image may go before they are checked.
    FreeLibrary(module);
    EXPECT_TRUE(imports.names.count("SetTerminateExceptionHandler"));
    EXPECT_TRUE(imports.names.count("GetGlobalTlsIndex"));
    // Number 6 must be imported; 7 is merely allowed by the loop below.
    EXPECT_TRUE(imports.numbers.count(6));
    // Only the two named exports are bound by name; 6 and 7 only by number.
    for (const std::string& name : imports.names)
        EXPECT_TRUE(name == "SetTerminateExceptionHandler" || name == "GetGlobalTlsIndex") << name;
    for (WORD number : imports.numbers)
        EXPECT_TRUE(number == 6 || number == 7) << number;
}

TEST(CrashHandlerImports, CrashHookIsTheLibrarysFilter)
{
    // This finds only a library that is already loaded in the test program; it does not load one.
    HMODULE library = GetModuleHandleW(L"ExceptionHandler32.dll");
    ASSERT_NE(library, nullptr);
    // MAKEINTRESOURCEA(6) makes GetProcAddress look up ordinal 6 instead of a name, so the hook
    // must be that very export and not a wrapper around it.
    EXPECT_EQ(reinterpret_cast<void*>(sys::CrashHook()),
              reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(6))));
}

TEST(DiagnosticLog, WrapperWritesTheMessage)
{
    wchar_t path[MAX_PATH * 2] = L"";
    ASSERT_GT(GetDiagnosticLogPath(path, MAX_PATH * 2), 0u);
    // Process id and tick count tell this run's line from those that earlier runs left in the same
    // log.
    std::wstring marker = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
    const std::wstring notFound = L"C:\\Suite\\modules\\common\\rly_ipc32.dll";
    win::LogDiagnostic(3, L"ERROR: Not found %s", notFound);
    win::LogDiagnostic(9, L"marker %s count %d pointer %p", marker, 42, static_cast<void*>(nullptr));
    win::LogDiagnostic(3, L"plain text, no arguments");

    // Other tests write the same file at the same time: look for our lines.
    std::string log = ReadFileBytes(path);
    // Each expected text runs from the process id to the closing CR LF, so it matches one whole
    // message from this thread. A null pointer prints as eight zeros, the width of a 32-bit
    // pointer.
    std::string pid = "pid=" + std::to_string(GetCurrentProcessId()) + " tid=" + std::to_string(GetCurrentThreadId());
    EXPECT_NE(log.find(pid + " sev=3 ERROR: Not found C:\\Suite\\modules\\common\\rly_ipc32.dll\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(pid + " sev=9 marker " + Narrow(marker) + " count 42 pointer 00000000\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(pid + " sev=3 plain text, no arguments\r\n"), std::string::npos);
}

}  // namespace
