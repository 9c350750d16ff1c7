// A server process for the client/server tests. It serves one channel
// through the library until its stop event is set (or two minutes pass,
// so that it never outlives a failed test for long).
//
//   rly_test_server.exe LIBRARY CHANNEL|-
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

int wmain(int argc, wchar_t** argv)
{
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
