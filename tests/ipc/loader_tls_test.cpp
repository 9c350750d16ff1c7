// Creating and destroying the IPC loader (which loads, verifies and unloads
// the IPC library each time) must give back every thread-local-storage
// slot: a host that creates one module instance per run would otherwise
// abort after about a thousand runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "RelayIpc.h"
#include "ipc/IpcLoader.h"
#include "support/Paths.h"
#include "support/TempDir.h"
#include "support/TlsSlots.h"

namespace {

// A slot kept per lifetime shows as a difference of as many: the counts are
// compared exactly, so a few dozen lifetimes tell it.
constexpr int kLifetimes = 40;

TEST(IpcLoaderCycles, LoaderLifetimesGiveBackEverySlot)
{
    testsupport::ScopedTempDir folder{L"tlscycles"};
    const std::wstring path = folder / L"rly_ipc32.dll";
    testsupport::CopyFileTo(testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/trusted/rly_ipc32.dll"), path);
    {
        ipc::IpcLoader warmUp(path);
        ASSERT_NE(warmUp.GetClient(), nullptr);
    }
    const int before = testsupport::FreeTlsSlots();
    for (int i = 0; i < kLifetimes; ++i) {
        ipc::IpcLoader loader(path);
        IRelayClient* client = loader.GetClient();
        ASSERT_NE(client, nullptr) << "lifetime " << i;
        wchar_t reply[16];
        uint32_t size = 16;
        EXPECT_FALSE(client->SendRequest(L".\\CorvidNoSuchChannel", "{}", 2, reply, &size, 0));
    }
    const int after = testsupport::FreeTlsSlots();
    std::printf("IpcLoader: %d free slots before, %d after %d lifetimes\n", before, after, kLifetimes);
    EXPECT_EQ(after, before);
}

}  // namespace
