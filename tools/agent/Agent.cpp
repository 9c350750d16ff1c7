/*
 * Answers JSON requests from a scenario that can also order faults. Handle logs a request, decodes
 * and parses it, reloads a changed scenario, picks a fault, builds the usual reply and then lets
 * the fault delay, replace or suppress it. Requests of type 1 and 2 hold their thread while their
 * run sits in a shared table, where requests of type 5 and 6 on other threads look it up by
 * identifier. Scenario and fault counters, run table and log each have their own lock. OpenLog
 * must follow LoadInitial to take a log path from the scenario file.
 */
#include "Agent.h"
#include "RelayIpc.h"
#include "win/Thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace agent {

using json::JsonValue;

namespace {

// A run holds its handler thread and its connection until it ends. Runs
// beyond this many are declined at once, so that progress queries and aborts
// always find a free handler thread and a free pipe instance.
constexpr size_t kMaxRunsInFlight = RLY_SERVER_MAX_HANDLERS - 8;

// GetTickCount64 comes with Vista; the performance counter is there from
// Windows 2000 on and never wraps within a run.
uint64_t NowMs()
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f{};
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 1000;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder are scaled apart, so the raw counter is never multiplied by
    // 1000, which could overflow. With a frequency of 10000000 and a count of 25000000 this gives
    // 2 * 1000 + 5000000 * 1000 / 10000000 = 2500 ms.
    return static_cast<uint64_t>(now.QuadPart / frequency) * 1000 +
           static_cast<uint64_t>(now.QuadPart % frequency) * 1000 / static_cast<uint64_t>(frequency);
}

bool FromUtf8(const char* bytes, uint32_t length, std::wstring& out)
{
    out.clear();
    if (length == 0)
        return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(n);
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), out.data(), n);
    return true;
}

bool IsIntegral(const JsonValue& v)
{
    return v.isNumber() && v.variantType() != VT_R4 && v.variantType() != VT_R8 && v.variantType() != VT_DATE;
}

std::wstring ReplyText(uint32_t type, const ReplyValues& values)
{
    JsonValue object;
    object.member(L"ModuleRequest") = JsonValue(static_cast<int32_t>(type));
    object.member(L"ResultLevel") = values.level;
    object.member(L"ResultText") = values.text;
    object.member(L"ResultDescription") = values.description;
    object.member(L"ResultDetails") = values.details;
    JsonValue root;
    root.append(object);
    return root.write();
}

std::wstring LevelReply(uint32_t type, int level)
{
    JsonValue object;
    object.member(L"ModuleRequest") = JsonValue(static_cast<int32_t>(type));
    object.member(L"ResultLevel") = JsonValue(static_cast<int32_t>(level));
    JsonValue root;
    root.append(object);
    return root.write();
}

// A valid reply of exactly `length` characters: ResultDetails is padded,
// and a reply that is longer by itself is cut.
std::wstring SizedReply(uint32_t type, ReplyValues values, uint32_t length)
{
    // Done before measuring, so that the quotes of the string are already counted. Each x then
    // adds exactly one character, as it needs no escape: a reply of 180 characters asked to be 200
    // gets 20 of them.
    if (!values.details.isString())
        values.details = JsonValue(L"");
    std::wstring text = ReplyText(type, values);
    if (text.size() < length) {
        values.details = JsonValue(values.details.stringValue() + std::wstring(length - text.size(), L'x'));
        text = ReplyText(type, values);
    }
    text.resize(length, L' ');
    return text;
}

std::wstring RandomText(uint32_t length, uint32_t seed)
{
    // The shifts and XORs below would keep a state of 0 at 0 for good, so a seed of 0 is replaced.
    // Equal seeds give equal texts.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    std::wstring text(length, L'\0');
    for (auto& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<wchar_t>(x >> 8);
    }
    return text;
}

double CurveAt(const std::vector<ProgressPoint>& curve, double timePercent)
{
    if (curve.empty())
        return timePercent;
    if (timePercent <= curve.front().timePercent)
        return curve.front().progressPercent;
    // The first point at or after the time ends the segment used, so the points must be in
    // ascending time. With (50, 80) and (100, 100), time 75 gives 80 + 20 * 25 / 50 = 90.
    for (size_t i = 1; i < curve.size(); ++i) {
        const ProgressPoint& a = curve[i - 1];
        const ProgressPoint& b = curve[i];
        if (timePercent <= b.timePercent) {
            double span = b.timePercent - a.timePercent;
            if (span <= 0)
                return b.progressPercent;
            return a.progressPercent + (b.progressPercent - a.progressPercent) * (timePercent - a.timePercent) / span;
        }
    }
    return curve.back().progressPercent;
}

// Bounded sleeps only: every scenario delay is capped when read.
void Pause(uint32_t ms)
{
    if (ms)
        Sleep(std::min(ms, kMaxDelayMs));
}

}  // namespace

Agent::Agent(std::wstring scenarioPath, std::wstring logPath)
    : scenarioPath_(std::move(scenarioPath)), logPath_(std::move(logPath)),
      scenario_(std::make_shared<Scenario>()), lastActivityMs_(NowMs())
{
}

bool Agent::LoadInitial(std::wstring& error)
{
    // The file's time and size are taken before its content. If it is written in between, the next
    // RefreshScenario sees a difference and loads it again; the other order could miss that
    // change.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (scenarioPath_.empty() || !GetFileAttributesExW(scenarioPath_.c_str(), GetFileExInfoStandard, &data))
        return true;  // built-in scenario
    auto loaded = std::make_shared<Scenario>();
    if (!LoadScenarioFile(scenarioPath_, *loaded, error))
        return false;
    std::lock_guard<win::Lock> hold(scenarioLock_);
    scenario_ = loaded;
    faultStates_.assign(loaded->faults.size(), FaultState{});
    scenarioFileSeen_ = true;
    scenarioWrite_ = data.ftLastWriteTime;
    scenarioSize_ = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool Agent::OpenLog(std::wstring& error)
{
    std::wstring path = logPath_;
    if (path.empty()) {
        std::lock_guard<win::Lock> hold(scenarioLock_);
        path = scenario_->requestLog;
    }
    if (path.empty())
        return true;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the end of the file, also
    // when another process writes to it. The sharing flags let others read, write or delete the
    // log while it is open.
    log_.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log_) {
        error = L"cannot open the request log " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    logPath_ = path;
    return true;
}

uint32_t Agent::ScenarioIdleExitMs()
{
    std::lock_guard<win::Lock> hold(scenarioLock_);
    return scenario_->idleExitMs.value_or(kDefaultIdleExitMs);
}

uint64_t Agent::IdleMs() const
{
    if (open_.load() > 0)
        return 0;
    uint64_t now = NowMs();
    uint64_t last = lastActivityMs_.load();
    // Another thread may call Touch between the two reads, leaving last ahead of now; the unsigned
    // difference would then be huge.
    return now > last ? now - last : 0;
}

void Agent::Touch()
{
    lastActivityMs_.store(NowMs());
}

void Agent::RefreshScenario()
{
    if (scenarioPath_.empty())
        return;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    bool exists = GetFileAttributesExW(scenarioPath_.c_str(), GetFileExInfoStandard, &data) != 0;
    uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    std::lock_guard<win::Lock> hold(scenarioLock_);
    if (!exists) {
        if (scenarioFileSeen_) {
            scenario_ = std::make_shared<Scenario>();
            faultStates_.clear();
            scenarioFileSeen_ = false;
        }
        return;
    }
    if (scenarioFileSeen_ && CompareFileTime(&data.ftLastWriteTime, &scenarioWrite_) == 0 && size == scenarioSize_)
        return;
    auto loaded = std::make_shared<Scenario>();
    std::wstring error;
    if (!LoadScenarioFile(scenarioPath_, *loaded, error)) {
        // A file caught half-written, or a bad edit: keep serving the last
        // good scenario and look again at the next request.
        fwprintf(stderr, L"Vigilo: scenario not reloaded: %ls\n", error.c_str());
        return;
    }
    // The pointer is swapped, not the object behind it, so requests that already hold a Choice
    // finish with the scenario they started with. The counters start afresh, which makes skip and
    // count apply anew.
    scenario_ = loaded;
    faultStates_.assign(loaded->faults.size(), FaultState{});
    scenarioFileSeen_ = true;
    scenarioWrite_ = data.ftLastWriteTime;
    scenarioSize_ = size;
}

Agent::Choice Agent::Choose(uint32_t type)
{
    std::lock_guard<win::Lock> hold(scenarioLock_);
    // Choice shares ownership of the scenario because its fault points into the scenario's list,
    // and a reload may replace scenario_ as soon as the lock is gone.
    Choice choice{scenario_, nullptr};
    const auto& faults = scenario_->faults;
    for (size_t i = 0; i < faults.size() && i < faultStates_.size(); ++i) {
        const Fault& f = faults[i];
        if (!f.requests.empty() && std::find(f.requests.begin(), f.requests.end(), type) == f.requests.end())
            continue;
        FaultState& state = faultStates_[i];
        // Counts only matching requests that no earlier fault took. With skip 2 and count 1, the
        // first two pass on to later faults, the third gets this fault with use 0, and the fourth
        // passes on again.
        if (state.seen < f.skip) {
            ++state.seen;
            continue;
        }
        if (f.count && state.used >= *f.count)
            continue;
        choice.use = state.used++;
        choice.fault = &f;
        break;
    }
    return choice;
}

void Agent::LogRequest(const char* request, uint32_t length)
{
    if (!log_)
        return;
    // One line per request: line breaks inside a request are written as \r
    // and \n (compact JSON never holds raw ones, so its line is the request).
    std::string line;
    line.reserve(length + 2);
    for (uint32_t i = 0; i < length; ++i) {
        if (request[i] == '\r')
            line += "\\r";
        else if (request[i] == '\n')
            line += "\\n";
        else
            line += request[i];
    }
    line += "\r\n";
    // The line is built before the lock and written in one call, so lines of parallel requests do
    // not mix. A failed write is ignored and the request still gets its answer.
    std::lock_guard<win::Lock> hold(logLock_);
    DWORD written = 0;
    WriteFile(log_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::shared_ptr<Agent::Run> Agent::StartRun(const std::wstring& id, const RunScenario& scenario)
{
    auto run = std::make_shared<Run>();
    run->id = id;
    run->startMs = NowMs();
    run->durationMs = scenario.durationMs;
    run->curve = scenario.progress;
    // Created unset; once Abort sets it, it stays set, so an abort that comes before Handle starts
    // to wait still ends the wait at once.
    run->abortEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::lock_guard<win::Lock> hold(runsLock_);
    if (runs_.size() >= kMaxRunsInFlight || !run->abortEvent)
        return nullptr;
    run->sequence = nextSequence_++;
    runs_.push_back(run);
    return run;
}

void Agent::EndRun(const std::shared_ptr<Run>& run)
{
    std::lock_guard<win::Lock> hold(runsLock_);
    runs_.erase(std::remove(runs_.begin(), runs_.end(), run), runs_.end());
}

int Agent::Progress(const std::wstring& id)
{
    std::shared_ptr<Run> newest;
    {
        std::lock_guard<win::Lock> hold(runsLock_);
        for (const auto& run : runs_)
            if (run->id == id && (!newest || run->sequence > newest->sequence))
                newest = run;
    }
    // An unknown run counts as finished, so a query that comes after the end or an abort gets 100.
    // A duration of 0 must not reach the division below.
    if (!newest || newest->durationMs == 0)
        return 100;
    double timePercent = 100.0 * static_cast<double>(NowMs() - newest->startMs) / newest->durationMs;
    double p = CurveAt(newest->curve, std::min(timePercent, 100.0));
    return static_cast<int>(std::floor(std::clamp(p, 0.0, 100.0)));
}

bool Agent::Abort(const std::wstring& id)
{
    std::lock_guard<win::Lock> hold(runsLock_);
    std::shared_ptr<Run> newest;
    for (const auto& run : runs_)
        if (run->id == id && (!newest || run->sequence > newest->sequence))
            newest = run;
    if (!newest)
        return false;
    // The thread waiting in Handle holds its own reference, so the event outlives the removal
    // below. Of several runs with one identifier only the newest is aborted; a second abort
    // reaches the next older one.
    SetEvent(newest->abortEvent.get());
    // Out of the table at once, so that progress queries see it ended.
    runs_.erase(std::remove(runs_.begin(), runs_.end(), newest), runs_.end());
    return true;
}

// Returning false means there is no reply, and replyChars is left as it was. On true it changes
// from the buffer's capacity to the number of characters written, with no terminating null added.
bool Agent::Handle(const char* request, uint32_t length, wchar_t* reply, uint32_t* replyChars)
{
    struct OpenRequest {
        Agent& agent;
        explicit OpenRequest(Agent& a) : agent(a)
        {
            ++agent.open_;
            agent.Touch();
        }
        ~OpenRequest()
        {
            // Touch comes before the count drops, so once IdleMs reads zero open requests, it
            // finds the end of this one as the last activity and not its start. Being in a
            // destructor, this also covers the early returns.
            agent.Touch();
            --agent.open_;
        }
    } open(*this);

    LogRequest(request, length);

    std::wstring text;
    JsonValue parsed;
    if (!FromUtf8(request, length, text) || !parsed.parse(text, 0) || !parsed.isObject())
        return false;  // nothing to answer: no request type to name
    const JsonValue* typeValue = parsed.find(L"ModuleRequest");
    if (!typeValue || !IsIntegral(*typeValue))
        return false;
    // Low 32 bits, as the module reads numbers: type 4000000000 arrives as -294967296.
    uint64_t bits = typeValue->variantType() == VT_UI8 ? typeValue->uint64Value()
                                                        : static_cast<uint64_t>(typeValue->int64Value());
    uint32_t type = static_cast<uint32_t>(bits);
    std::wstring id;
    if (const JsonValue* v = parsed.find(L"ModuleIdentificator"); v && v->isString())
        id = v->stringValue();

    RefreshScenario();
    Choice choice = Choose(type);
    const Scenario& scenario = *choice.scenario;
    const Fault* fault = choice.fault;

    std::wstring answer;
    if (type == 1 || type == 2) {
        const RunScenario& runScenario = type == 1 ? scenario.check : scenario.resolve;
        // A fault may strike during the run or after it. With a duration of 8000 and afterMs 3000,
        // the wait ends at 3000 and the run with it; with afterMs 10000, the run lasts its 8000
        // and a pause of 2000 follows. Without afterMs both times are equal.
        uint32_t strikeMs = fault && fault->afterMs ? *fault->afterMs : runScenario.durationMs;
        auto run = StartRun(id, runScenario);
        if (!run)
            return false;
        bool aborted = WaitForSingleObject(run->abortEvent.get(), std::min(strikeMs, runScenario.durationMs)) ==
                       WAIT_OBJECT_0;
        EndRun(run);
        if (!aborted && strikeMs > runScenario.durationMs)
            Pause(strikeMs - runScenario.durationMs);
        answer = ReplyText(type, aborted ? scenario.aborted : runScenario.reply);
    } else {
        if (fault && fault->afterMs)
            Pause(*fault->afterMs);
        if (type == 5)
            answer = LevelReply(type, Progress(id));
        else if (type == 6)
            answer = LevelReply(type, Abort(id) ? 1 : 0);
        else
            answer = LevelReply(type, 0);
    }

    if (fault) {
        switch (fault->mode) {
        case FaultMode::Crash:
            // TerminateProcess does not flush the C streams, so this is the last chance for
            // buffered output.
            fflush(nullptr);
            TerminateProcess(GetCurrentProcess(), kCrashExitCode);
            return false;
        case FaultMode::Hang:
            Pause(fault->holdMs);
            return false;
        case FaultMode::Decline:
            return false;
        case FaultMode::Slow:
            Pause(fault->delayMs);
            break;
        case FaultMode::Malformed:
            if (fault->text)
                answer = *fault->text;
            else
                answer.resize(answer.size() >= 2 ? answer.size() - 2 : 0);  // "}]" cut off
            break;
        case FaultMode::Text:
            // Texts are handed out in turn, starting over at the end: with three, uses 0 to 3 give
            // texts 0, 1, 2, 0. Without a list, text must be set.
            answer = fault->texts.empty() ? *fault->text : fault->texts[choice.use % fault->texts.size()];
            break;
        case FaultMode::Random:
            answer = RandomText(fault->length,
                                fault->seed ? *fault->seed
                                            : static_cast<uint32_t>(NowMs()) ^ (GetCurrentProcessId() << 16) ^
                                                  (++randomCounter_ * 0x9E3779B9u));
            break;
        case FaultMode::Oversize:
        case FaultMode::Exact: {
            // The usual reply's own values, padded or cut to the length.
            ReplyValues values;
            values.level = JsonValue(static_cast<int32_t>(0));
            JsonValue usual;
            if (usual.parse(answer, 0) && usual.isArray() && usual.count() == 1) {
                const JsonValue& o = usual.elements()[0];
                if (const JsonValue* v = o.find(L"ResultLevel"))
                    values.level = *v;
                if (const JsonValue* v = o.find(L"ResultText"))
                    values.text = *v;
                if (const JsonValue* v = o.find(L"ResultDescription"))
                    values.description = *v;
                if (const JsonValue* v = o.find(L"ResultDetails"))
                    values.details = *v;
            }
            answer = SizedReply(type, values, fault->length);
            break;
        }
        }
    }

    // A reply longer than the caller's buffer is cut to its capacity: 5000 characters into room
    // for 4096 leave 4096.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(answer.size(), *replyChars));
    if (n)
        std::memcpy(reply, answer.data(), n * sizeof(wchar_t));
    *replyChars = n;
    return true;
}

}  // namespace agent
