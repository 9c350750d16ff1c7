#pragma once
#include "KxOSAL/KxString.h"
#include "shared/ServiceChannelTarget.h"

namespace config {
// The agent's IPC channel name: "ServiceChannelName" in section "ipc" of
// install.cfg; empty when none is configured.
KxOSAL::KxString GetServiceChannelName();

// The longest a remote run may wait for the agent's answer, in
// milliseconds: "RemoteRunLimitSeconds" in section "ipc" of install.cfg,
// 1 to 86,400; 1,800 (30 minutes) when absent or not such a number.
unsigned long GetRemoteRunLimitMs();
constexpr unsigned long kDefaultRemoteRunLimitSeconds = 1800;

// A run's target as the module reads it, with the configured channel as
// the suite's: invalid when the target needs the configured channel (it is
// empty or that channel) and the configuration names no plain channel, or
// when the target names no valid channel.
shared::ChannelTarget ResolveRunTarget(const std::wstring& target);
// The same with the configured channel already read.
shared::ChannelTarget ResolveRunTarget(const std::wstring& target, const KxOSAL::KxString& configuredChannel);

// What a run reads of install.cfg, found once.
struct RunSettings {
    KxOSAL::KxString channel;  // as GetServiceChannelName
    unsigned long runLimitMs;  // as GetRemoteRunLimitMs
};
RunSettings ReadRunSettings();
}  // namespace config
