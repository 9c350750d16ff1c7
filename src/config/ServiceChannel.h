#pragma once
#include "KxOSAL/KxString.h"
#include "config/ServiceChannelTarget.h"

namespace config {
// The agent's IPC channel name: "ServiceChannelName" in section "ipc" of
// install.cfg; empty when none is configured.
KxOSAL::KxString GetServiceChannelName();

// A run's target as the module reads it, with the configured channel as
// the suite's: invalid when the target needs the configured channel (it is
// empty or that channel) and the configuration names no plain channel, or
// when the target names no valid channel.
ChannelTarget ResolveRunTarget(const std::wstring& target);
}  // namespace config
