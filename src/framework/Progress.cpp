// Progress for the host: the generator that turns sparse real values into
// a steadily rising bar.
#include <algorithm>
#include <cmath>
#include <cwchar>

#include "framework/CheckModule.h"
#include "system/CrashHook.h"

bool CCheckModule::CallProgressCallback(double* percent, const wchar_t* text, int textLength)
{
    const CorvidProgressCallback callback = progressCallback;
    if (callback == nullptr)
        return true;
    const bool goOn = callback(progressUserData, percent, text, text ? textLength : 0);
    // A cancel stays a cancel: a later true does not take it back.
    if (!goOn)
        StoreAborted(true);
    return goOn;
}

bool CCheckModule::GenerateProgressCycle(bool& force, double* toShow)
{
    const std::uint64_t elapsed = totalWatch.ElapsedMilliseconds();
    if (intervalWatch.ElapsedMilliseconds() > 2000 && displayedPercent > 0.0) {
        intervalWatch.Restart();
        force = true;
    }

    const double real = reportedPercent;
    const double shown = displayedPercent;
    const double expected = static_cast<double>(expectedDurationMs);

    if (real > 0.0 && elapsed > nextAdjustMs) {
        if (shown > real && real < 100.0)
            step = step / ((600.0 / expected) * (shown - real) + 1.0);
        else if (real >= 100.0)
            step = 2.0 * std::max(1.0, step);
        else
            step = std::max(0.01, step * ((300.0 / expected) * (real - shown) + 1.0));
        nextAdjustMs = elapsed + 500;

        if (elapsed > 10000) {
            const double projected = static_cast<double>(elapsed) / (real / 100.0);
            if (expected > projected && real > shown)
                expectedDurationMs = static_cast<std::uint32_t>(expected * 0.99);
            else if (expected <= projected && shown > real && real < 100.0)
                expectedDurationMs = static_cast<std::uint32_t>(expected * 1.01);
        }
    }

    if (real <= 0.0) {
        const double whole = std::ceil(shown);
        if (whole > static_cast<double>(lastWholePercent)) {
            if (shown > 1.0)
                step *= 0.99;
            lastWholePercent = static_cast<std::uint32_t>(whole);
        }
    }

    step = std::min(std::max(step, minStep), maxStep);

    // The bar holds below 95 until the real value gets there.
    if (!(step + shown >= 95.0 && real < 95.0))
        displayedPercent = std::min(100.0, shown + step);

    const bool report = force || std::ceil(lastSentPercent) != std::ceil(displayedPercent);
    *toShow = displayedPercent;
    lastSentPercent = displayedPercent;
    force = false;
    return report;
}

namespace {
// How long the end of a run waits for the generator's last call to the host.
constexpr DWORD kGeneratorEndLimitMs = 5000;
constexpr DWORD kGeneratorEndPollMs = 2;
}  // namespace

void CCheckModule::StopProgressThread()
{
    if (!progressThread)
        return;
    // The generator may be inside the host's callback, and the host may be
    // waiting for this thread: wait a while, never for good.
    DWORD waited = 0;
    while (progressThread->IsRunning() && waited < kGeneratorEndLimitMs) {
        Sleep(kGeneratorEndPollMs);
        waited += kGeneratorEndPollMs;
    }
    if (progressThread->IsRunning()) {
        // Told to end; its own hold keeps the object alive until it has.
        InterlockedIncrement(&generatorEpoch);
        try {
            retiredThreads.push_back(std::move(progressThread));
            return;
        } catch (...) {
            // No room to set it aside: wait for it after all.
        }
    }
    progressThread->Stop(1, INFINITE);
    progressThread.reset();
}

void CCheckModule::EndProgressGenerator()
{
    if (!progressThread)
        return;
    InterlockedIncrement(&generatorEpoch);
    StopProgressThread();
}

bool CCheckModule::ReportProgress(double percent, const wchar_t* text)
{
    const int textLength = text ? static_cast<int>(wcslen(text)) : 0;
    if (!generateProgress) {
        double value = percent;
        CallProgressCallback(&value, textLength > 0 ? text : nullptr, textLength);
        return !IsAborted();
    }

    if (step == 0.0) {
        // Generation off: only the final value reaches the host.
        if (percent == 100.0) {
            double value = percent;
            CallProgressCallback(&value, textLength > 0 ? text : nullptr, textLength);
            platform::SingleLock lock(progressLock);
            reportedPercent = 100.0;
        }
    } else {
        bool newRun = false;
        {
            platform::SingleLock lock(progressLock);
            newRun = percent == 0.0 && reportedPercent != 0.0;
        }
        if (newRun)
            ResetProgress();

        platform::SingleLock lock(progressLock);
        if (!progressThread && percent < 100.0 && !TearingDown()) {
            try {
                progressThread = std::make_unique<WorkerThread>(&CCheckModule::ProgressGeneratorThreadProc,
                                                                static_cast<ThreadParam*>(this), sys::CrashHook(),
                                                                "CCheckModule::ProgressGeneratorThreadProc");
            } catch (...) {
                // No memory for the generator: the run goes on, its bar
                // shows the real values only.
            }
            // The generator's hold, given back by its procedure.
            if (progressThread) {
                AddHold();
                if (!progressThread->Start())
                    DropHold();
            }
        }
        if (!(percent > reportedPercent))
            return !IsAborted();  // values never go back
        reportedPercent = std::min(std::max(percent, 0.0), 100.0);
    }

    bool finished = false;
    {
        platform::SingleLock lock(progressLock);
        finished = reportedPercent == 100.0;
    }
    // Waits until the generator has shown 100 and ended.
    if (finished)
        StopProgressThread();
    return !IsAborted();
}

DWORD WINAPI CCheckModule::ProgressGeneratorThreadProc(void* parameter)
{
    auto* module = dynamic_cast<CCheckModule*>(static_cast<ThreadParam*>(parameter));
    if (module == nullptr)
        return 0;
    if (!module->IsAborted())
        module->RunProgressGenerator();
    // The last use of the object on this thread.
    module->DropHold();
    return 0;
}

void CCheckModule::RunProgressGenerator()
{
    const LONG epoch = InterlockedCompareExchange(&generatorEpoch, 0, 0);
    const auto current = [this, epoch] {
        return !IsAborted() && InterlockedCompareExchange(&generatorEpoch, 0, 0) == epoch;
    };
    {
        platform::SingleLock lock(progressLock);
        totalWatch = framework::Stopwatch::StartNew();
        intervalWatch = framework::Stopwatch::StartNew();
        displayedPercent = 0.0;
    }
    bool force = false;
    while (current()) {
        bool done = false;
        bool report = false;
        double shown = 0.0;
        std::uint32_t pause = 0;
        {
            platform::SingleLock lock(progressLock);
            report = GenerateProgressCycle(force, &shown);
            done = displayedPercent >= 100.0;
            pause = tickMs;
        }
        // The host is called without the lock: its own calls never wait on it.
        if (report && !CallProgressCallback(&shown, nullptr, 0)) {
            platform::SingleLock lock(progressLock);
            reportedPercent = 0.0;
            displayedPercent = 0.0;
            break;
        }
        if (done)
            break;
        if (current())
            Sleep(pause);
    }
}
