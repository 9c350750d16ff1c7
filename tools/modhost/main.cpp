// modhost: loads a check module by path and drives it as the suite's host
// does. Prints the module's texts; runs a check or a resolve with a
// progress bar on the terminal (Ctrl+C cancels); prints state, result and
// sub-results.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "CorvidRemoteModule.h"
#include "Diagnose.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace {

using modhost::JsonString;
using modhost::WriteUtf8;

// Everything the tool calls by export name, filled by Load and used until wmain releases it. The
// pointers lead into the DLL held by library, so they must not be called once library is reset.
struct ModuleApi {
    win::UniqueModule library;
    CorvidCreateInstanceFn create = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidGetTextFn title = nullptr;
    CorvidGetTextFn identifier = nullptr;
    CorvidGetTextFn description = nullptr;
    CorvidGetModuleTypeFn moduleType = nullptr;
    CorvidGetResultLevelFn resultLevel = nullptr;
    CorvidGetTextFn resultText = nullptr;
    CorvidGetTextFn subResults = nullptr;
    CorvidSetProgressCallbackFn setProgressCallback = nullptr;
    CorvidGetTextFn checkButton = nullptr;
    CorvidExecuteCheckFn executeCheck = nullptr;
    CorvidGetTextFn resolveButton = nullptr;
    CorvidExecuteResolveFn executeResolve = nullptr;
};

// Stores the export's address in fn, typed by the field passed in, and reports a missing one on
// stderr. On failure fn is left null and the result is false.
template <class Fn>
bool Resolve(HMODULE library, const char* name, Fn& fn)
{
    fn = win::Export<Fn>(library, name);
    if (fn == nullptr)
        std::fwprintf(stderr, L"modhost: the module has no export %hs\n", name);
    return fn != nullptr;
}

// Returns true only when the DLL loads and each listed export is found. After false, api may be
// partly filled, so the caller must not call through it.
bool Load(const wchar_t* path, ModuleApi& api)
{
    // The standard search: the module's imports come from the host's folder.
    api.library.reset(LoadLibraryW(path));
    if (!api.library) {
        std::fwprintf(stderr, L"modhost: cannot load %ls (error %lu)\n", path, GetLastError());
        return false;
    }
    HMODULE l = api.library.get();
    // The single & is deliberate: unlike &&, it evaluates each operand, so one run names all
    // missing exports instead of stopping at the first.
    return Resolve(l, "CreateInstanceOfModule", api.create) & Resolve(l, "DestroyInstanceOfModule", api.destroy) &
           Resolve(l, "GetTitleOfModule", api.title) & Resolve(l, "GetIdentifierOfModule", api.identifier) &
           Resolve(l, "GetDescriptionOfModule", api.description) &
           Resolve(l, "GetModuleTypeOfModule", api.moduleType) &
           Resolve(l, "GetResultLevelOfModule", api.resultLevel) &
           Resolve(l, "GetResultTextOfModule", api.resultText) &
           Resolve(l, "GetSubResultsAsJSONOfModule", api.subResults) &
           Resolve(l, "SetProgressCallbackOfModule", api.setProgressCallback) &
           Resolve(l, "GetCheckBtnTitleOfModule", api.checkButton) &
           Resolve(l, "ExecuteCheckOfModule", api.executeCheck) &
           Resolve(l, "GetResolveBtnTitleOfModule", api.resolveButton) &
           Resolve(l, "ExecuteResolveOfModule", api.executeResolve);
}

// Asks for the size first, then fetches the whole text.
template <class Getter>
std::wstring ReadWith(Getter getter)
{
    const int size = getter(nullptr, 0);
    // A size of 1 is taken as a lone terminator, so it yields an empty string just as 0 or a
    // negative size does.
    if (size <= 1)
        return std::wstring();
    // One zeroed element beyond the reported size keeps the buffer terminated even if the getter
    // fills size characters. For a size of 6 the buffer holds 7, and 7 is the capacity passed on.
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, L'\0');
    getter(buffer.data(), size + 1);
    return std::wstring(buffer.data());
}

std::wstring ReadText(CorvidGetTextFn getter, CorvidModule* module)
{
    return ReadWith([&](wchar_t* buffer, int capacity) { return getter(module, buffer, capacity); });
}

// The operations the exports do not reach, called by slot as a host does.
void* Slot(CorvidModule* module, int slot)
{
    // Reads the object's first pointer as its table of virtual functions and picks an entry. The
    // slot isn't range-checked, so the index and the function type the caller casts to must match
    // the module's class layout.
    return (*reinterpret_cast<void***>(module))[slot];
}

// Calls the member function through a plain pointer, with module as the explicit first argument in
// place of this. The calling convention in the cast has to match the module's.
int StateOf(CorvidModule* module)
{
    using GetState = int(CORVID_THISCALL*)(CorvidModule*);
    return reinterpret_cast<GetState>(Slot(module, CORVID_SLOT_GetState))(module);
}

// A result text by its slot: these take an index after the buffer.
std::wstring ResultTextBySlot(CorvidModule* module, int slot)
{
    using GetText = int(CORVID_THISCALL*)(CorvidModule*, wchar_t*, int, int);
    auto getter = reinterpret_cast<GetText>(Slot(module, slot));
    return ReadWith([&](wchar_t* buffer, int capacity) { return getter(module, buffer, capacity, -1); });
}

// Set by the console handler, which Windows runs on its own thread, hence atomic. It is never
// cleared, so one Ctrl+C also keeps a following resolve from starting.
std::atomic<bool> cancelRequested{false};
// Tells finishBar that a progress line is still open on stderr and needs a line break before other
// output.
std::atomic<bool> barShown{false};
// Tick count at the start of the current run. It must be set before the module is called, because
// OnProgress subtracts it.
std::atomic<DWORD> runStartTicks{0};

// Minutes and seconds since the run started, "1:05.3".
std::wstring ElapsedText(DWORD ms)
{
    wchar_t text[32];
    // For 65300 ms the division gives 1 minute and the remainder 5300 gives 5.3 seconds, which
    // %04.1f pads to 05.3.
    std::swprintf(text, 32, L"%lu:%04.1f", static_cast<unsigned long>(ms / 60000), (ms % 60000) / 1000.0);
    return text;
}

// Only records the request; the run ends when the module acts on the false that OnProgress then
// returns. Returning TRUE stops Windows from ending the process, so results can still be printed
// and the module released. Other events, such as closing the console, go on to the next handler.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        cancelRequested = true;
        return TRUE;
    }
    return FALSE;
}

// Called by the module during a run. It redraws one line on stderr, leaving stdout to the results,
// and returns true to continue or false to ask for cancellation. A null percent counts as 0.
CorvidBool CORVID_STDCALL OnProgress(void* userData, const double* percent, const wchar_t* text, int textLength)
{
    const double value = percent ? *percent : 0.0;
    const int width = 40;
    // Rounds to the nearest of 40 cells: 37.5 percent gives 15 + 0.5, cut to 15.
    int filled = static_cast<int>(value / 100.0 * width + 0.5);
    // Without the clamp, a value above 100 would make width - filled negative, which turns into a
    // huge count in append. The printed percentage stays unclamped.
    filled = filled < 0 ? 0 : (filled > width ? width : filled);
    std::wstring bar(filled, L'#');
    bar.append(width - filled, L'.');
    // Unsigned subtraction gives the right duration even when the tick counter wraps to zero
    // during the run.
    const std::wstring elapsed = ElapsedText(GetTickCount() - runStartTicks.load());
    std::fwprintf(stderr, L"\r[%ls] %5.1f%% %ls", bar.c_str(), value, elapsed.c_str());
    // The length limits how much is printed, so the text needs no terminator.
    if (text != nullptr && textLength > 0)
        std::fwprintf(stderr, L" %.*ls", textLength, text);
    std::fflush(stderr);
    barShown = true;
    return !cancelRequested.load();
}

void PrintInfo(const ModuleApi& api, CorvidModule* module)
{
    std::wprintf(L"Title:          %ls\n", ReadText(api.title, module).c_str());
    std::wprintf(L"Identifier:     %ls\n", ReadText(api.identifier, module).c_str());
    std::wprintf(L"Description:    %ls\n", ReadText(api.description, module).c_str());
    std::wprintf(L"Check button:   %ls\n", ReadText(api.checkButton, module).c_str());
    std::wprintf(L"Resolve button: %ls\n", ReadText(api.resolveButton, module).c_str());
    std::wprintf(L"Type:           %d\n", api.moduleType(module));
}

// Also serves a call without an action, where it shows the state and result of a freshly created
// instance.
void PrintResult(const ModuleApi& api, CorvidModule* module)
{
    std::wprintf(L"State:          %d\n", StateOf(module));
    std::wprintf(L"Result level:   %g\n", api.resultLevel(module));
    std::wprintf(L"Result text:    %ls\n", ReadText(api.resultText, module).c_str());
    std::wprintf(L"Result description: %ls\n", ResultTextBySlot(module, CORVID_SLOT_GetResultDescription).c_str());
    std::wprintf(L"Result details: %ls\n", ResultTextBySlot(module, CORVID_SLOT_GetResultDetails).c_str());
    std::wprintf(L"Sub-results:    %ls\n", ReadText(api.subResults, module).c_str());
}

// Everything PrintInfo and PrintResult show, as one JSON object on one line.
void PrintJson(const ModuleApi& api, CorvidModule* module, bool cancelled)
{
    // The sub-results are JSON themselves but go in as an escaped string, so a reader has to parse
    // that value a second time.
    const std::pair<const wchar_t*, std::wstring> texts[] = {
        {L"title", ReadText(api.title, module)},
        {L"identifier", ReadText(api.identifier, module)},
        {L"description", ReadText(api.description, module)},
        {L"checkButton", ReadText(api.checkButton, module)},
        {L"resolveButton", ReadText(api.resolveButton, module)},
        {L"resultText", ReadText(api.resultText, module)},
        {L"resultDescription", ResultTextBySlot(module, CORVID_SLOT_GetResultDescription)},
        {L"resultDetails", ResultTextBySlot(module, CORVID_SLOT_GetResultDetails)},
        {L"subResults", ReadText(api.subResults, module)},
    };
    std::wstring line = L"{";
    // Each pair ends with a comma, which stays valid JSON because the numeric fields always
    // follow.
    for (const auto& [name, value] : texts)
        line += JsonString(name) + L":" + JsonString(value) + L",";
    wchar_t numbers[160];
    // 17 significant digits let a reader recover the exact double.
    std::swprintf(numbers, 160, L"\"type\":%d,\"state\":%d,\"resultLevel\":%.17g,\"cancelled\":%ls}",
                  api.moduleType(module), StateOf(module), api.resultLevel(module), cancelled ? L"true" : L"false");
    line += numbers;
    line += L"\n";
    // UTF-8, whatever the console's code page, so that scripts read every text.
    WriteUtf8(line);
}

void Usage()
{
    std::fwprintf(stderr,
                  L"usage: modhost MODULE.dll [--check [TARGET]] [--target TARGET] [--resolve] [--param N] [--json]\n"
                  L"       modhost --diagnose [SUITE_FOLDER] [--json]\n"
                  L"  without an action: print the module's texts, state and result\n"
                  L"  --check [TARGET]  run a check (TARGET: agent channel or host; default: the configured one)\n"
                  L"  --target TARGET   the target of --check\n"
                  L"  --resolve         run a resolve (after --check when both are given)\n"
                  L"  --param N         parameter passed to the run (default 0)\n"
                  L"  --json            print texts, state and result as one JSON object instead\n"
                  L"  --diagnose        check the suite installed in SUITE_FOLDER (default: modhost's folder)\n"
                  L"                    as the module uses it; exit code 0 when all it needs holds, else 1\n"
                  L"Ctrl+C during a run asks the module to cancel.\n");
}

}  // namespace

// Exit codes: 2 for wrong usage, 1 when the module can't be loaded or instantiated, otherwise 0,
// whatever the check found and even after a cancel. With --diagnose the code comes from Diagnose.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        Usage();
        return 2;
    }
    if (std::wstring(argv[1]) == L"--diagnose") {
        std::wstring folder;
        bool json = false;
        for (int i = 2; i < argc; ++i) {
            if (std::wstring(argv[i]) == L"--json") {
                json = true;
            } else if (folder.empty() && argv[i][0] != L'-') {
                folder = argv[i];
            } else {
                Usage();
                return 2;
            }
        }
        return modhost::Diagnose(folder, json);
    }
    bool check = false, resolve = false, json = false;
    std::wstring target;
    int parameter = 0;
    for (int i = 2; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--check") {
            check = true;
            // The target is optional, so the next argument is taken only if it doesn't start with
            // a dash: in "--check --json" the target stays empty. A target that does start with a
            // dash needs --target.
            if (i + 1 < argc && argv[i + 1][0] != L'-')
                target = argv[++i];
        } else if (arg == L"--target" && i + 1 < argc) {
            // Sets the target without requesting a check. As the last argument, with no value
            // after it, --target falls through to the usage text.
            target = argv[++i];
        } else if (arg == L"--json") {
            json = true;
        } else if (arg == L"--resolve") {
            resolve = true;
        } else if (arg == L"--param" && i + 1 < argc) {
            // Text that isn't a number becomes 0, the same as the default.
            parameter = _wtoi(argv[++i]);
        } else {
            Usage();
            return 2;
        }
    }

    ModuleApi api;
    if (!Load(argv[1], api))
        return 1;
    CorvidModule* module = api.create();
    if (module == nullptr) {
        std::fwprintf(stderr, L"modhost: the module could not create an instance\n");
        return 1;
    }

    // In JSON mode nothing is printed until the end, so stdout carries a single object.
    if (!json)
        PrintInfo(api, module);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    api.setProgressCallback(module, OnProgress, nullptr);
    auto finishBar = [] {
        // exchange reads and clears the flag in one step, so the line break appears only after a
        // drawn bar and the next run starts with the flag down.
        if (barShown.exchange(false)) {
            std::fwprintf(stderr, L"\n");
            std::fflush(stderr);
        }
    };
    // A run the agent carries out leaves the state as it was; the local
    // procedure sets its own.
    auto reportRun = [&](int stateBefore, int localDone, int localAborted) {
        // The unchanged state is tested first. Suppose a local check left state 1: a resolve that
        // ends in 1 again was answered by the agent, 2 means it ran locally, and 4 that it was
        // aborted. Any other state prints nothing.
        if (json)
            return;
        const int state = StateOf(module);
        const std::wstring elapsed = ElapsedText(GetTickCount() - runStartTicks.load());
        if (state == stateBefore)
            std::wprintf(L"Answered by the agent in %ls.\n", elapsed.c_str());
        else if (state == localDone)
            std::wprintf(L"Ran locally in %ls: the agent was not asked or did not answer "
                         L"(modhost --diagnose tells why).\n",
                         elapsed.c_str());
        else if (state == localAborted)
            std::wprintf(L"Ran locally and was aborted after %ls.\n", elapsed.c_str());
        std::fflush(stdout);
    };
    if (check) {
        if (!json) {
            std::wprintf(L"Running check%ls%ls...\n", target.empty() ? L"" : L" on ", target.c_str());
            std::fflush(stdout);
        }
        // Taken right before the run, since reportRun judges by the change of state.
        const int before = StateOf(module);
        runStartTicks = GetTickCount();
        // With no target given, the module gets a null pointer and length 0 instead of an empty
        // string.
        api.executeCheck(module, target.empty() ? nullptr : target.c_str(), static_cast<int>(target.size()),
                         parameter);
        // Closes the bar's line first, so the report doesn't land on it.
        finishBar();
        reportRun(before, 1, 3);
    }
    if (resolve && !cancelRequested) {
        if (!json) {
            std::wprintf(L"Running resolve...\n");
            std::fflush(stdout);
        }
        // Read again here, because a check just before may have changed the state.
        const int before = StateOf(module);
        runStartTicks = GetTickCount();
        api.executeResolve(module, parameter);
        finishBar();
        reportRun(before, 2, 4);
    }
    if (json) {
        PrintJson(api, module, cancelRequested);
    } else {
        if (cancelRequested)
            std::wprintf(L"Cancelled by the user.\n");
        PrintResult(api, module);
    }
    // The order matters: the callback is detached first, then the instance is destroyed while its
    // code is still loaded, and only then is the DLL released.
    api.setProgressCallback(module, nullptr, nullptr);
    api.destroy(module);
    api.library.reset();
    return 0;
}
