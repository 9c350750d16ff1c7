// A host that runs one scenario on the module DLL with one of its
// allocations failing (the test build's hook, armed through this program's
// export): load, create, the getters, a check with a progress callback, the
// results and sub-results, a resolve, destroy, unload. It prints what it read
// as "key=value" lines for alloc_failure_test.cpp to judge, and the heap
// bytes and handles the process did not get back by the unload.
//   alloc_failure_host.exe <module.dll> <failAt> <onward: 0|1>
// failAt 0 fails nothing and only counts. Allocations are counted from the
// measured cycle's load.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CorvidRemoteModule.h"
#include "support/ProcessFigures.h"
#include "win/AllocFailure.h"

extern "C" __declspec(dllexport) win::AllocationProbe corvid_alloc_probe = {};

namespace {

// Callbacks that came while no call of the host's was in progress.
volatile LONG inCall = 0;
volatile LONG lateCalls = 0;
volatile LONG callbacks = 0;

CorvidBool CORVID_STDCALL OnProgress(void*, const double*, const wchar_t*, int)
{
    InterlockedIncrement(&callbacks);
    if (InterlockedCompareExchange(&inCall, 0, 0) == 0)
        InterlockedIncrement(&lateCalls);
    return true;
}

std::string Printable(const wchar_t* text, int length)
{
    std::string out;
    for (int i = 0; i < length && text[i] != L'\0'; ++i) {
        const wchar_t c = text[i];
        if (c == L'\\')
            out += "\\\\";
        else if (c == L'\n')
            out += "\\n";
        else if (c == L'\r')
            out += "\\r";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    return out;
}

template <class Fn>
Fn Export(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// A text slot of the object (int (wchar_t*, int, int index)).
std::string SlotText(CorvidModule* module, int slot)
{
    using GetText = int(CORVID_THISCALL*)(CorvidModule*, wchar_t*, int, int);
    void** table = *reinterpret_cast<void***>(module);
    wchar_t buffer[4096] = {};
    const int written = reinterpret_cast<GetText>(table[slot])(module, buffer, 4096, 0);
    return Printable(buffer, written > 0 ? written : 0);
}

int State(CorvidModule* module)
{
    using GetState = int(CORVID_THISCALL*)(CorvidModule*);
    void** table = *reinterpret_cast<void***>(module);
    return reinterpret_cast<GetState>(table[CORVID_SLOT_GetState])(module);
}

void PrintResult(const char* step, HMODULE library, CorvidModule* module)
{
    const auto level = Export<CorvidGetResultLevelFn>(library, "GetResultLevelOfModule");
    const auto text = Export<CorvidGetTextFn>(library, "GetResultTextOfModule");
    const auto subResults = Export<CorvidGetTextFn>(library, "GetSubResultsAsJSONOfModule");
    wchar_t buffer[4096] = {};
    const int textLength = text(module, buffer, 4096);
    std::printf("%s.state=%d\n", step, State(module));
    std::printf("%s.level=%g\n", step, level(module));
    std::printf("%s.text=%s\n", step, Printable(buffer, textLength > 0 ? textLength : 0).c_str());
    std::printf("%s.description=%s\n", step, SlotText(module, CORVID_SLOT_GetResultDescription).c_str());
    std::printf("%s.details=%s\n", step, SlotText(module, CORVID_SLOT_GetResultDetails).c_str());
    wchar_t json[4096] = {};
    const int jsonLength = subResults(module, json, 4096);
    // 0: nothing copied, as the module says when it had no memory for it.
    std::printf("%s.subresults=%s\n", step, jsonLength > 0 ? Printable(json, jsonLength).c_str() : "!none");
}

// Calls the host makes are marked, so a callback outside them shows; a
// moment after each call gives a straggler the time to show itself.
template <class Call>
void HostCall(Call call, bool settle)
{
    InterlockedExchange(&inCall, 1);
    call();
    InterlockedExchange(&inCall, 0);
    if (settle)
        Sleep(150);
}

// The whole scenario, from load to unload, and what the host read, each
// line's key after the prefix; the resolve only when asked.
void Cycle(const wchar_t* moduleFile, const std::string& prefix, bool settle, bool resolveToo)
{
    HMODULE library = LoadLibraryW(moduleFile);
    std::printf("%sload=%s\n", prefix.c_str(), library ? "ok" : "failed");
    if (library == nullptr)
        return;
    const auto create = Export<CorvidCreateInstanceFn>(library, "CreateInstanceOfModule");
    const auto destroy = Export<CorvidDestroyInstanceFn>(library, "DestroyInstanceOfModule");
    const auto check = Export<CorvidExecuteCheckFn>(library, "ExecuteCheckOfModule");
    const auto resolve = Export<CorvidExecuteResolveFn>(library, "ExecuteResolveOfModule");
    const auto setCallback = Export<CorvidSetProgressCallbackFn>(library, "SetProgressCallbackOfModule");
    CorvidModule* module = create();
    std::printf("%screate=%s\n", prefix.c_str(), module ? "ok" : "null");
    if (module != nullptr) {
        // The getters: what a host shows before any run.
        for (int slot : {CORVID_SLOT_GetTitle, CORVID_SLOT_GetIdentifier, CORVID_SLOT_GetDescription,
                         CORVID_SLOT_GetDescriptionHeader, CORVID_SLOT_GetCheckButtonTitle,
                         CORVID_SLOT_GetResolveButtonTitle})
            SlotText(module, slot);
        setCallback(module, &OnProgress, nullptr);
        HostCall([&] { check(module, L"", 0, 0); }, settle);
        PrintResult((prefix + "check").c_str(), library, module);
        if (resolveToo) {
            HostCall([&] { resolve(module, 0); }, settle);
            PrintResult((prefix + "resolve").c_str(), library, module);
        }
        HostCall([&] { destroy(module); }, settle);
    }
    FreeLibrary(library);
}

// The shell's first start of a program keeps, for the life of the process,
// the classes root key and a semaphore. The module's start of a missing
// agent file makes that first start, unless its search found another
// suite's agent running (as under a full test run): then the warm-up did
// not, and the measured cycle would be charged with the shell's keep. A
// start of a missing file here, as the module makes it, takes that first.
void FirstShellStart(const wchar_t* moduleFile)
{
    std::wstring folder(moduleFile);
    folder.resize(folder.find_last_of(L"\\/") + 1);
    const std::wstring missing = folder + L"no-such-program.exe";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = missing.c_str();
    info.lpParameters = L"";
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOW;
    if (ShellExecuteExW(&info) && info.hProcess)
        CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: alloc_failure_host <module.dll> <failAt> <onward>\n");
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A first cycle with nothing failing makes what the system DLLs and this
    // host's own output keep for the life of the process; what the measured
    // cycle keeps is then the module's. Its resolve would take the check's
    // paths again (and without an agent wait out the agent's start again).
    FirstShellStart(argv[1]);
    Cycle(argv[1], "warmup.", false, false);
    InterlockedExchange(&callbacks, 0);
    testsupport::Measure();  // what the measuring itself makes once
    std::vector<ULONG_PTR> handlesBefore;
    handlesBefore.reserve(16384);  // taken before the figures, so not counted
    const testsupport::Figures before = testsupport::Measure();
    testsupport::HandleValues(handlesBefore);
    InterlockedExchange(&corvid_alloc_probe.count, 0);
    corvid_alloc_probe.failOnward = std::wcstol(argv[3], nullptr, 10) != 0 ? 1 : 0;
    InterlockedExchange(&corvid_alloc_probe.failAt, std::wcstol(argv[2], nullptr, 10));
    Cycle(argv[1], "", true, true);
    InterlockedExchange(&corvid_alloc_probe.failAt, 0);
    // A destroyed instance's last thread holds the module until it ends, and
    // the module goes with it; on a loaded machine that can take seconds.
    bool unloaded = false;
    for (int i = 0; i < 200 && !unloaded; ++i) {
        unloaded = GetModuleHandleW(argv[1]) == nullptr;
        if (!unloaded)
            Sleep(100);
    }
    std::printf("unloaded=%d\n", unloaded ? 1 : 0);
    // Some of what the system gives back goes a moment later (a thread of its
    // own still ending): a figure above the one before the cycle is read
    // again, for up to 10 s, before it counts. Under the heap checks freed
    // blocks are held back and only the handles tell.
    const char* heapCheck = std::getenv("CORVID_HEAPCHECK");
    const bool heapTells = !(heapCheck && std::strcmp(heapCheck, "1") == 0);
    testsupport::Figures after = testsupport::Measure();
    for (int i = 0; i < 100 && ((heapTells && after.heap > before.heap) || after.handles > before.handles); ++i) {
        Sleep(100);
        after = testsupport::Measure();
    }
    std::printf("kept.bytes=%lld\n", after.heap - before.heap);
    std::printf("kept.handles=%ld\n", after.handles - before.handles);
    if (after.handles > before.handles)
        std::printf("kept.handle.types=%s\n", testsupport::NewHandleTypes(handlesBefore).c_str());
    std::printf("callbacks=%ld\n", static_cast<long>(callbacks));
    std::printf("late=%ld\n", static_cast<long>(lateCalls));
    std::printf("allocs=%ld\n", static_cast<long>(corvid_alloc_probe.count));
    std::printf("failed=%ld\n", static_cast<long>(corvid_alloc_probe.failed));
    // Where the first failure was made, as module+offset (the module is gone
    // by now: its base and name were taken then).
    std::string where;
    for (LONG i = 0; i < corvid_alloc_probe.frameCount && i < win::kProbeFrames; ++i) {
        char frame[96];
        const auto address = reinterpret_cast<ULONG_PTR>(corvid_alloc_probe.frames[i]);
        const auto base = reinterpret_cast<ULONG_PTR>(corvid_alloc_probe.bases[i]);
        if (base != 0)
            std::snprintf(frame, sizeof frame, " %ls+0x%lx", corvid_alloc_probe.modules[i],
                          static_cast<unsigned long>(address - base));
        else
            std::snprintf(frame, sizeof frame, " 0x%lx", static_cast<unsigned long>(address));
        where += frame;
    }
    std::printf("failed.where=%s\n", where.c_str());
    std::printf("end=1\n");
    return 0;
}
