#include "Target.h"

#include <windows.h>

#include <cwctype>

#include "RelayIpc.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace rly {
namespace {

using CompareOrdinalFn = int(WINAPI*)(LPCWCH, int, LPCWCH, int, BOOL);

// Vista's ordinal comparison where the system has it; before, both sides
// upper-cased without linguistic rules, as it compares.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    static const auto compareOrdinal = reinterpret_cast<CompareOrdinalFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CompareStringOrdinal")));
    if (compareOrdinal)
        return compareOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
    std::wstring upperA = a;
    std::wstring upperB = b;
    const int size = static_cast<int>(a.size());
    return LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, a.c_str(), size, upperA.data(), size) == size &&
           LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, b.c_str(), size, upperB.data(), size) == size &&
           upperA == upperB;
}

bool IsLocalName(const std::wstring& host, const std::vector<std::wstring>& localNames)
{
    if (host.empty())
        return true;
    for (const auto& name : localNames)
        if (EqualsNoCase(host, name))
            return true;
    return false;
}

std::wstring ComputerName(COMPUTER_NAME_FORMAT format)
{
    DWORD size = 0;
    GetComputerNameExW(format, nullptr, &size);
    if (size == 0)
        return std::wstring();
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(format, name.data(), &size))
        return std::wstring();
    name.resize(size);
    return name;
}

// Folder part of a path, with its trailing backslash; empty at the root.
std::wstring ParentFolder(const std::wstring& folder)
{
    if (folder.size() < 2)
        return std::wstring();
    size_t cut = folder.find_last_of(L"\\/", folder.size() - 2);
    if (cut == std::wstring::npos)
        return std::wstring();
    return folder.substr(0, cut + 1);
}

std::wstring FolderOfModule(HMODULE module)
{
    std::wstring path(32780, L'\0');
    DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

std::wstring ReadProfileValue(const std::wstring& file, const wchar_t* section, const wchar_t* key)
{
    std::wstring buffer(256, L'\0');
    for (;;) {
        DWORD got = GetPrivateProfileStringW(section, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                             file.c_str());
        if (got + 1 < buffer.size()) {
            buffer.resize(got);
            return buffer;
        }
        if (buffer.size() > 65536)
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool IsValidChannelName(const std::wstring& name)
{
    if (name.empty() || name.size() > RLY_MAX_CHANNEL_CHARS)
        return false;
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c < 0x20)
            return false;
    return true;
}

bool IsValidHostName(const std::wstring& name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (wchar_t c : name)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_' || c == L'.'))
            return false;
    return true;
}

std::vector<std::wstring> LocalHostNames()
{
    std::vector<std::wstring> names{L"127.0.0.1", L"localhost", L"::1", L"."};
    for (auto format : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        std::wstring name = ComputerName(format);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

std::wstring LocalPipePath(const std::wstring& channel)
{
    return L"\\\\.\\pipe\\" + channel;
}

std::optional<std::wstring> ResolveTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                          const std::vector<std::wstring>& localNames)
{
    std::wstring host;
    std::wstring channel;
    bool explicitForm = target.find(L'\\') != std::wstring::npos;
    if (explicitForm) {
        std::wstring rest = target;
        if (rest.rfind(L"\\\\", 0) == 0)
            rest.erase(0, 2);
        size_t cut = rest.find(L'\\');
        host = rest.substr(0, cut);
        if (cut != std::wstring::npos) {
            channel = rest.substr(cut + 1);
            if (channel.size() > 5 && EqualsNoCase(channel.substr(0, 5), L"pipe\\"))
                channel.erase(0, 5);
            if (!IsValidChannelName(channel))
                return std::nullopt;
        }
        if (host.empty())
            return std::nullopt;
    } else {
        host = target;
        if (EqualsNoCase(target, suiteChannel))
            host.clear();
    }
    if (channel.empty())
        channel = suiteChannel;
    if (IsLocalName(host, localNames))
        return LocalPipePath(channel);
    if (!IsValidHostName(host))
        return std::nullopt;
    return L"\\\\" + host + L"\\pipe\\" + channel;
}

std::wstring ChannelFromInstallCfg(const std::vector<std::wstring>& candidateFolders)
{
    for (const auto& folder : candidateFolders) {
        if (folder.empty())
            continue;
        std::wstring file = folder + L"install.cfg";
        DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        // The first file found decides, as it does for the suite's modules.
        std::wstring value = ReadProfileValue(file, L"ipc", L"ServiceChannelName");
        return IsValidChannelName(value) ? value : std::wstring(RLY_DEFAULT_CHANNEL);
    }
    return RLY_DEFAULT_CHANNEL;
}

std::vector<std::wstring> InstallCfgFolders()
{
    // The linker's symbol for this image: GetModuleHandleExW is missing before XP.
    HMODULE self = reinterpret_cast<HMODULE>(&__ImageBase);
    std::wstring own = self ? FolderOfModule(self) : std::wstring();
    std::wstring parent = ParentFolder(own);
    return {FolderOfModule(nullptr), own, parent, ParentFolder(parent)};
}

std::wstring SuiteChannelName()
{
    return ChannelFromInstallCfg(InstallCfgFolders());
}

}  // namespace rly
