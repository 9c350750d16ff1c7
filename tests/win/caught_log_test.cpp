// Barriers that swallow a failure leave one line in the diagnostic log,
// naming where and what was caught; a lock that cannot be made is such a
// failure, and the built libraries refuse the instance instead of crashing.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "CorvidRemoteModule.h"
#include "RelayIpc.h"
#include "appframe/Exceptions.h"
#include "support/Paths.h"
#include "support/TempDir.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace {

using namespace testsupport;

using GetLogPathFn = DWORD(WINAPI*)(wchar_t*, DWORD);

// The crash handler the barriers log through, loaded as a host loads it.
class CrashHandler {
public:
    CrashHandler() : library_(LoadLibraryW(BinFile(L"ExceptionHandler32.dll").c_str())) {}
    bool Loaded() const { return static_cast<bool>(library_); }

    // This process's lines of the log (other tests write the same file).
    std::string OwnLines() const
    {
        wchar_t path[MAX_PATH * 2] = L"";
        auto logPath = win::Export<GetLogPathFn>(library_.get(), "GetDiagnosticLogPath");
        if (!logPath || logPath(path, MAX_PATH * 2) == 0)
            return std::string();
        const std::string all = ReadFileBytes(path);
        const std::string pid = "pid=" + std::to_string(GetCurrentProcessId()) + " ";
        std::string own;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            end = end == std::string::npos ? all.size() : end + 1;
            const std::string line = all.substr(at, end - at);
            if (line.find(pid) != std::string::npos)
                own += line;
            at = end;
        }
        return own;
    }

private:
    win::UniqueModule library_;
};

// Every lock made while it lives fails as one made without memory does.
class NoLocks {
public:
    NoLocks() { SetEnvironmentVariableW(L"CORVID_TEST_ABSENT", L"InitializeCriticalSectionAndSpinCount"); }
    ~NoLocks() { SetEnvironmentVariableW(L"CORVID_TEST_ABSENT", nullptr); }
    NoLocks(const NoLocks&) = delete;
    NoLocks& operator=(const NoLocks&) = delete;
};

std::wstring Unique(const wchar_t* what)
{
    return std::wstring(what) + L"-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(GetCurrentThreadId());
}

TEST(BarrierLog, NamesWhatWasCaughtAndWhere)
{
    CrashHandler handler;
    ASSERT_TRUE(handler.Loaded());
    struct Case {
        void (*thrower)();
        std::string caught;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("the runtime error's own words"); }, "the runtime error's own words"},
        {[] { throw platform::MemoryException(); }, "platform::MemoryException (out of memory)"},
        {[] { throw platform::OleException(static_cast<HRESULT>(0x80070005)); }, "platform::OleException 0x80070005"},
        {[] { throw 42; }, "unknown"},
    };
    for (const Case& c : cases) {
        const std::wstring where = Unique(L"barrier");
        try {
            c.thrower();
        } catch (...) {
            win::LogCaught(where.c_str());
        }
        EXPECT_NE(handler.OwnLines().find(" sev=3 " + Narrow(where) + ": caught " + c.caught + "\r\n"), std::string::npos)
            << c.caught;
    }
}

TEST(LockThatCannotBeMade, IpcLibraryRefusesTheInstanceAndSaysWhy)
{
    CrashHandler handler;
    ASSERT_TRUE(handler.Loaded());
    win::UniqueModule library(LoadLibraryW(BinFile(L"rly_ipc32.dll").c_str()));
    ASSERT_TRUE(library);
    auto createClient = win::Export<RelayCreateClientFn>(library.get(), "CreateClientInstance");
    auto destroyClient = win::Export<RelayDestroyClientFn>(library.get(), "DestroyClientInstance");
    auto createServer = win::Export<RelayCreateServerFn>(library.get(), "CreateServerInstance");
    auto destroyServer = win::Export<RelayDestroyServerFn>(library.get(), "DestroyServerInstance");
    ASSERT_TRUE(createClient && destroyClient && createServer && destroyServer);
    {
        NoLocks noLocks;
        EXPECT_EQ(createClient(), nullptr);
        EXPECT_EQ(createServer(), nullptr);
    }
    const std::string log = handler.OwnLines();
    EXPECT_NE(log.find(" sev=3 rly_ipc32: CreateClientInstance: caught std::bad_alloc\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" sev=3 rly_ipc32: CreateServerInstance: caught std::bad_alloc\r\n"), std::string::npos) << log;
    // Nothing is left broken: with locks to be had, instances are made again.
    RelayClient* client = createClient();
    RelayServer* server = createServer();
    EXPECT_NE(client, nullptr);
    EXPECT_NE(server, nullptr);
    destroyClient(client);
    destroyServer(server);
}

TEST(LockThatCannotBeMade, ModuleRefusesTheInstanceAndSaysWhy)
{
    CrashHandler handler;
    ASSERT_TRUE(handler.Loaded());
    win::UniqueModule module(LoadLibraryW(BinFile(L"CorvidRemoteModule.dll").c_str()));
    ASSERT_TRUE(module);
    auto create = win::Export<CorvidCreateInstanceFn>(module.get(), "CreateInstanceOfModule");
    auto destroy = win::Export<CorvidDestroyInstanceFn>(module.get(), "DestroyInstanceOfModule");
    ASSERT_TRUE(create && destroy);
    {
        NoLocks noLocks;
        EXPECT_EQ(create(), nullptr);
    }
    const std::string log = handler.OwnLines();
    EXPECT_NE(log.find(" sev=3 CreateInstanceOfModule: caught std::bad_alloc\r\n"), std::string::npos) << log;
    CorvidModule* instance = create();
    EXPECT_NE(instance, nullptr);
    destroy(instance);
}

}  // namespace
