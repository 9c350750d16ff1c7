// Barriers that swallow a failure leave one line in the diagnostic log,
// naming where and what was caught; a lock that cannot be made is such a
// failure, and the built libraries refuse the instance instead of crashing.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>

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
        return OwnLogLines(path);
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
        {[] { throw appframe::MemoryException(); }, "appframe::MemoryException (out of memory)"},
        {[] { throw appframe::OleException(static_cast<HRESULT>(0x80070005)); }, "appframe::OleException 0x80070005"},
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

// The factories of the IPC library and of the module, each loaded as its
// users load it.
TEST(LockThatCannotBeMade, TheInstanceIsRefusedAndTheLogSaysWhy)
{
    using CreateFn = void*(__stdcall*)();
    using DestroyFn = void(__stdcall*)(void*);
    const struct {
        const wchar_t* library;
        const char* create;
        const char* destroy;
        std::string where;
    } cases[] = {
        {L"rly_ipc32.dll", "CreateClientInstance", "DestroyClientInstance", "rly_ipc32: CreateClientInstance"},
        {L"rly_ipc32.dll", "CreateServerInstance", "DestroyServerInstance", "rly_ipc32: CreateServerInstance"},
        {L"CorvidRemoteModule.dll", "CreateInstanceOfModule", "DestroyInstanceOfModule", "CreateInstanceOfModule"},
    };
    CrashHandler handler;
    ASSERT_TRUE(handler.Loaded());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        const win::UniqueModule library(LoadLibraryW(BinFile(c.library).c_str()));
        ASSERT_TRUE(library);
        auto create = win::Export<CreateFn>(library.get(), c.create);
        auto destroy = win::Export<DestroyFn>(library.get(), c.destroy);
        ASSERT_TRUE(create && destroy);
        const size_t before = handler.OwnLines().size();
        {
            NoLocks noLocks;
            EXPECT_EQ(create(), nullptr);
        }
        const std::string log = handler.OwnLines();
        EXPECT_NE(log.find(" sev=3 " + c.where + ": caught std::bad_alloc\r\n", before), std::string::npos) << log;
        // Nothing is left broken: with locks to be had, the instance is made.
        void* instance = create();
        EXPECT_NE(instance, nullptr);
        if (instance)
            destroy(instance);
    }
}

}  // namespace
