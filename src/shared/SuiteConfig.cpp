#include "shared/SuiteConfig.h"

#include <map>
#include <mutex>

#include "shared/ServiceChannelTarget.h"
#include "win/Files.h"
#include "win/Thread.h"
#include "win/Unique.h"

namespace shared {
namespace {

// Larger files are left to the platform: a profile file is small.
constexpr DWORD kLargestProfile = 64u * 1024u * 1024u;
// The most the platform's functions are asked for, in characters.
constexpr size_t kLongestPlatformRead = 16u * 1024u * 1024u;
constexpr size_t kFirstPlatformRead = 256;

// Whether the bytes are UTF-8 throughout (no over-long forms, surrogates or
// values past U+10FFFF) and free of zero bytes; ascii set when no byte is
// above 127.
bool IsValidUtf8(const std::string& bytes, bool& ascii)
{
    ascii = true;
    const size_t size = bytes.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        ascii = false;
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - i < static_cast<size_t>(length))
            return false;
        for (int n = 1; n < length; ++n) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + n]);
            if (next < (n == 1 ? low : 0x80) || next > (n == 1 ? high : 0xBF))
                return false;
        }
        i += static_cast<size_t>(length);
    }
    return true;
}

// Text of a code page, zero bytes left out; damaged sequences become
// replacement characters.
void AppendDecoded(UINT codePage, const std::string& bytes, size_t from, std::wstring& text)
{
    while (from < bytes.size()) {
        size_t end = bytes.find('\0', from);
        if (end == std::string::npos)
            end = bytes.size();
        if (end > from) {
            const char* chunk = bytes.data() + from;
            const int size = static_cast<int>(end - from);
            const int length = MultiByteToWideChar(codePage, 0, chunk, size, nullptr, 0);
            if (length > 0) {
                const size_t at = text.size();
                text.resize(at + static_cast<size_t>(length));
                MultiByteToWideChar(codePage, 0, chunk, size, text.data() + at, length);
            }
        }
        from = end + 1;
    }
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

std::wstring Trimmed(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool SameName(const std::wstring& a, const wchar_t* b)
{
    return lstrcmpiW(a.c_str(), b) == 0;
}

// Through kernel32, which the IPC library imports anyway (user32 it does not).
std::wstring LowerCase(const std::wstring& text)
{
    std::wstring lower = text;
    if (!lower.empty())
        LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), lower.data(),
                     static_cast<int>(lower.size()));
    return lower;
}

using Parsed = std::shared_ptr<const ProfileFile>;

// The file read once through one handle, with that handle's stamp; null
// when the platform reads it.
Parsed ReadAndParse(const std::wstring& path, FileStamp& stamp)
{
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
    std::wstring text;
    if (!DecodeProfileBytes(bytes, text))
        return nullptr;
    auto parsed = std::make_shared<ProfileFile>();
    ParseProfileText(text, parsed->sections);
    return parsed;
}

// Profile files read once and kept while each stays the same file
// unchanged: the first instance asks product.cfg and Texts.ini for many
// values, and the platform opens the file again for each.
class ProfileCache {
public:
    Parsed Read(const std::wstring& file)
    {
        const FileStamp now = StampOf(file);
        if (!now.exists)
            return nullptr;
        const std::wstring id = LowerCase(file);
        {
            std::lock_guard<win::Lock> hold(lock_);
            const auto found = files_.find(id);
            if (found != files_.end() && found->second.stamp == now)
                return found->second.parsed;
        }
        FileStamp read;
        Parsed parsed = ReadAndParse(file, read);
        // A file written in the last seconds may change without a new time.
        if (parsed && !win::RecentlyWritten(read.written)) {
            std::lock_guard<win::Lock> hold(lock_);
            files_[id] = Entry{read, parsed};
        }
        return parsed;
    }

private:
    struct Entry {
        FileStamp stamp;
        Parsed parsed;
    };
    win::Lock lock_;
    std::map<std::wstring, Entry> files_;
};

// Values read from install.cfg, kept while the file found stays the same
// file unchanged: a run asks for several, and reading the file for each
// cost more than the request to the agent.
class InstallValueCache {
public:
    bool Find(const FileStamp& stamp, const std::wstring& id, std::wstring& value, bool& complete)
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
        value = found->second.text;
        complete = found->second.complete;
        return true;
    }

    void Keep(const FileStamp& stamp, const std::wstring& id, const std::wstring& value, bool complete)
    {
        // A file written in the last seconds may change without a new time.
        if (stamp.exists && win::RecentlyWritten(stamp.written))
            return;
        std::lock_guard<win::Lock> hold(lock_);
        if (stamp_ == stamp)
            values_[id] = Value{value, complete};
    }

private:
    struct Value {
        std::wstring text;
        bool complete;
    };
    win::Lock lock_;
    FileStamp stamp_;
    std::map<std::wstring, Value> values_;
};

// The folders of InstallCfgFolders, which do not change while the process
// runs; found at the first use.
class FolderCache {
public:
    std::vector<std::wstring> Get()
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (folders_.empty())
            folders_ = InstallCfgFolders();
        return folders_;
    }

private:
    win::Lock lock_;
    std::vector<std::wstring> folders_;
};

// Made when the library loads, so that a first use needs no exit
// registration of its own.
ProfileCache g_profiles;
InstallValueCache g_installValues;
FolderCache g_folders;

// The platform's read into a buffer that doubles until the answer fits; cut
// reports an answer that did not fit kLongestPlatformRead. spare: the
// characters the platform keeps free at the end of a complete answer.
template <class Read>
std::wstring ReadGrowing(Read read, DWORD spare, bool& cut)
{
    std::wstring buffer(kFirstPlatformRead, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = read(buffer.data(), size);
        cut = length + spare >= size;
        if (!cut || buffer.size() >= kLongestPlatformRead) {
            buffer.resize(length < size ? length : size);
            return buffer;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

// Folder part of a path, with its trailing backslash; empty at the root.
std::wstring ParentFolder(const std::wstring& folder)
{
    if (folder.size() < 2)
        return std::wstring();
    const size_t cut = folder.find_last_of(L"\\/", folder.size() - 2);
    return cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut + 1);
}

std::wstring FolderOfModule(HMODULE module)
{
    const std::wstring path = win::ModuleFileName(module);
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

}  // namespace

const ProfileSection* ProfileFile::Section(const wchar_t* name) const
{
    for (const ProfileSection& section : sections)
        if (SameName(section.name, name))
            return &section;
    return nullptr;
}

bool ProfileFile::Find(const wchar_t* section, const wchar_t* key, std::wstring& value) const
{
    if (const ProfileSection* found = Section(section)) {
        for (const ProfileEntry& entry : found->entries) {
            if (SameName(entry.key, key)) {
                value = UnquotedProfileValue(entry.value);
                return true;
            }
        }
    }
    return false;
}

std::vector<ProfileEntry> ProfileFile::Entries(const wchar_t* section) const
{
    std::vector<ProfileEntry> entries;
    if (const ProfileSection* found = Section(section)) {
        for (const ProfileEntry& entry : found->entries) {
            bool again = entry.key.empty();
            for (const ProfileEntry& kept : entries)
                again = again || SameName(kept.key, entry.key.c_str());
            if (!again)
                entries.push_back(ProfileEntry{entry.key, UnquotedProfileValue(entry.value)});
        }
    }
    return entries;
}

ProfileEncoding ProfileEncodingOf(const std::string& bytes)
{
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        return ProfileEncoding::Utf16Le;
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF')
        return ProfileEncoding::Utf16Be;
    // Behind the mark damaged bytes are replaced; without it only text that
    // is UTF-8 throughout is taken for UTF-8.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return ProfileEncoding::Utf8Marked;
    bool ascii = true;
    if (IsValidUtf8(bytes, ascii))
        return ascii ? ProfileEncoding::Ascii : ProfileEncoding::Utf8;
    return bytes.find('\0') != std::string::npos ? ProfileEncoding::Unmarked16 : ProfileEncoding::Ansi;
}

bool DecodeProfileBytes(const std::string& bytes, std::wstring& text)
{
    text.clear();
    switch (ProfileEncodingOf(bytes)) {
    case ProfileEncoding::Utf16Le:
    case ProfileEncoding::Utf16Be: {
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
    case ProfileEncoding::Utf8Marked:
        AppendDecoded(CP_UTF8, bytes, 3, text);
        return true;
    case ProfileEncoding::Utf8:
        AppendDecoded(CP_UTF8, bytes, 0, text);
        return true;
    case ProfileEncoding::Ascii:
    case ProfileEncoding::Ansi:
        AppendDecoded(CP_ACP, bytes, 0, text);
        return true;
    case ProfileEncoding::Unmarked16:
        break;
    }
    return false;
}

void ParseProfileText(const std::wstring& text, std::vector<ProfileSection>& sections)
{
    sections.clear();
    ProfileSection* current = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring line = Trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            const size_t close = line.find(L']');
            if (close != std::wstring::npos) {
                sections.push_back(ProfileSection{Trimmed(line.substr(1, close - 1)), {}});
                current = &sections.back();
                continue;
            }
        }
        // Lines before the first section belong to none.
        if (!current)
            continue;
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos)
            current->entries.push_back(ProfileEntry{line, std::wstring()});
        else
            current->entries.push_back(ProfileEntry{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1))});
    }
}

std::wstring UnquotedProfileValue(const std::wstring& value)
{
    if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

std::shared_ptr<const ProfileFile> ReadProfileFile(const std::wstring& path)
{
    return g_profiles.Read(path);
}

namespace {

// A file named by its full path that is not there: the platform's answer
// would be the default too, but it keeps an entry for the missing name.
bool AbsentFile(const std::wstring& path)
{
    const bool full = path.size() > 2 && (path[1] == L':' || (path[0] == L'\\' && path[1] == L'\\'));
    return full && !StampOf(path).exists;
}

}  // namespace

std::wstring ReadProfileValue(const std::wstring& path, const wchar_t* section, const wchar_t* key,
                              const wchar_t* defaultValue, bool* complete)
{
    if (complete)
        *complete = true;
    if (const Parsed parsed = ReadProfileFile(path)) {
        std::wstring value;
        return parsed->Find(section, key, value) ? value : std::wstring(defaultValue);
    }
    if (AbsentFile(path))
        return std::wstring(defaultValue ? defaultValue : L"");
    bool cut = false;
    std::wstring value = ReadGrowing(
        [&](wchar_t* buffer, DWORD size) {
            return GetPrivateProfileStringW(section, key, defaultValue, buffer, size, path.c_str());
        },
        1, cut);
    if (complete)
        *complete = !cut;
    return value;
}

std::vector<std::wstring> ReadPlatformNames(const std::wstring& path, const wchar_t* section)
{
    if (AbsentFile(path))
        return {};
    // A cut list is reported as the buffer size minus 2.
    bool cut = false;
    const std::wstring list = ReadGrowing(
        [&](wchar_t* buffer, DWORD size) {
            return section ? GetPrivateProfileStringW(section, nullptr, L"", buffer, size, path.c_str())
                           : GetPrivateProfileSectionNamesW(buffer, size, path.c_str());
        },
        2, cut);
    std::vector<std::wstring> names;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(L'\0', at);
        if (end == std::wstring::npos)
            end = list.size();
        if (end > at)
            names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::vector<std::wstring> InstallCfgFolders()
{
    const HMODULE self = win::ThisModule();
    const std::wstring own = self ? FolderOfModule(self) : std::wstring();
    const std::wstring parent = ParentFolder(own);
    return {FolderOfModule(nullptr), own, parent, ParentFolder(parent)};
}

bool FileStamp::operator==(const FileStamp& other) const
{
    return exists == other.exists && path == other.path && CompareFileTime(&written, &other.written) == 0 &&
           sizeLow == other.sizeLow && sizeHigh == other.sizeHigh;
}

FileStamp StampOf(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!path.empty() && GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return FileStamp{path, true, data.ftLastWriteTime, data.nFileSizeLow, data.nFileSizeHigh};
    return FileStamp{path};
}

FileStamp FindInstallCfg(const std::vector<std::wstring>& folders)
{
    std::wstring last;
    for (const std::wstring& folder : folders) {
        if (folder.empty())
            continue;
        last = folder + L"install.cfg";
        FileStamp stamp = StampOf(last);
        if (stamp.exists)
            return stamp;
    }
    return FileStamp{last};
}

FileStamp FindInstallCfg()
{
    return FindInstallCfg(g_folders.Get());
}

std::wstring ReadInstallValue(const FileStamp& found, const wchar_t* section, const wchar_t* key,
                              const wchar_t* defaultValue, bool* complete)
{
    // The default is part of what is asked: the file's answer may be "absent".
    std::wstring id = section;
    id += L'\n';
    id += key;
    id += L'\n';
    id += defaultValue;
    std::wstring value;
    bool whole = true;
    if (!g_installValues.Find(found, id, value, whole)) {
        value = found.exists ? ReadProfileValue(found.path, section, key, defaultValue, &whole)
                             : std::wstring(defaultValue);
        g_installValues.Keep(found, id, value, whole);
    }
    if (complete)
        *complete = whole;
    return value;
}

std::wstring ConfiguredChannel(const FileStamp& found)
{
    bool complete = true;
    const std::wstring value = ReadInstallValue(found, L"ipc", L"ServiceChannelName", L"", &complete);
    return complete ? shared::SuiteChannelFor(value) : std::wstring();
}

}  // namespace shared
