// The server's own guarantees: nobody else can hold its channel's name,
// its pipe's access list, argument checks, and Stop with clients attached.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "IpcTestKit.h"
#include "support/Paths.h"

using namespace ipctest;

namespace {

// Request handler that the in-process servers run. On entry *replyChars is the room in the reply
// buffer, on return the characters written, so a longer request is cut to fit: 10 bytes into room
// for 4 give 4. No terminator is written; the count alone marks the end.
RlyBool RLY_STDCALL Echo(void*, const char* request, uint32_t length, wchar_t* reply, uint32_t* replyChars)
{
    uint32_t n = length < *replyChars ? length : *replyChars;
    // Each byte is widened through unsigned char. With a signed char, byte 0xE9 would sign-extend
    // to 0xFFE9 instead of becoming 0x00E9.
    for (uint32_t i = 0; i < n; ++i)
        reply[i] = static_cast<unsigned char>(request[i]);
    *replyChars = n;
    return true;
}

// Gives each test its own staged suite, on a unique channel, and a server object that is created
// but not started. Tests either start it in this process or leave the channel to a separate
// ServerProcess and use the object as the latecomer.
class ServerObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        suite = std::make_unique<StagedSuite>(UniqueChannel(L"srv"));
        library = std::make_unique<Library>(suite->LibraryPath());
        ASSERT_TRUE(library->Loaded());
        server = library->createServer();
        ASSERT_NE(server, nullptr);
    }
    // Runs even when SetUp failed part way, hence the null check. A test that destroys the server
    // itself must null the pointer first, or it would be destroyed twice.
    void TearDown() override
    {
        if (server)
            library->destroyServer(server);
    }
    // True only if a fresh client gets "ping" back unchanged, so a successful call with an empty
    // or different reply still counts as not serving. It relies on the server running Echo.
    bool Serves(const std::wstring& target)
    {
        ClientRef client(*library);
        Reply reply = Send(client.get(), target, "ping");
        return reply.ok && reply.text == L"ping";
    }

    std::unique_ptr<StagedSuite> suite;
    std::unique_ptr<Library> library;
    // Raw because it is made and destroyed through the library's own functions. TearDown releases
    // it while library still exists; the members above are destroyed only afterwards, library
    // before suite.
    RelayServer* server = nullptr;
};

// The separate process takes the channel first, so the fixture's server is the second one here.
TEST_F(ServerObject, SecondServerOnTheSameChannelIsRefused)
{
    ServerProcess other(suite->LibraryPath(), suite->Channel());
    ASSERT_TRUE(other.WaitReady());
    EXPECT_FALSE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    // Saved at once, before another call can overwrite the thread's last error.
    DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) << error;
    EXPECT_FALSE(server->IsRunning());
    // The first server still owns the channel.
    ClientRef client(*library);
    EXPECT_EQ(Send(client.get(), suite->Channel(), "echo:first").text, L"echo:first");
}

TEST_F(ServerObject, NameTakenByAnotherPipeIsRefusedUntilFreed)
{
    std::wstring path = L"\\\\.\\pipe\\" + suite->Channel();
    // The squatter sets no cap on instances, so the refusal cannot come from a full instance
    // count.
    win::UniqueHandle squatter(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter);
    EXPECT_FALSE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    // Closing the only handle frees the name. The same server object must then start, which shows
    // that a failed Start leaves it usable.
    squatter.reset();
    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0)) << GetLastError();
    EXPECT_TRUE(Serves(suite->Channel()));
}

TEST_F(ServerObject, PipeGrantsOnlyTheIntendedAccess)
{
    ServerProcess other(suite->LibraryPath(), suite->Channel());
    ASSERT_TRUE(other.WaitReady());
    std::wstring path = L"\\\\.\\pipe\\" + suite->Channel();
    // Connects as an ordinary client. GENERIC_READ includes READ_CONTROL, which reading the access
    // list requires.
    win::UniqueHandle pipe(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(pipe) << GetLastError();
    // GetSecurityInfo allocates this block and dacl points into it, so both lookups below work
    // only until the LocalFree at the end.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null DACL would grant everyone full access, and the lookups below dereference the pointer.
    ASSERT_NE(dacl, nullptr);

    struct Seen {
        bool allowed = false;
        bool denied = false;
        ACCESS_MASK mask = 0;
    };
    auto sidOf = [](WELL_KNOWN_SID_TYPE type) {
        std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
        DWORD size = static_cast<DWORD>(sid.size());
        CreateWellKnownSid(type, nullptr, sid.data(), &size);
        return sid;
    };
    // Collects the entries that name exactly this SID. Group membership is not resolved, so the
    // result is what the list says, not a user's effective access. Masks of several allow entries
    // are combined: 0x1 and 0x2 give 0x3.
    auto find = [&](WELL_KNOWN_SID_TYPE type) {
        std::vector<unsigned char> wanted = sidOf(type);
        Seen seen;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
                continue;
            if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
                // SidStart is the first DWORD of a variable-length SID stored inside the entry, so
                // its address serves as the SID pointer.
                if (EqualSid(&allowed->SidStart, wanted.data())) {
                    seen.allowed = true;
                    seen.mask |= allowed->Mask;
                }
            } else if (ace->AceType == ACCESS_DENIED_ACE_TYPE) {
                auto* denied = reinterpret_cast<ACCESS_DENIED_ACE*>(ace);
                if (EqualSid(&denied->SidStart, wanted.data()))
                    seen.denied = true;
            }
        }
        return seen;
    };
    // Same walk for a SID that is not looked up by well-known type. It reads allow entries only,
    // so denied stays false in its result.
    auto findSid = [&](PSID wanted) {
        Seen seen;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
                if (EqualSid(&allowed->SidStart, wanted)) {
                    seen.allowed = true;
                    seen.mask |= allowed->Mask;
                }
            }
        }
        return seen;
    };
    Seen system = find(WinLocalSystemSid);
    Seen admins = find(WinBuiltinAdministratorsSid);
    Seen interactive = find(WinInteractiveSid);
    Seen anonymous = find(WinAnonymousSid);
    Seen network = find(WinNetworkSid);
    Seen everyone = find(WinWorldSid);
    EXPECT_TRUE(system.allowed);
    EXPECT_EQ(system.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_TRUE(admins.allowed);
    EXPECT_EQ(admins.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_TRUE(interactive.allowed);
    // Spelled out bit by bit because the generic write set contains FILE_APPEND_DATA, which on a
    // pipe is the same bit as FILE_CREATE_PIPE_INSTANCE, a right that must be absent.
    constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    EXPECT_EQ(interactive.mask & kReadWrite, kReadWrite);
    // Not control, and no instances of its own on the server's channel.
    EXPECT_EQ(interactive.mask & (WRITE_DAC | WRITE_OWNER | FILE_CREATE_PIPE_INSTANCE | GENERIC_ALL | GENERIC_WRITE),
              0u);
    // The server's own user (this test runs as the same user) connects but
    // makes no instances: only the server, which made them all at start.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Holds a TOKEN_USER followed by the SID it points to, so the buffer must outlive the lookup,
    // while the token handle can be closed before it.
    std::vector<unsigned char> user(512);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    CloseHandle(token);
    Seen own = findSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    EXPECT_TRUE(own.allowed);
    EXPECT_EQ(own.mask & kReadWrite, kReadWrite);
    EXPECT_EQ(own.mask & (WRITE_DAC | WRITE_OWNER | FILE_CREATE_PIPE_INSTANCE | GENERIC_ALL | GENERIC_WRITE), 0u);
    // The owner's implicit rights are cut to reading the descriptor, so the
    // owner cannot hand itself the right to make instances either.
    PSID ownerRights = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-3-4", &ownerRights));
    Seen owner = findSid(ownerRights);
    LocalFree(ownerRights);
    EXPECT_TRUE(owner.allowed);
    // Compared whole, not masked as above: a single extra right, such as WRITE_DAC, fails the
    // test.
    EXPECT_EQ(owner.mask, static_cast<ACCESS_MASK>(READ_CONTROL));
    EXPECT_TRUE(anonymous.denied);
    EXPECT_FALSE(anonymous.allowed);
    EXPECT_TRUE(network.denied);
    EXPECT_FALSE(network.allowed);
    // Only the absence of an allow entry is checked. A deny entry for this group would also shut
    // out the local users who must connect.
    EXPECT_FALSE(everyone.allowed);
    LocalFree(descriptor);
}

// The server makes its whole pool of instances at start; the pipe's instance
// limit is that pool, so nobody finds room for an instance of their own.
TEST_F(ServerObject, NoRoomForAnotherInstanceOnAServedChannel)
{
    ServerProcess other(suite->LibraryPath(), suite->Channel());
    ASSERT_TRUE(other.WaitReady());
    std::wstring path = L"\\\\.\\pipe\\" + suite->Channel();
    win::UniqueHandle extra(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    // Meaningful only if the creation failed, which is why it is checked under the condition
    // below.
    const DWORD error = GetLastError();
    EXPECT_FALSE(extra) << "another instance was added";
    if (!extra)
        EXPECT_TRUE(error == ERROR_PIPE_BUSY || error == ERROR_ACCESS_DENIED) << error;
    ClientRef client(*library);
    EXPECT_EQ(Send(client.get(), suite->Channel(), "echo:pool").text, L"echo:pool");
}

// Each refused call has one bad argument and the rest valid, so the refusal can be put down to
// that argument.
TEST_F(ServerObject, StartChecksItsArguments)
{
    EXPECT_FALSE(server->Start(suite->Channel().c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(server->Start(L"has\\backslash", Echo, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // One character over the limit, the shortest name that is too long.
    EXPECT_FALSE(server->Start(std::wstring(RLY_MAX_CHANNEL_CHARS + 1, L'c').c_str(), Echo, nullptr, 0));
    EXPECT_FALSE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0x80));
    EXPECT_FALSE(server->IsRunning());

    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    EXPECT_TRUE(server->IsRunning());
    // Starting a running server has its own error code, distinct from those for a name held by
    // someone else, and must leave the running one serving.
    EXPECT_FALSE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
    EXPECT_TRUE(Serves(suite->Channel()));
}

TEST_F(ServerObject, NoChannelMeansTheSuitesChannel)
{
    ASSERT_TRUE(server->Start(nullptr, Echo, nullptr, 0));
    EXPECT_TRUE(Serves(L".\\" + suite->Channel()));
    // This target names no channel, so the client has to arrive at the suite's channel by itself,
    // as the server did with nullptr.
    EXPECT_TRUE(Serves(L"127.0.0.1"));
}

TEST_F(ServerObject, RemoteOptionStillServesLocalClients)
{
    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, RLY_SERVER_ALLOW_REMOTE));
    EXPECT_TRUE(Serves(suite->Channel()));
}

TEST_F(ServerObject, StopEndsConnectionsAndTheServerCanStartAgain)
{
    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    std::wstring path = L"\\\\.\\pipe\\" + suite->Channel();
    // A client that connects and sends nothing. Stop must not wait for it to speak or leave;
    // RunBounded turns a hang into a failure.
    win::UniqueHandle idle(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(idle);
    ASSERT_TRUE(RunBounded([&] { server->Stop(); }, 30000));
    EXPECT_FALSE(server->IsRunning());
    char buffer[64];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(idle.get(), buffer, sizeof buffer, &got, nullptr));  // the server hung up
    idle.reset();
    server->Stop();  // a second Stop does nothing

    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0)) << GetLastError();
    EXPECT_TRUE(Serves(suite->Channel()));
}

TEST_F(ServerObject, DestroyingARunningServerStopsIt)
{
    ASSERT_TRUE(server->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    ASSERT_TRUE(RunBounded([&] { library->destroyServer(server); }, 30000));
    // Keeps TearDown from destroying it again.
    server = nullptr;
    // The channel's name is free again.
    RelayServer* again = library->createServer();
    ASSERT_NE(again, nullptr);
    // A held name is refused, so a successful start shows that destruction released it.
    EXPECT_TRUE(again->Start(suite->Channel().c_str(), Echo, nullptr, 0));
    library->destroyServer(again);
    // Both destroy functions must accept null; returning normally is the whole check.
    library->destroyServer(nullptr);
    library->destroyClient(nullptr);
}

}  // namespace
