#pragma once
// What a host does with each shipped DLL between loading and unloading it,
// so that what the DLL allocates lazily is allocated too. Each uses gtest
// assertions; the library stays loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "CorvidRemoteModule.h"
#include "RelayIpc.h"
#include "SuiteLogger.h"
#include "SuiteStyler.h"

namespace testsupport {

template <class F>
F ExportOf(HMODULE library, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// One instance: created, its texts and sub-results read, destroyed.
inline void UseModule(HMODULE library)
{
    auto create = ExportOf<CorvidCreateInstanceFn>(library, "CreateInstanceOfModule");
    auto destroy = ExportOf<CorvidDestroyInstanceFn>(library, "DestroyInstanceOfModule");
    auto identifier = ExportOf<CorvidGetTextFn>(library, "GetIdentifierOfModule");
    auto title = ExportOf<CorvidGetTextFn>(library, "GetTitleOfModule");
    auto subResults = ExportOf<CorvidGetTextFn>(library, "GetSubResultsAsJSONOfModule");
    ASSERT_TRUE(create && destroy && identifier && title && subResults);
    CorvidModule* module = create();
    ASSERT_NE(module, nullptr);
    wchar_t text[256];
    EXPECT_EQ(identifier(module, text, 256), 19);
    title(module, text, 256);  // read for what it loads; its text depends on the suite
    EXPECT_EQ(subResults(module, text, 256), 2);
    destroy(module);
}

// A client made, sent to a channel nobody serves, destroyed.
inline void UseIpc(HMODULE library)
{
    auto create = ExportOf<RelayCreateClientFn>(library, "CreateClientInstance");
    auto destroy = ExportOf<RelayDestroyClientFn>(library, "DestroyClientInstance");
    ASSERT_TRUE(create && destroy);
    RelayClient* client = create();
    ASSERT_NE(client, nullptr);
    wchar_t reply[16];
    uint32_t size = 16;
    EXPECT_FALSE(client->SendRequest(L".\\CorvidNoSuchChannel", "{}", 2, reply, &size, 0));
    destroy(client);
}

inline void UseCrashHandler(HMODULE library)
{
    using Register = void(WINAPI*)();
    using Slot = DWORD(WINAPI*)(DWORD);
    auto registerThread = ExportOf<Register>(library, "SetTerminateExceptionHandler");
    auto slot = ExportOf<Slot>(library, "GetGlobalTlsIndex");
    ASSERT_TRUE(registerThread && slot);
    registerThread();
    EXPECT_NE(slot(7), TLS_OUT_OF_INDEXES);
}

// The logger's or the styler's one object, taken and given back.
template <class Interface>
void UseCompanion(HMODULE library, const char* getName, const char* destroyName)
{
    using Get = Interface*(WINAPI*)();
    using Destroy = void(WINAPI*)();
    auto get = ExportOf<Get>(library, getName);
    auto destroy = ExportOf<Destroy>(library, destroyName);
    ASSERT_TRUE(get && destroy);
    EXPECT_NE(get(), nullptr);
    destroy();
}

inline void UseLogger(HMODULE library)
{
    UseCompanion<ISuiteLogger>(library, "GetLoggerInstance", "DestroyLoggerInstance");
}

inline void UseStyler(HMODULE library)
{
    UseCompanion<ISuiteStyler>(library, "GetStylerInstance", "DestroyStylerInstance");
}

// A shipped DLL and what a host does with it.
struct Shipped {
    const wchar_t* file;
    void (*use)(HMODULE library);
};

// Every DLL the suite ships, for tests that run a table over them.
inline const Shipped kShippedDlls[] = {
    {L"CorvidRemoteModule.dll", UseModule}, {L"rly_ipc32.dll", UseIpc},
    {L"ExceptionHandler32.dll", UseCrashHandler}, {L"ShLogger.dll", UseLogger},
    {L"ShStyler.dll", UseStyler},
};

// The file name without its extension, as a test's name.
inline std::string ShippedTestName(const ::testing::TestParamInfo<Shipped>& info)
{
    std::string name;
    for (const wchar_t* c = info.param.file; *c && *c != L'.'; ++c)
        name += static_cast<char>(*c);
    return name;
}

// A library unloaded on every path.
struct LoadedLibrary {
    HMODULE library;
    ~LoadedLibrary()
    {
        if (library)
            FreeLibrary(library);
    }
};

// One load, use and unload; the DLL must be gone afterwards.
inline void LoadUseUnload(const Shipped& dll, int cycle)
{
    LoadedLibrary loaded{LoadLibraryW(dll.file)};
    ASSERT_NE(loaded.library, nullptr) << "cycle " << cycle << ", error " << GetLastError();
    dll.use(loaded.library);
    ASSERT_TRUE(FreeLibrary(std::exchange(loaded.library, nullptr)));
    ASSERT_EQ(GetModuleHandleW(dll.file), nullptr) << "still loaded after cycle " << cycle;
}

}  // namespace testsupport
