// What ships runs on Windows 2000 and later: a DLL or program that imports
// a function Windows 2000 lacks does not load there at all. Every import of
// every shipped file must be on the checked-in list of its system DLL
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

// Every .dll and .exe of the shipped suite (scripts/stage-suite.sh).
const wchar_t* const kShipped[] = {L"CorvidRemoteModule.dll", L"rly_ipc32.dll", L"ExceptionHandler32.dll",
                                   L"ShLogger.dll", L"ShStyler.dll", L"Vigilo.exe", L"modhost.exe"};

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

TEST(ImportFloor, EveryShippedFileImportsOnlyWhatWindows2000Has)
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

// The switch that lets a test take a function as missing is read from the
// environment by test builds only: its name is in their files and in no
// file of a release build.
TEST(ImportFloor, OnlyTestBuildsCarryTheSwitchForMissingFunctions)
{
    const std::string name = "CORVID_TEST_ABSENT";
    std::string wide;
    for (char c : name)
        wide += std::string{c, '\0'};
    for (const wchar_t* file : kShipped) {
        const std::string bytes = testsupport::ReadFileBytes(testsupport::BinFile(file));
        ASSERT_FALSE(bytes.empty()) << testsupport::Narrow(file);
        const bool carried = bytes.find(wide) != std::string::npos || bytes.find(name) != std::string::npos;
#ifdef CORVID_TEST_SEAMS
        // Every file whose code looks functions up carries it here.
        const std::wstring shown = file;
        if (shown == L"CorvidRemoteModule.dll" || shown == L"rly_ipc32.dll" || shown == L"modhost.exe")
            EXPECT_TRUE(carried) << testsupport::Narrow(file) << " has no switch in a test build";
#else
        EXPECT_FALSE(carried) << testsupport::Narrow(file) << " carries the test switch in a release build";
#endif
    }
}

}  // namespace
