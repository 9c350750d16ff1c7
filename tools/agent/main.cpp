// Vigilo.exe: the stand-in agent. Serves the module's requests on a channel
// through rly_ipc32.dll and answers them from a scenario file; see README.md.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "Agent.h"
#include "RelayIpc.h"
#include "shared/TrustedLibrary.h"
#include "win/DiagnosticLog.h"
#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace {

// What a calling script can tell apart: 0 also covers --help, 2 covers bad arguments and an
// unusable scenario or log, 3 covers the library, its exports and the server object, and 4 covers
// a failed start or an exception. The values stay clear of kCrashExitCode, 9, which marks a crash
// played on purpose.
enum ExitCode : int {
    kExitIdle = 0,
    kExitUsage = 2,
    kExitNoLibrary = 3,
    kExitNotServing = 4,
};

// Looked for beside the program when --scenario is absent. Unlike a file named there, it may be
// missing.
const wchar_t kDefaultScenarioName[] = L"Vigilo.scenario.json";

// The two Given flags are needed where the value alone cannot tell: --idle-exit 0 is a real limit,
// not a missing one.
struct Options {
    std::wstring channel;  // empty: the suite's channel
    std::wstring scenario;
    bool scenarioGiven = false;
    std::wstring log;
    bool idleGiven = false;
    uint32_t idleExitMs = 0;
    std::wstring readyEvent;
};

// Gives the directory without its trailing slash, so callers add their own separator.
std::wstring ExeDir()
{
    const std::wstring path = win::ModuleFileName(nullptr);
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

void Usage()
{
    fwprintf(stderr,
             L"usage: Vigilo.exe [--channel NAME] [--scenario FILE] [--log FILE] [--idle-exit MS]\n"
             L"                  [--ready-event NAME]\n"
             L"  --channel NAME     channel to serve (default: the suite's channel from install.cfg)\n"
             L"  --scenario FILE    scenario file (default: %ls beside this program;\n"
             L"                     built-in answers when that file does not exist)\n"
             L"  --log FILE         append one line per received request (default: the scenario's\n"
             L"                     RequestLog, else none)\n"
             L"  --idle-exit MS     exit after MS milliseconds without requests (default: the\n"
             L"                     scenario's IdleExitMs, else %u)\n"
             L"  --ready-event NAME set this named event once the channel is served\n",
             kDefaultScenarioName, agent::kDefaultIdleExitMs);
}

// Accepts decimal digits only: an empty text, a sign, a space or a unit makes it fail, with `out`
// unchanged.
bool ParseNumber(const wchar_t* text, uint32_t& out)
{
    if (!text || !*text)
        return false;
    uint64_t value = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
        // For "4294967296" the first nine digits give 429496729, and the tenth gives 4294967296,
        // one above the limit, so it is refused.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// Prints its own message on failure, when `options` may be partly filled. An option given twice
// keeps the last value.
bool ParseOptions(int argc, wchar_t** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Advances `i` past the value, so the loop does not take it for the next option. `value`
        // was fetched before that and still points at the right argument.
        auto needValue = [&]() {
            if (!value) {
                fwprintf(stderr, L"Vigilo: %ls needs a value\n", arg.c_str());
                return false;
            }
            ++i;
            return true;
        };
        if (arg == L"--channel") {
            if (!needValue())
                return false;
            options.channel = value;
        } else if (arg == L"--scenario") {
            if (!needValue())
                return false;
            options.scenario = value;
            options.scenarioGiven = true;
        } else if (arg == L"--log") {
            if (!needValue())
                return false;
            options.log = value;
        } else if (arg == L"--idle-exit") {
            if (!needValue())
                return false;
            if (!ParseNumber(value, options.idleExitMs)) {
                fwprintf(stderr, L"Vigilo: --idle-exit takes milliseconds, not \"%ls\"\n", value);
                return false;
            }
            options.idleGiven = true;
        } else if (arg == L"--ready-event") {
            if (!needValue())
                return false;
            options.readyEvent = value;
        } else {
            fwprintf(stderr, L"Vigilo: unknown argument \"%ls\"\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Loaded by full path, never through the search path: beside the program,
// then where a staged suite keeps it. Each is loaded only as the module loads
// it, as a file with a trusted signature (shared/TrustedLibrary.h); a file
// that fails is passed over, and none of its code runs.
HMODULE LoadIpcLibrary(const std::wstring& dir, std::wstring& tried, shared::VerdictHold& verdict)
{
    // The order matters: the first candidate that loads wins, and the second is then not looked
    // at.
    const std::wstring candidates[] = {dir + L"\\rly_ipc32.dll", dir + L"\\modules\\common\\rly_ipc32.dll"};
    for (const auto& path : candidates) {
        HMODULE module = nullptr;
        const shared::TrustedLoad result = shared::LoadTrustedLibrary(path, module, verdict);
        if (result == shared::TrustedLoad::kLoaded)
            return module;
        const wchar_t* why = result == shared::TrustedLoad::kNotFound     ? L"not found"
                             : result == shared::TrustedLoad::kNotTrusted ? L"refused: not trusted"
                                                                       : L"trusted, but it does not load";
        // Collects each failed path with its reason, so that when neither loads Serve can print
        // both attempts in one line.
        tried += (tried.empty() ? L"" : L", ") + path + L" (" + why + L")";
    }
    return nullptr;
}

// `context` is the Agent that Serve passed to Start. The catch keeps C++ exceptions from leaving
// through the callback into the library that called it.
RlyBool RLY_STDCALL HandleRequest(void* context, const char* request, uint32_t length, wchar_t* reply,
                                  uint32_t* replyChars)
{
    try {
        return static_cast<agent::Agent*>(context)->Handle(request, length, reply, replyChars);
    } catch (...) {
        // Out of memory while answering: decline this one, keep serving.
        win::LogCaught(L"Vigilo: answering a request");
        return false;
    }
}

// Declaration order is part of the design here. Locals are destroyed in reverse, so the server
// object goes while the library holding its code is still loaded, and the agent its handler uses
// outlives both. Keep agent, library and server in this order.
int Serve(const Options& options)
{
    std::wstring dir = ExeDir();
    std::wstring scenarioPath = options.scenarioGiven ? options.scenario : dir + L"\\" + kDefaultScenarioName;
    // A file named on the command line must exist, or a mistyped path would quietly give the
    // built-in answers.
    if (options.scenarioGiven && GetFileAttributesW(scenarioPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        fwprintf(stderr, L"Vigilo: scenario file %ls not found\n", scenarioPath.c_str());
        return kExitUsage;
    }
    agent::Agent agent(scenarioPath, options.log);
    std::wstring error;
    // Done before the library is loaded, so a bad scenario or log path is reported before any
    // channel is served.
    if (!agent.LoadInitial(error) || !agent.OpenLog(error)) {
        fwprintf(stderr, L"Vigilo: %ls\n", error.c_str());
        return kExitUsage;
    }

    std::wstring tried;
    shared::VerdictHold verdict;
    win::UniqueModule library(LoadIpcLibrary(dir, tried, verdict));
    if (!library.get()) {
        fwprintf(stderr, L"Vigilo: cannot load rly_ipc32.dll (tried %ls)\n", tried.c_str());
        return kExitNoLibrary;
    }
    auto create = win::Export<RelayCreateServerFn>(library.get(), "CreateServerInstance");
    auto destroy = win::Export<RelayDestroyServerFn>(library.get(), "DestroyServerInstance");
    // Both exports are required before create is called, so no server object is made that could
    // not be destroyed.
    if (!create || !destroy) {
        fwprintf(stderr, L"Vigilo: rly_ipc32.dll has no server exports\n");
        return kExitNoLibrary;
    }
    win::UniqueFreedBy<RelayServer*, RelayDestroyServerFn> server(create(), destroy);
    if (!server.get()) {
        fwprintf(stderr, L"Vigilo: no server object\n");
        return kExitNoLibrary;
    }
    // An empty name is passed as null, which selects the suite's channel. Requests may reach
    // HandleRequest from here on, so the agent must be fully set up by now.
    if (!server.get()->Start(options.channel.empty() ? nullptr : options.channel.c_str(), HandleRequest, &agent, 0)) {
        // Fetched first, because printing may change the thread's last error.
        DWORD code = GetLastError();
        fwprintf(stderr, L"Vigilo: cannot serve the channel %ls (error %lu)\n",
                 options.channel.empty() ? L"of the suite" : options.channel.c_str(), code);
        return kExitNotServing;
    }
    // Signalled only after Start has succeeded, so whoever waits on the event finds the channel
    // served.
    if (!options.readyEvent.empty()) {
        // An event the waiting program has already made is used; one is created only if opening
        // fails. If neither works, the agent serves without signalling.
        win::UniqueEvent ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, options.readyEvent.c_str()));
        if (!ready)
            ready.reset(CreateEventW(nullptr, TRUE, FALSE, options.readyEvent.c_str()));
        if (ready)
            SetEvent(ready.get());
    }

    // The lifetime is bounded: no test or demo can leave the agent behind.
    for (;;) {
        Sleep(100);
        // Asked again on each round, so without --idle-exit the limit follows the agent's current
        // scenario.
        uint32_t limit = options.idleGiven ? options.idleExitMs : agent.ScenarioIdleExitMs();
        // IdleMs is 0 while a request is open, so with any limit above 0 a long request keeps the
        // agent alive. The check comes every 100 ms, so the exit can be that much late; a limit of
        // 0 ends the loop after the first sleep.
        if (agent.IdleMs() >= limit)
            break;
    }
    // Stops serving while the agent and the library are both still there; the destructors follow
    // on return.
    server.get()->Stop();
    return kExitIdle;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    Options options;
    // Help is looked for before parsing, so it is shown even when other arguments are wrong.
    for (int i = 1; i < argc; ++i)
        if (std::wstring(argv[i]) == L"--help" || std::wstring(argv[i]) == L"-h") {
            Usage();
            return kExitIdle;
        }
    if (!ParseOptions(argc, argv, options)) {
        fwprintf(stderr, L"Vigilo: --help lists the options\n");
        return kExitUsage;
    }
    // Exceptions from setup or the idle loop end here, after the server, library and agent have
    // been destroyed by unwinding. Those thrown while answering a request are caught in
    // HandleRequest instead.
    try {
        return Serve(options);
    } catch (...) {
        win::LogCaught(L"Vigilo: serving");
        fwprintf(stderr, L"Vigilo: out of memory\n");
        return kExitNotServing;
    }
}
