#pragma once
#include "appframe/WideString.h"

namespace config {
// The suite's key below HKEY_LOCAL_MACHINE: "SOFTWARE\<company>\<RegKey>",
// RegKey from section "install" of install.cfg. Empty when install.cfg
// names no RegKey (the suite then has no key of its own).
appframe::WideString SuiteRegistryKeyName();
}  // namespace config
