#include "config/ServiceChannel.h"

#include "config/ConfigFiles.h"

namespace config {

KxOSAL::KxString GetServiceChannelName()
{
    return ReadInstallValue(L"ipc", L"ServiceChannelName", L"");
}

ChannelTarget ResolveRunTarget(const std::wstring& target)
{
    const KxOSAL::KxString value = GetServiceChannelName();
    const std::wstring configured(static_cast<const wchar_t*>(value), value.GetLength());
    if (!configured.empty() && !IsPlainChannelName(configured))
        return ChannelTarget();
    const std::wstring suite = configured.empty() ? std::wstring(kDefaultServiceChannel) : configured;
    return ResolveChannelTarget(target, suite, LocalHostNames());
}

}  // namespace config
