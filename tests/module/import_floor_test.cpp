// The shipped DLLs run on Windows 2000 and later: a DLL that imports a
// function Windows 2000 lacks does not load there at all. Every import of
// every shipped DLL must be on the checked-in list of its system DLL
// (tests/module/win2000-imports/<dll>.txt), which holds only functions that
// Windows 2000 has. Anything newer is looked up at run time instead.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "support/Paths.h"
#include "support/PeImage.h"
#include "support/TempDir.h"

namespace {

const wchar_t* const kShipped[] = {L"CorvidRemoteModule.dll", L"rly_ipc32.dll", L"ExceptionHandler32.dll",
                                   L"ShLogger.dll", L"ShStyler.dll"};

// Our own companions are held to the same floor by this test itself.
const char* const kOwn[] = {"exceptionhandler32.dll", "rly_ipc32.dll", "shlogger.dll", "shstyler.dll"};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string ListPath(const std::string& systemDll)
{
    return "tests/module/win2000-imports/" + systemDll + ".txt";
}

bool HasList(const std::string& systemDll)
{
    return GetFileAttributesW(testsupport::SourceFile(ListPath(systemDll)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One name a line; "#" starts a note.
std::set<std::string> ReadList(const std::string& systemDll)
{
    std::istringstream lines(testsupport::ReadFileBytes(testsupport::SourceFile(ListPath(systemDll))));
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string name;
        if (words >> name)
            names.insert(name);
    }
    return names;
}

TEST(ImportFloor, EveryShippedDllImportsOnlyWhatWindows2000Has)
{
    for (const wchar_t* dll : kShipped) {
        const std::string file = testsupport::Narrow(dll);
        const auto imports = testsupport::PeImage(testsupport::ReadFileBytes(testsupport::BinFile(dll))).Imports();
        EXPECT_TRUE(imports.count("KERNEL32.dll") || imports.count("kernel32.dll")) << file << ": no imports read";
        for (const auto& [name, functions] : imports) {
            const std::string systemDll = Lower(name);
            if (std::find(std::begin(kOwn), std::end(kOwn), systemDll) != std::end(kOwn))
                continue;
            if (!HasList(systemDll)) {
                ADD_FAILURE() << file << " imports from " << name << ", which has no Windows 2000 list";
                continue;
            }
            const std::set<std::string> allowed = ReadList(systemDll);
            for (const std::string& function : functions)
                EXPECT_TRUE(allowed.count(function))
                    << file << " imports " << function << " from " << name
                    << ", which is not on its Windows 2000 list: look it up at run time, or add it to "
                    << ListPath(systemDll) << " once the documentation shows Windows 2000 has it";
        }
    }
}

// Functions that came after Windows 2000 (the ones this code base wants or
// its runtime once pulled in): none may appear on a list.
TEST(ImportFloor, TheListsHoldNothingNewerThanWindows2000)
{
    const std::pair<const char*, const char*> newer[] = {
        {"kernel32.dll", "GetTickCount64"},
        {"kernel32.dll", "AddVectoredExceptionHandler"},
        {"kernel32.dll", "RemoveVectoredExceptionHandler"},
        {"kernel32.dll", "QueryFullProcessImageNameW"},
        {"kernel32.dll", "CompareStringOrdinal"},
        {"kernel32.dll", "GetModuleHandleExW"},
        {"kernel32.dll", "CancelIoEx"},
        {"kernel32.dll", "CancelSynchronousIo"},
        {"kernel32.dll", "GetNamedPipeServerProcessId"},
        {"kernel32.dll", "InitializeSRWLock"},
        {"kernel32.dll", "InitializeConditionVariable"},
        {"kernel32.dll", "InitOnceExecuteOnce"},
        {"kernel32.dll", "GetProcessId"},
        {"kernel32.dll", "GetThreadId"},
        {"advapi32.dll", "RegGetValueW"},
        {"advapi32.dll", "RegDeleteTreeW"},
        {"shell32.dll", "SHGetKnownFolderPath"},
    };
    for (const auto& [systemDll, function] : newer) {
        if (HasList(systemDll)) {
            EXPECT_FALSE(ReadList(systemDll).count(function)) << function << " is on " << ListPath(systemDll);
        }
    }
    EXPECT_TRUE(HasList("kernel32.dll"));
}

}  // namespace
