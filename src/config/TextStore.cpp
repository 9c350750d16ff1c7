#include "config/TextStore.h"

#include <windows.h>

#include <vector>

#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "win/DiagnosticLog.h"

namespace config {

namespace {

constexpr DWORD kListStart = 10024;
constexpr DWORD kTextStart = 1024;

// A list of names, each ended by a zero, the list by a second zero. The
// platform reports a cut list as the buffer size minus 2; the buffer then
// grows by doubling, so a large file is read in a few passes.
template <class Read>
std::vector<platform::WideString> ReadNameList(Read read)
{
    std::vector<wchar_t> buffer(kListStart, L'\0');
    DWORD length = 0;
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        length = read(buffer.data(), size);
        if (length + 2 < size)
            break;
        buffer.assign(static_cast<size_t>(size) * 2, L'\0');
    }
    std::vector<platform::WideString> names;
    const wchar_t* cursor = buffer.data();
    const wchar_t* end = buffer.data() + length;
    while (cursor < end) {
        platform::WideString name(cursor);
        cursor += name.size() + 1;
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

platform::WideString ReadText(const platform::WideString& section, const platform::WideString& key,
                              const platform::WideString& file)
{
    std::vector<wchar_t> buffer(kTextStart, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length =
            GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", buffer.data(), size, file.c_str());
        if (length + 1 < size)
            return platform::WideString(buffer.data(), length);
        buffer.assign(static_cast<size_t>(size) * 2, L'\0');
    }
}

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
    std::vector<ProfileSection> parsed;
    if (ReadProfileSections(KxString(file.c_str()), parsed)) {
        // The first section and the first key of a name count, as the
        // platform reads its own files.
        for (const ProfileSection& read : parsed) {
            const platform::WideString sectionName = ToLowerText(read.name);
            if (read.name.empty() || sections_.count(sectionName))
                continue;
            Section section;
            for (const ProfileEntry& entry : read.entries) {
                const platform::WideString key = ToLowerText(entry.key);
                if (entry.key.empty() || section.count(key))
                    continue;
                platform::WideString text = UnquotedProfileValue(entry.value);
                UnescapeLineBreaks(text);
                section[key] = std::move(text);
            }
            sections_[sectionName] = std::move(section);
        }
        return;
    }
    const std::vector<platform::WideString> sectionNames = ReadNameList([&](wchar_t* buffer, DWORD size) {
        return GetPrivateProfileSectionNamesW(buffer, size, file.c_str());
    });
    for (const platform::WideString& sectionName : sectionNames) {
        const std::vector<platform::WideString> keys = ReadNameList([&](wchar_t* buffer, DWORD size) {
            return GetPrivateProfileStringW(sectionName.c_str(), nullptr, L"", buffer, size, file.c_str());
        });
        Section section;
        for (const platform::WideString& key : keys) {
            platform::WideString text = ReadText(sectionName, key, file);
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
