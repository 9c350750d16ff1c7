/*
 * Turns the sparse progress values of a run into a bar that moves steadily. SetExpectedDuration
 * sets the first step, StartGenerator starts the watches, and each GenerateCycle call moves the
 * displayed percent by one step, corrected against the real value that RaiseReported stores. The
 * methods take the lock one by one, so two calls in a row are not one atomic operation.
 */
#include "framework/RunState.h"

#include <algorithm>
#include <cmath>

namespace framework {

void RunState::ResetProgress()
{
    appframe::SingleLock lock(lock_);
    lastWholePercent_ = 0;
    reportedPercent_ = 0.0;
    lastSentPercent_ = 0.0;
    displayedPercent_ = 0.0;
    // Both watches stay stopped at zero until StartGenerator; nextAdjustMs_ is a time on
    // totalWatch_, so it goes back with it.
    totalWatch_.Reset();
    intervalWatch_.Reset();
    nextAdjustMs_ = 0;
}

void RunState::SetPercents(double percent)
{
    appframe::SingleLock lock(lock_);
    reportedPercent_ = percent;
    displayedPercent_ = percent;
}

double RunState::Displayed() const
{
    appframe::SingleLock lock(lock_);
    return displayedPercent_;
}

void RunState::SetDisplayed(double percent)
{
    appframe::SingleLock lock(lock_);
    displayedPercent_ = percent;
}

double RunState::Reported() const
{
    appframe::SingleLock lock(lock_);
    return reportedPercent_;
}

bool RunState::ReportedDone() const
{
    appframe::SingleLock lock(lock_);
    // The exact comparison works because RaiseReported cuts larger values to exactly 100.0.
    return reportedPercent_ == 100.0;
}

void RunState::SetReportedDone()
{
    appframe::SingleLock lock(lock_);
    reportedPercent_ = 100.0;
}

bool RunState::RestartsRun(double percent) const
{
    appframe::SingleLock lock(lock_);
    return percent == 0.0 && reportedPercent_ != 0.0;
}

bool RunState::RaiseReported(double percent)
{
    appframe::SingleLock lock(lock_);
    if (!(percent > reportedPercent_))
        return false;
    reportedPercent_ = std::min(std::max(percent, 0.0), 100.0);
    return true;
}

void RunState::SetExpectedDuration(unsigned int milliseconds, bool noGeneration)
{
    appframe::SingleLock lock(lock_);
    if (noGeneration) {
        step_ = 0.0;
        return;
    }
    // The floor of 500 keeps the divisor above zero; 10000 ms at 100 ms ticks gives a step of 1
    // percent.
    expectedDurationMs_ = milliseconds < 500 ? 500 : milliseconds;
    step_ = 100.0 / (static_cast<double>(expectedDurationMs_) / static_cast<double>(tickMs_));
}

bool RunState::GenerationOff() const
{
    appframe::SingleLock lock(lock_);
    return step_ == 0.0;
}

void RunState::StartGenerator()
{
    appframe::SingleLock lock(lock_);
    totalWatch_ = Stopwatch::StartNew();
    intervalWatch_ = Stopwatch::StartNew();
    displayedPercent_ = 0.0;
}

bool RunState::GenerateCycle(bool& force, double* toShow, bool* done, std::uint32_t* pauseMs)
{
    appframe::SingleLock lock(lock_);
    const std::uint64_t elapsed = totalWatch_.ElapsedMilliseconds();
    if (intervalWatch_.ElapsedMilliseconds() > 2000 && displayedPercent_ > 0.0) {
        intervalWatch_.Restart();
        force = true;
    }

    const double real = reportedPercent_;
    const double shown = displayedPercent_;
    const double expected = static_cast<double>(expectedDurationMs_);

    // Corrects the step at most once per 500 ms. With 10000 ms expected, a bar at 50 against a
    // real 30 divides the step by 600/10000*20+1 = 2.2; a bar at 30 against 50 multiplies it by
    // 1.6.
    if (real > 0.0 && elapsed > nextAdjustMs_) {
        if (shown > real && real < 100.0)
            step_ = step_ / ((600.0 / expected) * (shown - real) + 1.0);
        else if (real >= 100.0)
            step_ = 2.0 * std::max(1.0, step_);
        else
            step_ = std::max(0.01, step_ * ((300.0 / expected) * (real - shown) + 1.0));
        nextAdjustMs_ = elapsed + 500;

        if (elapsed > 10000) {
            // 20000 ms at a real 40 percent project to 50000 ms. A changed estimate alters the
            // strength of later corrections, not the current step.
            const double projected = static_cast<double>(elapsed) / (real / 100.0);
            if (expected > projected && real > shown)
                expectedDurationMs_ = static_cast<std::uint32_t>(expected * 0.99);
            else if (expected <= projected && shown > real && real < 100.0)
                expectedDurationMs_ = static_cast<std::uint32_t>(expected * 1.01);
        }
    }

    if (real <= 0.0) {
        const double whole = std::ceil(shown);
        // Without a real value the step shrinks by 1 percent at each new whole percent, so the bar
        // slows while it waits.
        if (whole > static_cast<double>(lastWholePercent_)) {
            if (shown > 1.0)
                step_ *= 0.99;
            lastWholePercent_ = static_cast<std::uint32_t>(whole);
        }
    }

    // Comes after the corrections: the lower bound also keeps the step off 0, which GenerationOff
    // reads as switched off.
    step_ = std::min(std::max(step_, minStep_), maxStep_);

    // The bar holds below 95 until the real value gets there.
    if (!(step_ + shown >= 95.0 && real < 95.0))
        displayedPercent_ = std::min(100.0, shown + step_);

    // From 3.2 to 3.9 nothing is due, as both round up to 4; from 3.9 to 4.1 it is.
    const bool report = force || std::ceil(lastSentPercent_) != std::ceil(displayedPercent_);
    *toShow = displayedPercent_;
    *done = displayedPercent_ >= 100.0;
    *pauseMs = tickMs_;
    lastSentPercent_ = displayedPercent_;
    force = false;
    return report;
}

double RunState::Step() const
{
    appframe::SingleLock lock(lock_);
    return step_;
}

std::uint32_t RunState::ExpectedDurationMs() const
{
    appframe::SingleLock lock(lock_);
    return expectedDurationMs_;
}

std::uint32_t RunState::TickMs() const
{
    appframe::SingleLock lock(lock_);
    return tickMs_;
}

}  // namespace framework
