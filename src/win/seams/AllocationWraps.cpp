// Test build only, linked into a DLL with --wrap for malloc, calloc and
// realloc: the C allocation functions (and operator new, which calls
// malloc) fail where the test host's probe says.
#include <cerrno>
#include <cstddef>

#include "win/AllocFailure.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);

void* __wrap_malloc(size_t size)
{
    if (win::AllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    if (win::AllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size)
{
    // A realloc to 0 frees: that never fails.
    if (size != 0 && win::AllocationFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}
}
