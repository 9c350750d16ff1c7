#pragma once
// Threads and a lock for tests, on the Win32 API alone: the toolchain's
// runtime (win32 thread model) has no std::thread and no std::mutex.
// Thread follows std::thread's use (start on construction, join, detach);
// Mutex works with std::lock_guard and std::unique_lock.
#include "win/Thread.h"

namespace testsupport {

using Thread = win::Thread;
using Mutex = win::Lock;

}  // namespace testsupport
