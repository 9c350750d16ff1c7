#pragma once
#include <functional>
#include <string>

#include <windows.h>

#include "CorvidRemoteModule.h"

namespace bench {

// The module's exports the check and start-up cases call.
struct ModuleApi {
    HMODULE handle = nullptr;
    CorvidCreateInstanceFn create = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidExecuteCheckFn execute = nullptr;
    CorvidGetResultLevelFn level = nullptr;
    CorvidSetProgressCallbackFn setProgress = nullptr;
};

struct Paths {
    std::wstring suite;  // staged suite: modules\common\rly_ipc32.dll, modules\CorvidRemote\...
    std::wstring agentProgram;  // the built Vigilo.exe, for the start-up cases
};

void RunWritingCases();
void RunParsingCases();
void RunStringCases();
// Returns the bare pipe round trip in ns (0 when it could not be measured).
double RunIpcCases(const Paths& paths);
// Sixteen SendRequest clients at once against one server, beside a bare server.
void RunIpcConcurrencyCase(const Paths& paths);
// Samples where op() spends its time for `seconds`; prints raw samples.
void Profile(const char* name, const std::function<void()>& op, double seconds);
// The operations that can be profiled: "parse4k", "reply4k", "build-box", "build-check".
bool ProfileJsonCase(const std::string& name);

bool LoadIpcLibrary(const Paths& paths);
void RunCheckCase(const Paths& paths, double bareRoundTripNs);
// A whole check against an agent that holds it for 2 s.
void RunSlowAgentCheckCase(const Paths& paths, double bareRoundTripNs);

// Cold start, host start-up and the files a first instance opens, each
// sample a fresh process.
void RunStartupCases(const Paths& paths);
// True when this process is one of those samples; exitCode is its result.
bool IsStartupChild(int argc, wchar_t** argv, int& exitCode);

}  // namespace bench
