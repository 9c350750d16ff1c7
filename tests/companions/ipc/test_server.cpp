// A server process for the client/server tests. It serves one channel
// through the library until its stop event is set (or two minutes pass,
// so that it never outlives a failed test for long).
//
//   rly_test_server.exe LIBRARY CHANNEL|-
//   rly_test_server.exe --raw CHANNEL EVENTS REPLY
//
// --raw squats on a channel without the library: a bare pipe that anybody
// may open (no access list), which answers every request with the UTF-16
// text REPLY and sets EVENTS-reached when a request arrived.
//
// "-" serves the suite's channel as the library finds it. The events are
// named after EVENTS = the channel (or the suite channel name given as a
// third argument): EVENTS-ready (set once serving), EVENTS-stop,
// EVENTS-busy (set when a "hold" request arrives) and EVENTS-release
// (ends every "hold").
//
// Requests (UTF-8):  echo:TEXT -> "echo:TEXT"     big:N -> N letters A..Z..
//                    hold:TEXT -> waits for release, then "echo:TEXT"
//                    len:...   -> the request's length in bytes
//                    count     -> number of requests handled so far
//                    decline   -> no reply
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "RelayIpc.h"

namespace {

template <class F>
F Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::atomic<unsigned> handled{0};
HANDLE busyEvent = nullptr;
HANDLE releaseEvent = nullptr;

uint32_t Put(const std::wstring& text, wchar_t* reply, uint32_t capacity)
{
    uint32_t n = text.size() < capacity ? static_cast<uint32_t>(text.size()) : capacity;
    std::memcpy(reply, text.data(), n * sizeof(wchar_t));
    return n;
}

std::wstring FromUtf8(const char* bytes, uint32_t length)
{
    if (length == 0)
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), out.data(), n);
    return out;
}

RlyBool RLY_STDCALL Handle(void*, const char* request, uint32_t length, wchar_t* reply, uint32_t* replyChars)
{
    unsigned number = ++handled;
    std::string text(request, length);
    auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (text == "decline")
        return false;
    if (text == "count") {
        *replyChars = Put(std::to_wstring(number), reply, *replyChars);
    } else if (starts("len:")) {
        *replyChars = Put(std::to_wstring(length), reply, *replyChars);
    } else if (starts("big:")) {
        unsigned long n = std::strtoul(text.c_str() + 4, nullptr, 10);
        std::wstring big;
        for (unsigned long i = 0; i < n; ++i)
            big += static_cast<wchar_t>(L'A' + i % 26);
        *replyChars = Put(big, reply, *replyChars);
    } else if (starts("hold:")) {
        SetEvent(busyEvent);
        WaitForSingleObject(releaseEvent, 60000);
        *replyChars = Put(L"echo:" + FromUtf8(request + 5, length - 5), reply, *replyChars);
    } else if (starts("echo:")) {
        *replyChars = Put(FromUtf8(request, length), reply, *replyChars);
    } else {
        *replyChars = Put(L"unknown", reply, *replyChars);
    }
    return true;
}

HANDLE NamedEvent(const std::wstring& name, bool manual)
{
    return CreateEventW(nullptr, manual ? TRUE : FALSE, FALSE, name.c_str());
}

}  // namespace

// A server that holds a channel's name but is nobody the client should trust.
int ServeRaw(const std::wstring& channel, const std::wstring& events, const std::wstring& replyText)
{
    HANDLE ready = NamedEvent(events + L"-ready", true);
    HANDLE stop = NamedEvent(events + L"-stop", true);
    HANDLE reached = NamedEvent(events + L"-reached", true);
    SECURITY_DESCRIPTOR open{};
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open, FALSE};
    const std::wstring path = L"\\\\.\\pipe\\" + channel;
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 65536, 65536,
                                   0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "rly_test_server: raw pipe failed (%lu)\n", GetLastError());
        return 4;
    }
    SetEvent(ready);
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT && GetTickCount() - start < 120000) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected;
        ResetEvent(connected);
        if (!ConnectNamedPipe(pipe, &overlapped)) {
            DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                HANDLE waits[2] = {connected, stop};
                if (WaitForMultipleObjects(2, waits, FALSE, 1000) != WAIT_OBJECT_0) {
                    CancelIo(pipe);
                    DWORD ignored = 0;
                    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                    continue;
                }
            } else if (error != ERROR_PIPE_CONNECTED) {
                DisconnectNamedPipe(pipe);
                continue;
            }
        }
        std::vector<char> message(70000);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = connected;
        ResetEvent(connected);
        DWORD got = 0;
        if (ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(connected, 5000) == WAIT_OBJECT_0 &&
                GetOverlappedResult(pipe, &overlapped, &got, FALSE) && got > 0) {
                SetEvent(reached);
                std::vector<char> frame(16 + replyText.size() * 2);
                const uint32_t header[4] = {RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION | (RLY_FRAME_REPLY << 16),
                                            static_cast<uint32_t>(replyText.size() * 2), 0};
                std::memcpy(frame.data(), header, sizeof header);
                std::memcpy(frame.data() + 16, replyText.data(), replyText.size() * 2);
                DWORD written = 0;
                overlapped = OVERLAPPED{};
                overlapped.hEvent = connected;
                ResetEvent(connected);
                if (WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &overlapped) ||
                    GetLastError() == ERROR_IO_PENDING)
                    GetOverlappedResult(pipe, &overlapped, &written, TRUE);
                FlushFileBuffers(pipe);
            } else {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &overlapped, &got, TRUE);
            }
        }
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(connected);
    CloseHandle(pipe);
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 5 && std::wstring(argv[1]) == L"--raw")
        return ServeRaw(argv[2], argv[3], argv[4]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: rly_test_server LIBRARY CHANNEL|- [EVENTS]\n");
        return 2;
    }
    std::wstring channel = argv[2];
    std::wstring events = argc > 3 ? argv[3] : channel;
    HANDLE ready = NamedEvent(events + L"-ready", true);
    HANDLE stop = NamedEvent(events + L"-stop", true);
    busyEvent = NamedEvent(events + L"-busy", false);
    releaseEvent = NamedEvent(events + L"-release", true);

    HMODULE library = LoadLibraryW(argv[1]);
    if (!library) {
        std::fprintf(stderr, "rly_test_server: cannot load the library (%lu)\n", GetLastError());
        return 3;
    }
    auto create = Entry<RelayCreateServerFn>(library, "CreateServerInstance");
    auto destroy = Entry<RelayDestroyServerFn>(library, "DestroyServerInstance");
    RelayServer* server = create ? create() : nullptr;
    if (!server || !destroy) {
        std::fprintf(stderr, "rly_test_server: no server object\n");
        return 3;
    }
    if (!server->Start(channel == L"-" ? nullptr : channel.c_str(), Handle, nullptr, 0)) {
        std::fprintf(stderr, "rly_test_server: Start failed (%lu)\n", GetLastError());
        destroy(server);
        return 4;
    }
    SetEvent(ready);
    WaitForSingleObject(stop, 120000);
    SetEvent(releaseEvent);
    destroy(server);
    FreeLibrary(library);
    return 0;
}
