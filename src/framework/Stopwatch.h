#pragma once
// Elapsed time from the high-resolution counter, or from the 32-bit
// millisecond tick count where there is none (correct across its wrap).
#include <cstdint>

namespace framework {

// Where a stopwatch reads time. Production uses the platform's counters;
// tests install their own once, before any stopwatch is made.
struct CounterSource {
    // Counts per second of the high-resolution counter; false when absent.
    bool (*highResolutionFrequency)(std::int64_t* frequency);
    std::int64_t (*highResolutionCounter)();
    std::uint32_t (*tickCount)();
};

class Stopwatch {
public:
    Stopwatch();

    static Stopwatch StartNew();
    void Restart();
    void Reset();
    void Stop();
    std::uint64_t ElapsedMilliseconds() const;

    bool IsStopped() const { return stopped; }
    bool IsHighResolution() const { return highResolution; }

    // The source every later stopwatch reads; null restores the platform's.
    static void SetCounterSource(const CounterSource* source);

private:
    std::int64_t Now() const;
    std::int64_t CurrentSpan() const;

    std::int64_t start = 0;
    std::int64_t frequency = 1000;
    std::int64_t span = 0;
    std::int64_t accumulated = 0;
    bool stopped = true;
    bool highResolution = false;
    const CounterSource* source;
};

}  // namespace framework
