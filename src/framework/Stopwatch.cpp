/*
 * Measures time as raw counts and converts them to milliseconds only when asked. Each stopwatch
 * takes its source and frequency at construction, so a later SetCounterSource call does not affect
 * it. A new or reset watch stands still until Restart.
 */
#include "framework/Stopwatch.h"

#include <windows.h>

namespace framework {
namespace {

bool PlatformFrequency(std::int64_t* frequency)
{
    LARGE_INTEGER value;
    // A frequency of 0 must be refused because ElapsedMilliseconds divides by it.
    if (!QueryPerformanceFrequency(&value) || value.QuadPart <= 0)
        return false;
    *frequency = value.QuadPart;
    return true;
}

std::int64_t PlatformCounter()
{
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::uint32_t PlatformTicks()
{
    return GetTickCount();
}

const CounterSource platformSource{PlatformFrequency, PlatformCounter, PlatformTicks};
const CounterSource* activeSource = &platformSource;

}  // namespace

void Stopwatch::SetCounterSource(const CounterSource* newSource)
{
    // Only the pointer is kept, so the source must outlive the stopwatches that use it.
    activeSource = newSource ? newSource : &platformSource;
}

Stopwatch::Stopwatch() : source(activeSource)
{
    std::int64_t counts = 0;
    highResolution = source->highResolutionFrequency(&counts);
    frequency = highResolution ? counts : 1000;
}

Stopwatch Stopwatch::StartNew()
{
    Stopwatch watch;
    watch.Restart();
    return watch;
}

std::int64_t Stopwatch::Now() const
{
    return highResolution ? source->highResolutionCounter() : static_cast<std::int64_t>(source->tickCount());
}

// On ticks, a start of 0xFFFFFFF0 and a current 0x10 give 0x20, or 32 ms.
std::int64_t Stopwatch::CurrentSpan() const
{
    if (stopped)
        return span;
    if (highResolution)
        return Now() - start;
    // Unsigned 32-bit difference: right across one wrap of the tick count.
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(Now()) - static_cast<std::uint32_t>(start));
}

void Stopwatch::Restart()
{
    accumulated = 0;
    span = 0;
    stopped = false;
    start = Now();
}

void Stopwatch::Reset()
{
    stopped = true;
    span = 0;
    accumulated = 0;
}

void Stopwatch::Stop()
{
    if (!stopped) {
        // Must come before stopped is set, since CurrentSpan would then return the stored span.
        accumulated += CurrentSpan();
        stopped = true;
    }
    span = 0;
}

std::uint64_t Stopwatch::ElapsedMilliseconds() const
{
    std::int64_t counts = accumulated + CurrentSpan();
    if (counts <= 0)
        return 0;
    // At 10000000 counts per second, 25000000 counts give 2 * 1000 + 500 = 2500 ms.
    const auto total = static_cast<std::uint64_t>(counts);
    const auto perSecond = static_cast<std::uint64_t>(frequency);
    // Split so that a long run at a fast counter cannot overflow.
    return total / perSecond * 1000 + total % perSecond * 1000 / perSecond;
}

}  // namespace framework
