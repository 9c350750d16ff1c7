// Peers that misuse the transport on purpose: clients that pipeline
// requests and never read, floods of silent connections, and servers that
// never read, drop the connection or stop mid-request. Each case ends within
// the limits the library documents, and sound peers stay served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "IpcTestKit.h"
#include "Protocol.h"
#include "support/Paths.h"
#include "support/Thread.h"

using namespace ipctest;

namespace {

// The server has closed its end: peeking fails instead of reporting bytes.
bool ServerDropped(HANDLE pipe)
{
    DWORD available = 0;
    return !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
}

struct Timed {
    Reply reply;
    DWORD ms = 0;
};

Timed TimedSend(RelayClient* client, const std::wstring& target, const std::string& request, int32_t waitMs)
{
    const DWORD start = GetTickCount();
    Timed timed;
    timed.reply = Send(client, target, request, waitMs);
    timed.ms = GetTickCount() - start;
    return timed;
}

class ServedSuiteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(served.Ready()); }
    ServedSuite served{L"hostile"};
    std::unique_ptr<StagedSuite>& suite = served.suite;
    std::unique_ptr<Library>& library = served.library;
    std::unique_ptr<ServerProcess>& server = served.server;
};

// `count` raw clients on 8 threads that connect, do what `onConnect` says
// and connect again as soon as the server drops them, until Stop (60 s at
// most).
class ReconnectingClients {
public:
    ReconnectingClients(const std::wstring& channel, int count, std::function<void(HANDLE)> onConnect)
        : onConnect_(std::move(onConnect))
    {
        for (int t = 0; t < kThreads; ++t)
            threads_.emplace_back([this, channel, count] { Run(channel, count / kThreads); });
    }
    ~ReconnectingClients() { Stop(); }
    void Stop()
    {
        going_.store(false);
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    int Connections() const { return connections_.load(); }
    int Dropped() const { return dropped_.load(); }
    DWORD LongestHeldMs() const { return longestHeld_.load(); }

private:
    static constexpr int kThreads = 8;
    void Run(const std::wstring& channel, int count)
    {
        struct Held {
            win::UniqueHandle pipe;
            DWORD since = 0;
        };
        std::vector<Held> held(count);
        const DWORD start = GetTickCount();
        while (going_.load() && GetTickCount() - start < 60000) {
            for (Held& h : held) {
                if (h.pipe && ServerDropped(h.pipe.get())) {
                    const DWORD was = GetTickCount() - h.since;
                    DWORD longest = longestHeld_.load();
                    while (was > longest && !longestHeld_.compare_exchange_weak(longest, was)) {
                    }
                    h.pipe.reset();
                    dropped_.fetch_add(1);
                }
                if (!h.pipe) {
                    h.pipe = RawConnect(channel, 1);
                    if (!h.pipe)
                        continue;
                    connections_.fetch_add(1);
                    h.since = GetTickCount();
                    onConnect_(h.pipe.get());
                }
            }
            Sleep(1);
        }
    }

    std::function<void(HANDLE)> onConnect_;
    std::atomic<bool> going_{true};
    std::atomic<int> connections_{0};
    std::atomic<int> dropped_{0};
    std::atomic<DWORD> longestHeld_{0};
    std::vector<testsupport::Thread> threads_;
};

// Clients that send several requests on one connection and never read a
// reply, reconnecting as soon as the server drops them: more such
// connections than the server has handler threads. Every sound request is
// still answered well within 2 s, and each pipelining connection is dropped
// soon after its first reply that does not fit.
TEST_F(ServedSuiteTest, PipeliningClientsThatNeverReadHoldUpNobody)
{
    struct Case {
        const char* label;
        std::string request;
        int perConnection;  // requests written before reading nothing
    };
    const Case cases[] = {
        {"largest replies, three per connection", "big:" + std::to_string(RLY_MAX_REPLY_BYTES / 2), 3},
        {"16 KB replies, six per connection", "big:8192", 6},
    };
    constexpr int kConnections = RLY_SERVER_MAX_HANDLERS + 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::printf("case: %s\n", c.label);
        ASSERT_TRUE(RunBounded(
            [&] {
                const std::string frame = RequestFrame(c.request);
                ReconnectingClients hostile(suite->Channel(), kConnections, [&](HANDLE pipe) {
                    // Each frame is a message of its own.
                    for (int i = 0; i < c.perConnection; ++i) {
                        DWORD written = 0;
                        WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
                    }
                });
                // Let the connections pile up their replies first.
                Sleep(1500);
                ClientRef client(*library);
                int asked = 0;
                int answered = 0;
                DWORD slowest = 0;
                const DWORD start = GetTickCount();
                while (GetTickCount() - start < 5000) {
                    const std::string text = "echo:sound" + std::to_string(asked);
                    Timed t = TimedSend(client.get(), suite->Channel(), text, 2000);
                    ++asked;
                    EXPECT_TRUE(t.reply.ok) << "request " << asked << " error " << t.reply.error;
                    if (t.reply.ok && Utf8(t.reply.text) == text)
                        ++answered;
                    slowest = std::max(slowest, t.ms);
                    Sleep(50);
                }
                hostile.Stop();
                std::printf("  %d pipelining connections made, %d dropped by the server (longest held %lu ms); "
                            "sound requests answered %d of %d, slowest %lu ms\n",
                            hostile.Connections(), hostile.Dropped(),
                            static_cast<unsigned long>(hostile.LongestHeldMs()), answered, asked,
                            static_cast<unsigned long>(slowest));
                EXPECT_EQ(answered, asked);
                EXPECT_LT(slowest, 2000u);
                EXPECT_GE(hostile.Dropped(), kConnections) << "every first round of connections was dropped";
                EXPECT_LT(hostile.LongestHeldMs(), 4000u) << "dropped at the reply limit, not later";
            },
            90000));
    }
}

// Stop while replies wait behind unread ones: the waiting writes are ended
// and the server stops within its usual time.
TEST_F(ServedSuiteTest, StopEndsRepliesThatWaitBehindUnreadOnes)
{
    ASSERT_TRUE(RunBounded(
        [&] {
            const std::string frame = RequestFrame("big:" + std::to_string(RLY_MAX_REPLY_BYTES / 2));
            std::vector<win::UniqueHandle> unread;
            for (int i = 0; i < RLY_SERVER_MAX_HANDLERS + 8; ++i) {
                win::UniqueHandle pipe = RawConnect(suite->Channel());
                ASSERT_TRUE(pipe) << "connection " << i;
                for (int k = 0; k < 3; ++k) {
                    DWORD written = 0;
                    WriteFile(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
                }
                unread.push_back(std::move(pipe));
            }
            Sleep(200);  // within the reply limit: the second replies still wait
            const DWORD start = GetTickCount();
            EXPECT_EQ(server->StopAndWait(20000), 0u);
            const DWORD stopMs = GetTickCount() - start;
            std::printf("stopped with %zu connections' replies waiting: %lu ms\n", unread.size(),
                        static_cast<unsigned long>(stopMs));
            EXPECT_LT(stopMs, 5000u);
            // What was buffered can still be read; then the pipe is broken.
            std::vector<char> buffer(RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES);
            for (auto& pipe : unread) {
                bool broken = false;
                for (int k = 0; k < 4 && !broken; ++k) {
                    DWORD got = 0;
                    broken = !ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
                }
                EXPECT_TRUE(broken);
            }
        },
        60000));
}

// A flood of clients that connect, send nothing and reconnect as soon as
// they are cut, many more than the server has instances. No sound call
// outlasts its documented limits: connecting gives up within 5 s, and a
// call with a limit never outlasts it. Whether one sound call wins an
// instance against hundreds of racing clients is chance (a loaded machine
// can lose every race of one case), so getting through is asserted over
// all cases together, and the server must serve at once when the flood ends.
TEST_F(ServedSuiteTest, ConnectionFloodsPushNoCallPastItsLimits)
{
    struct Case {
        int clients;
        int32_t waitMs;
    };
    const Case cases[] = {{384, 10000}, {384, -1}, {128, 10000}};
    int answeredInFloods = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clients << " silent clients, waitMs " << c.waitMs);
        ASSERT_TRUE(RunBounded(
            [&] {
                ReconnectingClients flood(suite->Channel(), c.clients, [](HANDLE) {});
                Sleep(1000);
                ClientRef client(*library);
                int asked = 0;
                int answered = 0;
                DWORD slowest = 0;
                const DWORD limit = c.waitMs < 0 ? DWORD(RLY_CONNECT_LIMIT_MS) : std::min<DWORD>(c.waitMs, RLY_CONNECT_LIMIT_MS);
                const DWORD start = GetTickCount();
                while (GetTickCount() - start < 8000) {
                    const std::string text = "echo:flood" + std::to_string(asked);
                    Timed t = TimedSend(client.get(), suite->Channel(), text, c.waitMs);
                    ++asked;
                    slowest = std::max(slowest, t.ms);
                    if (t.reply.ok) {
                        ++answered;
                        EXPECT_EQ(Utf8(t.reply.text), text);
                    } else {
                        EXPECT_EQ(t.reply.error, static_cast<DWORD>(ERROR_TIMEOUT)) << "request " << asked;
                    }
                    // Connecting is the only wait here: the server answers at once.
                    EXPECT_LT(t.ms, limit + 1000) << "request " << asked << (t.reply.ok ? " answered" : " failed");
                }
                flood.Stop();
                std::printf("%d silent clients (%d connections), waitMs %ld: sound requests answered %d of %d, "
                            "slowest %lu ms\n",
                            c.clients, flood.Connections(), static_cast<long>(c.waitMs), answered, asked,
                            static_cast<unsigned long>(slowest));
                EXPECT_GT(flood.Connections(), c.clients) << "the flood reconnected after being cut";
                answeredInFloods += answered;
                Timed after = TimedSend(client.get(), suite->Channel(), "echo:after", c.waitMs);
                EXPECT_TRUE(after.reply.ok) << "the first request after the flood, error " << after.reply.error;
                EXPECT_LT(after.ms, 2000u) << "the first request after the flood";
            },
            120000));
    }
    EXPECT_GT(answeredInFloods, 0) << "sound requests get through the floods";
}

// Failures while the server stops, is killed or declines: each is reported
// with its documented code. ERROR_NO_DATA means "declined" and nothing else.
TEST_F(ServedSuiteTest, AServerThatGoesAwayGivesBrokenPipeAndADeclineGivesNoData)
{
    {
        ClientRef client(*library);
        Reply declined = Send(client.get(), suite->Channel(), "decline", 5000);
        EXPECT_FALSE(declined.ok);
        EXPECT_EQ(declined.error, static_cast<DWORD>(ERROR_NO_DATA));
    }
    std::atomic<bool> sending{true};
    std::set<DWORD> errors;
    testsupport::Mutex errorsLock;
    std::atomic<int> answered{0};
    ASSERT_TRUE(RunBounded(
        [&] {
            std::vector<testsupport::Thread> senders;
            for (int t = 0; t < 6; ++t) {
                senders.emplace_back([&, t] {
                    ClientRef client(*library);
                    for (int i = 0; i < 2000 && sending.load(); ++i) {
                        // Half of them are in the handler while the server stops.
                        const std::string text = (t % 2 ? "hold:" : "echo:") + std::to_string(i);
                        Reply r = Send(client.get(), suite->Channel(), text, 1500);
                        if (r.ok) {
                            answered.fetch_add(1);
                            continue;
                        }
                        std::lock_guard<testsupport::Mutex> hold(errorsLock);
                        errors.insert(r.error);
                    }
                });
            }
            Sleep(500);
            EXPECT_EQ(server->StopAndWait(), 0u);
            Sleep(1000);  // calls made after the server is gone
            sending.store(false);
            for (auto& thread : senders)
                thread.join();
        },
        90000));
    std::string seen;
    for (DWORD e : errors)
        seen += std::to_string(e) + " ";
    std::printf("answered before the stop: %d; errors seen: %s\n", answered.load(), seen.c_str());
    EXPECT_GT(answered.load(), 0);
    for (DWORD e : errors)
        EXPECT_TRUE(e == ERROR_BROKEN_PIPE || e == ERROR_TIMEOUT) << "error " << e;
    EXPECT_TRUE(errors.count(ERROR_BROKEN_PIPE)) << "requests in flight when the server stopped";
}

// A pipe server on a thread of this process, which the client trusts as
// itself. Each connection is treated as the case says; connections and the
// bytes read are counted.
class RawServer {
public:
    using Behaviour = std::function<void(HANDLE pipe, HANDLE stop, std::atomic<DWORD>& read)>;
    RawServer(const std::wstring& channel, Behaviour behaviour)
        : path_(L"\\\\.\\pipe\\" + channel), behaviour_(std::move(behaviour)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this] { Serve(); })
    {
        WaitForSingleObject(ready_.get(), 10000);
    }
    ~RawServer()
    {
        SetEvent(stop_.get());
        thread_.join();
    }
    int Connections() const { return connections_.load(); }
    DWORD BytesRead() const { return read_.load(); }

private:
    HANDLE Instance()
    {
        // A small inbound buffer, so that a 64 KB request waits for the reader.
        return CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 65536, 4096, 0,
                                nullptr);
    }
    void Serve()
    {
        win::UniqueHandle next(Instance());
        SetEvent(ready_.get());
        win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (int round = 0; round < 20 && next; ++round) {
            win::UniqueHandle pipe = std::move(next);
            OVERLAPPED io{};
            io.hEvent = event.get();
            ResetEvent(event.get());
            if (!ConnectNamedPipe(pipe.get(), &io) && GetLastError() == ERROR_IO_PENDING) {
                HANDLE waits[2] = {event.get(), stop_.get()};
                if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) {
                    CancelIo(pipe.get());
                    DWORD ignored = 0;
                    GetOverlappedResult(pipe.get(), &io, &ignored, TRUE);
                    return;
                }
            }
            next.reset(Instance());  // a client that comes back finds the name
            connections_.fetch_add(1);
            behaviour_(pipe.get(), stop_.get(), read_);
        }
    }

    std::wstring path_;
    Behaviour behaviour_;
    win::UniqueHandle stop_;
    win::UniqueHandle ready_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> connections_{0};
    std::atomic<DWORD> read_{0};
    testsupport::Thread thread_;
};

// Reads up to `size` bytes of a message (or all of it) within 10 s.
DWORD ReadSome(HANDLE pipe, DWORD size)
{
    std::vector<char> buffer(size);
    win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};
    io.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(pipe, buffer.data(), size, nullptr, &io) && GetLastError() != ERROR_IO_PENDING &&
        GetLastError() != ERROR_MORE_DATA)
        return 0;
    if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &io, &got, TRUE);
        return 0;
    }
    GetOverlappedResult(pipe, &io, &got, FALSE);
    return got;
}

// Servers that misbehave toward the library's client. A request is resent
// only when none of it was written, and the call keeps to one limit.
TEST(HostileServers, EachEndsTheCallOnceWithItsDocumentedError)
{
    Library library(testsupport::BinFile(L"rly_ipc32.dll"));
    ASSERT_TRUE(library.Loaded());
    const std::string big(RLY_MAX_REQUEST_BYTES, 'q');
    auto holdThenClose = [](DWORD ms) {
        return [ms](HANDLE, HANDLE stop, std::atomic<DWORD>&) { WaitForSingleObject(stop, ms); };
    };
    struct Case {
        const char* label;
        RawServer::Behaviour behaviour;
        const std::string* request;
        int32_t waitMs;
        DWORD error;
        DWORD atLeastMs;
        DWORD atMostMs;
        int connections;  // how many the client made
    };
    const Case cases[] = {
        {"never reads a 64 KB request, closes after 3 s; no limit", holdThenClose(3000), &big, -1, ERROR_BROKEN_PIPE,
         2500, 5000, 1},
        {"never reads a 64 KB request, closes after 5 s; limit 1.5 s", holdThenClose(5000), &big, 1500, ERROR_TIMEOUT,
         1300, 2800, 1},
        {"reads part of a 64 KB request, then closes", [](HANDLE pipe, HANDLE, std::atomic<DWORD>& read) {
             read += ReadSome(pipe, 100);
         },
         &big, -1, ERROR_BROKEN_PIPE, 0, 2000, 1},
        {"reads the request, then disconnects", [](HANDLE pipe, HANDLE, std::atomic<DWORD>& read) {
             read += ReadSome(pipe, 70000);
             DisconnectNamedPipe(pipe);
         },
         nullptr, -1, ERROR_BROKEN_PIPE, 0, 2000, 1},
        {"reads the request, then closes", [](HANDLE pipe, HANDLE, std::atomic<DWORD>& read) {
             read += ReadSome(pipe, 70000);
         },
         nullptr, -1, ERROR_BROKEN_PIPE, 0, 2000, 1},
        {"reads the request, disconnects after 1 s", [](HANDLE pipe, HANDLE stop, std::atomic<DWORD>& read) {
             read += ReadSome(pipe, 70000);
             WaitForSingleObject(stop, 1000);
             DisconnectNamedPipe(pipe);
         },
         nullptr, -1, ERROR_BROKEN_PIPE, 800, 3000, 1},
    };
    const std::string small = "hello";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring channel = UniqueChannel(L"rawsrv");
        const std::string& request = c.request ? *c.request : small;
        ASSERT_TRUE(RunBounded(
            [&] {
                RawServer server(channel, c.behaviour);
                ClientRef client(library);
                Timed t = TimedSend(client.get(), channel, request, c.waitMs);
                std::printf("%s: ok %d, error %lu, %lu ms, %d connection(s), %lu bytes read\n", c.label,
                            t.reply.ok ? 1 : 0, static_cast<unsigned long>(t.reply.error),
                            static_cast<unsigned long>(t.ms), server.Connections(),
                            static_cast<unsigned long>(server.BytesRead()));
                EXPECT_FALSE(t.reply.ok);
                EXPECT_EQ(t.reply.error, c.error);
                EXPECT_GE(t.ms, c.atLeastMs);
                EXPECT_LE(t.ms, c.atMostMs);
                EXPECT_EQ(server.Connections(), c.connections) << "the request was not sent again";
            },
            60000));
    }
}

// A channel whose only instance stays taken: connecting gives up at the
// connect limit whatever the call's own limit, with ERROR_TIMEOUT.
TEST(HostileServers, AChannelThatNeverFreesAnInstanceEndsConnectingAtItsLimit)
{
    Library library(testsupport::BinFile(L"rly_ipc32.dll"));
    ASSERT_TRUE(library.Loaded());
    const std::wstring channel = UniqueChannel(L"full");
    const std::wstring path = L"\\\\.\\pipe\\" + channel;
    win::UniqueHandle instance(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(instance);
    win::UniqueHandle squatter = RawConnect(channel);
    ASSERT_TRUE(squatter);
    struct Case {
        int32_t waitMs;
        DWORD expectMs;
    };
    const Case cases[] = {{10000, RLY_CONNECT_LIMIT_MS}, {-1, RLY_CONNECT_LIMIT_MS}, {1500, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "waitMs " << c.waitMs);
        ASSERT_TRUE(RunBounded(
            [&] {
                ClientRef client(library);
                Timed t = TimedSend(client.get(), channel, "hello", c.waitMs);
                std::printf("full channel, waitMs %ld: error %lu after %lu ms\n", static_cast<long>(c.waitMs),
                            static_cast<unsigned long>(t.reply.error), static_cast<unsigned long>(t.ms));
                EXPECT_FALSE(t.reply.ok);
                EXPECT_EQ(t.reply.error, static_cast<DWORD>(ERROR_TIMEOUT));
                EXPECT_GE(t.ms + 50, c.expectMs);
                EXPECT_LT(t.ms, c.expectMs + 1000);
            },
            30000));
    }
}

// A server that drops each connection before reading anything never saw
// the request: the client may send it once more, never more, and the call
// ends promptly with an error that is not "declined".
TEST(HostileServers, AServerThatDropsEveryConnectionUnreadGetsOneResendAtMost)
{
    Library library(testsupport::BinFile(L"rly_ipc32.dll"));
    ASSERT_TRUE(library.Loaded());
    const std::wstring channel = UniqueChannel(L"dropper");
    ASSERT_TRUE(RunBounded(
        [&] {
            RawServer server(channel, [](HANDLE pipe, HANDLE, std::atomic<DWORD>&) { DisconnectNamedPipe(pipe); });
            ClientRef client(library);
            Timed t = TimedSend(client.get(), channel, "hello", -1);
            std::printf("dropped unread: ok %d, error %lu, %lu ms, %d connection(s)\n", t.reply.ok ? 1 : 0,
                        static_cast<unsigned long>(t.reply.error), static_cast<unsigned long>(t.ms),
                        server.Connections());
            EXPECT_FALSE(t.reply.ok);
            EXPECT_NE(t.reply.error, static_cast<DWORD>(ERROR_NO_DATA));
            EXPECT_NE(t.reply.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
            EXPECT_LT(t.ms, 2000u);
            EXPECT_GE(server.Connections(), 1);
            EXPECT_LE(server.Connections(), 2);
            EXPECT_EQ(server.BytesRead(), 0u);
        },
        60000));
}

}  // namespace
