#include "config/ConfigFiles.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/Utf8File.h"
#include "win/Files.h"
#include "win/Thread.h"
#include "win/Unique.h"
#include "KxOSAL/KxCodepageString.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace config {

namespace {

constexpr DWORD kModulePathCapacity = 32780;

KxString ModuleFileName(HMODULE module)
{
    std::vector<wchar_t> buffer(kModulePathCapacity, L'\0');
    DWORD length = GetModuleFileNameW(module, buffer.data(), kModulePathCapacity);
    if (length >= kModulePathCapacity)
        length = kModulePathCapacity - 1;
    return KxString(buffer.data(), static_cast<int>(length));
}

KxPath WithFileNameAndExt(const KxString& base, const wchar_t* nameAndExt)
{
    KxPath path(base);
    path.SetFileNameAndExt(nameAndExt);
    return path;
}

// Steps A, B and the plain file in the folder of path. A tag that holds a
// path separator or a colon would lead out of the folder: only the plain
// file counts then.
bool FindVariantInFolder(KxPath& path, const KxString& tag)
{
    if (tag.FindOneOf(L"\\/:") >= 0)
        return FileExists(path);
    const KxString name = path.GetFileName();
    KxPath candidate(path);
    candidate.SetFileName(name + L"_" + tag);
    if (FileExists(candidate)) {
        path = candidate;
        return true;
    }
    const int underscore = tag.Find(L'_');
    if (underscore > 0) {
        candidate = path;
        candidate.SetFileName(name + L"_" + tag.Left(underscore));
        if (FileExists(candidate)) {
            path = candidate;
            return true;
        }
    }
    return FileExists(path);
}

// UTF-8 bytes (the mark removed) as text; zero bytes are left out.
platform::WideString Utf8Text(const std::string& bytes)
{
    platform::WideString text;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos)
            end = bytes.size();
        const KxOSAL::KxWString wide(bytes.substr(at, end - at).c_str(), KxOSAL::CodepageUTF8);
        text.append(static_cast<const wchar_t*>(wide), static_cast<size_t>(wide.GetLength()));
        at = end + 1;
    }
    return text;
}

// A profile file's bytes as text, decoded as the platform decodes them:
// UTF-16 by its mark, UTF-8, else the ANSI code page. False for text with
// zero bytes and no mark (UTF-16 without one), left to the platform.
bool DecodeProfile(std::string& bytes, platform::WideString& text)
{
    text.clear();
    const bool marked = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                              (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (marked) {
        const bool bigEndian = bytes[0] == '\xFE';
        for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
            const unsigned char first = static_cast<unsigned char>(bytes[at]);
            const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
            const wchar_t c =
                bigEndian ? static_cast<wchar_t>(first << 8 | second) : static_cast<wchar_t>(second << 8 | first);
            if (c != L'\0')
                text += c;
        }
        return true;
    }
    if (shared::IsUtf8ProfileBytes(bytes)) {
        text = Utf8Text(bytes);
        return true;
    }
    if (bytes.find('\0') != std::string::npos)
        return false;
    if (bytes.empty())
        return true;
    const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0)
        return false;
    text.resize(static_cast<size_t>(length));
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
    return true;
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

platform::WideString Trimmed(const platform::WideString& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool SameName(const platform::WideString& a, const wchar_t* b)
{
    return lstrcmpiW(a.c_str(), b) == 0;
}

const ProfileSection* FindSection(const std::vector<ProfileSection>& sections, const wchar_t* name)
{
    // The first section of that name, as the platform takes it.
    for (const ProfileSection& section : sections) {
        if (SameName(section.name, name))
            return &section;
    }
    return nullptr;
}

void ParseProfileText(const platform::WideString& text, std::vector<ProfileSection>& sections)
{
    sections.clear();
    ProfileSection* current = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(L"\r\n", at);
        if (end == platform::WideString::npos)
            end = text.size();
        const platform::WideString line = Trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            const size_t close = line.find(L']');
            if (close != platform::WideString::npos) {
                sections.push_back(ProfileSection{Trimmed(line.substr(1, close - 1)), {}});
                current = &sections.back();
                continue;
            }
        }
        // Lines before the first section belong to none.
        if (!current)
            continue;
        const size_t equals = line.find(L'=');
        if (equals == platform::WideString::npos)
            current->entries.push_back(ProfileEntry{line, platform::WideString()});
        else
            current->entries.push_back(ProfileEntry{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1))});
    }
}

}  // namespace

platform::WideString UnquotedProfileValue(const platform::WideString& value)
{
    if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

// Neither path changes while the process runs; kept as standard strings,
// which outlive the KxString pools at unload.
KxString GetHostExePath()
{
    static const platform::WideString path(static_cast<const wchar_t*>(ModuleFileName(nullptr)));
    return KxString(path.c_str(), static_cast<int>(path.size()));
}

KxString GetModuleFilePath()
{
    static const platform::WideString path(
        static_cast<const wchar_t*>(ModuleFileName(reinterpret_cast<HMODULE>(&__ImageBase))));
    return KxString(path.c_str(), static_cast<int>(path.size()));
}

platform::WideString GetHostExeFolder()
{
    // Kept as a standard string: it outlives the KxString pools at unload.
    static const platform::WideString folder = [] {
        const KxString exe = GetHostExePath();
        const int slash = exe.ReverseFind(L'\\');
        return platform::WideString(static_cast<const wchar_t*>(exe), slash < 0 ? 0 : slash) + L"\\";
    }();
    return folder;
}

namespace {

// Where install.cfg may be, in the order it is looked for; the paths do not
// change while the process runs, whether the files exist or not.
const std::vector<platform::WideString>& InstallCfgCandidates()
{
    static const std::vector<platform::WideString> candidates = [] {
        std::vector<platform::WideString> paths;
        paths.emplace_back(static_cast<const wchar_t*>(WithFileNameAndExt(GetHostExePath(), L"install.cfg")));
        KxPath candidate = WithFileNameAndExt(GetModuleFilePath(), L"install.cfg");
        paths.emplace_back(static_cast<const wchar_t*>(candidate));
        candidate.GotoParent();
        paths.emplace_back(static_cast<const wchar_t*>(candidate));
        candidate.GotoParent();
        paths.emplace_back(static_cast<const wchar_t*>(candidate));
        return paths;
    }();
    return candidates;
}

// The install.cfg found and its state: two equal stamps are the same file
// with the same contents.
struct FileStamp {
    platform::WideString path;
    bool exists = false;
    FILETIME written{};
    DWORD sizeLow = 0;
    DWORD sizeHigh = 0;

    bool operator==(const FileStamp& other) const
    {
        return exists == other.exists && path == other.path && CompareFileTime(&written, &other.written) == 0 &&
               sizeLow == other.sizeLow && sizeHigh == other.sizeHigh;
    }
};

// The first candidate that exists, else the last one, absent.
FileStamp FindInstallCfg()
{
    const std::vector<platform::WideString>& candidates = InstallCfgCandidates();
    for (const platform::WideString& candidate : candidates) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExW(candidate.c_str(), GetFileExInfoStandard, &data) &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return FileStamp{candidate, true, data.ftLastWriteTime, data.nFileSizeLow, data.nFileSizeHigh};
    }
    return FileStamp{candidates.back()};
}

// Values read from install.cfg, kept while the file found stays the same
// file unchanged: a run asks for several, and reading the file for each
// cost more than the request to the agent.
class InstallValueCache {
public:
    bool Find(const FileStamp& stamp, const platform::WideString& id, platform::WideString& value)
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (!(stamp_ == stamp)) {
            stamp_ = stamp;
            values_.clear();
            return false;
        }
        const auto found = values_.find(id);
        if (found == values_.end())
            return false;
        value = found->second;
        return true;
    }

    void Keep(const FileStamp& stamp, const platform::WideString& id, const platform::WideString& value)
    {
        // A file written in the last seconds may change without a new time.
        if (stamp.exists && win::RecentlyWritten(stamp.written))
            return;
        std::lock_guard<win::Lock> hold(lock_);
        if (stamp_ == stamp)
            values_[id] = value;
    }

private:
    win::Lock lock_;
    FileStamp stamp_;
    std::map<platform::WideString, platform::WideString> values_;
};

FileStamp StampOf(const platform::WideString& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return FileStamp{path, true, data.ftLastWriteTime, data.nFileSizeLow, data.nFileSizeHigh};
    return FileStamp{path};
}

using Sections = std::shared_ptr<const std::vector<ProfileSection>>;

// The file read once and parsed, with the stamp of the handle it was read
// through; null when it cannot be read here.
Sections ReadAndParse(const platform::WideString& path, FileStamp& stamp)
{
    constexpr DWORD kLargestProfile = 64u * 1024u * 1024u;
    win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info) || info.nFileSizeHigh != 0 ||
        info.nFileSizeLow > kLargestProfile)
        return nullptr;
    std::string bytes(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (!bytes.empty() && (!ReadFile(file.get(), &bytes[0], info.nFileSizeLow, &got, nullptr) || got != bytes.size()))
        return nullptr;
    stamp = FileStamp{path, true, info.ftLastWriteTime, info.nFileSizeLow, info.nFileSizeHigh};
    platform::WideString text;
    if (!DecodeProfile(bytes, text))
        return nullptr;
    auto sections = std::make_shared<std::vector<ProfileSection>>();
    ParseProfileText(text, *sections);
    return sections;
}

// Profile files read once and kept while each stays the same file
// unchanged: the first instance asks product.cfg and Texts.ini for many
// values, and the platform opens the file again for each.
class ProfileCache {
public:
    Sections Read(const KxString& file)
    {
        const platform::WideString path = ToLowerPath(file);
        const FileStamp now = StampOf(static_cast<const wchar_t*>(file));
        if (!now.exists)
            return nullptr;
        {
            std::lock_guard<win::Lock> hold(lock_);
            const auto found = files_.find(path);
            if (found != files_.end() && found->second.stamp == now)
                return found->second.sections;
        }
        FileStamp read;
        Sections sections = ReadAndParse(static_cast<const wchar_t*>(file), read);
        // A file written in the last seconds may change without a new time.
        if (sections && !win::RecentlyWritten(read.written)) {
            std::lock_guard<win::Lock> hold(lock_);
            files_[path] = Entry{read, sections};
        }
        return sections;
    }

private:
    static platform::WideString ToLowerPath(const KxString& file)
    {
        platform::WideString path(static_cast<const wchar_t*>(file));
        if (!path.empty())
            CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
        return path;
    }

    struct Entry {
        FileStamp stamp;
        Sections sections;
    };
    win::Lock lock_;
    std::map<platform::WideString, Entry> files_;
};

ProfileCache& Profiles()
{
    static ProfileCache cache;
    return cache;
}

InstallValueCache& InstallValues()
{
    static InstallValueCache cache;
    return cache;
}

KxString ReadInstallValueOf(const FileStamp& stamp, const InstallKey& wanted)
{
    // The default is part of what is asked: the file's answer may be "absent".
    platform::WideString id = wanted.section;
    id += L'\n';
    id += wanted.key;
    id += L'\n';
    id += wanted.defaultValue;
    platform::WideString value;
    if (InstallValues().Find(stamp, id, value))
        return KxString(value.c_str(), static_cast<int>(value.size()));
    const KxString read = ReadProfileString(wanted.section, wanted.key, wanted.defaultValue, stamp.path.c_str());
    InstallValues().Keep(stamp, id, platform::WideString(static_cast<const wchar_t*>(read), read.GetLength()));
    return read;
}

}  // namespace

KxPath GetInstallCfgPath()
{
    return KxPath(FindInstallCfg().path.c_str());
}

KxPath GetProductCfgPath()
{
    static const platform::WideString cached = [] {
        KxPath path(KxString(GetHostExeFolder().c_str()) + L"product.cfg");
        FindLocalizedFile(path);
        if (!FileExists(path))
            path.SetFileNameAndExt(L"install.cfg");
        return platform::WideString(static_cast<const wchar_t*>(path));
    }();
    return KxPath(cached.c_str());
}

bool FindLocalizedFile(KxPath& path)
{
    const KxString tag = ReadInstallValue(L"install", L"Language", L"en_II");
    KxPath current(path);
    for (;;) {
        if (FindVariantInFolder(current, tag)) {
            path = current;
            return true;
        }
        const KxString languageFolder = current.GetRootAndDir() + L"language";
        if (!win::DirectoryExists(languageFolder))
            return false;
        // Paths past the platform's limit cannot go deeper.
        if (!current.AppendDir(L"language"))
            return false;
    }
}

bool ReadProfileSections(const KxString& file, std::vector<ProfileSection>& sections)
{
    const Sections read = Profiles().Read(file);
    if (!read) {
        sections.clear();
        return false;
    }
    sections = *read;
    return true;
}

KxString ReadProfileString(const KxString& section, const KxString& key, const KxString& defaultValue,
                           const KxString& file)
{
    if (const Sections sections = Profiles().Read(file)) {
        const ProfileSection* found = FindSection(*sections, section);
        if (found) {
            for (const ProfileEntry& entry : found->entries) {
                if (!SameName(entry.key, key))
                    continue;
                const platform::WideString value = UnquotedProfileValue(entry.value);
                return KxString(value.c_str(), static_cast<int>(value.size()));
            }
        }
        return defaultValue;
    }
    std::vector<wchar_t> buffer(255, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetPrivateProfileStringW(section, key, defaultValue, buffer.data(), size, file);
        if (length < size - 1)
            return KxString(buffer.data(), static_cast<int>(length));
        // A full buffer may have cut the value: read again with twice the room.
        buffer.assign(static_cast<size_t>(size) * 2, L'\0');
    }
}

KxString ReadInstallValue(const KxString& section, const KxString& key, const KxString& defaultValue)
{
    return ReadInstallValueOf(FindInstallCfg(), InstallKey{section, key, defaultValue});
}

std::vector<KxString> ReadInstallValues(std::initializer_list<InstallKey> wanted)
{
    const FileStamp stamp = FindInstallCfg();
    std::vector<KxString> values;
    values.reserve(wanted.size());
    for (const InstallKey& key : wanted)
        values.push_back(ReadInstallValueOf(stamp, key));
    return values;
}

}  // namespace config
