// A server in another process meets clients that break the protocol: each
// is disconnected and the server goes on serving well-behaved clients.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "IpcTestKit.h"
#include "Protocol.h"
#include "support/Paths.h"
#include "support/Thread.h"

using namespace ipctest;

namespace {

std::string Header(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length)
{
    rly::FrameHeader header{magic, version, kind, length, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// After the bad message the server closes the connection: a read ends
// with an error instead of a reply.
bool ServerHungUp(HANDLE pipe)
{
    char buffer[256];
    DWORD got = 0;
    return !ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
}

class BadClients : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(served.Ready()); }
    void ExpectStillServing(const std::string& label)
    {
        ClientRef client(*library);
        Reply reply = Send(client.get(), suite->Channel(), "echo:" + label);
        EXPECT_TRUE(reply.ok) << label << " error " << reply.error;
        EXPECT_EQ(Utf8(reply.text), "echo:" + label);
    }

    ServedSuite served{L"bad"};
    std::unique_ptr<StagedSuite>& suite = served.suite;
    std::unique_ptr<ServerProcess>& server = served.server;
    std::unique_ptr<Library>& library = served.library;
};

TEST_F(BadClients, MalformedFramesAreDroppedAndTheServerServesOn)
{
    struct Case {
        const char* label;
        std::string message;
    };
    const std::string payload = "echo:hello";
    const Case cases[] = {
        {"garbage", "this is not a frame at all"},
        {"shorter than a header", std::string("\x52\x4C\x59", 3)},
        {"wrong magic", Header(0x12345678, RLY_PROTOCOL_VERSION, RLY_FRAME_REQUEST, 10) + payload},
        {"wrong version", Header(RLY_FRAME_MAGIC, 99, RLY_FRAME_REQUEST, 10) + payload},
        {"reply sent as request", Header(RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, RLY_FRAME_REPLY, 10) + payload},
        {"length beyond the message", Header(RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, RLY_FRAME_REQUEST, 500) + payload},
        {"length short of the message", Header(RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, RLY_FRAME_REQUEST, 2) + payload},
        {"header claims a huge payload", Header(RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, RLY_FRAME_REQUEST, 0x7FFFFFFF)},
        {"oversize frame", RequestFrame("len:" + std::string(RLY_MAX_REQUEST_BYTES, 'x'))},
        {"header only, then gone", Header(RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, RLY_FRAME_REQUEST, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(RunBounded(
            [&] {
                win::UniqueHandle pipe = RawConnect(suite->Channel());
                ASSERT_TRUE(pipe);
                DWORD written = 0;
                // The write of an oversize frame may itself fail once the server hangs up.
                WriteFile(pipe.get(), c.message.data(), static_cast<DWORD>(c.message.size()), &written, nullptr);
                EXPECT_TRUE(ServerHungUp(pipe.get()));
            },
            60000));
        ExpectStillServing(c.label);
    }
}

TEST_F(BadClients, ClientsThatLeaveEarlyOrSayNothingHoldUpNobody)
{
    ASSERT_TRUE(RunBounded(
        [&] {
            // Connects and leaves at once.
            { win::UniqueHandle pipe = RawConnect(suite->Channel()); }
            ExpectStillServing("after a silent visit");

            // Sends a request and leaves before the reply.
            {
                win::UniqueHandle pipe = RawConnect(suite->Channel());
                std::string message = RequestFrame("hold:abandoned");
                DWORD written = 0;
                WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
                server->WaitBusy();
            }
            server->Release();
            ExpectStillServing("after an abandoned request");

            // Stays connected and silent while others are served.
            std::vector<win::UniqueHandle> idle;
            for (int i = 0; i < 5; ++i)
                idle.push_back(RawConnect(suite->Channel()));
            ExpectStillServing("next to idle connections");
        },
        120000));
}

// Requests for the largest reply whose clients never read it: more of them
// than the server has handler threads, and a sound client is still served
// well within the time the server gives a reply to be taken.
TEST_F(BadClients, ClientsThatNeverReadTheirLargestRepliesHoldUpNobody)
{
    ASSERT_TRUE(RunBounded(
        [&] {
            std::vector<win::UniqueHandle> unread;
            const std::string message = RequestFrame("big:" + std::to_string(RLY_MAX_REPLY_BYTES / 2));
            for (int i = 0; i < RLY_SERVER_MAX_HANDLERS + 8; ++i) {
                win::UniqueHandle pipe = RawConnect(suite->Channel());
                ASSERT_TRUE(pipe) << "connection " << i;
                DWORD written = 0;
                ASSERT_TRUE(WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written,
                                      nullptr));
                unread.push_back(std::move(pipe));
            }
            ClientRef client(*library);
            Reply reply = Send(client.get(), suite->Channel(), "echo:beside unread replies", 2000);
            EXPECT_TRUE(reply.ok) << "error " << reply.error;
            EXPECT_EQ(Utf8(reply.text), "echo:beside unread replies");
            // The replies were whole all along.
            std::vector<char> buffer(RLY_FRAME_HEADER_BYTES + RLY_MAX_REPLY_BYTES);
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(unread.front().get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
            EXPECT_EQ(got, buffer.size());
        },
        60000));
}

// Part of a request, then silence: the server does not wait past its limit.
TEST_F(BadClients, AConnectionWithoutAWholeRequestIsClosedWithinTheLimit)
{
    ASSERT_TRUE(RunBounded(
        [&] {
            const std::string partial[] = {std::string(), RequestFrame("echo:slow").substr(0, 20)};
            for (const std::string& sent : partial) {
                win::UniqueHandle pipe = RawConnect(suite->Channel());
                ASSERT_TRUE(pipe);
                const DWORD start = GetTickCount();
                if (!sent.empty()) {
                    // A byte-mode write of part of a message is what a slow sender leaves
                    // in the pipe; in message mode it is a message of its own, which the
                    // server reads as a frame cut short.
                    DWORD written = 0;
                    WriteFile(pipe.get(), sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr);
                }
                EXPECT_TRUE(ServerHungUp(pipe.get()));
                const DWORD held = GetTickCount() - start;
                std::printf("connection with %zu bytes of a request: closed after %lu ms\n", sent.size(),
                            static_cast<unsigned long>(held));
                if (sent.empty()) {
                    EXPECT_GE(held, RLY_SERVER_REQUEST_LIMIT_MS - 100u);
                    EXPECT_LT(held, 5000u) << "closed at its limit, not at some later one";
                }
            }
            ExpectStillServing("after slow clients");
        },
        60000));
}

// Many more idle connections than the server has instances: they are cut
// after the request limit, and a sound client keeps getting answers.
TEST_F(BadClients, FiveHundredIdleConnectionsDoNotKeepASoundClientOut)
{
    constexpr int kIdle = 500;
    std::atomic<int> opened{0};
    std::atomic<int> cutByServer{0};
    std::atomic<bool> flooding{true};
    ASSERT_TRUE(RunBounded(
        [&] {
            testsupport::Thread flood([&] {
                std::vector<win::UniqueHandle> idle;
                const std::wstring path = L"\\\\.\\pipe\\" + suite->Channel();
                const DWORD start = GetTickCount();
                while (opened.load() < kIdle && GetTickCount() - start < 90000) {
                    HANDLE pipe =
                        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                    if (pipe == INVALID_HANDLE_VALUE) {
                        WaitNamedPipeW(path.c_str(), 50);
                        continue;
                    }
                    idle.emplace_back(pipe);
                    opened.fetch_add(1);
                }
                // Every one of them is still open here, and each was cut by the server.
                for (auto& pipe : idle) {
                    char byte = 0;
                    DWORD got = 0;
                    if (!ReadFile(pipe.get(), &byte, 1, &got, nullptr))
                        cutByServer.fetch_add(1);
                }
                flooding.store(false);
            });
            int answered = 0;
            int asked = 0;
            while (flooding.load() || asked == 0) {
                ClientRef client(*library);
                Reply reply = Send(client.get(), suite->Channel(), "echo:sound" + std::to_string(asked), 20000);
                EXPECT_TRUE(reply.ok) << "request " << asked << " error " << reply.error;
                answered += reply.ok ? 1 : 0;
                ++asked;
                Sleep(100);
            }
            flood.join();
            std::printf("%d idle connections opened and cut by the server: %d; sound requests answered: %d of %d\n",
                        opened.load(), cutByServer.load(), answered, asked);
            EXPECT_EQ(opened.load(), kIdle);
            EXPECT_EQ(cutByServer.load(), kIdle);
            EXPECT_EQ(answered, asked);
        },
        150000));
}

TEST_F(BadClients, AWellFormedRawRequestIsAnswered)
{
    // The frame format as documented in the public header.
    ASSERT_TRUE(RunBounded(
        [&] {
            win::UniqueHandle pipe = RawConnect(suite->Channel());
            ASSERT_TRUE(pipe);
            std::string message = RequestFrame("echo:raw");
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
            char buffer[256];
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr));
            ASSERT_EQ(got, RLY_FRAME_HEADER_BYTES + 16u);
            rly::FrameHeader header{};
            std::memcpy(&header, buffer, sizeof header);
            EXPECT_EQ(header.magic, static_cast<uint32_t>(RLY_FRAME_MAGIC));
            EXPECT_EQ(header.version, RLY_PROTOCOL_VERSION);
            EXPECT_EQ(header.kind, RLY_FRAME_REPLY);
            EXPECT_EQ(header.length, 16u);
            EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(buffer + sizeof header), 8), L"echo:raw");
        },
        60000));
}

}  // namespace
