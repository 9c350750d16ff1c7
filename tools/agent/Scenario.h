#pragma once
// What the stand-in agent answers: result values per run kind, the progress
// curve, its lifetime settings and the faults it plays. Read from a JSON
// file (format in README.md); every member is optional.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/JsonValue.h"

namespace agent {

// Longest time any scenario delay may ask for; keeps every wait bounded.
constexpr uint32_t kMaxDelayMs = 3600000;
constexpr uint32_t kDefaultIdleExitMs = 300000;
constexpr uint32_t kDefaultHoldMs = 600000;
constexpr uint32_t kDefaultSlowMs = 5000;

// The four result members of a reply, copied into it as given.
struct ReplyValues {
    json::JsonValue level;
    json::JsonValue text;
    json::JsonValue description;
    json::JsonValue details;
};

struct ProgressPoint {
    double timePercent;
    double progressPercent;
};

struct RunScenario {
    uint32_t durationMs = 5000;
    ReplyValues reply;
    // Progress over the run's time, both in percent, linear between points.
    std::vector<ProgressPoint> progress{{0, 0}, {100, 100}};
};

enum class FaultMode {
    Crash,      // the process ends while the request is open
    Hang,       // no answer until killed or HoldMs
    Decline,    // the handler returns false
    Slow,       // the usual reply, DelayMs late
    Malformed,  // JSON text that does not parse (or Text)
    Random,     // Length random UTF-16 code units
    Oversize,   // a valid reply padded to Length characters
    Exact,      // the same, default Length 4096
    Text,       // Text, or each of Texts in turn, verbatim
};

struct Fault {
    FaultMode mode = FaultMode::Decline;
    std::vector<uint32_t> requests;  // empty: every type
    std::optional<uint32_t> count;   // requests it applies to; none: all
    uint32_t skip = 0;               // matching requests served normally first
    std::optional<uint32_t> afterMs; // when it strikes, from the request's arrival
    uint32_t delayMs = 0;            // Slow: extra time before the reply
    uint32_t holdMs = kDefaultHoldMs;
    uint32_t length = 0;
    std::optional<uint32_t> seed;
    std::optional<std::wstring> text;
    std::vector<std::wstring> texts;
};

struct Scenario {
    RunScenario check;
    RunScenario resolve;
    ReplyValues aborted;
    std::optional<uint32_t> idleExitMs;
    std::wstring requestLog;  // absolute, or empty
    std::vector<Fault> faults;

    Scenario();
};

// Parses a scenario text; on failure `error` says what and where.
// Relative paths in it are taken from `baseDir`.
bool ParseScenario(const std::wstring& text, const std::wstring& baseDir, Scenario& out, std::wstring& error);

// Reads and parses a UTF-8 file (an optional byte-order mark is skipped).
bool LoadScenarioFile(const std::wstring& path, Scenario& out, std::wstring& error);

}  // namespace agent
