/*
 * Reads the agent's channel name and the limit for remote runs from install.cfg, and decides which
 * channel a run's target means. ReadRunSettings gets both values with one search for the file; its
 * channel can go to the two-argument ResolveRunTarget, which saves a second search.
 */
#include "config/ServiceChannel.h"

#include <cwchar>

#include "config/ConfigFiles.h"

namespace config {

KxOSAL::KxString GetServiceChannelName()
{
    return ReadInstallValue(L"ipc", L"ServiceChannelName", L"");
}

namespace {

unsigned long RunLimitMsOf(const KxOSAL::KxString& text)
{
    const wchar_t* begin = static_cast<const wchar_t*>(text);
    unsigned long seconds = kDefaultRemoteRunLimitSeconds;
    // The first character has to be a digit because wcstoul would also accept leading blanks and a
    // sign, and turn "-1" into a huge number.
    if (begin != nullptr && *begin >= L'0' && *begin <= L'9') {
        wchar_t* end = nullptr;
        const unsigned long given = std::wcstoul(begin, &end, 10);
        while (end && (*end == L' ' || *end == L'\t'))
            ++end;
        // "90 " gives 90,000 ms; "90s", "0" and "86401" keep the default of 1,800,000 ms. The
        // upper bound also keeps the product below within 32 bits.
        if (end && *end == L'\0' && given >= 1 && given <= 86400)
            seconds = given;
    }
    return seconds * 1000;
}

}  // namespace

unsigned long GetRemoteRunLimitMs()
{
    return RunLimitMsOf(ReadInstallValue(L"ipc", L"RemoteRunLimitSeconds", L""));
}

RunSettings ReadRunSettings()
{
    const std::vector<KxOSAL::KxString> values =
        ReadInstallValues({{L"ipc", L"ServiceChannelName", L""}, {L"ipc", L"RemoteRunLimitSeconds", L""}});
    // The indexes follow the order of the keys asked for above.
    return RunSettings{values[0], RunLimitMsOf(values[1])};
}

shared::ChannelTarget ResolveRunTarget(const std::wstring& target)
{
    return ResolveRunTarget(target, GetServiceChannelName());
}

shared::ChannelTarget ResolveRunTarget(const std::wstring& target, const KxOSAL::KxString& configuredChannel)
{
    const std::wstring configured(static_cast<const wchar_t*>(configuredChannel), configuredChannel.GetLength());
    // A configured value that is no plain name makes every run local, also
    // one whose target names a channel: the installation is broken.
    const std::wstring suite = shared::SuiteChannelFor(configured);
    if (suite.empty())
        return shared::ChannelTarget();
    return shared::ResolveChannelTarget(target, suite, shared::LocalHostNames());
}

}  // namespace config
