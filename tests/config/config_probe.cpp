// Test library: the module's code plus one export that answers questions
// about configuration and texts from inside a staged suite. Queries are
// fields separated by "|"; see Answer.
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KxOSAL/KxFileSystemItem.h"
#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/ServiceChannel.h"
#include "config/SuiteRegistryKey.h"
#include "config/TextStore.h"
#include "json/JsonValue.h"
#include "module/CorvidRemoteModuleCheckModule.h"
#include "sys/ModuleResources.h"
#include "sys/Rights.h"
#include "win/Crt.h"
#include "win/Unique.h"

namespace {

std::vector<std::wstring> Fields(const std::wstring& query)
{
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = query.find(L'|', start);
        fields.push_back(query.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
        if (bar == std::wstring::npos)
            return fields;
        start = bar + 1;
    }
}

std::wstring Text(const KxOSAL::KxString& text)
{
    return std::wstring(static_cast<const wchar_t*>(text));
}

std::wstring Text(const KxOSAL::KxPath& path)
{
    return std::wstring(static_cast<const wchar_t*>(path));
}

std::wstring Answer(const std::wstring& query)
{
    const std::vector<std::wstring> f = Fields(query);
    const std::wstring& what = f[0];
    auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::wstring(); };
    if (what == L"hostexe")
        return Text(config::GetHostExePath());
    if (what == L"modulefile")
        return Text(config::GetModuleFilePath());
    if (what == L"hostfolder")
        return config::GetHostExeFolder();
    if (what == L"installcfg")
        return Text(config::GetInstallCfgPath());
    if (what == L"productcfg")
        return Text(config::GetProductCfgPath());
    if (what == L"channel")
        return Text(config::GetServiceChannelName());
    if (what == L"regkey")
        return config::SuiteRegistryKeyName();
    if (what == L"prosilver")
        return config::ProsilverValue();
    if (what == L"textfile")
        return config::TextFilePath();
    if (what == L"find") {  // find|path -> "1|found path" or "0|path"
        KxOSAL::KxPath path(arg(1).c_str());
        const bool found = config::FindLocalizedFile(path);
        return (found ? L"1|" : L"0|") + Text(path);
    }
    if (what == L"read")  // read|section|key|default|file
        return Text(config::ReadProfileString(arg(1).c_str(), arg(2).c_str(), arg(3).c_str(), arg(4).c_str()));
    if (what == L"install")  // install|section|key|default
        return Text(config::ReadInstallValue(arg(1).c_str(), arg(2).c_str(), arg(3).c_str()));
    if (what == L"text")  // text|id|module name
        return config::LoadLocalizedString(arg(1), true, arg(2));
    if (what == L"rawtext")
        return config::LoadLocalizedString(arg(1), false, arg(2));
    if (what == L"fill") {
        std::wstring text = arg(1);
        config::FillPlaceholders(text);
        return text;
    }
    // Module-wide resources, called as the module's constructor and
    // destructor call them.
    if (what == L"acquire")
        return sys::AcquireModuleResources() ? L"1" : L"0";
    if (what == L"release")
        return sys::ReleaseModuleResources() ? L"1" : L"0";
    if (what == L"resources") {
        const sys::ModuleResourcesState state = sys::QueryModuleResources();
        return L"count=" + std::to_wstring(state.moduleCount) + L" gdiplus=" + std::to_wstring(state.gdiplusStarted) +
               L" logger=" + std::to_wstring(state.loggerLoaded) + L" styler=" + std::to_wstring(state.stylerLoaded) +
               L" fonts=" + std::to_wstring(state.privateFontFamilies) + L" default=" + state.defaultFontFamily;
    }
    if (what == L"failgraphicsonce") {  // the next graphics start fails, later ones start
        sys::SetGraphicsStartup([](ULONG_PTR* token) {
            sys::SetGraphicsStartup(nullptr);
            *token = 0;
            return 1;  // GDI+'s generic error
        });
        return L"set";
    }
    if (what == L"loggerfile") {  // where the loaded logger library came from
        HMODULE logger = GetModuleHandleW(L"ShLogger.dll");
        if (logger == nullptr)
            return L"none";
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(logger, path, MAX_PATH);
        return path;
    }
    if (what == L"openreport")  // openreport|title|identifier
        return std::to_wstring(sys::OpenReport(arg(1), arg(2)));
    if (what == L"reportresult") {  // reportresult|id|a|b
        sys::ReportResult(_wtoi(arg(1).c_str()), _wtoi(arg(2).c_str()), _wtoi(arg(3).c_str()));
        return L"done";
    }
    if (what == L"fontface")  // fontface|style
        return sys::GetFontFace(_wtoi(arg(1).c_str()));
    // The remote decision inside the module: the rights answer switched
    // through the test seam, a check with no target.
    if (what == L"notelevated") {
        sys::SetElevationSource([] { return false; });
        return L"set";
    }
    if (what == L"checkdirect") {
        auto* module = new CCorvidRemoteModuleCheckModule;
        module->ExecuteCheck(nullptr, 0, 0);
        wchar_t text[256] = {};
        module->GetResultText(text, 256, -1);
        const std::wstring answer = L"state=" + std::to_wstring(module->GetState()) + L" text=" + text;
        module->DeletingDestructor(1);
        return answer;
    }
    // Files changed between two reads in one process. write|path|line...
    // writes the lines (ANSI, CRLF); rewrite-same-time does the same and
    // gives the file back its last-write time, as a clock too coarse to
    // tell the two writes apart would.
    if (what == L"write" || what == L"rewrite-same-time") {
        FILETIME before{};
        if (what != L"write") {
            win::UniqueHandle old(CreateFileW(arg(1).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
            if (!old || !GetFileTime(old.get(), nullptr, nullptr, &before))
                return L"no file";
        }
        std::string bytes;
        for (size_t i = 2; i < f.size(); ++i)
            bytes += std::string(f[i].begin(), f[i].end()) + "\r\n";
        win::UniqueHandle file(
            CreateFileW(arg(1).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        const bool ok = file &&
                        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        (what == L"write" || SetFileTime(file.get(), nullptr, nullptr, &before));
        return ok ? L"written" : L"cannot write";
    }
    if (what == L"windowsfolder")  // through the shell
        return Text(KxOSAL::KxPath(KxOSAL::KxPath::FolderWindows));
    if (what == L"jsondate") {  // jsondate|days since 30 December 1899: fixed form|system's form
        json::JsonValue date;
        date.setDate(_wtof(arg(1).c_str()));
        return date.write(0) + L"|" + date.write(json::LocaleDates);
    }
    if (what == L"delete")
        return DeleteFileW(arg(1).c_str()) ? L"deleted" : L"cannot delete";
    // The platform answers behind the remote decision, each asked afresh of
    // the platform (not through the seam a test may set).
    if (what == L"elevated")
        return sys::PlatformIsElevatedAdministrator() ? L"1" : L"0";
    if (what == L"member")  // member|relative id of a built-in group
        return sys::IsMemberOfBuiltinGroup(static_cast<DWORD>(_wtoi(arg(1).c_str()))) ? L"1" : L"0";
    if (what == L"platform") {
        const auto version = sys::QueryPlatformVersion();
        return version ? std::to_wstring(version->platformId) + L" " + std::to_wstring(version->majorVersion)
                       : std::wstring(L"unknown");
    }
    if (what == L"displayname")  // displayname|path: the shell's name of the item
        return Text(KxOSAL::KxFileSystemItem(KxOSAL::KxPath(arg(1).c_str())).GetDisplayName());
    // The runtime functions older runtimes lack, as the module calls them.
    if (what == L"format") {  // format|count: a text of that many x, formatted
        KxOSAL::KxString text;
        text.Format(L"%d:%ls:%I64d", 7, std::wstring(static_cast<size_t>(_wtoi(arg(1).c_str())), L'x').c_str(),
                    -9007199254740993LL);
        return static_cast<const wchar_t*>(text);
    }
    if (what == L"int64" || what == L"uint64") {  // int64|text: value and where it stopped
        const std::wstring text = arg(1);
        wchar_t* stop = nullptr;
        errno = 0;
        const std::wstring value = what == L"int64" ? std::to_wstring(win::crt::ToInt64(text.c_str(), &stop, 0))
                                                    : std::to_wstring(win::crt::ToUInt64(text.c_str(), &stop, 0));
        return value + L" rest=" + stop + (errno == ERANGE ? L" range" : L"");
    }
    return L"<unknown query>";
}

}  // namespace

// Text-buffer rules: the length plus 1 with no buffer, else the characters
// written plus 1.
extern "C" __declspec(dllexport) int __stdcall CorvidConfigProbe(const wchar_t* query, wchar_t* buffer, int capacity)
{
    try {
        // Hosts ask for the size first and then for the text: the second
        // call of the same query gets the first answer, so queries with
        // effects run once.
        static std::wstring pendingQuery;
        static std::wstring pendingAnswer;
        static bool pending = false;
        const std::wstring asked = query ? query : L"";
        std::wstring answer;
        if (pending && asked == pendingQuery) {
            answer = pendingAnswer;
            pending = false;
        } else {
            answer = Answer(asked);
        }
        if (buffer == nullptr || capacity <= 0) {
            pendingQuery = asked;
            pendingAnswer = answer;
            pending = true;
        }
        if (buffer == nullptr || capacity <= 0)
            return static_cast<int>(answer.size()) + 1;
        const int count = std::min(capacity - 1, static_cast<int>(answer.size()));
        answer.copy(buffer, static_cast<size_t>(count));
        buffer[count] = L'\0';
        return count + 1;
    } catch (...) {
        return 0;
    }
}
