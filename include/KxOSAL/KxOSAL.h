// KxOSAL library, exported by CorvidRemoteModule.dll with the binary
// interface of Microsoft's x86 compiler (see KxOSALConfig.h); link the
// module's import library (.lib for MSVC, .dll.a for MinGW).
#pragma once

#include "KxOSAL/KxCodepageString.h"
#include "KxOSAL/KxCriticalSection.h"
#include "KxOSAL/KxFileSystemItem.h"
#include "KxOSAL/KxPath.h"
#include "KxOSAL/KxString.h"
