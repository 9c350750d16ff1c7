/*
 * Loads the localised texts of one file into a map of sections and looks texts up in it, with
 * fallbacks from section to section. LoadLocalizedString loads the store itself, while LookupText
 * finds nothing until some call has loaded it. Only Load takes the lock: Find reads without it and
 * relies on the content staying unchanged after loading. Placeholders are filled in the copy
 * handed out, so the store keeps the raw texts.
 */
#include "config/TextStore.h"

#include <windows.h>

#include <vector>

#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "shared/SuiteConfig.h"
#include "win/DiagnosticLog.h"

namespace config {

namespace {

void UnescapeLineBreaks(appframe::WideString& text)
{
    size_t at = 0;
    while ((at = text.find(L"\\n", at)) != appframe::WideString::npos) {
        // Two characters become one, so the search goes on right behind the line feed. A doubled
        // backslash is no escape: its second half still joins a following "n".
        text.replace(at, 2, 1, L'\n');
        ++at;
    }
}

appframe::WideString FileNameOf(const KxString& path)
{
    return appframe::WideString(static_cast<const wchar_t*>(KxPath(path).GetFileName()));
}

}  // namespace

appframe::WideString ToLowerText(appframe::WideString text)
{
    if (!text.empty())
        CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

void TextStore::Load()
{
    // The first caller loads; a caller that comes meanwhile waits for the
    // filled store instead of reading it half-built.
    appframe::SingleLock hold(lock_);
    if (loadStarted_)
        return;
    // Set before the reading, so a load that finds no file or fails is not tried again by later
    // calls.
    loadStarted_ = true;
    LoadFrom(TextFilePath());
}

void TextStore::LoadFrom(const appframe::WideString& file)
{
    // Comes before the file check, so that no texts of an earlier file remain when the new one is
    // missing. Takes no lock itself; Load holds it around the call.
    sections_.clear();
    if (!FileExists(file.c_str()))
        return;
    // The first section and the first key of a name count, as the
    // platform reads its own files.
    if (const auto parsed = shared::ReadProfileFile(file)) {
        for (const shared::ProfileSection& read : parsed->sections) {
            const appframe::WideString sectionName = ToLowerText(read.name);
            // Compared in lower case, so "[General]" after "[general]" counts as a repeat and is
            // left out.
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
    // Reached only when the suite's reader gives no result. The section names are listed first,
    // then the keys of each, and every value is read singly.
    for (const appframe::WideString& sectionName : shared::ReadPlatformNames(file, nullptr)) {
        Section section;
        for (const appframe::WideString& key : shared::ReadPlatformNames(file, sectionName.c_str())) {
            appframe::WideString text = shared::ReadProfileValue(file, sectionName.c_str(), key.c_str(), L"");
            UnescapeLineBreaks(text);
            section[ToLowerText(key)] = std::move(text);
        }
        sections_[ToLowerText(sectionName)] = std::move(section);
    }
}

appframe::WideString TextStore::Find(const appframe::WideString& section, const appframe::WideString& key) const
{
    const auto sectionAt = sections_.find(ToLowerText(section));
    if (sectionAt == sections_.end())
        return appframe::WideString();
    const auto textAt = sectionAt->second.find(ToLowerText(key));
    // A missing key and an empty text look the same to the caller, so LoadLocalizedString passes
    // over an empty entry to the next section.
    return textAt == sectionAt->second.end() ? appframe::WideString() : textAt->second;
}

appframe::WideString TextFilePath()
{
    KxPath path(KxString(GetHostExeFolder().c_str()) + L"language\\Texts.ini");
    // A failed search leaves the path as it was, so only the file name changes and the folder
    // stays "language". Whether this file exists is left to LoadFrom.
    if (!FindLocalizedFile(path))
        path.SetFileNameAndExt(L"Texts_EN.ini");
    return appframe::WideString(static_cast<const wchar_t*>(path));
}

void LoadTextStore()
{
    TheTextStore().Load();
}

appframe::WideString LookupText(const appframe::WideString& key, const appframe::WideString& section,
                                bool fillPlaceholders)
{
    appframe::WideString text = TheTextStore().Find(section, key);
    // An empty text is passed by, which spares a failed lookup the reading of the branding files.
    if (fillPlaceholders && !text.empty())
        FillPlaceholders(text);
    return text;
}

appframe::WideString LoadLocalizedString(const appframe::WideString& id, bool fillPlaceholders,
                                         const appframe::WideString& moduleName)
{
    LoadTextStore();
    const appframe::WideString moduleSection = moduleName.empty() ? FileNameOf(GetModuleFilePath()) : moduleName;
    appframe::WideString text = LookupText(id, moduleSection, fillPlaceholders);
    // The fallback goes by the text after filling: an entry that is only a placeholder with an
    // empty value also leads on to the next section.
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
