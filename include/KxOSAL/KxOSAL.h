// KxOSAL library, exported by CorvidRemoteModule.dll for mingw-built clients
// (GCC C++ binary interface): link the module's import library.
#pragma once

#include "KxOSAL/KxCodepageString.h"
#include "KxOSAL/KxCriticalSection.h"
#include "KxOSAL/KxFileSystemItem.h"
#include "KxOSAL/KxPath.h"
#include "KxOSAL/KxString.h"
