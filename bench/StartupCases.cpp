// What a user waits for the first time: the first check in a fresh host
// process with no agent running, the host's own start with the module, and
// the files a first instance opens. Each sample is a fresh process: this
// program started again in a child mode, inside a suite of its own.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Cases.h"
#include "CorvidRemoteModule.h"
#include "Harness.h"
#include "RelayIpc.h"
#include "../tests/support/FileOpenCounter.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace bench {
namespace {

// Rounds of the sampling loop. A child that prints nothing adds nothing to its series, so a median
// can rest on fewer values.
constexpr int kSamples = 7;
// Written by RunChild and recognised by IsStartupChild. The child is a copy of this same program,
// so both sides agree on it.
constexpr const wchar_t* kStartupChildFlag = L"--startup-child";

template <class Fn>
Fn Proc(HMODULE module, const char* name)
{
    return win::Export<Fn>(module, name);
}

// The path before its last slash, without the slash: C:\a\b.exe gives C:\a. Empty when there is no
// slash.
std::wstring Folder(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring ThisProgram()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

bool WriteText(const std::wstring& path, const std::string& text)
{
    win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return false;
    // An hour old, as an installed file is: one written in the last seconds
    // is read again on every use.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    // A FILETIME is two 32-bit halves counting units of 100 ns. The subtraction is done on the
    // joined 64-bit value so that it can borrow from the high half: one hour is 3600 * 10000000 =
    // 36000000000 units, more than 32 bits hold.
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= 3600ULL * 10000000ULL;
    const FILETIME old{time.LowPart, time.HighPart};
    // Sets the last-write time only; the two nulls leave the creation and access times as they
    // are. It comes after WriteFile, because a write would move the time forward again.
    return SetFileTime(file.get(), nullptr, nullptr, &old) != FALSE;
}

// A suite of its own beside the given one: this program as its host, the
// agent, the module, the signed IPC library, the configuration with a
// channel of its own, and an instant scenario. taskName: the product name,
// which names the agent's scheduled task.
bool StageSuite(const Paths& paths, const std::wstring& root, const std::string& productName)
{
    const std::wstring build = Folder(paths.agentProgram);
    // CreateDirectoryW makes one level at a time, so parents come before children. The results are
    // not looked at: a folder left by an earlier run is fine, and one that could not be made shows
    // up as a failed copy or write below.
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"\\modules").c_str(), nullptr);
    CreateDirectoryW((root + L"\\modules\\common").c_str(), nullptr);
    CreateDirectoryW((root + L"\\modules\\CorvidRemote").c_str(), nullptr);
    CreateDirectoryW((root + L"\\language").c_str(), nullptr);
    const std::pair<std::wstring, std::wstring> copies[] = {
        {ThisProgram(), root + L"\\corvid_bench.exe"},
        {paths.suite + L"\\ExceptionHandler32.dll", root + L"\\ExceptionHandler32.dll"},
        {paths.agentProgram, root + L"\\Vigilo.exe"},
        {paths.suite + L"\\modules\\common\\rly_ipc32.dll", root + L"\\modules\\common\\rly_ipc32.dll"},
        {paths.suite + L"\\modules\\CorvidRemote\\CorvidRemoteModule.dll",
         root + L"\\modules\\CorvidRemote\\CorvidRemoteModule.dll"},
    };
    for (const auto& [from, to] : copies) {
        // FALSE lets the copy replace a file left by an earlier run.
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
            std::printf("skipped: cannot copy %s (error %lu)\n\n", ToUtf8(from).c_str(), GetLastError());
            return false;
        }
    }
    // The process id and the tick count go into the name, as in CorvidBenchCold4120n98765, to keep
    // this suite's agent apart from one serving another run's channel.
    const std::string channel = "CorvidBenchCold" + std::to_string(GetCurrentProcessId()) + "n" +
                                std::to_string(GetTickCount());
    // The four files are written in turn and the first failure ends the chain with false. The
    // scenario's ResultLevel of 2 is what ColdChild compares each check with, so the two must
    // change together; DurationMs 0 keeps the agent's own work out of the measured times.
    return WriteText(root + L"\\install.cfg",
                     "[install]\r\nLanguage=en_II\r\ntrevaproduct=WB\r\nRegKey=Workbench\r\n[ipc]\r\n"
                     "ServiceChannelName=" + channel + "\r\n") &&
           WriteText(root + L"\\product.cfg",
                     "[install]\r\ncompany=Trevamo\r\ncompanyfull=Trevamo GmbH\r\npro1=" + productName +
                         "\r\npro2=Brisklane\r\npro3=Scourmate\r\npro4=Wardmate\r\n[font]\r\nnormal=Arial\r\n") &&
           WriteText(root + L"\\language\\Texts.ini",
                     "[CorvidRemoteModule]\r\nIDS_TITLE=%pro1% remote check\r\nIDS_DESCRIPTION=Checks this "
                     "computer through %function_vigilo%\r\n[general]\r\nIDS_CHECK=Check\r\nIDS_RESOLVE=Resolve\r\n") &&
           WriteText(root + L"\\Vigilo.scenario.json",
                     "{\"IdleExitMs\": 60000, \"Check\": {\"DurationMs\": 0, \"ResultLevel\": 2, "
                     "\"ResultText\": \"2 problems found\"}}");
}

// Deletes by a fixed list, files first, because RemoveDirectoryW takes only empty folders. A file
// newly added to StageSuite has to be added here too, or its folder and the root stay behind.
// Files that do not exist are passed over.
void RemoveSuite(const std::wstring& root)
{
    for (const wchar_t* file :
         {L"corvid_bench.exe", L"ExceptionHandler32.dll", L"Vigilo.exe", L"install.cfg", L"product.cfg",
          L"Vigilo.scenario.json", L"language\\Texts.ini", L"modules\\common\\rly_ipc32.dll",
          L"modules\\CorvidRemote\\CorvidRemoteModule.dll", L"Logs\\ExceptionHandler32.log"}) {
        DeleteFileW((root + L"\\" + file).c_str());
    }
    // Inner folders come before the ones that hold them; the empty last entry stands for the root
    // itself.
    for (const wchar_t* folder : {L"language", L"modules\\common", L"modules\\CorvidRemote", L"modules", L"Logs", L""})
        RemoveDirectoryW((root + L"\\" + folder).c_str());
}

// Runs the suite's copy of this program in a child mode; its one line of
// output, empty when it failed or took longer than a minute.
std::string RunChild(const std::wstring& root, const std::wstring& mode)
{
    // The TRUE makes both ends of the pipe inheritable, which the child needs for the write end.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0))
        return {};
    win::UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
    // The read end is taken out of the inheritance again, so the child receives only the end it
    // writes to.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    // The program's path is quoted because the suite's folder may contain spaces; the mode is one
    // of the single words IsStartupChild knows.
    std::wstring command = L"\"" + root + L"\\corvid_bench.exe\" " + kStartupChildFlag + L" " + mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION started{};
    // The command goes in as a writable buffer, since CreateProcessW may change it in place.
    // Handles are inherited for the pipe's sake, and root becomes the current directory, from
    // which LoadModule's relative path is resolved.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, root.c_str(), &startup,
                        &started))
        return {};
    win::UniqueHandle process(started.hProcess), thread(started.hThread);
    // This process must give up its own write end before reading. ReadFile reports the end of the
    // pipe only once every write handle is closed, so with this one open the loop below would
    // never finish.
    writeEnd.reset();
    std::string output;
    char buffer[512];
    DWORD got = 0;
    // A read may return any part of the line, so the pieces are joined until the pipe ends.
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        output.append(buffer, got);
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        return {};
    }
    // Starts as a failure, so the output is also dropped when the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return code == 0 ? output : std::string();
}

// Reads numbers until strtod makes no progress, which it shows by leaving end at the start
// position. The line "80.1 2.5 3.0 2.4" gives four values and an empty line none, so callers
// recognise a failed child by the count.
std::vector<double> Numbers(const std::string& line)
{
    std::vector<double> numbers;
    const char* at = line.c_str();
    char* end = nullptr;
    for (double value = std::strtod(at, &end); end != at; value = std::strtod(at, &end)) {
        numbers.push_back(value);
        at = end;
    }
    return numbers;
}

// The reference: the agent's program started, its channel waited for in
// 1 ms slices, one request and its answer through the IPC library.
double BareColdStart(const std::wstring& root, const std::wstring& channel)
{
    static HMODULE ipc = LoadLibraryW((root + L"\\modules\\common\\rly_ipc32.dll").c_str());
    auto createClient = Proc<RelayCreateClientFn>(ipc, "CreateClientInstance");
    auto destroyClient = Proc<RelayDestroyClientFn>(ipc, "DestroyClientInstance");
    // A negative time stands for failure here and below; RunStartupCases keeps only results above
    // zero.
    if (!createClient || !destroyClient) {
        std::fprintf(stderr, "bench: the reference has no IPC client (error %lu)\n", GetLastError());
        return -1.0;
    }
    const std::wstring pipe = L"\\\\.\\pipe\\" + channel;
    std::wstring command = L"\"" + root + L"\\Vigilo.exe\" --channel " + channel;
    // The clock starts after the library is loaded and its exports are found, so the reference
    // covers the process start, the wait for the channel and one request.
    const double start = NowNs();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, root.c_str(), &startup,
                        &started)) {
        std::fprintf(stderr, "bench: the reference's agent did not start (error %lu)\n", GetLastError());
        return -1.0;
    }
    win::UniqueHandle process(started.hProcess), thread(started.hThread);
    bool served = false;
    // Gives up after 10e9 ns, ten seconds, so an agent that never opens its channel cannot hang
    // the run.
    while (!served && NowNs() - start < 10e9) {
        // WaitNamedPipeW fails at once while the pipe does not exist. A timeout or a busy error
        // means that it exists with no free instance at the moment, which already counts as
        // served; only a missing pipe leads to the sleep and another try.
        served = WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT ||
                 GetLastError() == ERROR_PIPE_BUSY;
        if (!served)
            Sleep(1);
    }
    double took = -1.0;
    if (served) {
        RelayClient* client = createClient();
        const char request[] = "{\"ModuleRequest\":1,\"ModuleIdentificator\":\"bench\"}";
        std::vector<wchar_t> reply(4096, L'\0');
        // The reply's size is given in bytes, not characters: 4096 two-byte units are 8192 bytes.
        uint32_t replyBytes = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
        const std::wstring target = L".\\" + channel;
        // The request's length leaves out the terminating null that sizeof counts. The time is
        // taken as soon as the answer is back, so destroying the client and ending the agent are
        // not part of it.
        if (client && client->SendRequest(target.c_str(), request, sizeof request - 1, reply.data(), &replyBytes, -1))
            took = NowNs() - start;
        else
            std::fprintf(stderr, "bench: the reference's request failed (error %lu)\n", GetLastError());
        if (client)
            destroyClient(client);
    } else {
        std::fprintf(stderr, "bench: the reference's agent served no channel\n");
    }
    // TerminateProcess only starts the ending. The wait, of at most five seconds, lets the agent
    // be gone before the next sample is taken.
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 5000);
    return took;
}

// ---- the child modes -------------------------------------------------------

// The suite's module, loaded from the host's folder as the suite's host does.
bool LoadModule(ModuleApi& module)
{
    // The relative path works because RunChild starts the child with the suite's root as its
    // current directory, which is also the folder of the copied program.
    module.handle = LoadLibraryW(L"modules\\CorvidRemote\\CorvidRemoteModule.dll");
    module.create = Proc<CorvidCreateInstanceFn>(module.handle, "CreateInstanceOfModule");
    module.destroy = Proc<CorvidDestroyInstanceFn>(module.handle, "DestroyInstanceOfModule");
    module.execute = Proc<CorvidExecuteCheckFn>(module.handle, "ExecuteCheckOfModule");
    module.level = Proc<CorvidGetResultLevelFn>(module.handle, "GetResultLevelOfModule");
    // All four exports are required. On false the child mode returns 1, and RunChild turns that
    // into an empty line.
    return module.create && module.destroy && module.execute && module.level;
}

// The texts a host reads of a new instance: twelve getters.
void ReadTexts(HMODULE module, CorvidModule* instance)
{
    static const char* const getters[] = {"GetTitleOfModule",         "GetIdentifierOfModule",
                                          "GetDescriptionOfModule",   "GetCheckBtnTitleOfModule",
                                          "GetResolveBtnTitleOfModule", "GetResultTextOfModule",
                                          "GetSubResultsAsJSONOfModule"};
    wchar_t buffer[512];
    int calls = 0;
    // Goes round the seven names until twelve calls are made: the first round reads all seven, the
    // second the first five.
    for (int round = 0; calls < 12; ++round) {
        for (const char* name : getters) {
            if (calls == 12)
                break;
            // A getter the module does not export is skipped but still counted, so the loop ends
            // in any case.
            if (auto getter = Proc<CorvidGetTextFn>(module, name))
                Keep(getter(instance, buffer, 512));
            ++calls;
        }
    }
}

// "cold": first check, a later one, then a second instance's first and later check (ms);
// the level of each is checked against the instant agent's 2.
int ColdChild()
{
    ModuleApi module;
    if (!LoadModule(module))
        return 1;
    CorvidModule* first = module.create();
    // The clock stops before the result level is read. A check that did not end with level 2
    // yields -1 instead of its time, so a quick failure cannot pass for a fast check.
    auto timedCheck = [&](CorvidModule* instance) {
        const double start = NowNs();
        module.execute(instance, nullptr, 0, 0);
        const double took = NowNs() - start;
        return module.level(instance) == 2.0 ? took / 1e6 : -1.0;
    };
    // The order gives each figure its meaning: only the first check meets a suite without a
    // running agent, and the next one finds it running.
    const double cold = timedCheck(first);
    const double later = timedCheck(first);
    // Created while the first instance is still alive, so the agent stays up, and outside the
    // timed part, so only the check itself is measured.
    CorvidModule* second = module.create();
    const double secondFirst = timedCheck(second);
    const double secondLater = timedCheck(second);
    // RunStartupCases picks these values by position and wants exactly four, so the order and
    // number must match there.
    std::printf("%.3f %.3f %.3f %.3f\n", cold, later, secondFirst, secondLater);
    module.destroy(second);
    module.destroy(first);  // the last instance ends the agent it started
    FreeLibrary(module.handle);
    return 0;
}

// "host" / "host-warm": load, first instance, its texts, destroy, unload (ms);
// warm: the module's system DLLs loaded by the host before.
int HostChild(bool warm)
{
    // These references are kept until the process exits, so unloading the module in the timed part
    // does not unload the system DLLs with it.
    std::vector<HMODULE> held;
    if (warm) {
        for (const wchar_t* dll : {L"advapi32.dll", L"user32.dll", L"shlwapi.dll", L"shell32.dll", L"ole32.dll",
                                   L"oleaut32.dll", L"wintrust.dll", L"crypt32.dll", L"gdiplus.dll", L"psapi.dll"})
            held.push_back(LoadLibraryW(dll));
    }
    // The clock starts after the warm-up loads and before LoadModule, so only the warm mode has
    // the system DLLs' loading left out of its figure.
    const double start = NowNs();
    ModuleApi module;
    if (!LoadModule(module))
        return 1;
    CorvidModule* instance = module.create();
    ReadTexts(module.handle, instance);
    module.destroy(instance);
    FreeLibrary(module.handle);
    // The time is read after FreeLibrary, so the unload is included.
    std::printf("%.3f\n", (NowNs() - start) / 1e6);
    return 0;
}

// "opens": CreateFileW calls of the first instance and its texts: install.cfg,
// product.cfg, Texts.ini and in all.
int OpensChild()
{
    ModuleApi module;
    // Counting is switched on after the module is loaded and before the first instance is created,
    // so files opened by the load itself are not in the numbers.
    if (!LoadModule(module) || !testsupport::CountFileOpens())
        return 1;
    CorvidModule* instance = module.create();
    ReadTexts(module.handle, instance);
    // Printed before the instance is destroyed, so whatever destroying it opens is not counted.
    std::printf("%d %d %d %d\n", testsupport::FileOpenCount(L"install.cfg"),
                testsupport::FileOpenCount(L"product.cfg"), testsupport::FileOpenCount(L"texts.ini"),
                testsupport::FileOpenTotal());
    module.destroy(instance);
    FreeLibrary(module.handle);
    return 0;
}

// Turns a negative value, the mark for a missing or failed measurement, into a word. FormatTime is
// given nanoseconds: 12.5 ms is passed on as 12500000.
std::string Ms(double ms)
{
    return ms < 0 ? "failed" : FormatTime(ms * 1e6);
}

}  // namespace

// Returns false for an ordinary run and leaves exitCode alone. With the flag it returns true even
// for an unknown mode, with exit code 2, which RunChild treats as a failure like any code other
// than 0.
bool IsStartupChild(int argc, wchar_t** argv, int& exitCode)
{
    // The count is tested first because both argv[1] and argv[2] are read.
    if (argc < 3 || std::wstring(argv[1]) != kStartupChildFlag)
        return false;
    const std::wstring mode = argv[2];
    exitCode = mode == L"cold"        ? ColdChild()
               : mode == L"host"      ? HostChild(false)
               : mode == L"host-warm" ? HostChild(true)
               : mode == L"opens"     ? OpensChild()
                                      : 2;
    return true;
}

// Builds two suites that differ in product name and channel, runs each kind of child in turn, and
// prints the medians as one table. Without an agent program, or when a suite cannot be staged, the
// section ends early with no figures.
void RunStartupCases(const Paths& paths)
{
    std::printf("## 7. The first time: cold start, host start-up, files opened\n\n");
    if (paths.agentProgram.empty()) {
        std::printf("skipped: no --agent given\n\n");
        return;
    }
    const std::wstring root = paths.suite + L"\\startup";
    // A product name with a quote cannot name a task for schtasks.exe: the
    // system's start fails at once, as it does where the task is missing
    // (this platform's schtasks.exe reports every start as done).
    const std::wstring noTask = paths.suite + L"\\startup-notask";
    if (!StageSuite(paths, root, "Trevamo Workbench") || !StageSuite(paths, noTask, "Trevamo \"Bench\""))
        return;

    std::vector<double> cold, later, secondFirst, secondLater, coldNoTask, bare, host, hostWarm;
    // Each round takes one sample of every kind, so a slow spell of the machine falls on all the
    // series instead of on one.
    for (int i = 0; i < kSamples; ++i) {
        const std::vector<double> c = Numbers(RunChild(root, L"cold"));
        // A first check that failed is printed as -1 and drops the whole line, so the four series
        // always have equal lengths.
        if (c.size() == 4 && c[0] > 0) {
            cold.push_back(c[0]);
            later.push_back(c[1]);
            secondFirst.push_back(c[2]);
            secondLater.push_back(c[3]);
        }
        // The same child mode in the suite whose task cannot be started; only its first number is
        // used.
        const std::vector<double> n = Numbers(RunChild(noTask, L"cold"));
        if (n.size() == 4 && n[0] > 0)
            coldNoTask.push_back(n[0]);
        // The round's number makes each channel name new, as in CorvidBenchBare4120n3, so a round
        // cannot reach an agent from the round before.
        const double b = BareColdStart(root, L"CorvidBenchBare" + std::to_wstring(GetCurrentProcessId()) + L"n" +
                                                 std::to_wstring(i));
        // BareColdStart returns nanoseconds while the children print milliseconds, so it is
        // converted before the two are compared.
        if (b > 0)
            bare.push_back(b / 1e6);
        const std::vector<double> h = Numbers(RunChild(root, L"host"));
        if (h.size() == 1)
            host.push_back(h[0]);
        const std::vector<double> w = Numbers(RunChild(root, L"host-warm"));
        if (w.size() == 1)
            hostWarm.push_back(w[0]);
    }
    // One run is enough here, as this is a count of calls and not a time.
    const std::vector<double> opens = Numbers(RunChild(root, L"opens"));

    std::printf("Each figure: the median of %d fresh processes (the suite's own copy of this program\n"
                "as the host), their runs alternating. The agent is the stand-in with an instant check.\n\n",
                kSamples);
    Header({"what", "ours", "reference", "ratio", "target"});
    const double bareMs = Median(bare);
    // An empty series is passed to Ms as -1 and shows as "failed". The ratio needs both medians
    // and falls back to "n/a" when either series is empty.
    Row({"first check, no agent running: the task's start reported done, its second waited, then the program file",
         Ms(cold.empty() ? -1 : Median(cold)),
         "agent's program started + channel served + 1 round trip: " + Ms(bare.empty() ? -1 : bareMs),
         bare.empty() || cold.empty() ? "n/a" : FormatRatio(Median(cold), bareMs), "<= 1.5x"});
    Row({"first check, no agent running: the task's start failed, the program file at once",
         Ms(coldNoTask.empty() ? -1 : Median(coldNoTask)), Ms(bare.empty() ? -1 : bareMs),
         bare.empty() || coldNoTask.empty() ? "n/a" : FormatRatio(Median(coldNoTask), bareMs), "<= 1.5x"});
    Row({"host start-up: load + first instance + 12 text getters + destroy + unload",
         Ms(host.empty() ? -1 : Median(host)),
         "the same with the module's system DLLs loaded by the host: " + Ms(hostWarm.empty() ? -1 : Median(hostWarm)),
         host.empty() || hostWarm.empty() ? "n/a" : FormatRatio(Median(host), Median(hostWarm)), "<= 1.5x"});
    // secondFirst and secondLater are filled together, so testing one of them for being empty
    // covers both.
    Row({"second instance's first check (agent running)", Ms(secondFirst.empty() ? -1 : Median(secondFirst)),
         "a later check of that instance: " + Ms(secondLater.empty() ? -1 : Median(secondLater)),
         secondFirst.empty() ? "n/a" : FormatRatio(Median(secondFirst), Median(secondLater)), "<= 2x"});
    Row({"the first instance's later check", Ms(later.empty() ? -1 : Median(later)), "", "", ""});
    // Any other count of numbers means the child failed, for instance because the calls could not
    // be counted; the row then says so instead of showing zeros.
    if (opens.size() == 4) {
        char text[160];
        std::snprintf(text, sizeof text, "install.cfg %.0f, product.cfg %.0f, Texts.ini %.0f (%.0f CreateFileW in all)",
                      opens[0], opens[1], opens[2], opens[3]);
        Row({"files opened by the first instance and its texts (every CreateFileW of the process counted)", text,
             "each file once", "", "1 each"});
    } else {
        Row({"files opened by the first instance", "not measured", "", "", ""});
    }
    std::printf("\n");
    RemoveSuite(root);
    RemoveSuite(noTask);
}

}  // namespace bench
