// Loading and unloading a shipped DLL must give back every thread-local-
// storage slot it took: a host that loads the module for each run would
// otherwise run out after about a thousand runs. Nothing of ours is linked
// in, so every DLL (the crash handler too) really unloads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CorvidRemoteModule.h"
#include "RelayIpc.h"
#include "SuiteLogger.h"
#include "SuiteStyler.h"
#include "support/Paths.h"
#include "support/TlsSlots.h"

namespace {

// A slot kept per cycle shows as a difference of as many: the counts are
// compared exactly, so a few dozen cycles tell it.
constexpr int kCycles = 40;

template <class F>
F Export(HMODULE library, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// One load and unload, with the DLL's main entry points used in between so
// that what they allocate lazily is allocated too.
using Exercise = void (*)(HMODULE library);

void UseModule(HMODULE library)
{
    auto create = Export<CorvidCreateInstanceFn>(library, "CreateInstanceOfModule");
    auto destroy = Export<CorvidDestroyInstanceFn>(library, "DestroyInstanceOfModule");
    auto identifier = Export<CorvidGetTextFn>(library, "GetIdentifierOfModule");
    auto subResults = Export<CorvidGetTextFn>(library, "GetSubResultsAsJSONOfModule");
    ASSERT_TRUE(create && destroy && identifier && subResults);
    CorvidModule* module = create();
    ASSERT_NE(module, nullptr);
    wchar_t text[64];
    EXPECT_EQ(identifier(module, text, 64), 19);
    EXPECT_EQ(subResults(module, text, 64), 2);
    destroy(module);
}

void UseIpc(HMODULE library)
{
    auto create = Export<RelayCreateClientFn>(library, "CreateClientInstance");
    auto destroy = Export<RelayDestroyClientFn>(library, "DestroyClientInstance");
    ASSERT_TRUE(create && destroy);
    RelayClient* client = create();
    ASSERT_NE(client, nullptr);
    wchar_t reply[16];
    uint32_t size = 16;
    EXPECT_FALSE(client->SendRequest(L".\\CorvidNoSuchChannel", "{}", 2, reply, &size, 0));
    destroy(client);
}

void UseCrashHandler(HMODULE library)
{
    using Register = void(WINAPI*)();
    using Slot = DWORD(WINAPI*)(DWORD);
    auto registerThread = Export<Register>(library, "SetTerminateExceptionHandler");
    auto slot = Export<Slot>(library, "GetGlobalTlsIndex");
    ASSERT_TRUE(registerThread && slot);
    registerThread();
    EXPECT_NE(slot(7), TLS_OUT_OF_INDEXES);
}

void UseLogger(HMODULE library)
{
    using Get = ISuiteLogger*(WINAPI*)();
    using Destroy = void(WINAPI*)();
    auto get = Export<Get>(library, "GetLoggerInstance");
    auto destroy = Export<Destroy>(library, "DestroyLoggerInstance");
    ASSERT_TRUE(get && destroy);
    EXPECT_NE(get(), nullptr);
    destroy();
}

void UseStyler(HMODULE library)
{
    using Get = ISuiteStyler*(WINAPI*)();
    using Destroy = void(WINAPI*)();
    auto get = Export<Get>(library, "GetStylerInstance");
    auto destroy = Export<Destroy>(library, "DestroyStylerInstance");
    ASSERT_TRUE(get && destroy);
    EXPECT_NE(get(), nullptr);
    destroy();
}

struct Shipped {
    const wchar_t* file;
    Exercise use;
};

class TlsCycles : public ::testing::TestWithParam<Shipped> {};

TEST_P(TlsCycles, LoadAndUnloadGiveBackEverySlot)
{
    const Shipped& dll = GetParam();
    // The first cycle may load system DLLs that keep slots for the process.
    HMODULE warmUp = LoadLibraryW(dll.file);
    ASSERT_NE(warmUp, nullptr);
    dll.use(warmUp);
    FreeLibrary(warmUp);

    const int before = testsupport::FreeTlsSlots();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) {
        HMODULE library = LoadLibraryW(dll.file);
        ASSERT_NE(library, nullptr) << "cycle " << i << ", error " << GetLastError();
        dll.use(library);
        ASSERT_TRUE(FreeLibrary(library));
        ASSERT_EQ(GetModuleHandleW(dll.file), nullptr) << "still loaded after cycle " << i;
    }
    const int after = testsupport::FreeTlsSlots();
    std::printf("%ls: %d free slots before, %d after %d cycles\n", dll.file, before, after, kCycles);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Shipped, TlsCycles,
                         ::testing::Values(Shipped{L"CorvidRemoteModule.dll", UseModule},
                                           Shipped{L"rly_ipc32.dll", UseIpc},
                                           Shipped{L"ExceptionHandler32.dll", UseCrashHandler},
                                           Shipped{L"ShLogger.dll", UseLogger}, Shipped{L"ShStyler.dll", UseStyler}),
                         [](const auto& info) {
                             std::wstring name = info.param.file;
                             return testsupport::Narrow(name.substr(0, name.find(L'.')));
                         });

}  // namespace
