/*
 * Turns a target string into a checked host, channel and pipe path. ResolveChannelTarget does the
 * splitting, taking the suite's channel as SuiteChannelFor yields it and the local aliases as
 * LocalHostNames yields them. It returns early with the default, invalid result as soon as a part
 * fails its check, so the other fields are filled in only for a valid target. The alias list is
 * built once and shared by all threads.
 */
#include "shared/ServiceChannelTarget.h"

#include <windows.h>

#include <cwctype>

#include <memory>

namespace shared {
namespace {

std::wstring ComputerName(COMPUTER_NAME_FORMAT format)
{
    DWORD size = 0;
    // This call only asks for the size, which includes the terminator; the successful second call
    // sets it without. For "PC1" that is 4, then 3, so the resize drops the extra character.
    GetComputerNameExW(format, nullptr, &size);
    if (size == 0)
        return std::wstring();
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(format, name.data(), &size))
        return std::wstring();
    name.resize(size);
    return name;
}

bool IsLocalName(const std::wstring& host, const std::vector<std::wstring>& localNames)
{
    if (host.empty())
        return true;
    for (const auto& name : localNames)
        if (win::EqualsNoCase(host, name))
            return true;
    return false;
}

// Owns the computed list for the life of the process (or of the library).
struct LocalNamesHolder {
    std::vector<std::wstring>* volatile names = nullptr;
    ~LocalNamesHolder() { delete names; }
};
LocalNamesHolder g_localNames;

}  // namespace

// With separators refused, the name stays a single component when it is appended after "\pipe\".
// "a.b" passes, "a..b" does not.
bool IsPlainChannelName(const std::wstring& name)
{
    if (name.empty() || name.size() > kMaxChannelChars || name == L"." || name.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L':' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool IsPlainHostName(const std::wstring& name)
{
    if (name.empty() || name.size() > 255 || name[0] == L'.' || name.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t c : name)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_' || c == L'.'))
            return false;
    return true;
}

ChannelTarget ResolveChannelTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                   const std::vector<std::wstring>& localNames)
{
    ChannelTarget result;
    std::wstring host;
    std::wstring channel;
    if (target.find_first_of(L"\\/") != std::wstring::npos) {
        // The explicit forms; '/' is never a separator of ours.
        if (target.find(L'/') != std::wstring::npos)
            return result;
        std::wstring rest = target;
        // A prefix test: rfind from position 0 can match only at the start. "\\HOST\pipe\X"
        // becomes "HOST\pipe\X", then host "HOST" and channel "X".
        if (rest.rfind(L"\\\\", 0) == 0)
            rest.erase(0, 2);
        const size_t cut = rest.find(L'\\');
        host = rest.substr(0, cut);
        if (cut != std::wstring::npos) {
            channel = rest.substr(cut + 1);
            // A bare "pipe\" is not stripped, and its backslash then makes the channel check
            // refuse it. "HOST\pipe" names a channel called "pipe".
            if (channel.size() > 5 && win::EqualsNoCase(channel.substr(0, 5), L"pipe\\"))
                channel.erase(0, 5);
            if (!IsPlainChannelName(channel))
                return result;
        }
        if (host.empty())
            return result;
        // The local names are tried first because "." and "::1" would fail the host name check.
        if (!IsLocalName(host, localNames) && !IsPlainHostName(host))
            return result;
    } else if (!IsLocalName(target, localNames)) {
        // A plain name is a channel on this computer, never a host.
        if (!IsPlainChannelName(target))
            return result;
        channel = target;
    }
    // Reached with no channel for a local name or a host alone. An empty suiteChannel fails the
    // check, so such targets stay invalid.
    if (channel.empty()) {
        if (!IsPlainChannelName(suiteChannel))
            return result;
        channel = suiteChannel;
    }
    result.valid = true;
    result.local = IsLocalName(host, localNames);
    result.host = result.local ? std::wstring() : host;
    result.channel = channel;
    // Also true when the target spells out the suite's channel itself, but never for another host.
    result.suiteChannel = result.local && win::EqualsNoCase(channel, suiteChannel);
    result.pipe = (result.local ? std::wstring(L"\\\\.") : L"\\\\" + host) + L"\\pipe\\" + channel;
    return result;
}

const std::vector<std::wstring>& LocalHostNames()
{
    if (std::vector<std::wstring>* known = g_localNames.names)
        return *known;
    auto names = std::make_unique<std::vector<std::wstring>>(
        std::initializer_list<std::wstring>{L"127.0.0.1", L"localhost", L"::1", L"."});
    // A name that cannot be read is skipped. Equal names may be listed twice, which does not
    // affect the lookup.
    for (auto format : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        std::wstring name = ComputerName(format);
        if (!name.empty())
            names->push_back(name);
    }
    // The first thread to finish publishes; a thread that lost the race
    // drops its own copy.
    if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_localNames.names), names.get(),
                                          nullptr) == nullptr)
        names.release();  // published: the holder owns it now
    // Read again from the holder, since the published list may be another thread's.
    return *g_localNames.names;
}

std::wstring SuiteChannelFor(const std::wstring& configuredValue)
{
    if (configuredValue.empty())
        return kDefaultServiceChannel;
    // An unusable value does not fall back to the default: the empty result makes targets that
    // need the suite's channel invalid, while explicitly named channels still resolve.
    return IsPlainChannelName(configuredValue) ? configuredValue : std::wstring();
}

}  // namespace shared
