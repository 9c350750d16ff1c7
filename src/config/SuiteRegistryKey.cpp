// Interim source of the suite's registry key name. The configuration reader
// replaces this file: the name is "SOFTWARE\%company%\" with its
// placeholders filled, followed by the RegKey value of section "install" of
// install.cfg, and empty when that value is empty. Until then no RegKey is
// known, so CRegistrySettings acts on values directly under
// HKEY_CURRENT_USER, as it does for an installation without one.
#include "config/Registry.h"

namespace config {

KxOSAL::KxString SuiteRegistryKeyName()
{
    return KxOSAL::KxString();
}

}  // namespace config
