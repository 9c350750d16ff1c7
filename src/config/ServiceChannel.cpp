#include "config/ServiceChannel.h"

#include "config/ConfigFiles.h"

namespace config {

KxOSAL::KxString GetServiceChannelName()
{
    return ReadInstallValue(L"ipc", L"ServiceChannelName", L"");
}

}  // namespace config
