#include "Target.h"

#include <windows.h>

#include "RelayIpc.h"
#include "shared/SuiteConfig.h"

namespace rly {

bool IsValidChannelName(const std::wstring& name)
{
    return shared::IsPlainChannelName(name);
}

std::wstring LocalPipePath(const std::wstring& channel)
{
    return L"\\\\.\\pipe\\" + channel;
}

std::optional<std::wstring> ResolveTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                          const std::vector<std::wstring>& localNames)
{
    shared::ChannelTarget resolved = shared::ResolveChannelTarget(target, suiteChannel, localNames);
    if (!resolved.valid)
        return std::nullopt;
    return resolved.pipe;
}

std::optional<std::wstring> ResolveClientTarget(const std::wstring& target)
{
    // A target that names its channel needs no install.cfg.
    if (auto pipe = ResolveTarget(target, std::wstring(), LocalHostNames()))
        return pipe;
    return ResolveTarget(target, SuiteChannelName(), LocalHostNames());
}

std::wstring ChannelFromInstallCfg(const std::vector<std::wstring>& candidateFolders)
{
    return shared::ConfiguredChannel(shared::FindInstallCfg(candidateFolders));
}

std::vector<std::wstring> InstallCfgFolders()
{
    return shared::InstallCfgFolders();
}

std::wstring SuiteChannelName()
{
    // The module's search and change cache: the file is looked for on each
    // call and read again only when it changed.
    return shared::ConfiguredChannel(shared::FindInstallCfg());
}

}  // namespace rly
