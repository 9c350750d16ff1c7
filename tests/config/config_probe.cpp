// Test library: the module's code plus one export that answers questions
// about configuration and texts from inside a staged suite. Queries are
// fields separated by "|"; see Answer.
#include <windows.h>

#include <string>
#include <vector>

#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/ServiceChannel.h"
#include "config/SuiteRegistryKey.h"
#include "config/TextStore.h"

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
    return L"<unknown query>";
}

}  // namespace

// Text-buffer rules: the length plus 1 with no buffer, else the characters
// written plus 1.
extern "C" __declspec(dllexport) int __stdcall CorvidConfigProbe(const wchar_t* query, wchar_t* buffer, int capacity)
{
    try {
        const std::wstring answer = Answer(query ? query : L"");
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
