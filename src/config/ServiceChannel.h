#pragma once
#include "KxOSAL/KxString.h"

namespace config {
// The agent's IPC channel name: "ServiceChannelName" in section "ipc" of
// install.cfg; empty when none is configured.
KxOSAL::KxString GetServiceChannelName();
}  // namespace config
