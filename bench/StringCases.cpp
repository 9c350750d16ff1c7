// Case 3: KxString against std::wstring, and against std::wstring shared
// through a reference count (the copy pattern KxString uses).
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "Cases.h"
#include "Harness.h"
#include "KxOSAL/KxString.h"
#include "win/Thread.h"

namespace bench {
namespace {

using KxOSAL::KxString;

// Builds a text of exactly the given length. The alphabet has 37 characters and repeats; the loop
// stops two short to leave room for the needle, so 7 units give "abcdezq". In the alphabet z is
// followed by 0, so the needle does not occur any earlier.
std::wstring TextOf(size_t units)
{
    std::wstring text;
    const wchar_t* alphabet = L"abcdefghijklmnopqrstuvwxyz0123456789 ";
    for (size_t i = 0; i + 2 < units; ++i)
        text += alphabet[i % 37];
    text += L"zq";  // the needle of the find cases sits at the end
    // Matters only for fewer than two units, where the needle alone is already too long and is
    // cut.
    text.resize(units);
    return text;
}

// The medians of one operation at one text length, one field for each kind of string;
// RunStringCases makes one table row of them.
struct Times {
    double kx;
    double ws;
    double shared;  // -1: not applicable
};

// The three sources are built once outside the loops, so a pass measures one copy and, at the end
// of the lambda, its destruction. All three loops go to TimeTogether in one call.
Times Copy(const std::wstring& text)
{
    const KxString kx(text.c_str(), static_cast<int>(text.size()));
    const std::wstring ws = text;
    const auto sp = std::make_shared<const std::wstring>(text);
    Times t{};
    {
        std::vector<Loop> loops;
        loops.push_back(LoopOf([&] {
            KxString copy(kx);
            Keep(copy);
        }));
        loops.push_back(LoopOf([&] {
            std::wstring copy(ws);
            Keep(copy);
        }));
        loops.push_back(LoopOf([&] {
            std::shared_ptr<const std::wstring> copy(sp);
            Keep(copy);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        // The medians are read in the order in which the loops were added, so a loop put in
        // between shifts these indices.
        t.kx = medians[0];
        t.ws = medians[1];
        t.shared = medians[2];
    }
    return t;
}

// A copy of the text with the text appended: a write to a shared buffer.
Times Append(const std::wstring& text)
{
    const KxString kx(text.c_str(), static_cast<int>(text.size()));
    const std::wstring ws = text;
    const auto sp = std::make_shared<const std::wstring>(text);
    Times t{};
    {
        std::vector<Loop> loops;
        loops.push_back(LoopOf([&] {
            KxString s(kx);
            s += kx;
            Keep(s);
        }));
        loops.push_back(LoopOf([&] {
            std::wstring s(ws);
            s += ws;
            Keep(s);
        }));
        // Copy on write by hand: the shared text is copied, then extended.
        loops.push_back(LoopOf([&] {
            std::shared_ptr<const std::wstring> s(sp);
            // The shared text is const, so it is first copied into a string of its own. What is
            // appended comes from sp, not from the new string, so 7 units become 14, the same
            // result as in the other two loops.
            auto own = std::make_shared<std::wstring>(*s);
            *own += *sp;
            Keep(own);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        t.kx = medians[0];
        t.ws = medians[1];
        t.shared = medians[2];
    }
    return t;
}

// The needle stands at the very end, so each search has to go through the whole text before it
// succeeds.
Times Find(const std::wstring& text)
{
    const KxString kx(text.c_str(), static_cast<int>(text.size()));
    const std::wstring ws = text;
    Times t{};
    {
        std::vector<Loop> loops;
        loops.push_back(LoopOf([&] {
            const int at = kx.Find(L"zq");
            Keep(at);
        }));
        loops.push_back(LoopOf([&] {
            const size_t at = ws.find(L"zq");
            Keep(at);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        t.kx = medians[0];
        t.ws = medians[1];
    }
    // There is no third loop here; RunStringCases prints a dash for any negative value.
    t.shared = -1;
    return t;
}

// "%s, %d items": the text plus a number.
Times Format(const std::wstring& text)
{
    Times t{};
    const wchar_t* raw = text.c_str();
    {
        std::vector<Loop> loops;
        loops.push_back(LoopOf([&] {
            KxString s;
            s.Format(L"%s, %d items", raw, 42);
            Keep(s);
        }));
        loops.push_back(LoopOf([&] {
            // The text gains ", 42 items", which is 10 units, so 32 spare ones are enough: 64
            // units get a buffer of 96 and end as 74. The allocation is part of the measured work.
            std::wstring s(text.size() + 32, L'\0');
            // The size passed includes the string's own terminating null, where swprintf may put
            // its null. %ls means wide text whichever way the library reads a plain %s.
            const int n = std::swprintf(s.data(), s.size() + 1, L"%ls, %d items", raw, 42);
            // A negative result means that formatting failed and gives an empty string.
            s.resize(n > 0 ? static_cast<size_t>(n) : 0);
            Keep(s);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        t.kx = medians[0];
        t.ws = medians[1];
    }
    t.shared = -1;
    return t;
}

// Many threads copying and destroying copies of one shared text.
template <class Body>
double ThreadedNs(int threads, long long perThread, Body body)
{
    std::vector<double> samples;
    for (int r = 0; r < 7; ++r) {
        std::vector<win::Thread> pool;
        // A start gate: each thread reports in ready and then spins on go, so creating the threads
        // is not timed and all of them begin together. The counters are new in each of the seven
        // runs.
        volatile LONG ready = 0;
        volatile LONG go = 0;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                InterlockedIncrement(&ready);
                while (go == 0)
                    YieldProcessor();
                for (long long k = 0; k < perThread; ++k)
                    body();
            });
        while (ready != threads)
            Sleep(0);
        // The clock is read before the gate opens, so no copy can run untimed. The joins below end
        // the measurement with the slowest thread.
        const double start = NowNs();
        InterlockedExchange(&go, 1);
        for (win::Thread& t : pool)
            t.join();
        // Wall time divided by the copies of all threads together: 8 threads with 200000 each make
        // 1600000 copies, so 16 ms would count as 10 ns per copy.
        samples.push_back((NowNs() - start) / static_cast<double>(perThread * threads));
    }
    return Median(samples);
}

}  // namespace

void RunStringCases()
{
    std::printf("## 3. KxString\n\n");
    std::printf("std::wstring is libstdc++'s (small-string buffer of 7 code units). \"shared std::wstring\" is\n"
                "a std::shared_ptr<const std::wstring>: the copy pattern KxString has (a reference count),\n"
                "with copy-on-write done by hand for the append row.\n\n");
    Header({"operation", "code units", "KxString", "std::wstring", "ratio", "shared std::wstring", "ratio"});
    const size_t sizes[] = {7, 64, 1000};
    struct Op {
        const char* name;
        Times (*run)(const std::wstring&);
    };
    const Op ops[] = {{"copy + destroy", Copy},
                      {"copy + append itself", Append},
                      {"Find(L\"zq\") (at the end)", Find},
                      {"Format(L\"%s, %d items\")", Format}};
    for (const Op& op : ops) {
        for (size_t units : sizes) {
            // The text is made before the operation is called, so building it is not in any
            // figure.
            const Times t = op.run(TextOf(units));
            Row({op.name, std::to_string(units), FormatTime(t.kx), FormatTime(t.ws), FormatRatio(t.kx, t.ws),
                 t.shared < 0 ? "-" : FormatTime(t.shared), t.shared < 0 ? "-" : FormatRatio(t.kx, t.shared)});
        }
    }

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // Kept between 2 and 8: one processor still gives two threads, so there is sharing to measure,
    // and 16 processors give eight.
    const int threads = static_cast<int>(std::max<DWORD>(2, std::min<DWORD>(8, info.dwNumberOfProcessors)));
    std::printf("\n### Many threads: copy + destroy of one shared 64-unit text, %d threads\n\n", threads);
    const std::wstring text = TextOf(64);
    const KxString kx(text.c_str(), static_cast<int>(text.size()));
    const auto sp = std::make_shared<const std::wstring>(text);
    const long long perThread = 200000;
    // kx is captured by reference, so all threads copy the same object and meet at its one
    // reference count. The sp case below does the same with the count of the shared_ptr.
    const double tKx = ThreadedNs(threads, perThread, [&] {
        KxString copy(kx);
        Keep(copy);
    });
    // Here each copy has a buffer of its own: 64 units do not fit the small-string buffer of 7, so
    // every pass allocates and frees memory.
    const double tWs = ThreadedNs(threads, perThread, [&] {
        std::wstring copy(text);
        Keep(copy);
    });
    const double tSp = ThreadedNs(threads, perThread, [&] {
        std::shared_ptr<const std::wstring> copy(sp);
        Keep(copy);
    });
    Header({"case", "KxString", "std::wstring", "ratio", "shared std::wstring", "ratio"});
    Row({"wall time per copy, all threads", FormatTime(tKx), FormatTime(tWs), FormatRatio(tKx, tWs), FormatTime(tSp),
         FormatRatio(tKx, tSp)});
    std::printf("\n");
}

}  // namespace bench
