// The library's client and server in separate processes: the server is
// rly_test_server.exe, the clients are this process and rly_test_client.exe.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "IpcTestKit.h"
#include "support/FileOpenCounter.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/Thread.h"

using namespace ipctest;

namespace {

// Stages a library with its own channel, starts a server process on it and sends requests from
// this process, from extra client processes and from many threads. The request's prefix picks the
// server's behaviour: echo answers at once, hold keeps the request until Release, big asks for a
// reply of a given length, decline refuses. Setup has to wait for the server before a client is
// used, and tests with held requests wait for the busy signal before they go on. Work that might
// hang runs under a time bound. The tests at the end use no fixture, because they need the server
// absent or late.
class ClientServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        suite = std::make_unique<StagedSuite>(UniqueChannel(L"cs"));
        // The server finds the suite's channel from its own staged install.cfg.
        server = std::make_unique<ServerProcess>(suite->LibraryPath(), L"-", suite->Channel());
        // A fatal failure here keeps the test body from running, so the tests may use all three
        // members without checking them.
        ASSERT_TRUE(server->WaitReady()) << "the test server did not start";
        library = std::make_unique<Library>(suite->LibraryPath());
        ASSERT_TRUE(library->Loaded());
        ASSERT_NE(library->createClient, nullptr);
        ASSERT_NE(library->destroyClient, nullptr);
    }

    // Members are destroyed in reverse order: the library goes first, then the server, and last
    // the suite whose staged library path both were given.
    std::unique_ptr<StagedSuite> suite;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Library> library;
};

TEST_F(ClientServer, RoundTripSendsUtf8AndReceivesUtf16)
{
    ClientRef client(*library);
    ASSERT_NE(client.get(), nullptr);
    // The text mixes two-byte and three-byte UTF-8 characters with one outside the basic plane,
    // which takes four bytes in UTF-8 and a surrogate pair in UTF-16.
    const std::wstring text = L"echo:Gr\u00fc\u00dfe \u20ac \U0001F600 \u65e5\u672c";
    std::string request = Utf8(text);
    ASSERT_GT(request.size(), text.size());  // really multi-byte on the way out

    Reply reply = Send(client.get(), suite->Channel(), request);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.text, text);
    // The size is in bytes and leaves out the terminator; the surrogate pair counts as two units,
    // just as it does in text.size().
    EXPECT_EQ(reply.size, text.size() * 2);
    EXPECT_EQ(reply.error, 0u);

    // The same client serves further requests.
    Reply again = Send(client.get(), suite->Channel(), "echo:second");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.text, L"echo:second");
}

TEST_F(ClientServer, LocalNamesReachTheSuitesChannel)
{
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &length));
    std::wstring upperChannel = suite->Channel();
    // Pipe names ignore case on Windows, so the upper-case form must reach the same server.
    CharUpperBuffW(upperChannel.data(), static_cast<DWORD>(upperChannel.size()));
    // Forms without a channel must resolve to the one in install.cfg; the others name the channel
    // bare, behind a host or as a full pipe path.
    const std::wstring targets[] = {L"",
                                    L"127.0.0.1",
                                    L"localhost",
                                    L"LocalHost",
                                    computer,
                                    upperChannel,
                                    L".\\" + suite->Channel(),
                                    L"\\\\.\\pipe\\" + suite->Channel(),
                                    std::wstring(L"localhost\\") + suite->Channel()};
    ClientRef client(*library);
    for (const auto& target : targets) {
        // The target itself is the echoed text, so a reply left over from an earlier target would
        // not match.
        Reply reply = Send(client.get(), target, "echo:" + Utf8(target));
        EXPECT_TRUE(reply.ok) << "target \"" << testsupport::Narrow(target) << "\" error " << reply.error;
        EXPECT_EQ(reply.text, L"echo:" + target);
    }
}

// The suite's channel is kept per process but follows a changed install.cfg.
TEST_F(ClientServer, AChangedInstallCfgIsSeenWithinASecondOrSo)
{
    ClientRef client(*library);
    ASSERT_TRUE(Send(client.get(), L"", "echo:before").ok);
    const std::wstring file = suite->Root() + L"\\install.cfg";
    testsupport::WriteFileBytes(file, "[ipc]\r\nServiceChannelName=" + Utf8(UniqueChannel(L"moved")) +
                                          "\r\n; a longer file than before\r\n");
    // Longer than the second or so for which the client may go on using the channel it read
    // before.
    Sleep(1200);
    // No server listens on the moved channel, so the short wait makes the expected failure quick.
    // A success would mean the client still used the old name.
    Reply moved = Send(client.get(), L"", "echo:moved", 300);
    EXPECT_FALSE(moved.ok) << "the old channel was still used";
    testsupport::WriteFileBytes(file, "\xEF\xBB\xBF[ipc]\r\nServiceChannelName=" + Utf8(suite->Channel()) + "\r\n");
    Sleep(1200);
    EXPECT_TRUE(Send(client.get(), L"", "echo:back").ok);
    // Written again at once with text of the same size, and with the same
    // time, as a coarse clock gives it: still seen. (With a byte-order mark,
    // so that the library's own reader reads it: this Wine's profile
    // functions keep a file by its time and size themselves.)
    std::wstring sameLength = suite->Channel();
    // Swaps the last character for a different one whatever it was: a name ending in x gets y, any
    // other ending gets x. The length stays the same but no server has that name.
    sameLength.back() = sameLength.back() == L'x' ? L'y' : L'x';
    FILETIME written{};
    {
        // The time is taken before the rewrite, and the inner scope closes the handle first,
        // because its share mode would keep the rewrite from opening the file for writing.
        win::UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                             nullptr));
        ASSERT_TRUE(handle && GetFileTime(handle.get(), nullptr, nullptr, &written));
    }
    testsupport::WriteFileBytes(file, "\xEF\xBB\xBF[ipc]\r\nServiceChannelName=" + Utf8(sameLength) + "\r\n");
    {
        win::UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                             nullptr));
        // Puts the old time back, so neither size nor write time tells the two files apart and the
        // content alone differs.
        ASSERT_TRUE(handle && SetFileTime(handle.get(), nullptr, nullptr, &written));
    }
    Sleep(1200);
    EXPECT_FALSE(Send(client.get(), L"", "echo:same size", 300).ok) << "the rewrite of the same size was not seen";
    testsupport::WriteFileBytes(file, "[ipc]\r\nServiceChannelName=" + Utf8(suite->Channel()) + "\r\n");
    Sleep(1200);
    EXPECT_TRUE(Send(client.get(), L"", "echo:back again").ok);
    // A named channel does not depend on the file at all.
    EXPECT_TRUE(Send(client.get(), L".\\" + suite->Channel(), "echo:named").ok);
}

TEST_F(ClientServer, DeclinedRequestGivesFalse)
{
    ClientRef client(*library);
    // The filler shows whether a failed call wrote to the buffer; 4096 characters are the 8192
    // bytes passed as size.
    std::vector<wchar_t> buffer(4096, L'#');
    uint32_t size = 8192;
    // A declined request is reported as a failed call with its own error code, not as a successful
    // empty reply, and size is set to zero.
    EXPECT_FALSE(client->SendRequest(suite->Channel().c_str(), "decline", 7, buffer.data(), &size, 20000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], L'#');  // nothing written on failure
}

TEST_F(ClientServer, SeveralClientsAtOnce)
{
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kRequests = 15;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // The processes start before the threads below, so both loads can overlap: 4 times 15 requests
    // from the children and 4 times 15 from here, 120 in all.
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<ChildProcess>(
            testsupport::BinFile(L"rly_test_client.exe"),
            std::vector<std::wstring>{suite->LibraryPath(), suite->Channel(), std::to_wstring(kRequests),
                                      L"p" + std::to_wstring(i)}));
        ASSERT_TRUE(children.back()->Started());
    }
    // The counter is shared and the channel is a copy, so the lambdas, which capture by value, do
    // not depend on this function's locals.
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto channel = suite->Channel();
    Library* lib = library.get();
    ASSERT_TRUE(RunBounded(
        [=] {
            std::vector<testsupport::Thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([=] {
                    // Here each thread has a client object of its own; sharing one object is
                    // tested separately.
                    ClientRef client(*lib);
                    for (int i = 0; i < kRequests; ++i) {
                        std::string text = "echo:t" + std::to_string(t) + "-" + std::to_string(i);
                        Reply reply = Send(client.get(), channel, text);
                        if (!reply.ok || Utf8(reply.text) != text)
                            ++*failures;
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
        },
        120000));
    EXPECT_EQ(failures->load(), 0);
    for (auto& child : children)
        EXPECT_EQ(child->WaitExit(120000), 0u);
}

// A set lets a later snapshot be compared by thread id, which shows a replaced thread that a mere
// count would hide.
std::set<DWORD> ThreadsOf(DWORD process)
{
    const std::vector<DWORD> ids = testsupport::ThreadIdsOf(process);
    return std::set<DWORD>(ids.begin(), ids.end());
}

// Clients that meet a new server at once, as a module's poller and run
// thread do and as many threads of one host may: the server's program file
// is read and verified by one of them, not by each (each check racing the
// server's short limit for a first request).
TEST_F(ClientServer, ClientsMeetingANewServerAtOnceCheckItsProgramOnce)
{
    ASSERT_TRUE(testsupport::CountFileOpens());
    const std::wstring agentFile = L"vigilo.exe";
    // The old server is destroyed before the new one is started, since both use the same channel.
    // The return value says whether the new one became ready.
    auto freshServer = [&] {
        server.reset();
        server = std::make_unique<ServerProcess>(suite->LibraryPath(), L"-", suite->Channel());
        return server->WaitReady();
    };
    // What one check of a server opens.
    ASSERT_TRUE(freshServer());
    int before = testsupport::FileOpenCount(agentFile);
    {
        ClientRef client(*library);
        ASSERT_TRUE(Send(client.get(), suite->Channel(), "echo:one").ok);
    }
    // The cost of one check is measured instead of assumed, so the test does not depend on how
    // many times a single check opens the file.
    const int oneCheck = testsupport::FileOpenCount(agentFile) - before;
    ASSERT_GT(oneCheck, 0) << "the client reads the server's program file";

    constexpr int kClients = 32;
    // Another new server is needed: with the one just measured, the clients could rely on the
    // check already made and the comparison would say nothing.
    ASSERT_TRUE(freshServer());
    before = testsupport::FileOpenCount(agentFile);
    // A manual-reset event stays set, so one SetEvent lets all 32 threads go, including any that
    // reach the wait late.
    win::UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> failures{0};
    std::atomic<DWORD> lastError{0};
    Library* lib = library.get();
    const std::wstring channel = suite->Channel();
    ASSERT_TRUE(RunBounded(
        [&] {
            std::vector<testsupport::Thread> clients;
            for (int t = 0; t < kClients; ++t) {
                // The thread's number is captured by value because the loop goes on changing it;
                // the rest may be captured by reference since the threads are joined below.
                clients.emplace_back([&, t] {
                    ClientRef client(*lib);
                    WaitForSingleObject(go.get(), INFINITE);
                    const std::string text = "echo:at-once-" + std::to_string(t);
                    Reply reply = Send(client.get(), channel, text, 60000);
                    if (!reply.ok || Utf8(reply.text) != text) {
                        ++failures;
                        lastError.store(reply.error);
                    }
                });
            }
            SetEvent(go.get());
            for (auto& client : clients)
                client.join();
        },
        120000));
    EXPECT_EQ(failures.load(), 0) << "the last failed call's error: " << lastError.load();
    // If one check opens the file twice, 32 clients together must also add 2 opens, not 64.
    EXPECT_EQ(testsupport::FileOpenCount(agentFile) - before, oneCheck)
        << kClients << " clients met the new server together";
}

// 64 clients at once and many one after another: the server's threads are
// its pool, made as the load asks and then kept, never one per connection.
TEST_F(ClientServer, ThreadCountStaysWithinThePool)
{
    const DWORD serverId = GetProcessId(server->Child().Handle());
    // The baseline covers whatever threads the server has without load, so the limits below speak
    // only of what the load adds.
    const size_t idleThreads = ThreadsOf(serverId).size();
    ASSERT_GT(idleThreads, 0u);

    constexpr int kConcurrent = 64;
    constexpr int kEach = 10;
    std::atomic<int> failures{0};
    std::atomic<DWORD> lastError{0};
    std::atomic<bool> running{true};
    std::atomic<size_t> peak{0};
    const std::wstring channel = suite->Channel();
    Library* lib = library.get();
    ASSERT_TRUE(RunBounded(
        [&] {
            testsupport::Thread sampler([&] {
                while (running.load()) {
                    // Separate load and store are enough because the sampler is the only writer of
                    // peak. A rise that lasts less than the 20 ms between samples can be missed.
                    peak.store(std::max(peak.load(), ThreadsOf(serverId).size()));
                    Sleep(20);
                }
            });
            std::vector<testsupport::Thread> clients;
            for (int t = 0; t < kConcurrent; ++t) {
                clients.emplace_back([&, t] {
                    ClientRef client(*lib);
                    for (int i = 0; i < kEach; ++i) {
                        std::string text = "echo:c" + std::to_string(t) + "-" + std::to_string(i);
                        Reply reply = Send(client.get(), channel, text, 60000);
                        if (!reply.ok || Utf8(reply.text) != text) {
                            ++failures;
                            lastError.store(reply.error);
                        }
                    }
                });
            }
            for (auto& client : clients)
                client.join();
            // Cleared after the clients are joined, so sampling covers the whole load, and before
            // the sampler is joined, since its loop would otherwise not end.
            running.store(false);
            sampler.join();
        },
        180000));
    EXPECT_EQ(failures.load(), 0) << "the last failed call's error: " << lastError.load();
    // Taken after 640 requests from 64 clients. Pool threads are kept, so this set should already
    // hold any thread that serves the sequential requests.
    const std::set<DWORD> afterConcurrent = ThreadsOf(serverId);

    constexpr int kSequential = 1000;
    int sequentialFailures = 0;
    std::set<DWORD> seen;
    ASSERT_TRUE(RunBounded(
        [&] {
            ClientRef client(*library);
            for (int i = 0; i < kSequential; ++i) {
                Reply reply = Send(client.get(), channel, "echo:s" + std::to_string(i));
                sequentialFailures += reply.ok ? 0 : 1;
                // Samples at 0, 50 and so on up to 950, which is 20 snapshots over the 1000
                // requests.
                if (i % 50 == 0)
                    for (DWORD id : ThreadsOf(serverId))
                        seen.insert(id);
            }
        },
        180000));
    EXPECT_EQ(sequentialFailures, 0);
    std::printf("server threads: %zu idle, peak %zu with %d concurrent clients, %zu after; %zu distinct during %d "
                "sequential requests\n",
                idleThreads, peak.load(), kConcurrent, afterConcurrent.size(), seen.size(), kSequential);
    // The dispatcher and the handler pool, nothing per connection.
    EXPECT_LE(peak.load(), idleThreads + RLY_SERVER_MAX_HANDLERS);
    // With 64 clients the server may add fewer than 32 threads, which one thread per connection
    // would exceed.
    EXPECT_LT(peak.load(), idleThreads + kConcurrent / 2) << "fewer threads than clients at once";
    // Compares ids, not counts: a server that ended a thread and made another for each request
    // would keep the same count but fail here.
    for (DWORD id : seen)
        EXPECT_TRUE(afterConcurrent.count(id)) << "thread " << id << " was made for a sequential request";
}

TEST_F(ClientServer, TwoThreadsShareOneClientWithoutWaitingForEachOther)
{
    ClientRef client(*library);
    RelayClient* shared = client.get();
    auto channel = suite->Channel();
    // Reply and counter are shared so that the by-value lambdas of both threads write to the same
    // objects.
    auto longReply = std::make_shared<Reply>();
    auto quickFailures = std::make_shared<std::atomic<int>>(0);

    ASSERT_TRUE(RunBounded(
        [=, srv = server.get()] {
            // The long request stays in the server until it is released, as
            // the run's request does while the progress poller queries.
            testsupport::Thread longCall([=] { *longReply = Send(shared, channel, "hold:the run", -1); });
            // Without this wait the quick requests could run before the long one has reached the
            // server, and nothing would be shown about overlap.
            bool busy = srv->WaitBusy();
            // Counted instead of asserted: a fatal check would leave the lambda early and skip the
            // release and the join below.
            if (!busy)
                ++*quickFailures;
            for (int i = 0; i < 10; ++i) {
                std::string text = "echo:poll " + std::to_string(i);
                Reply reply = Send(shared, channel, text, 20000);
                if (!reply.ok || Utf8(reply.text) != text)
                    ++*quickFailures;
            }
            // Released only after the ten quick calls are done. A client that let one call wait
            // for another would keep them behind the held one until they time out.
            srv->Release();
            longCall.join();
        },
        120000));
    EXPECT_EQ(quickFailures->load(), 0);
    EXPECT_TRUE(longReply->ok);
    EXPECT_EQ(longReply->text, L"echo:the run");
}

TEST_F(ClientServer, ReplyIsCutToTheCallersSize)
{
    ClientRef client(*library);
    // Both sizes are in bytes: size is what the caller offers, and expectedBytes is what the call
    // reports back, without the terminator.
    struct Case {
        uint32_t letters;
        uint32_t size;
        uint32_t expectedBytes;
        DWORD expectedError;
    };
    // A size of 9 counts as 8 bytes, which is 4 characters: 3 letters and the terminator, so 6
    // bytes are reported. Sizes 2, 1 and 0 leave no room for a letter, yet the cut is still
    // reported.
    const Case cases[] = {
        {5000, 8192, 8190, ERROR_MORE_DATA},  // the module's buffer; room is kept for the terminator
        {4095, 8192, 8190, 0},                // fits exactly with its terminator
        {4096, 8192, 8190, ERROR_MORE_DATA},  // one character too many
        {100, 8192, 200, 0},
        {100, 9, 6, ERROR_MORE_DATA},  // odd sizes are used rounded down to even
        {100, 2, 0, ERROR_MORE_DATA},
        {100, 1, 0, ERROR_MORE_DATA},
        {100, 0, 0, ERROR_MORE_DATA},
        {0, 8192, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("letters " + std::to_string(c.letters) + " size " + std::to_string(c.size));
        // A guard zone after the caller's size must stay untouched.
        std::vector<wchar_t> buffer(8192, L'#');
        uint32_t size = c.size;
        std::string request = "big:" + std::to_string(c.letters);
        // A cut reply is still a success; the last error is what tells it from a whole one, and is
        // therefore read right after the call.
        ASSERT_TRUE(client->SendRequest(suite->Channel().c_str(), request.data(),
                                        static_cast<uint32_t>(request.size()), buffer.data(), &size, 20000));
        EXPECT_EQ(GetLastError(), c.expectedError);
        EXPECT_EQ(size, c.expectedBytes);
        for (uint32_t i = 0; i < size / 2; ++i)
            ASSERT_EQ(buffer[i], static_cast<wchar_t>(L'A' + i % 26)) << "at " << i;
        // Below 2 bytes not even a terminator fits, so nothing may be written.
        if (c.size >= 2) {
            EXPECT_EQ(buffer[size / 2], L'\0');
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        // The untouched part begins right after the terminator. For size 9 that is byte 8, so even
        // the odd ninth byte the caller offered must keep its filler. The check runs to the end of
        // the buffer, 8192 characters or 16384 bytes.
        for (uint32_t i = (c.size >= 2 ? size + 2 : 0); i < 16384; ++i)
            ASSERT_EQ(bytes[i], reinterpret_cast<const unsigned char*>(L"##")[i % 2]) << "byte " << i;
    }
}

TEST_F(ClientServer, ServerKilledMidRequestEndsTheCall)
{
    ClientRef client(*library);
    RelayClient* shared = client.get();
    auto channel = suite->Channel();
    auto reply = std::make_shared<Reply>();
    auto called = std::make_shared<std::atomic<bool>>(false);
    win::UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The plain handle value is copied into the thread, while ended keeps ownership in this
    // function.
    HANDLE endedEvent = ended.get();
    testsupport::Thread caller([=] {
        called->store(true);
        *reply = Send(shared, channel, "hold:never answered", -1);
        SetEvent(endedEvent);
    });
    // The kill has to come after the request is in the server's hands; earlier, the call might
    // fail for want of a server and not for a broken pipe.
    ASSERT_TRUE(server->WaitBusy()) << "the request did not reach the server";
    server->Kill();
    // Generous: the call is expected to end at once when the pipe breaks.
    bool endedInTime = WaitForSingleObject(endedEvent, 10000) == WAIT_OBJECT_0;
    // A thread stuck inside the library cannot be joined, and returning would destroy the client
    // and the event it still uses. The process is ended instead, after a flush, because
    // TerminateProcess does not write out buffered output.
    if (!endedInTime) {
        ADD_FAILURE() << "SendRequest did not return after the server was killed";
        caller.detach();
        std::fflush(nullptr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    // The reply is plain data, so it is read only once its writer has been joined.
    caller.join();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->size, 0u);
}

TEST_F(ClientServer, WaitLimitEndsACallThatGetsNoAnswer)
{
    ClientRef client(*library);
    Reply reply;
    // The call's own limit is 300 ms; the outer 30 seconds merely keep a hanging call from
    // blocking the test run.
    ASSERT_TRUE(RunBounded([&] { reply = Send(client.get(), suite->Channel(), "hold:late", 300); }, 30000));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_TIMEOUT));
    // The server still holds the abandoned request, so it is let go before the next one is sent.
    server->Release();
    // The server is still fine afterwards.
    EXPECT_TRUE(Send(client.get(), suite->Channel(), "echo:after").ok);
}

TEST_F(ClientServer, OversizeRequestIsRefusedByTheClient)
{
    ClientRef client(*library);
    Reply before = Send(client.get(), suite->Channel(), "count");
    ASSERT_TRUE(before.ok);

    // The prefix takes 4 bytes, so the request is exactly at the limit, and the reply below gives
    // that whole length back.
    std::string largest = "len:" + std::string(RLY_MAX_REQUEST_BYTES - 4, 'x');
    Reply accepted = Send(client.get(), suite->Channel(), largest);
    ASSERT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.text, std::to_wstring(RLY_MAX_REQUEST_BYTES));

    // One byte more must be refused with a parameter error.
    Reply refused = Send(client.get(), suite->Channel(), largest + "x");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Only the count and the largest request reached the server.
    Reply after = Send(client.get(), suite->Channel(), "count");
    ASSERT_TRUE(after.ok);
    // The refused request adds nothing: the largest one and this second count make the 2.
    EXPECT_EQ(std::stoul(after.text), std::stoul(before.text) + 2);
}

TEST_F(ClientServer, BadArgumentsAreRefused)
{
    ClientRef client(*library);
    std::vector<wchar_t> buffer(16);
    uint32_t size = 32;
    const wchar_t* channel = suite->Channel().c_str();
    // One pointer is null in each of these calls, so a refusal can be traced to that argument.
    EXPECT_FALSE(client->SendRequest(nullptr, "x", 1, buffer.data(), &size, 1000));
    EXPECT_FALSE(client->SendRequest(channel, nullptr, 1, buffer.data(), &size, 1000));
    EXPECT_FALSE(client->SendRequest(channel, "x", 1, nullptr, &size, 1000));
    EXPECT_FALSE(client->SendRequest(channel, "x", 1, buffer.data(), nullptr, 1000));
    // These cover a space in the host, an empty host or channel, a slash in the channel, dots that
    // climb upwards, and a colon.
    for (const wchar_t* target : {L"bad host!\\chan", L"host\\", L"host\\a/b", L"\\\\", L"\\\\\\chan", L"..", L"..\\chan", L"a:b",
                                  L".\\.."}) {
        // Size is both input and output and a failed call may have set it to zero, so it is
        // restored for each target.
        size = 32;
        EXPECT_FALSE(client->SendRequest(target, "x", 1, buffer.data(), &size, 1000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << testsupport::Narrow(target);
    }
}

// The suite is staged but no server is started, so the channel name is valid and merely has nobody
// behind it.
TEST(ClientWithoutServer, ChannelNotThereFailsWithinTheWait)
{
    StagedSuite suite(UniqueChannel(L"none"));
    Library library(suite.LibraryPath());
    ASSERT_TRUE(library.Loaded());
    ClientRef client(library);
    Reply reply;
    ASSERT_TRUE(RunBounded([&] { reply = Send(client.get(), suite.Channel(), "echo:x", 300); }, 30000));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_TIMEOUT));
    // -1 does not wait forever for a channel that never appears.
    ASSERT_TRUE(RunBounded([&] { reply = Send(client.get(), suite.Channel(), "echo:x", -1); }, 60000));
    EXPECT_FALSE(reply.ok);
}

TEST(ClientWithoutServer, UnreachableHostFailsWithoutHanging)
{
    StagedSuite suite(UniqueChannel(L"host"));
    Library library(suite.LibraryPath());
    ASSERT_TRUE(library.Loaded());
    ClientRef client(library);
    // Two targets use a host name that should not resolve, one without a channel; the third is an
    // address from a block reserved for documentation.
    for (const wchar_t* target : {L"\\\\no-such-host-rlytest", L"no-such-host-rlytest\\Chan", L"192.0.2.1\\Chan"}) {
        Reply reply;
        // The outer bound is far looser than the call's 2000 ms: the test asks that the call ends,
        // not that network lookups keep to the limit.
        ASSERT_TRUE(RunBounded([&] { reply = Send(client.get(), target, "echo:x", 2000); }, 120000));
        EXPECT_FALSE(reply.ok) << testsupport::Narrow(target);
        EXPECT_EQ(reply.size, 0u);
    }
}

TEST(ClientWithoutServer, ChannelThatAppearsWithinTheWaitIsReached)
{
    StagedSuite suite(UniqueChannel(L"late"));
    Library library(suite.LibraryPath());
    ASSERT_TRUE(library.Loaded());
    ClientRef client(library);
    auto reply = std::make_shared<Reply>();
    RelayClient* shared = client.get();
    auto channel = suite.Channel();
    // Declared outside the lambda so that the server lives until the reply has been checked.
    std::unique_ptr<ServerProcess> server;
    ASSERT_TRUE(RunBounded(
        [&] {
            testsupport::Thread caller([=] { *reply = Send(shared, channel, "echo:patience", 30000); });
            // Gives the call time to find the channel missing, so that it has to wait for it; the
            // 30 second limit leaves room for the server's start.
            Sleep(300);
            // This server is given its channel directly, where the fixture lets the server find it
            // in install.cfg.
            server = std::make_unique<ServerProcess>(suite.LibraryPath(), channel);
            server->WaitReady();
            caller.join();
        },
        90000));
    EXPECT_TRUE(reply->ok) << reply->error;
    EXPECT_EQ(reply->text, L"echo:patience");
}

}  // namespace
