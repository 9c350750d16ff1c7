#pragma once
// What the host's threads and the module's own share about a run: the
// progress numbers the host is shown, the abort flag and the run counters.
// Flags and counters are std::atomic; the progress numbers change together
// under the state's own lock, one operation at a time, and nothing here
// calls the host.
#include <atomic>
#include <cstdint>

#include "appframe/CriticalSection.h"
#include "framework/Stopwatch.h"

namespace framework {

class RunState {
public:
    // The host's cancel: the callback's false, SetAborted, destroy.
    bool Aborted() const { return aborted_.load(); }
    void SetAborted(bool value) { aborted_.store(value); }

    // One local run at a time per instance: taking the slot is one step.
    bool TryBeginLocalRun()
    {
        std::int32_t free = 0;
        return localRuns_.compare_exchange_strong(free, 1);
    }
    void EndLocalRun() { localRuns_.fetch_sub(1); }

    // Remote requests in flight, the kind of the run's own (0: none) and
    // whether the agent answered it.
    void BeginRemoteRequest() { remoteRuns_.fetch_add(1); }
    void EndRemoteRequest() { remoteRuns_.fetch_sub(1); }
    void SetRemoteKind(std::uint32_t kind) { remoteKind_.store(kind); }
    std::uint32_t RemoteKind() const { return remoteKind_.load(); }
    void SetAnswered(bool answered) { answered_.store(answered); }
    bool Answered() const { return answered_.load(); }

    // Every progress number back to its start, the watches too.
    void ResetProgress();
    // Reported and shown to 0 (a round begins, the host cancelled the
    // generator), or to 100 (the host cancelled a remote run).
    void ClearPercents() { SetPercents(0.0); }
    void FinishPercents() { SetPercents(100.0); }
    double Displayed() const;
    void SetDisplayed(double percent);
    double Reported() const;
    bool ReportedDone() const;
    void SetReportedDone();
    // A first value of 0 after a run that reported something: a new run.
    bool RestartsRun(double percent) const;
    // The module's real value, within 0 to 100; false when it is not above
    // the last one (values never go back).
    bool RaiseReported(double percent);

    void SetExpectedDuration(unsigned int milliseconds, bool noGeneration);
    // SetExpectedDuration(..., true): only the final value reaches the host.
    bool GenerationOff() const;

    // The generator: its start, and one cycle (steps a to f). force: report
    // even without change. True when the host is to be shown *toShow;
    // *done once the bar shows 100; *pauseMs until the next cycle.
    void StartGenerator();
    bool GenerateCycle(bool& force, double* toShow, bool* done, std::uint32_t* pauseMs);

    double Step() const;
    std::uint32_t ExpectedDurationMs() const;
    std::uint32_t TickMs() const;

private:
    void SetPercents(double percent);

    std::atomic<bool> aborted_{false};
    std::atomic<std::int32_t> localRuns_{0};
    std::atomic<std::int32_t> remoteRuns_{0};
    std::atomic<std::uint32_t> remoteKind_{0};
    std::atomic<bool> answered_{false};

    mutable appframe::CriticalSection lock_;
    double minStep_ = 1.0 / 30000.0;
    double maxStep_ = 10.0;
    double reportedPercent_ = 0.0;
    double lastSentPercent_ = 0.0;
    double displayedPercent_ = 0.0;
    double step_ = 5.0;
    std::uint64_t nextAdjustMs_ = 0;
    std::uint32_t lastWholePercent_ = 0;
    std::uint32_t tickMs_ = 100;
    std::uint32_t expectedDurationMs_ = 500;
    Stopwatch totalWatch_;
    Stopwatch intervalWatch_;
};

}  // namespace framework
