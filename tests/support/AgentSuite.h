#pragma once
// A suite staged as installed, with its own channel, the stand-in agent
// and the module DLL loaded from the staged path:
//   <root>\install.cfg, Vigilo.exe, Vigilo.scenario.json, requests.log
//   <root>\modules\common\rly_ipc32.dll        (a signing fixture)
//   <root>\modules\CorvidRemote\CorvidRemoteModule.dll
// Header only: the including test defines CORVID_FIXTURES_DIR (the build's
// fixtures/signing folder). One suite's module is loaded at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CorvidRemoteModule.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"
#include "support/Thread.h"

namespace testsupport {

// This process's part of a table of cases cut into shards that CTest runs
// side by side (CORVID_REL_SHARD=k/n): {k, n}, or {0, 1} when not set.
struct Shard {
    int index = 0;
    int count = 1;
    bool Has(size_t item) const { return static_cast<int>(item % static_cast<size_t>(count)) == index; }
};

inline Shard ShardOfThisProcess()
{
    Shard shard;
    char given[32] = {};
    const DWORD length = GetEnvironmentVariableA("CORVID_REL_SHARD", given, sizeof given);
    int k = 0, n = 0;
    if (length > 0 && length < sizeof given && std::sscanf(given, "%d/%d", &k, &n) == 2 && n > 0 && k >= 0 && k < n) {
        shard.index = k;
        shard.count = n;
    }
    return shard;
}

inline std::vector<DWORD> AgentProcesses()
{
    return ProcessIdsNamed(L"Vigilo.exe");
}

// Ends every Vigilo.exe: only for tests that run alone (RUN_SERIAL).
inline void KillAllAgents()
{
    KillAllNamed(L"Vigilo.exe");
}

// The signing fixture of that case: trusted, untrusted, unsigned, tampered.
inline std::wstring IpcFixture(const char* name)
{
    return HostPath(std::string(CORVID_FIXTURES_DIR) + "/" + name + "/rly_ipc32.dll");
}

// What the host keeps per instance: the progress values it was given and
// when (GetTickCount), and when it first asked to cancel.
struct HostProgress {
    Mutex lock;
    std::vector<double> seen;
    std::vector<DWORD> ticks;
    volatile LONG cancelAbove = 1000;
    volatile LONG cancelled = 0;
    DWORD cancelTick = 0;
};

inline CorvidBool CORVID_STDCALL RecordProgress(void* user, const double* percent, const wchar_t*, int)
{
    auto* progress = static_cast<HostProgress*>(user);
    std::lock_guard<Mutex> hold(progress->lock);
    if (progress->seen.size() < 100000) {
        progress->seen.push_back(*percent);
        progress->ticks.push_back(GetTickCount());
    }
    const bool goOn = *percent <= progress->cancelAbove;
    if (!goOn && InterlockedExchange(&progress->cancelled, 1) == 0)
        progress->cancelTick = GetTickCount();
    return goOn;
}

class AgentSuite {
public:
    explicit AgentSuite(const std::wstring& prefix = L"rel", const char* ipcFixture = "trusted") : root_(prefix)
    {
        static volatile LONG counter = 0;
        channel = L"Corvid" + prefix + std::to_wstring(GetCurrentProcessId()) + L"x" +
                  std::to_wstring(GetTickCount()) + L"n" + std::to_wstring(InterlockedIncrement(&counter));
        WriteInstallCfg(channel);
        WriteScenario("[]");
        CopyFileTo(BinFile(L"Vigilo.exe"), root_ / L"Vigilo.exe");
        if (ipcFixture != nullptr)
            CopyFileTo(IpcFixture(ipcFixture), IpcLibrary());
        CopyFileTo(BinFile(L"CorvidRemoteModule.dll"), ModuleFile());
    }

    ~AgentSuite()
    {
        Unload();
        KillAgent();
    }

    AgentSuite(const AgentSuite&) = delete;
    AgentSuite& operator=(const AgentSuite&) = delete;

    std::wstring Root() const { return root_.Path(); }
    std::wstring operator/(const std::wstring& relative) const { return root_ / relative; }
    std::wstring IpcLibrary() const { return root_ / L"modules\\common\\rly_ipc32.dll"; }
    std::wstring ModuleFile() const { return root_ / L"modules\\CorvidRemote\\CorvidRemoteModule.dll"; }

    // extraIpc: more lines of section "ipc" ("Name=value\r\n" each).
    void WriteInstallCfg(const std::wstring& channelName, const std::string& extraIpc = std::string()) const
    {
        WriteFileBytes(root_ / L"install.cfg", "[install]\r\nLanguage=en_II\r\n[ipc]\r\nServiceChannelName=" +
                                                   Narrow(channelName) + "\r\n" + extraIpc);
    }

    // The agent's scenario: the usual check and resolve, the faults given.
    void WriteScenario(const std::string& faults, int checkMs = 1500, int resolveMs = 500) const
    {
        WriteFileBytes(root_ / L"Vigilo.scenario.json",
                       R"({"IdleExitMs": 120000, "RequestLog": "requests.log",
                "Check": {"DurationMs": )" +
                           std::to_string(checkMs) + R"(, "Progress": [[0,0],[50,60],[100,100]], "ResultLevel": 2,
                          "ResultText": "2 problems found", "ResultDescription": "desc", "ResultDetails": "details"},
                "Resolve": {"DurationMs": )" +
                           std::to_string(resolveMs) + R"(, "ResultLevel": 0, "ResultText": "All problems resolved"},
                "Aborted": {"ResultLevel": 0, "ResultText": "Cancelled"}, "Faults": )" +
                           faults + "}");
    }

    // The agent started by the test on the suite's channel; false when it
    // did not get ready. program: another copy of Vigilo.exe, given the
    // suite's scenario.
    bool StartAgent(const std::wstring& channelName = std::wstring(), const std::wstring& program = std::wstring())
    {
        const std::wstring served = channelName.empty() ? channel : channelName;
        const std::wstring ready = served + L"Ready" + std::to_wstring(GetTickCount());
        win::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
        std::wstring command = L"\"" + (program.empty() ? root_ / L"Vigilo.exe" : program) + L"\" --channel " +
                               served + L" --ready-event " + ready;
        if (!program.empty())
            command += L" --scenario \"" + (root_ / L"Vigilo.scenario.json") + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, root_.Path().c_str(),
                            &startup, &started))
            return false;
        win::UniqueHandle process(started.hProcess);
        win::UniqueHandle thread(started.hThread);
        HANDLE waits[2] = {event.get(), process.get()};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 20000);
        KillAgent();
        agentProcess = std::move(process);
        agentThread = std::move(thread);
        return woke == WAIT_OBJECT_0;
    }

    // Ends the agent this suite started; its exit code, or STILL_ACTIVE.
    DWORD KillAgent()
    {
        DWORD code = STILL_ACTIVE;
        if (agentProcess) {
            TerminateProcess(agentProcess.get(), 1);
            WaitForSingleObject(agentProcess.get(), 10000);
            GetExitCodeProcess(agentProcess.get(), &code);
            agentProcess.reset();
            agentThread.reset();
        }
        return code;
    }

    // The agents running from this suite's folder (the one the module may
    // have started too), and no other.
    std::vector<DWORD> AgentsOfThisSuite() const
    {
        std::vector<DWORD> ours;
        const std::wstring folder = root_.Path() + L"\\";
        for (DWORD id : AgentProcesses()) {
            win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
            if (!process)
                continue;
            wchar_t image[MAX_PATH * 4] = {};
            DWORD length = MAX_PATH * 4;
            if (QueryFullProcessImageNameW(process.get(), 0, image, &length) && length >= folder.size() &&
                _wcsnicmp(image, folder.c_str(), folder.size()) == 0)
                ours.push_back(id);
        }
        return ours;
    }

    // Ends every agent started from this suite's folder: suites of tests
    // running side by side are left alone.
    void KillAgentsOfThisSuite()
    {
        KillAgent();
        for (DWORD id : AgentsOfThisSuite()) {
            win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
            if (!process)
                continue;
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 10000);
        }
    }

    // The agent's exit code once it ended within ms, else STILL_ACTIVE.
    DWORD AgentExit(DWORD ms) const
    {
        DWORD code = STILL_ACTIVE;
        if (agentProcess && WaitForSingleObject(agentProcess.get(), ms) == WAIT_OBJECT_0)
            GetExitCodeProcess(agentProcess.get(), &code);
        return code;
    }

    bool Load()
    {
        library.reset(LoadLibraryW(ModuleFile().c_str()));
        if (!library)
            return false;
        create = Fn<CorvidCreateInstanceFn>("CreateInstanceOfModule");
        destroy = Fn<CorvidDestroyInstanceFn>("DestroyInstanceOfModule");
        check = Fn<CorvidExecuteCheckFn>("ExecuteCheckOfModule");
        resolve = Fn<CorvidExecuteResolveFn>("ExecuteResolveOfModule");
        resultText = Fn<CorvidGetTextFn>("GetResultTextOfModule");
        resultLevel = Fn<CorvidGetResultLevelFn>("GetResultLevelOfModule");
        setCallback = Fn<CorvidSetProgressCallbackFn>("SetProgressCallbackOfModule");
        return create && destroy && check && resolve && resultText && resultLevel && setCallback;
    }

    void Unload()
    {
        std::vector<CorvidModule*> left;
        {
            std::lock_guard<Mutex> hold(modulesLock_);
            left.swap(modules_);
        }
        for (CorvidModule* module : left)
            destroy(module);
        library.reset();
    }

    // An instance with the host's progress callback; destroyed with the
    // suite unless Destroy is called.
    CorvidModule* NewModule(HostProgress* progress)
    {
        CorvidModule* module = create();
        if (module == nullptr)
            return nullptr;
        if (progress)
            setCallback(module, RecordProgress, progress);
        std::lock_guard<Mutex> hold(modulesLock_);
        modules_.push_back(module);
        return module;
    }

    void Destroy(CorvidModule* module)
    {
        {
            std::lock_guard<Mutex> hold(modulesLock_);
            modules_.erase(std::find(modules_.begin(), modules_.end(), module));
        }
        destroy(module);
    }

    // GetProgressPercent (slot 31).
    static double Percent(CorvidModule* module)
    {
        using GetPercent = double(CORVID_THISCALL*)(CorvidModule*);
        void** table = *reinterpret_cast<void***>(module);
        return reinterpret_cast<GetPercent>(table[CORVID_SLOT_GetProgressPercent])(module);
    }

    static int State(CorvidModule* module)
    {
        using GetState = int(CORVID_THISCALL*)(CorvidModule*);
        void** table = *reinterpret_cast<void***>(module);
        return reinterpret_cast<GetState>(table[CORVID_SLOT_GetState])(module);
    }

    std::wstring Text(CorvidModule* module) const
    {
        std::vector<wchar_t> buffer(8192, L'\0');
        const int written = resultText(module, buffer.data(), static_cast<int>(buffer.size()));
        return std::wstring(buffer.data(), written > 0 ? static_cast<size_t>(written - 1) : 0);
    }

    // Result description (slot 15) or details (slot 16), index 0.
    static std::wstring SlotText(CorvidModule* module, int slot)
    {
        using GetText = int(CORVID_THISCALL*)(CorvidModule*, wchar_t*, int, int);
        void** table = *reinterpret_cast<void***>(module);
        std::vector<wchar_t> buffer(8192, L'\0');
        const int written = reinterpret_cast<GetText>(table[slot])(module, buffer.data(), 8192, 0);
        return std::wstring(buffer.data(), written > 0 ? static_cast<size_t>(written - 1) : 0);
    }

    // Request types in the agent's log, in arrival order.
    std::vector<int> LoggedTypes() const
    {
        std::vector<int> types;
        const std::wstring path = root_ / L"requests.log";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return types;
        const std::string log = ReadFileBytes(path);
        size_t at = 0;
        while ((at = log.find("\"ModuleRequest\":", at)) != std::string::npos) {
            at += 16;
            types.push_back(atoi(log.c_str() + at));
        }
        return types;
    }

    static int Count(const std::vector<int>& types, int type)
    {
        return static_cast<int>(std::count(types.begin(), types.end(), type));
    }

    std::wstring channel;
    win::UniqueModule library;
    CorvidCreateInstanceFn create = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidExecuteCheckFn check = nullptr;
    CorvidExecuteResolveFn resolve = nullptr;
    CorvidGetTextFn resultText = nullptr;
    CorvidGetResultLevelFn resultLevel = nullptr;
    CorvidSetProgressCallbackFn setCallback = nullptr;
    win::UniqueHandle agentProcess;
    win::UniqueHandle agentThread;

private:
    template <class F>
    F Fn(const char* name) const
    {
        return win::Export<F>(library.get(), name);
    }

    ScopedTempDir root_;
    Mutex modulesLock_;
    std::vector<CorvidModule*> modules_;
};

}  // namespace testsupport
