#pragma once
// Which pipe a target names, and the suite's channel name. The rules are the
// module's own (shared/ServiceChannelTarget.h); this adds where the library
// finds the suite's channel.
#include <optional>
#include <string>
#include <vector>

#include "shared/ServiceChannelTarget.h"

namespace rly {

bool IsValidChannelName(const std::wstring& name);

using shared::LocalHostNames;

// The pipe path for a target, or nothing when the target names no valid
// channel. suiteChannel may be empty (no valid channel configured).
std::optional<std::wstring> ResolveTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                          const std::vector<std::wstring>& localNames);

// ResolveTarget as the client needs it: the suite's channel is looked up
// only for a target that does not name its channel.
std::optional<std::wstring> ResolveClientTarget(const std::wstring& target);

// The channel of the first install.cfg among the candidate folders (each
// with a trailing backslash): its plain channel name, the default channel
// when the file names none or no file exists, empty when the value is not a
// plain name.
std::wstring ChannelFromInstallCfg(const std::vector<std::wstring>& candidateFolders);

// Folders searched for install.cfg (shared::InstallCfgFolders): the host
// program's folder, this library's folder, its parent and the one above.
std::vector<std::wstring> InstallCfgFolders();

// ChannelFromInstallCfg(InstallCfgFolders()) through the suite's change
// cache: the file is looked for on each call, read again only when it changed.
std::wstring SuiteChannelName();

std::wstring LocalPipePath(const std::wstring& channel);

}  // namespace rly
