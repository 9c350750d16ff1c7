#pragma once
#include "platform/WideString.h"

namespace config {
// The agent's IPC channel name from the installation's configuration;
// empty when none is configured.
platform::WideString GetServiceChannelName();
}  // namespace config
