#include "config/TextStore.h"

#include <windows.h>

#include <vector>

#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "shared/SuiteConfig.h"
#include "win/DiagnosticLog.h"

namespace config {

namespace {

void UnescapeLineBreaks(platform::WideString& text)
{
    size_t at = 0;
    while ((at = text.find(L"\\n", at)) != platform::WideString::npos) {
        text.replace(at, 2, 1, L'\n');
        ++at;
    }
}

platform::WideString FileNameOf(const KxString& path)
{
    return platform::WideString(static_cast<const wchar_t*>(KxPath(path).GetFileName()));
}

}  // namespace

platform::WideString ToLowerText(platform::WideString text)
{
    if (!text.empty())
        CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

void TextStore::Load()
{
    // The first caller loads; a caller that comes meanwhile waits for the
    // filled store instead of reading it half-built.
    platform::SingleLock hold(lock_);
    if (loadStarted_)
        return;
    loadStarted_ = true;
    LoadFrom(TextFilePath());
}

void TextStore::LoadFrom(const platform::WideString& file)
{
    sections_.clear();
    if (!FileExists(file.c_str()))
        return;
    // The first section and the first key of a name count, as the
    // platform reads its own files.
    if (const auto parsed = shared::ReadProfileFile(file)) {
        for (const shared::ProfileSection& read : parsed->sections) {
            const platform::WideString sectionName = ToLowerText(read.name);
            if (read.name.empty() || sections_.count(sectionName))
                continue;
            Section section;
            for (shared::ProfileEntry& entry : parsed->Entries(read.name.c_str())) {
                UnescapeLineBreaks(entry.value);
                section[ToLowerText(entry.key)] = std::move(entry.value);
            }
            sections_[sectionName] = std::move(section);
        }
        return;
    }
    for (const platform::WideString& sectionName : shared::ReadPlatformNames(file, nullptr)) {
        Section section;
        for (const platform::WideString& key : shared::ReadPlatformNames(file, sectionName.c_str())) {
            platform::WideString text = shared::ReadProfileValue(file, sectionName.c_str(), key.c_str(), L"");
            UnescapeLineBreaks(text);
            section[ToLowerText(key)] = std::move(text);
        }
        sections_[ToLowerText(sectionName)] = std::move(section);
    }
}

platform::WideString TextStore::Find(const platform::WideString& section, const platform::WideString& key) const
{
    const auto sectionAt = sections_.find(ToLowerText(section));
    if (sectionAt == sections_.end())
        return platform::WideString();
    const auto textAt = sectionAt->second.find(ToLowerText(key));
    return textAt == sectionAt->second.end() ? platform::WideString() : textAt->second;
}

platform::WideString TextFilePath()
{
    KxPath path(KxString(GetHostExeFolder().c_str()) + L"language\\Texts.ini");
    if (!FindLocalizedFile(path))
        path.SetFileNameAndExt(L"Texts_EN.ini");
    return platform::WideString(static_cast<const wchar_t*>(path));
}

void LoadTextStore()
{
    TheTextStore().Load();
}

platform::WideString LookupText(const platform::WideString& key, const platform::WideString& section,
                                bool fillPlaceholders)
{
    platform::WideString text = TheTextStore().Find(section, key);
    if (fillPlaceholders && !text.empty())
        FillPlaceholders(text);
    return text;
}

platform::WideString LoadLocalizedString(const platform::WideString& id, bool fillPlaceholders,
                                         const platform::WideString& moduleName)
{
    LoadTextStore();
    const platform::WideString moduleSection = moduleName.empty() ? FileNameOf(GetModuleFilePath()) : moduleName;
    platform::WideString text = LookupText(id, moduleSection, fillPlaceholders);
    if (text.empty())
        text = LookupText(id, FileNameOf(GetHostExePath()), fillPlaceholders);
    if (text.empty())
        text = LookupText(id, L"general", fillPlaceholders);
    if (text.empty())
        win::LogDiagnostic(9, L"LoadLocalizedString ## ERROR: Result is empty ## ModuleName: %s ## StringID: %s",
                           moduleSection, id);
    return text;
}

}  // namespace config
