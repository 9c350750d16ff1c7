#pragma once
// The stand-in agent's request handling: runs with rising progress, progress
// queries, aborts, the request log and the scenario's faults. One object
// serves every connection; its handler is called on many threads at once.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Scenario.h"
#include "win/Unique.h"
#include "win/Thread.h"

namespace agent {

// Exit code of the process when a "crash" fault strikes.
constexpr UINT kCrashExitCode = 9;

class Agent {
public:
    // `scenarioPath` is re-read whenever the file changes; a missing file
    // means the built-in scenario. `logPath` (empty: none) receives one line
    // per request.
    Agent(std::wstring scenarioPath, std::wstring logPath);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Loads the scenario as it is now; false with a message when the file
    // exists but cannot be used.
    bool LoadInitial(std::wstring& error);
    // Opens the request log (the command line's, else the scenario's).
    bool OpenLog(std::wstring& error);

    // The server's handler.
    bool Handle(const char* request, uint32_t length, wchar_t* reply, uint32_t* replyChars);

    // Milliseconds since the last request began or ended; 0 while one is open.
    uint64_t IdleMs() const;
    // The scenario's idle limit, or the default.
    uint32_t ScenarioIdleExitMs();

private:
    struct Run {
        std::wstring id;
        uint64_t startMs = 0;
        uint32_t durationMs = 0;
        std::vector<ProgressPoint> curve;
        win::UniqueHandle abortEvent;
        uint64_t sequence = 0;
    };
    struct FaultState {
        uint32_t seen = 0;
        uint32_t used = 0;
    };
    struct Choice {
        std::shared_ptr<const Scenario> scenario;
        const Fault* fault = nullptr;  // points into scenario
        uint32_t use = 0;              // how many requests the fault had before this one
    };

    void RefreshScenario();
    Choice Choose(uint32_t type);
    void LogRequest(const char* request, uint32_t length);
    std::shared_ptr<Run> StartRun(const std::wstring& id, const RunScenario& run);
    void EndRun(const std::shared_ptr<Run>& run);
    // Progress of the newest run of `id` in flight, 100 when none.
    int Progress(const std::wstring& id);
    // Ends the newest run of `id` in flight; false when none.
    bool Abort(const std::wstring& id);
    void Touch();

    const std::wstring scenarioPath_;
    std::wstring logPath_;

    win::Lock scenarioLock_;
    std::shared_ptr<const Scenario> scenario_;
    std::vector<FaultState> faultStates_;
    bool scenarioFileSeen_ = false;
    FILETIME scenarioWrite_{};
    uint64_t scenarioSize_ = 0;

    win::Lock runsLock_;
    std::vector<std::shared_ptr<Run>> runs_;
    uint64_t nextSequence_ = 1;

    win::Lock logLock_;
    win::UniqueHandle log_;

    std::atomic<int> open_{0};
    std::atomic<uint64_t> lastActivityMs_;
    std::atomic<uint32_t> randomCounter_{0};
};

}  // namespace agent
