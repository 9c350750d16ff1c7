#pragma once
#include "appframe/CriticalSection.h"

namespace library {
// Guards the module-wide resources shared by all instances.
platform::CriticalSection& ResourcesLock();
// Guard the two font lists of the module-wide resources.
platform::CriticalSection& FontListLock();
platform::CriticalSection& FontFamilyLock();
// Makes the last instance's destruction and the agent's end one step.
platform::CriticalSection& AgentLock();
}  // namespace library
