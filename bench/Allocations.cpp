// Counts the calls of operator new made during one operation. The module
// code is linked in statically, so its allocations come through here too.
#include <cstdlib>
#include <new>

#include "Harness.h"

namespace bench {
namespace {
bool counting = false;
long long allocations = 0;
}  // namespace

void StartCountingAllocations()
{
    // The count is cleared before counting is switched on, so nothing left from an earlier
    // operation is carried into this one.
    allocations = 0;
    counting = true;
}

long long StopCountingAllocations()
{
    counting = false;
    return allocations;
}

}  // namespace bench

namespace {
void* Allocate(std::size_t size)
{
    // Only the thread recorded by CountAllocations is counted. Server and worker threads of the
    // benchmark allocate through here as well and would otherwise inflate the figure.
    if (bench::counting && GetCurrentThreadId() == bench::CountingThread())
        ++bench::allocations;
    // malloc(0) may return null, which would look like a failure here, while operator new has to
    // return a usable pointer for size 0; hence one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // An exception leaving a noexcept function ends the process, so the bad_alloc thrown by
    // Allocate is turned into null here.
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
