// Progress for the host: the generator that turns sparse real values into
// a steadily rising bar.
#include <algorithm>
#include <cmath>

#include "framework/CheckModule.h"

bool CCheckModule::CallProgressCallback(double* percent, const wchar_t* text, int textLength)
{
    if (progressCallback == nullptr)
        return true;
    const bool goOn = progressCallback(progressUserData, percent, text, text ? textLength : 0);
    aborted = !goOn;
    return goOn;
}

void CCheckModule::GenerateProgressCycle(bool& force)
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

    if (force || std::ceil(lastSentPercent) != std::ceil(displayedPercent)) {
        CallProgressCallback(&displayedPercent, nullptr, 0);
        if (aborted) {
            reportedPercent = 0.0;
            displayedPercent = 0.0;
        }
    }
    lastSentPercent = displayedPercent;
    force = false;
}
