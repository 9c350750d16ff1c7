#pragma once
// Timing harness of the benchmark: every case is timed in a loop over a
// number of runs, and the median time per operation is what is printed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Keeps the compiler from dropping a result it can see is unused.
template <class T>
inline void Keep(const T& value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}
inline void Clobber()
{
    asm volatile("" : : : "memory");
}

inline double NowNs()
{
    static const double nsPerTick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * nsPerTick;
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Settings {
    int runs = 15;           // timed runs per case
    double runMs = 20.0;     // target length of one run
    int checks = 7;          // whole checks per variant in case 5
};

Settings& Config();

// Median nanoseconds per call of op(): the loop length is chosen so that
// one run lasts about Config().runMs, then Config().runs runs are timed.
template <class Op>
double TimeOp(Op&& op, int runs = 0, double runMs = 0.0)
{
    if (runs <= 0)
        runs = Config().runs;
    if (runMs <= 0.0)
        runMs = Config().runMs;
    op();  // warm caches, pools and lazy initialisation
    long long n = 1;
    double elapsed = 0.0;
    for (;;) {
        const double start = NowNs();
        for (long long i = 0; i < n; ++i)
            op();
        elapsed = NowNs() - start;
        if (elapsed >= runMs * 1e6 / 8 || n >= (1LL << 30))
            break;
        n *= 2;
    }
    const double perOp = elapsed / static_cast<double>(n);
    long long loop = static_cast<long long>(runMs * 1e6 / std::max(perOp, 1.0));
    loop = std::max(1LL, loop);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(runs));
    for (int r = 0; r < runs; ++r) {
        const double start = NowNs();
        for (long long i = 0; i < loop; ++i)
            op();
        samples.push_back((NowNs() - start) / static_cast<double>(loop));
    }
    return Median(samples);
}

// A loop of n calls of op(), returning the nanoseconds it took.
using Loop = std::function<double(long long)>;
template <class Op>
Loop LoopOf(Op op)
{
    return [op](long long n) mutable {
        const double start = NowNs();
        for (long long i = 0; i < n; ++i)
            op();
        return NowNs() - start;
    };
}

// Median nanoseconds per call of each loop's operation. The runs of the
// operations alternate, so a burst of load elsewhere on the machine falls
// on all of them alike and their ratios stay put.
inline std::vector<double> TimeTogether(std::vector<Loop> loops, int runs = 0, double runMs = 0.0)
{
    if (runs <= 0)
        runs = Config().runs;
    if (runMs <= 0.0)
        runMs = Config().runMs;
    std::vector<long long> lengths;
    for (Loop& loop : loops) {
        loop(1);
        long long n = 1;
        double elapsed = 0.0;
        for (;;) {
            elapsed = loop(n);
            if (elapsed >= runMs * 1e6 / 8 || n >= (1LL << 30))
                break;
            n *= 2;
        }
        const double perOp = elapsed / static_cast<double>(n);
        lengths.push_back(std::max(1LL, static_cast<long long>(runMs * 1e6 / std::max(perOp, 1.0))));
    }
    std::vector<std::vector<double>> samples(loops.size());
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < loops.size(); ++i)
            samples[i].push_back(loops[i](lengths[i]) / static_cast<double>(lengths[i]));
    std::vector<double> medians;
    for (const auto& s : samples)
        medians.push_back(Median(s));
    return medians;
}

// "12.3 ns", "4.56 us", "7.89 ms".
std::string FormatTime(double ns);
std::string FormatRatio(double ours, double reference);

// One row of a Markdown table.
void Row(const std::vector<std::string>& cells);
void Header(const std::vector<std::string>& cells);

// Calls of operator new on this thread while op() runs once.
void StartCountingAllocations();
long long StopCountingAllocations();
inline DWORD& CountingThreadSlot()
{
    static DWORD id = 0;
    return id;
}
inline DWORD CountingThread()
{
    return CountingThreadSlot();
}
template <class Op>
long long CountAllocations(Op&& op)
{
    CountingThreadSlot() = GetCurrentThreadId();
    StartCountingAllocations();
    op();
    return StopCountingAllocations();
}

// Text helpers.
std::string ToUtf8(const std::wstring& text);

}  // namespace bench
