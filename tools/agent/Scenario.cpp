/*
 * Turns a scenario file into a Scenario, or into one message saying where the text is at fault.
 * LoadScenarioFile reads the bytes, converts them strictly from UTF-8 and hands the text and the
 * file's directory to ParseScenario. That begins with the built-in answers and lets the Read
 * helpers overwrite only the members the text names. The first problem stops the parse, with the
 * member's path, such as Faults[0].Length, in front of the message. The caller's Scenario is
 * assigned only after everything has been accepted, so a failed parse never leaves it half filled.
 */
#include "Scenario.h"

#include <cmath>
#include <initializer_list>

#include "win/Unique.h"

namespace agent {

using json::JsonValue;

namespace {

// Reads the file in one call, which is why the size is checked against `limit` first. An empty
// file succeeds with empty `bytes`.
bool ReadWholeFile(const std::wstring& path, std::string& bytes, DWORD limit)
{
    // Sharing read, write and delete lets another program edit, replace or remove the file while
    // it is open here; without write sharing the open would fail while an editor holds it for
    // writing.
    win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size))
        return false;
    // The limit is a DWORD, so a size that passes fits the casts to size_t and DWORD below.
    if (size.QuadPart > limit) {
        // No system call has failed at this point, so the code is set by hand for
        // LoadScenarioFile, which puts GetLastError into its message.
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    // ReadFile is skipped for an empty file. A read that returns fewer bytes than the measured
    // size, as when the file shrinks in between, counts as a failure rather than as a shorter
    // text.
    if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
                           done != bytes.size()))
        return false;
    return true;
}

// Builds the built-in replies. The level is stored as a 32-bit integer, so a fraction would be cut
// off; the callers here pass 0.
ReplyValues Values(double level, const wchar_t* text, const wchar_t* description, const wchar_t* details)
{
    ReplyValues v;
    v.level = JsonValue(static_cast<int32_t>(level));
    v.text = JsonValue(text);
    v.description = JsonValue(description);
    v.details = JsonValue(details);
    return v;
}

// A drive prefix such as C: or a leading slash of either kind marks a path that ParseScenario
// leaves as it is.
bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 2 && path[1] == L':') || (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

// Checks the members of one object against the names it may have.
bool OnlyKnown(const JsonValue& object, std::initializer_list<const wchar_t*> names, const std::wstring& where,
               std::wstring& error)
{
    // Stops at the first name not in the list, so a misspelt member is reported instead of
    // silently leaving its default in force.
    for (const auto& [name, value] : object.members()) {
        bool known = false;
        for (const wchar_t* n : names)
            known = known || name == n;
        if (!known) {
            error = where + L": unknown member \"" + name + L"\"";
            return false;
        }
    }
    return true;
}

// Reads a whole number no greater than `limit`, writing `out` only on success, so a default
// already there survives a failure. With limit 65535, 65535 is accepted while 65536 and -1 are
// refused.
bool ReadCount(const JsonValue& value, uint32_t limit, const std::wstring& where, uint32_t& out, std::wstring& error)
{
    // The type decides, not the value: a number held as floating point or as a date is refused
    // even when it has no fraction.
    bool integral = value.isNumber() && value.variantType() != VT_R4 && value.variantType() != VT_R8 &&
                    value.variantType() != VT_DATE;
    // The sign is tested before the cast to unsigned, since a negative number would turn into a
    // huge one. A VT_UI8 value can lie beyond the signed 64-bit range, so it is compared once more
    // as unsigned.
    if (!integral || value.int64Value() < 0 || static_cast<uint64_t>(value.int64Value()) > limit ||
        (value.variantType() == VT_UI8 && value.uint64Value() > limit)) {
        error = where + L": expected a whole number from 0 to " + std::to_wstring(limit);
        return false;
    }
    out = static_cast<uint32_t>(value.uint64Value());
    return true;
}

bool ReadPercent(const JsonValue& value, const std::wstring& where, double& out, std::wstring& error)
{
    double d = value.doubleValue();
    // NaN makes both range comparisons false, so only the isfinite test keeps it out. The bounds 0
    // and 100 themselves are allowed.
    if (!value.isNumber() || !std::isfinite(d) || d < 0 || d > 100) {
        error = where + L": expected a number from 0 to 100";
        return false;
    }
    out = d;
    return true;
}

// A reply text: a string, or an array of UTF-16 code units for texts a
// string cannot carry here (lone surrogates, zeros: the reader keeps \u
// escapes as written and the file is strict UTF-8).
bool ReadReplyText(const JsonValue& value, const std::wstring& where, std::wstring& out, std::wstring& error)
{
    if (value.isString()) {
        out = value.stringValue();
        return true;
    }
    if (!value.isArray()) {
        error = where + L": expected a string or an array of UTF-16 code units";
        return false;
    }
    out.clear();
    // Each element becomes one code unit, without any pairing check: [72, 105] gives "Hi", and
    // [55296] gives a lone high surrogate. An empty array gives an empty text.
    for (const JsonValue& unit : value.elements()) {
        uint32_t u = 0;
        if (!ReadCount(unit, 0xFFFF, where, u, error))
            return false;
        out += static_cast<wchar_t>(u);
    }
    return true;
}

bool ReadString(const JsonValue& value, const std::wstring& where, std::wstring& out, std::wstring& error)
{
    if (!value.isString()) {
        error = where + L": expected a string";
        return false;
    }
    out = value.stringValue();
    return true;
}

// Copies the values with whatever JSON type they have, so a scenario can make the agent answer
// with a number where a string is usual. Members that are absent keep what `values` held before.
void ReadReplyMembers(const JsonValue& object, ReplyValues& values)
{
    if (const JsonValue* v = object.find(L"ResultLevel"))
        values.level = *v;
    if (const JsonValue* v = object.find(L"ResultText"))
        values.text = *v;
    if (const JsonValue* v = object.find(L"ResultDescription"))
        values.description = *v;
    if (const JsonValue* v = object.find(L"ResultDetails"))
        values.details = *v;
}

// Overwrites only the members present in the object; `run` arrives holding the built-in answers
// and the default duration and curve.
bool ReadRun(const JsonValue& object, const std::wstring& where, RunScenario& run, std::wstring& error)
{
    if (!object.isObject()) {
        error = where + L": expected an object";
        return false;
    }
    if (!OnlyKnown(object,
                   {L"DurationMs", L"ResultLevel", L"ResultText", L"ResultDescription", L"ResultDetails", L"Progress"},
                   where, error))
        return false;
    if (const JsonValue* v = object.find(L"DurationMs"))
        if (!ReadCount(*v, kMaxDelayMs, where + L".DurationMs", run.durationMs, error))
            return false;
    ReadReplyMembers(object, run.reply);
    if (const JsonValue* v = object.find(L"Progress")) {
        std::wstring at = where + L".Progress";
        if (!v->isArray() || v->count() == 0) {
            error = at + L": expected a non-empty array of [time percent, progress percent] pairs";
            return false;
        }
        // The default curve has to go first: its last point is at time 100, so a new point at time
        // 0 would be refused below as a step backwards.
        run.progress.clear();
        for (const JsonValue& point : v->elements()) {
            ProgressPoint p{};
            if (!point.isArray() || point.count() != 2) {
                error = at + L": each point is [time percent, progress percent]";
                return false;
            }
            if (!ReadPercent(point.elements()[0], at, p.timePercent, error) ||
                !ReadPercent(point.elements()[1], at, p.progressPercent, error))
                return false;
            // Equal times are allowed and make a jump: [[0,0],[50,20],[50,80],[100,100]] is
            // accepted, while a point at 40 after one at 50 is refused. A curve need not start at
            // 0 or end at 100.
            if (!run.progress.empty() && p.timePercent < run.progress.back().timePercent) {
                error = at + L": time percents must not decrease";
                return false;
            }
            run.progress.push_back(p);
        }
    }
    return true;
}

// The name must match exactly, in lower case; `mode` stays as it was when nothing matches. A new
// FaultMode needs a row here and a place in the message in ReadFault.
bool ReadMode(const std::wstring& name, FaultMode& mode)
{
    static const struct {
        const wchar_t* name;
        FaultMode mode;
    } modes[] = {{L"crash", FaultMode::Crash},         {L"hang", FaultMode::Hang},
                 {L"decline", FaultMode::Decline},     {L"slow", FaultMode::Slow},
                 {L"malformed", FaultMode::Malformed}, {L"random", FaultMode::Random},
                 {L"oversize", FaultMode::Oversize},   {L"exact", FaultMode::Exact},
                 {L"text", FaultMode::Text}};
    for (const auto& m : modes)
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    return false;
}

// Mode is the one required member and is read first, because the defaults of other members depend
// on it.
bool ReadFault(const JsonValue& object, const std::wstring& where, Fault& fault, std::wstring& error)
{
    if (!object.isObject()) {
        error = where + L": expected an object";
        return false;
    }
    if (!OnlyKnown(object,
                   {L"Mode", L"Requests", L"Count", L"Skip", L"AfterMs", L"DelayMs", L"HoldMs", L"Length", L"Seed",
                    L"Text", L"Texts"},
                   where, error))
        return false;
    const JsonValue* mode = object.find(L"Mode");
    if (!mode || !mode->isString() || !ReadMode(mode->stringValue(), fault.mode)) {
        error = where + L".Mode: expected one of crash, hang, decline, slow, malformed, random, oversize, exact, text";
        return false;
    }
    // These defaults must be set before DelayMs and Length are read, so that the file's values
    // win. Mode oversize alone gives length 8192; with "Length": 100 it gives 100.
    switch (fault.mode) {
    case FaultMode::Slow: fault.delayMs = kDefaultSlowMs; break;
    case FaultMode::Random: fault.length = 1024; break;
    case FaultMode::Oversize: fault.length = 8192; break;
    case FaultMode::Exact: fault.length = 4096; break;
    default: break;
    }
    if (const JsonValue* v = object.find(L"Requests")) {
        if (!v->isArray()) {
            error = where + L".Requests: expected an array of request types";
            return false;
        }
        // An empty array adds nothing and so means the same as leaving Requests out: every type.
        for (const JsonValue& type : v->elements()) {
            uint32_t t = 0;
            if (!ReadCount(type, 0xFFFFFFFFu, where + L".Requests", t, error))
                return false;
            fault.requests.push_back(t);
        }
    }
    // Takes the value for the optional members, which are assigned only after a successful read.
    // So "Count": 0 stays distinct from no Count at all, which means no limit.
    uint32_t n = 0;
    if (const JsonValue* v = object.find(L"Count")) {
        if (!ReadCount(*v, 0xFFFFFFFFu, where + L".Count", n, error))
            return false;
        fault.count = n;
    }
    if (const JsonValue* v = object.find(L"Skip"))
        if (!ReadCount(*v, 0xFFFFFFFFu, where + L".Skip", fault.skip, error))
            return false;
    if (const JsonValue* v = object.find(L"AfterMs")) {
        if (!ReadCount(*v, kMaxDelayMs, where + L".AfterMs", n, error))
            return false;
        fault.afterMs = n;
    }
    if (const JsonValue* v = object.find(L"DelayMs"))
        if (!ReadCount(*v, kMaxDelayMs, where + L".DelayMs", fault.delayMs, error))
            return false;
    if (const JsonValue* v = object.find(L"HoldMs"))
        if (!ReadCount(*v, kMaxDelayMs, where + L".HoldMs", fault.holdMs, error))
            return false;
    if (const JsonValue* v = object.find(L"Length"))
        if (!ReadCount(*v, 0xFFFFFFFFu, where + L".Length", fault.length, error))
            return false;
    if (const JsonValue* v = object.find(L"Seed")) {
        if (!ReadCount(*v, 0xFFFFFFFFu, where + L".Seed", n, error))
            return false;
        fault.seed = n;
    }
    if (const JsonValue* v = object.find(L"Text")) {
        std::wstring text;
        if (!ReadReplyText(*v, where + L".Text", text, error))
            return false;
        fault.text = text;
    }
    if (const JsonValue* v = object.find(L"Texts")) {
        if (!v->isArray() || v->count() == 0) {
            error = where + L".Texts: expected a non-empty array of texts";
            return false;
        }
        for (const JsonValue& t : v->elements()) {
            std::wstring text;
            if (!ReadReplyText(t, where + L".Texts", text, error))
                return false;
            fault.texts.push_back(std::move(text));
        }
    }
    // Tests whether Text was given, not whether it has characters, so "Text": "" is enough and
    // makes an empty reply.
    if (fault.mode == FaultMode::Text && !fault.text && fault.texts.empty()) {
        error = where + L": mode text needs Text or Texts";
        return false;
    }
    return true;
}

}  // namespace

// These answers stand when there is no scenario file, and for each member a file leaves out.
Scenario::Scenario()
{
    check.reply = Values(0, L"Check complete", L"The agent checked this computer.", L"");
    resolve.reply = Values(0, L"Resolve complete", L"The agent resolved what the check found.", L"");
    aborted = Values(0, L"Aborted", L"The run was cancelled before it finished.", L"");
}

bool ParseScenario(const std::wstring& text, const std::wstring& baseDir, Scenario& out, std::wstring& error)
{
    // Must start empty: the Aborted branch below tells its two failures apart by whether a message
    // has been written.
    error.clear();
    JsonValue root;
    json::JsonParseError parseError;
    if (!root.parse(text, json::AllowWhitespaceControls, &parseError)) {
        error = L"line " + std::to_wstring(parseError.line) + L", column " + std::to_wstring(parseError.column) +
                L": " + parseError.message;
        return false;
    }
    if (!root.isObject()) {
        error = L"the scenario must be a JSON object";
        return false;
    }
    if (!OnlyKnown(root, {L"Check", L"Resolve", L"Aborted", L"IdleExitMs", L"RequestLog", L"Faults"}, L"scenario",
                   error))
        return false;
    // Filled instead of `out`, so an error halfway through leaves the caller's scenario untouched.
    Scenario s;
    if (const JsonValue* v = root.find(L"Check"))
        if (!ReadRun(*v, L"Check", s.check, error))
            return false;
    if (const JsonValue* v = root.find(L"Resolve"))
        if (!ReadRun(*v, L"Resolve", s.resolve, error))
            return false;
    if (const JsonValue* v = root.find(L"Aborted")) {
        if (!v->isObject() ||
            !OnlyKnown(*v, {L"ResultLevel", L"ResultText", L"ResultDescription", L"ResultDetails"}, L"Aborted", error)) {
            // OnlyKnown has already named the unknown member if that was the problem; an empty
            // message means the value was not an object.
            if (error.empty())
                error = L"Aborted: expected an object";
            return false;
        }
        ReadReplyMembers(*v, s.aborted);
    }
    if (const JsonValue* v = root.find(L"IdleExitMs")) {
        uint32_t ms = 0;
        if (!ReadCount(*v, 0xFFFFFFFFu, L"IdleExitMs", ms, error))
            return false;
        s.idleExitMs = ms;
    }
    if (const JsonValue* v = root.find(L"RequestLog")) {
        if (!ReadString(*v, L"RequestLog", s.requestLog, error))
            return false;
        // With baseDir C:\demo, "requests.log" becomes C:\demo\requests.log. An empty name stays
        // empty and means no log, so it must not be joined to the directory.
        if (!s.requestLog.empty() && !IsAbsolute(s.requestLog))
            s.requestLog = baseDir + L"\\" + s.requestLog;
    }
    if (const JsonValue* v = root.find(L"Faults")) {
        if (!v->isArray()) {
            error = L"Faults: expected an array";
            return false;
        }
        size_t i = 0;
        for (const JsonValue& f : v->elements()) {
            Fault fault;
            // The index counts from 0, so a bad second fault is reported as Faults[1].
            if (!ReadFault(f, L"Faults[" + std::to_wstring(i++) + L"]", fault, error))
                return false;
            s.faults.push_back(std::move(fault));
        }
    }
    out = std::move(s);
    return true;
}

bool LoadScenarioFile(const std::wstring& path, Scenario& out, std::wstring& error)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes, 16 * 1024 * 1024)) {
        error = L"cannot read " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    // Comparing at most three bytes also works for shorter files, which simply do not match.
    size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::wstring text;
    // MultiByteToWideChar fails on a length of 0, so an empty file skips the conversion and
    // ParseScenario judges the empty text.
    if (bytes.size() > skip) {
        // The first call only measures, and refuses malformed UTF-8 instead of replacing it. The
        // byte count is passed explicitly, so `n` includes no terminator; the 16 MB limit keeps
        // that count within an int.
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data() + skip,
                                    static_cast<int>(bytes.size() - skip), nullptr, 0);
        if (n <= 0) {
            error = path + L": not UTF-8 text";
            return false;
        }
        text.resize(n);
        MultiByteToWideChar(CP_UTF8, 0, bytes.data() + skip, static_cast<int>(bytes.size() - skip), text.data(), n);
    }
    std::wstring dir = path;
    size_t slash = dir.find_last_of(L"\\/");
    // C:\demo\a.json gives C:\demo; a bare file name gives the current directory.
    dir = slash == std::wstring::npos ? L"." : dir.substr(0, slash);
    if (!ParseScenario(text, dir, out, error)) {
        error = path + L": " + error;
        return false;
    }
    return true;
}

}  // namespace agent
