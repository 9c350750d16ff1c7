#include "config/ServiceChannel.h"

namespace config {

// The configuration reader is not part of this build yet: no channel is
// configured, which every caller already handles.
platform::WideString GetServiceChannelName()
{
    return platform::WideString();
}

}  // namespace config
