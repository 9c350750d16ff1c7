// Problem counters in the suite's registry key for modules of type 0, and
// the System Restore launcher behind UndoResolve.
#include <shlobj.h>
#include <shlwapi.h>

#include <cmath>
#include <cstdint>
#include <cwchar>
#include <cwctype>

#include "config/Registry.h"
#include "framework/CheckModule.h"
#include "sys/Process.h"
#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/DiagnosticLog.h"

namespace {

// "<IDENTIFIER>_<SUFFIX>", the whole name in upper case.
std::wstring CounterName(const appframe::WideString& identifier, const wchar_t* suffix)
{
    std::wstring name = identifier + L"_" + suffix;
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(std::towupper(c));
    return name;
}

// The buffer starts zeroed, so a failed folder query gives just a backslash.
std::wstring SpecialFolderWithBackslash(int csidl)
{
    wchar_t folder[MAX_PATH + 1] = {};
    SHGetSpecialFolderPathW(nullptr, folder, csidl, FALSE);
    return std::wstring(folder) + L"\\";
}

// The level rounded up as a signed 32-bit number: NaN gives 0, a level
// beyond that range the nearest end of it.
std::int32_t CeilToInt32(double level)
{
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(level))
        return 0;
    const double up = std::ceil(level);
    if (up >= 2147483647.0)
        return INT32_MAX;
    if (up <= -2147483648.0)
        return INT32_MIN;
    return static_cast<std::int32_t>(up);
}

}  // namespace

// State 2 adds to the solved total and clears the open problems; states 1 and 4 record the open
// problems and level; other states write nothing.
void CCheckModule::UpdateStatistics()
{
    if (GetModuleType() != 0)
        return;
    const int size = GetIdentifier(nullptr, 0);
    // At least one zeroed character, so that a size of 0 or below still leaves a valid empty
    // string to read.
    std::vector<wchar_t> buffer(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    GetIdentifier(buffer.data(), size);
    const appframe::WideString name(buffer.data());

    config::CRegistrySettings settings;
    if (state == 2) {
        const std::wstring solved = CounterName(name, L"TotalSolvedProblems");
        const DWORD total = settings.ReadDword(solved.c_str(), 0);
        settings.WriteDword(solved.c_str(), total + static_cast<DWORD>(solvedCount));
        // Cleared once added, so that a second call in state 2 does not count the same problems
        // again.
        solvedCount = 0;
        settings.WriteDword(CounterName(name, L"TotalUnsolvedProblems").c_str(), 0);
        settings.WriteDword(CounterName(name, L"LastLevel").c_str(), 0);
    } else if (state == 1 || state == 4) {
        std::wstring text;
        double level = 0.0;
        {
            // Text and level are copied under one lock so that they belong together; the registry
            // is written after it is released.
            appframe::SingleLock lock(resultLock);
            text = resultText;
            level = resultLevel;
        }
        // _wtoi reads the leading number only: "12 items" stores 12, and text without a number
        // stores 0.
        settings.WriteDword(CounterName(name, L"TotalUnsolvedProblems").c_str(),
                            static_cast<DWORD>(_wtoi(text.c_str())));
        settings.WriteDword(CounterName(name, L"LastLevel").c_str(),
                            static_cast<DWORD>(CeilToInt32(level)));
    }
}

bool CCheckModule::IsNativeAmd64()
{
    // Worked out once per process. The native query reports the real processor even to a 32-bit
    // process under WOW64; where the export is absent the answer is false.
    static const bool amd64 = [] {
        using NativeInfo = void(WINAPI*)(SYSTEM_INFO*);
        auto query = win::Export<NativeInfo>(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo");
        if (query == nullptr)
            return false;
        SYSTEM_INFO info{};
        query(&info);
        return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    }();
    return amd64;
}

// Tries the candidates in order, each only when the one before does not exist. The last is
// returned unchecked, so the result may name a file that is not there.
std::wstring CCheckModule::SystemRestorePath()
{
    std::wstring path = SpecialFolderWithBackslash(CSIDL_SYSTEM) + L"\\rstrui.exe";
    if (!win::FileExists(path.c_str()) && IsNativeAmd64()) {
        // A 32-bit process reaches the 64-bit system folder under another name.
        for (wchar_t& c : path)
            c = static_cast<wchar_t>(std::towupper(c));
        // The search is case-sensitive, hence the upper-casing above; Windows paths ignore case,
        // so the changed path still names the same file. 8 is the length of SYSTEM32.
        const size_t at = path.find(L"SYSTEM32");
        if (at != std::wstring::npos)
            path.replace(at, 8, L"SYSNATIVE");
    }
    if (!win::FileExists(path.c_str()))
        path = SpecialFolderWithBackslash(CSIDL_SYSTEMX86) + L"\\rstrui.exe";
    if (!win::FileExists(path.c_str()))
        path = SpecialFolderWithBackslash(CSIDL_SYSTEM) + L"\\restore\\rstrui.exe";
    if (!win::FileExists(path.c_str()))
        path = SpecialFolderWithBackslash(CSIDL_SYSTEMX86) + L"\\restore\\rstrui.exe";
    return path;
}

void CCheckModule::UndoResolve(std::int64_t value)
{
    // The value serves only as a switch: above 0 starts System Restore, and the number itself is
    // not passed on.
    if (value <= 0)
        return;
    try {
        sys::StartProcessRequest request;
        // Quoted: the system folder may hold spaces.
        request.commandLine = (L"\"" + SystemRestorePath() + L"\"").c_str();
        request.timeoutMs = 0;
        sys::StartProcess(request);
    } catch (...) {
        // Out of memory: nothing starts, the host goes on.
        win::LogCaught(L"Module: starting System Restore");
    }
}
