#pragma once
// Which pipe a target names, and the suite's channel name.
#include <optional>
#include <string>
#include <vector>

namespace rly {

bool IsValidChannelName(const std::wstring& name);
bool IsValidHostName(const std::wstring& name);

// Names that mean this computer: the fixed aliases and this computer's
// NetBIOS, DNS host and fully qualified DNS names.
std::vector<std::wstring> LocalHostNames();

// The pipe path for a target, or nothing when the target names no valid
// channel. suiteChannel must be a valid channel name.
std::optional<std::wstring> ResolveTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                          const std::vector<std::wstring>& localNames);

// "ServiceChannelName" in section "ipc" of the first install.cfg among
// candidates, or the default channel. Candidates are folders with a
// trailing backslash.
std::wstring ChannelFromInstallCfg(const std::vector<std::wstring>& candidateFolders);

// Folders searched for install.cfg: the host program's folder, this
// library's folder, its parent and the one above.
std::vector<std::wstring> InstallCfgFolders();

// ChannelFromInstallCfg(InstallCfgFolders()).
std::wstring SuiteChannelName();

std::wstring LocalPipePath(const std::wstring& channel);

}  // namespace rly
