#pragma once
// The suite's configuration files (install.cfg, product.cfg, Texts.ini), read
// one way by the module, the IPC library and the host's diagnosis.
//
// A profile file may be UTF-16 with its byte-order mark, UTF-8 (with its
// mark, or valid UTF-8 throughout), or 8-bit text in the ANSI code page:
// those are decoded and parsed here, as the platform parses its own files.
// Zero bytes in such text are left out. UTF-16 without its mark (zero bytes
// and no mark) is left to the platform's private-profile functions.
//
// Lookups take the first section of a name and the first key of a name in
// it (any case), with one pair of matching quotes removed from the value.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace shared {

struct ProfileEntry {
    std::wstring key;
    std::wstring value;  // as written, blanks around it removed
};
struct ProfileSection {
    std::wstring name;
    std::vector<ProfileEntry> entries;
};

// A parsed profile file, every section and entry in file order.
struct ProfileFile {
    std::vector<ProfileSection> sections;

    // The first section of the name, or null.
    const ProfileSection* Section(const wchar_t* name) const;
    // The first key of the name in the first section of its name, unquoted.
    bool Find(const wchar_t* section, const wchar_t* key, std::wstring& value) const;
    // The section's entries, each key once (its first value), unquoted.
    std::vector<ProfileEntry> Entries(const wchar_t* section) const;
};

// How the text of a file is decoded.
enum class ProfileEncoding {
    Ascii,         // no byte above 127, no zero byte
    Utf8Marked,    // EF BB BF
    Utf8,          // valid UTF-8 throughout, some byte above 127
    Ansi,          // 8-bit text in the ANSI code page
    Utf16Le,       // FF FE
    Utf16Be,       // FE FF
    Unmarked16,    // zero bytes and no mark: left to the platform
};
ProfileEncoding ProfileEncodingOf(const std::string& bytes);
// Decodes the file's bytes; false for Unmarked16.
bool DecodeProfileBytes(const std::string& bytes, std::wstring& text);
void ParseProfileText(const std::wstring& text, std::vector<ProfileSection>& sections);
std::wstring UnquotedProfileValue(const std::wstring& value);

// The file read and parsed, kept while it stays the same file with the same
// time and size (a file written in the last two seconds is read again on
// each use); null for a missing file and for one the platform reads.
std::shared_ptr<const ProfileFile> ReadProfileFile(const std::wstring& path);

// One value, however the file is encoded; the default when the file, the
// section or the key is missing. complete, when given, is false for a value
// past the longest the platform's functions are asked for (16 Mi characters):
// the text then holds its beginning.
std::wstring ReadProfileValue(const std::wstring& path, const wchar_t* section, const wchar_t* key,
                              const wchar_t* defaultValue, bool* complete = nullptr);
// The platform's list of section names (section null) or of one section's
// keys, for a file the platform reads; empty names left out.
std::vector<std::wstring> ReadPlatformNames(const std::wstring& path, const wchar_t* section);

// Where install.cfg is looked for: the host program's folder, the folder of
// the file this code is linked into, its parent and the folder above that,
// each with a trailing backslash (empty when there is none).
std::vector<std::wstring> InstallCfgFolders();

// An install.cfg found and its state: two equal stamps are the same file
// with the same contents.
struct FileStamp {
    std::wstring path;
    bool exists = false;
    FILETIME written{};
    DWORD sizeLow = 0;
    DWORD sizeHigh = 0;

    bool operator==(const FileStamp& other) const;
};
FileStamp StampOf(const std::wstring& path);
// The install.cfg of the first folder that has one; else the last folder's,
// absent.
FileStamp FindInstallCfg(const std::vector<std::wstring>& folders);
// FindInstallCfg on InstallCfgFolders(), searched on every call.
FileStamp FindInstallCfg();

// A value of the install.cfg found: read again only when another file is
// found or the file's time or size changed.
std::wstring ReadInstallValue(const FileStamp& found, const wchar_t* section, const wchar_t* key,
                              const wchar_t* defaultValue, bool* complete = nullptr);

// The suite's channel as configured in the install.cfg found: the rule of
// shared::SuiteChannelFor on its "ServiceChannelName" in section "ipc"; a
// value cut at the platform's limit is no channel.
std::wstring ConfiguredChannel(const FileStamp& found);

}  // namespace shared
