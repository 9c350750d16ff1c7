// Cases 4 and 5: one SendRequest round trip against a bare named-pipe
// ping-pong of the same sizes, and a whole remote check through the
// module's export against an in-process server with an instant answer.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "Cases.h"
#include "CorvidRemoteModule.h"
#include "Harness.h"
#include "RelayIpc.h"
#include "sys/Process.h"
#include "win/SystemLibrary.h"
#include "win/Thread.h"

namespace bench {
namespace {

// The size of the request in cases 4 and 4b. The library's client and the bare pipe client both
// send this many bytes, which is what makes their times comparable.
constexpr size_t kRequestBytes = 100;

template <class Fn>
Fn Proc(HMODULE module, const char* name)
{
    return win::Export<Fn>(module, name);
}
// In bytes, not characters: wchar_t has two bytes on Windows, so the handlers that fill a wchar_t
// buffer write 4096 / 2 = 2048 characters, while the bare servers send 4096 chars.
constexpr size_t kReplyBytes = 4096;

// The library's handle and its four factory functions, shared by the cases through Ipc(). The
// library is not unloaded here, so clients and servers can still be destroyed late, for instance
// by a destructor at the end of a case.
struct Library {
    HMODULE handle = nullptr;
    RelayCreateClientFn createClient = nullptr;
    RelayDestroyClientFn destroyClient = nullptr;
    RelayCreateServerFn createServer = nullptr;
    RelayDestroyServerFn destroyServer = nullptr;

    bool Load(const std::wstring& path)
    {
        handle = LoadLibraryW(path.c_str());
        if (handle == nullptr)
            return false;
        // The exports are stored first and tested together at the end, so Load reports success
        // only when all four were found.
        createClient = Proc<RelayCreateClientFn>(handle, "CreateClientInstance");
        destroyClient = Proc<RelayDestroyClientFn>(handle, "DestroyClientInstance");
        createServer = Proc<RelayCreateServerFn>(handle, "CreateServerInstance");
        destroyServer = Proc<RelayDestroyServerFn>(handle, "DestroyServerInstance");
        return createClient && destroyClient && createServer && destroyServer;
    }
};

// The one Library of the process, made on the first call. Server and the cases reach the factory
// functions through it, so it has to be loaded before a Server is constructed.
Library& Ipc()
{
    static Library library;
    return library;
}

// The process id keeps two benchmarks running at once from meeting on one channel: process 1234
// turns the stem CorvidBenchIpc into CorvidBenchIpc1234. Within one process the stems themselves
// must differ.
std::wstring UniqueName(const wchar_t* stem)
{
    return std::wstring(stem) + std::to_wstring(GetCurrentProcessId());
}

// --- The library's own server and client -----------------------------------

// When the last request reached a server's handler.
std::atomic<double> ipcArrival{0.0};
// Set by BarePipeServer::Answer as soon as it has read a request, and subtracted from by
// RunIpcCases to split a round trip. Atomic because the server's thread writes it while the case's
// thread reads it.
std::atomic<double> bareArrival{0.0};
// Nanoseconds the last answer was really held back. It is written only by a server with a non-zero
// holdMs; the slow-agent case clears it before each round trip.
std::atomic<double> bareHeld{0.0};

// Handler of cases 4 and 4b. It ignores the request and fills the reply with 2048 characters, so
// the time measured is that of the transport. The arrival time is taken before the reply is
// filled, to keep the filling out of the inbound share.
RlyBool RLY_STDCALL FourKilobytes(void*, const char*, uint32_t, wchar_t* reply, uint32_t* replyChars)
{
    ipcArrival = NowNs();
    const uint32_t chars = kReplyBytes / sizeof(wchar_t);
    // On entry replyChars holds the room in the buffer and on return the length used, both in
    // characters; a buffer that is too small is refused before anything is written.
    if (*replyChars < chars)
        return false;
    wmemset(reply, L'r', chars);
    *replyChars = chars;
    return true;
}

// Owns one server object of the library for the length of a scope. Copying is deleted because two
// owners would destroy the same server twice.
class Server {
public:
    Server() : server_(Ipc().createServer()) {}
    ~Server()
    {
        if (server_ != nullptr)
            Ipc().destroyServer(server_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    bool Start(const std::wstring& channel, RelayRequestHandler handler, void* context)
    {
        // A null object from createServer is not reported by the constructor; it shows up here as
        // a failed start, so callers have a single result to test.
        return server_ != nullptr && server_->Start(channel.c_str(), handler, context, 0);
    }

private:
    RelayServer* server_;
};

// --- The bare ping-pong ----------------------------------------------------

// One connection per round trip, as SendRequest makes: the server keeps the
// next instance ready before it answers the connected one.
class BarePipeServer {
public:
    // With threadPerConnection each connection is answered on a thread of
    // its own, as the library's server does.
    // With holdMs each answer waits that long first (Sleep), as a slow
    // agent's does; how long it really waited is in bareHeld.
    BarePipeServer(std::wstring path, bool threadPerConnection, DWORD holdMs = 0)
        : path_(std::move(path)), perConnection_(threadPerConnection), holdMs_(holdMs)
    {
    }
    ~BarePipeServer() { Stop(); }
    BarePipeServer(const BarePipeServer&) = delete;
    BarePipeServer& operator=(const BarePipeServer&) = delete;

    // The first pipe instance is made on the caller's thread. A failure can thus be returned to
    // the caller, and a client may connect as soon as Start returns, even if the new thread has
    // not run yet.
    bool Start()
    {
        HANDLE first = NewInstance();
        if (first == INVALID_HANDLE_VALUE)
            return false;
        thread_ = win::Thread([this, first] { Serve(first); });
        return true;
    }

    void Stop()
    {
        // Covers a server that was never started and a second call, since the destructor calls
        // Stop as well.
        if (!thread_.joinable())
            return;
        // The flag has to be set before the wake-up connection is made. In the other order the
        // server could take that connection, still see stop_ as false and go back to waiting, and
        // the join below would not return.
        stop_ = true;
        // A last connection wakes the server up if it is waiting.
        HANDLE pipe = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
        thread_.join();
    }

private:
    HANDLE NewInstance()
    {
        return CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    }

    // Serves one connection: reads one message, waits holdMs if that is not 0, writes the reply
    // and stays until the client is gone. The request buffer is overwritten by the second read,
    // which is harmless because its content is not used.
    static void Answer(HANDLE pipe, std::vector<char>& request, const std::vector<char>& reply, DWORD holdMs)
    {
        DWORD got = 0;
        if (ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &got, nullptr)) {
            bareArrival = NowNs();
            if (holdMs != 0) {
                // Sleep may last longer than asked, so the real wait is measured; the slow-agent
                // case subtracts this value rather than the nominal 2000 ms.
                const double start = NowNs();
                Sleep(holdMs);
                bareHeld = NowNs() - start;
            }
            DWORD put = 0;
            WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr);
            // Wait for the client to close its end.
            ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &got, nullptr);
        }
    }

    // The server's loop, on the thread made by Start. It owns the instance it is given: each pass
    // waits for a client on it, creates its successor, answers, closes it and moves on to the
    // successor.
    void Serve(HANDLE pipe)
    {
        std::vector<char> request(65536);
        const std::vector<char> reply(kReplyBytes, 'r');
        while (!stop_) {
            // A client may connect between the creation of the instance and this call.
            // ConnectNamedPipe then returns 0 with ERROR_PIPE_CONNECTED, which is a good
            // connection and not a failure.
            const BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            // Made before the answer so that the pipe name keeps existing while this connection is
            // served and closed. BareRoundTrip retries only on ERROR_PIPE_BUSY; a name without an
            // instance would give it another error and fail the round trip.
            HANDLE next = NewInstance();
            // The connection made by Stop arrives here with stop_ already set and is dropped
            // without an answer.
            if (connected && !stop_) {
                if (perConnection_) {
                    // The thread is joined at once, so connections are still served one after
                    // another; what this variant adds is the price of a new thread and its buffer.
                    // The join is also what allows reply to be captured by reference.
                    win::Thread([this, pipe, &reply] {
                        std::vector<char> buffer(65536);
                        Answer(pipe, buffer, reply, holdMs_);
                    }).join();
                } else {
                    Answer(pipe, request, reply, holdMs_);
                }
            }
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            pipe = next;
            if (pipe == INVALID_HANDLE_VALUE)
                return;
        }
        // When the loop ends through stop_, pipe is the spare instance made during the last pass,
        // which no client has been served on; it still has to be closed.
        CloseHandle(pipe);
    }

    std::wstring path_;
    bool perConnection_;
    DWORD holdMs_;
    win::Thread thread_;
    std::atomic<bool> stop_{false};
};

// The client's half of the ping-pong: connect, send kRequestBytes, read one message, close. True
// only if the answer is exactly kReplyBytes long. The request must hold at least kRequestBytes,
// and reply must already be sized to take the whole message.
bool BareRoundTrip(const std::wstring& path, const char* request, std::vector<char>& reply)
{
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Busy means that the instances which exist are taken. WaitNamedPipeW waits up to 100 ms for
    // one to come free, but another client may grab it first, so the open is tried again. Any
    // other error ends the loop at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY)
            break;
        WaitNamedPipeW(path.c_str(), 100);
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    // A client handle starts in byte-read mode, whatever the type of the pipe. Message mode makes
    // one ReadFile return one whole reply.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD put = 0;
    DWORD got = 0;
    const bool ok = WriteFile(pipe, request, kRequestBytes, &put, nullptr) &&
                    ReadFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &got, nullptr) &&
                    got == kReplyBytes;
    CloseHandle(pipe);
    return ok;
}

// --- Case 5: the instant agent ---------------------------------------------

struct CheckServerState {
    std::atomic<int> level{1};
    std::atomic<double> checkArrival{0.0};
    std::atomic<long> checks{0};
    std::atomic<long> progressQueries{0};
};

// Looks for the text of a JSON member in the raw request instead of parsing it, which keeps the
// agent's own time small. The spelling has to match exactly, with no blank after the colon. The
// length is used, so the request need not end in a zero.
bool HasRequest(const char* request, uint32_t length, const char* member)
{
    return std::search(request, request + length, member, member + std::strlen(member)) != request + length;
}

// Puts a handler's reply text into the server's buffer.
RlyBool Answer(const std::wstring& text, wchar_t* reply, uint32_t* replyChars)
{
    // The size is compared in characters. The reply is copied without a terminating zero; its
    // length goes back through replyChars.
    if (text.size() > *replyChars)
        return false;
    wmemcpy(reply, text.data(), text.size());
    *replyChars = static_cast<uint32_t>(text.size());
    return true;
}

// Answers a check with a 4 KB reply carrying the level of this iteration,
// and a progress query with 100, so that the module's poller ends.
RlyBool RLY_STDCALL InstantAgent(void* context, const char* request, uint32_t length, wchar_t* reply,
                                 uint32_t* replyChars)
{
    auto* state = static_cast<CheckServerState*>(context);
    std::wstring text;
    // Progress queries are told apart from checks by the number in ModuleRequest. They are counted
    // separately, so that case 5 can report both.
    if (HasRequest(request, length, "\"ModuleRequest\":5")) {
        state->progressQueries++;
        text = L"[{\"ModuleRequest\":5,\"ResultLevel\":100}]";
    } else if (HasRequest(request, length, "\"ModuleRequest\":1")) {
        // Taken before the reply is built, so that the time until the agent has the request does
        // not include the work of answering it.
        state->checkArrival = NowNs();
        state->checks++;
        text = L"[{\"ModuleRequest\":1,\"ResultLevel\":" + std::to_wstring(state->level.load()) +
               L",\"ResultText\":\"Bench check\",\"ResultDetails\":\"";
        // Leaves room for the three closing characters: 4096 / 2 - 3 = 2045 characters are filled
        // up with 'd', and the closing quote, brace and bracket bring the text to 2048 characters,
        // which is 4096 bytes.
        const size_t end = kReplyBytes / sizeof(wchar_t) - 3;
        if (text.size() < end)
            text.append(end - text.size(), L'd');
        text += L"\"}]";
    } else {
        text = L"[{\"ModuleRequest\":0}]";
    }
    return Answer(text, reply, replyChars);
}

CorvidBool CORVID_STDCALL KeepGoing(void*, const double*, const wchar_t*, int)
{
    return true;
}

// Returns at once, so the cases that start a thread on it measure the creation and the end of the
// thread and no work in between.
DWORD WINAPI NoWork(void*)
{
    return 0;
}

// What single system calls cost in this process, for reading the gaps:
// the library or the module makes each of them once per request.
using Costs = std::vector<std::pair<std::string, double>>;

// Measured twice, by case 4 before the module is loaded and by case 5 with it loaded. The two
// lists are matched by index when printed, so the entries must come in the same order and number
// on both calls. Most use 7 runs of 10 ms instead of the configured values, to keep this side
// table quick.
Costs SystemCallCosts(const Paths& paths)
{
    Costs costs;
    costs.emplace_back("GetComputerNameExW x 3 (NetBIOS, DNS host, DNS full)", TimeOp([] {
        for (auto format : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
            wchar_t name[256];
            // Has to be set again for each format: GetComputerNameExW takes the room in the buffer
            // from it and stores the length of the name in it.
            DWORD size = 256;
            Keep(GetComputerNameExW(format, name, &size));
        }
    }, 7, 10));
    const std::wstring candidates[] = {paths.suite + L"\\modules\\CorvidRemote\\install.cfg",
                                       paths.suite + L"\\modules\\install.cfg",
                                       paths.suite + L"\\modules\\common\\install.cfg"};
    costs.emplace_back("GetFileAttributesW x 3 (missing install.cfg candidates)", TimeOp([&] {
        for (const std::wstring& c : candidates)
            Keep(GetFileAttributesW(c.c_str()));
    }, 7, 10));
    costs.emplace_back("GetPrivateProfileStringW (missing file)", TimeOp([&] {
        wchar_t value[256];
        Keep(GetPrivateProfileStringW(L"ipc", L"ServiceChannelName", L"", value, 256, candidates[0].c_str()));
    }, 7, 10));
    costs.emplace_back("CreateEventW + CloseHandle", TimeOp([] {
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(e);
    }, 7, 10));
    costs.emplace_back("OpenProcessToken + GetTokenInformation(TokenElevation)", TimeOp([] {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            TOKEN_ELEVATION elevation{};
            DWORD size = 0;
            Keep(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
            CloseHandle(token);
        }
    }, 7, 10));
    // How the module asks for the platform version before every remote run.
    costs.emplace_back("LoadLibraryW(netapi32) + NetWkstaGetInfo(100) + FreeLibrary", TimeOp([] {
        using GetInfoFn = DWORD(WINAPI*)(wchar_t*, DWORD, BYTE**);
        using FreeFn = DWORD(WINAPI*)(void*);
        // Loaded and freed within the operation. Unless something else in the process holds
        // netapi32.dll, each call therefore pays for a full load, which is part of the cost to be
        // shown.
        HMODULE netapi = LoadLibraryW(L"netapi32.dll");
        if (netapi == nullptr)
            return;
        auto getInfo = Proc<GetInfoFn>(netapi, "NetWkstaGetInfo");
        auto freeBuffer = Proc<FreeFn>(netapi, "NetApiBufferFree");
        BYTE* buffer = nullptr;
        // NetWkstaGetInfo allocates the buffer and the caller must release it with
        // NetApiBufferFree; without that, the timing loop would leak one buffer per call. The null
        // server name means this computer.
        if (getInfo && freeBuffer && getInfo(nullptr, 100, &buffer) == 0 && buffer)
            freeBuffer(buffer);
        FreeLibrary(netapi);
    }, 7, 20));
    // Before each run on the suite's own channel the module looks for the
    // agent's process by name (not on the explicit channel measured here).
    costs.emplace_back("sys::IsProcessRunning(Vigilo.exe): a process snapshot", TimeOp([] {
        Keep(sys::IsProcessRunning(KxOSAL::KxString(L"Vigilo.exe"), KxOSAL::KxString(), false, nullptr));
    }, 7, 10));
    costs.emplace_back("CreateThread + wait for its end", TimeOp([] {
        HANDLE t = CreateThread(nullptr, 0, NoWork, nullptr, 0, nullptr);
        // The wait is part of the figure, so that it covers the thread's whole life and threads do
        // not pile up from one call to the next.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }, 7, 10));
    // Sleep(1) can take noticeably longer than 1 ms, depending on the system's timer; the row
    // shows what it comes to on this machine.
    costs.emplace_back("Sleep(1)", TimeOp([] { Sleep(1); }, 7, 20));
    return costs;
}

// The suite's module and the exports the check cases call; false, with the
// reason printed, when it cannot be used.
bool LoadModule(const Paths& paths, ModuleApi& api)
{
    if (Ipc().handle == nullptr) {
        std::printf("skipped: rly_ipc32.dll is not loaded\n\n");
        return false;
    }
    const std::wstring modulePath = paths.suite + L"\\modules\\CorvidRemote\\CorvidRemoteModule.dll";
    api.handle = LoadLibraryW(modulePath.c_str());
    if (api.handle == nullptr) {
        std::printf("skipped: the module could not be loaded (error %lu)\n\n", GetLastError());
        return false;
    }
    api.create = Proc<CorvidCreateInstanceFn>(api.handle, "CreateInstanceOfModule");
    api.destroy = Proc<CorvidDestroyInstanceFn>(api.handle, "DestroyInstanceOfModule");
    api.execute = Proc<CorvidExecuteCheckFn>(api.handle, "ExecuteCheckOfModule");
    api.level = Proc<CorvidGetResultLevelFn>(api.handle, "GetResultLevelOfModule");
    api.setProgress = Proc<CorvidSetProgressCallbackFn>(api.handle, "SetProgressCallbackOfModule");
    if (!api.create || !api.destroy || !api.execute || !api.level || !api.setProgress) {
        std::printf("skipped: the module lacks an export\n\n");
        return false;
    }
    return true;
}

// The module, an agent served in this process on a channel of its own, and
// an instance of the module.
struct CheckSetup {
    ModuleApi api;
    Server server;
    std::wstring target;
    // Not released by this struct: the case that called Start destroys the instance through
    // api.destroy when it has finished its measurements.
    CorvidModule* module = nullptr;

    bool Start(const Paths& paths, const wchar_t* stem, RelayRequestHandler handler, void* state, const char* agent)
    {
        if (!LoadModule(paths, api))
            return false;
        const std::wstring channel = UniqueName(stem);
        // The agent is started before the module object is made, so it is already listening when
        // the first check is sent.
        if (!server.Start(channel, handler, state)) {
            std::printf("skipped: %s did not start (error %lu)\n\n", agent, GetLastError());
            return false;
        }
        // A dot for this computer, a backslash and the channel: the same form of target that case
        // 4 gives to SendRequest.
        target = L".\\" + channel;
        module = api.create();
        if (module == nullptr)
            std::printf("skipped: no module object\n\n");
        return module != nullptr;
    }
};

// Carries the first measurement of SystemCallCosts from case 4 to case 5. It stays empty if case 4
// stopped early, and case 5 then prints "-" in that column.
Costs& CostsBeforeModule()
{
    static Costs costs;
    return costs;
}

}  // namespace

bool LoadIpcLibrary(const Paths& paths)
{
    // Several cases call this; once a handle is there, later calls return without loading again.
    return Ipc().handle != nullptr || Ipc().Load(paths.suite + L"\\modules\\common\\rly_ipc32.dll");
}

// Times three kinds of round trip in alternation, then splits 200 single trips into the way in and
// the rest. The median of the bare ping-pong is returned because cases 5 and 6 express their times
// as multiples of it.
double RunIpcCases(const Paths& paths)
{
    std::printf("## 4. IPC round trip (100 bytes out, 4 KB back)\n\n");
    if (!LoadIpcLibrary(paths)) {
        std::printf("rly_ipc32.dll could not be loaded from the suite (error %lu)\n\n", GetLastError());
        return 0.0;
    }
    const std::wstring channel = UniqueName(L"CorvidBenchIpc");
    Server server;
    if (!server.Start(channel, FourKilobytes, nullptr)) {
        std::printf("the library's server did not start (error %lu)\n\n", GetLastError());
        return 0.0;
    }
    const std::wstring barePath = L"\\\\.\\pipe\\" + UniqueName(L"CorvidBenchBare");
    BarePipeServer bare(barePath, false);
    const std::wstring threadedPath = L"\\\\.\\pipe\\" + UniqueName(L"CorvidBenchThreaded");
    BarePipeServer threaded(threadedPath, true);
    if (!bare.Start() || !threaded.Start()) {
        std::printf("the bare pipe servers did not start (error %lu)\n\n", GetLastError());
        return 0.0;
    }

    RelayClient* client = Ipc().createClient();
    const std::wstring target = L".\\" + channel;
    const std::string request(kRequestBytes, 'q');
    // One character more than the reply needs: 2049 characters, or 4098 bytes. SendRequest takes
    // and returns this size in bytes, unlike the handler, which counts in characters.
    std::vector<wchar_t> reply(kReplyBytes / sizeof(wchar_t) + 1);
    std::vector<char> bareReply(65536);
    // One failed round trip is enough to set this, and it is not cleared again. The loops run on
    // this thread, so a plain bool will do.
    bool failed = false;
    std::vector<Loop> loops;
    loops.push_back(LoopOf([&] {
        // Set anew for each call because SendRequest replaces it with the length of the reply; the
        // next call would otherwise start with that as its room.
        uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
        if (!client->SendRequest(target.c_str(), request.data(), kRequestBytes, reply.data(), &size, -1) ||
            size != kReplyBytes)
            failed = true;
    }));
    loops.push_back(LoopOf([&] {
        if (!BareRoundTrip(barePath, request.data(), bareReply))
            failed = true;
    }));
    loops.push_back(LoopOf([&] {
        if (!BareRoundTrip(threadedPath, request.data(), bareReply))
            failed = true;
    }));
    // The medians come back in the order in which the loops were added: library, bare, bare with a
    // thread per connection.
    const std::vector<double> medians = TimeTogether(std::move(loops));
    const double tIpc = medians[0];
    const double tBare = medians[1];
    const double tThreaded = medians[2];
    // The same round trips one by one: how long until the server's handler
    // has the request, and the rest (answer, reply, close).
    std::vector<double> ipcIn, ipcAll, bareIn, bareAll;
    for (int i = 0; i < 200; ++i) {
        uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
        double start = NowNs();
        client->SendRequest(target.c_str(), request.data(), kRequestBytes, reply.data(), &size, -1);
        double end = NowNs();
        // The handler stores the arrival before it fills the reply, so once SendRequest has
        // returned with that reply, the value belongs to this round trip and not to the one
        // before.
        ipcIn.push_back(ipcArrival.load() - start);
        ipcAll.push_back(end - start);
        start = NowNs();
        BareRoundTrip(barePath, request.data(), bareReply);
        end = NowNs();
        bareIn.push_back(bareArrival.load() - start);
        bareAll.push_back(end - start);
    }
    Ipc().destroyClient(client);
    Header({"round trip", "time", "ratio to bare pipe (target <= 1.3x)", "until the server has the request",
            "the rest"});
    Row({"SendRequest (rly_ipc32.dll client and server)", FormatTime(tIpc), FormatRatio(tIpc, tBare),
         FormatTime(Median(ipcIn)), FormatTime(Median(ipcAll) - Median(ipcIn))});
    Row({"bare named-pipe ping-pong", FormatTime(tBare), "1.00x", FormatTime(Median(bareIn)),
         FormatTime(Median(bareAll) - Median(bareIn))});
    Row({"bare ping-pong, server answers on a new thread per connection", FormatTime(tThreaded),
         FormatRatio(tThreaded, tBare), "-", "-"});
    if (failed)
        std::printf("\nSOME ROUND TRIPS FAILED: the figures are not valid\n");
    std::printf("\nBoth connect per round trip (SendRequest opens a connection for every request), send one\n"
                "message and read one message; both servers run in this process on threads of their own.\n"
                "SendRequest's frames add a 16-byte header each way.\n\n");
    // Has to happen here, before case 5 loads the module, since these figures fill the column
    // headed "before the module is loaded".
    CostsBeforeModule() = SystemCallCosts(paths);
    // Zero tells the caller that there is no valid yardstick, even though the table has been
    // printed.
    return failed ? 0.0 : tBare;
}

// Runs checks through the module with a progress callback, without one, and on the suite's own
// channel. Then it times the bare exchange without the module and the single system calls, so that
// the difference between a check and a pipe round trip can be broken down.
void RunCheckCase(const Paths& paths, double bareNs)
{
    std::printf("## 5. A whole remote check through ExecuteCheckOfModule\n\n");
    CheckServerState state;
    CheckSetup setup;
    if (!setup.Start(paths, L"CorvidBenchAgent", InstantAgent, &state, "the instant agent"))
        return;
    ModuleApi& api = setup.api;
    const std::wstring& target = setup.target;
    CorvidModule* module = setup.module;

    // A watcher spins on the result level from another thread: the moment
    // this iteration's level shows is when the check's answer is stored,
    // before the module waits for its progress poller.
    std::atomic<int> expected{0};
    std::atomic<double> storedAt{0.0};
    std::atomic<bool> quit{false};
    win::Thread watcher([&] {
        // Spins rather than sleeps, because a sleep would blur a time measured in microseconds. An
        // expected level of 0 means that no check is being watched, and a non-zero storedAt that
        // this check's moment has already been caught.
        while (!quit) {
            const int want = expected.load();
            if (want != 0 && storedAt.load() == 0.0 && static_cast<int>(api.level(module)) == want)
                storedAt = NowNs();
            else
                YieldProcessor();
        }
    });

    struct Sample {
        double total;
        double stored;
        double arrival;  // the instant agent has the check request
    };
    auto runChecks = [&](int count, bool withCallback, const std::wstring& runTarget) {
        api.setProgress(module, withCallback ? KeepGoing : nullptr, nullptr);
        std::vector<double> totals, stored, arrivals;
        for (int i = 0; i < count; ++i) {
            const int level = 2 + (i % 90);
            // Different from the stored one, so the watcher sees the change.
            const int current = static_cast<int>(api.level(module));
            // Suppose the module still holds 2. For i = 0 the level would be 2 again, so 3 is
            // sent; for i = 1 it would be 3, which is now the stored one, so 4 is sent.
            const int use = level == current ? level + 1 : level;
            state.level = use;
            // Cleared while expected is still 0, and the level is given to the agent first. Once
            // expected is set, the watcher can stamp the new level as soon as it appears.
            storedAt = 0.0;
            expected = use;
            const double start = NowNs();
            api.execute(module, runTarget.c_str(), static_cast<int>(runTarget.size()), 0);
            // Taken before the wait for the watcher, so the wait of at most 50 ms does not count
            // towards the call.
            const double end = NowNs();
            // The level is stored by now: the watcher's next look sees it,
            // if its last one came too early.
            while (storedAt.load() == 0.0 && NowNs() - end < 50e6)
                YieldProcessor();
            expected = 0;
            totals.push_back(end - start);
            const double at = storedAt.load();
            if (at > 0.0)
                stored.push_back(at - start);
            arrivals.push_back(state.checkArrival.load() - start);
        }
        // One check the watcher missed makes the whole stored figure -1, printed as "not seen",
        // instead of a median over fewer checks than the other columns.
        return Sample{Median(totals), stored.size() == totals.size() ? Median(stored) : -1.0, Median(arrivals)};
    };

    // Read before the warm-up check, which is why the expected number printed at the end has a +
    // 1. The progress counter is read after the warm-up, so that count covers the measured runs
    // alone.
    const long checksBefore = state.checks;
    runChecks(1, true, target);  // loads the client library and starts the poller thread once
    const int count = Config().checks;
    const long progressBefore = state.progressQueries;
    const Sample with = runChecks(count, true, target);
    const long progress = state.progressQueries - progressBefore;
    const Sample without = runChecks(count, false, target);
    // The suite's own channel, as a host that gives no target runs it: the
    // instant agent serves the channel install.cfg names as well.
    wchar_t configured[256] = {};
    GetPrivateProfileStringW(L"ipc", L"ServiceChannelName", L"", configured, 256,
                             (paths.suite + L"\\install.cfg").c_str());
    Server suiteServer;
    const bool suiteServed = configured[0] != L'\0' && suiteServer.Start(configured, InstantAgent, &state);
    // An empty target makes the module find its channel itself. If install.cfg names none, or the
    // server cannot start on it, the negative times turn into "not measured" and "n/a" in the
    // table.
    const Sample onSuite = suiteServed ? runChecks(count, false, std::wstring()) : Sample{-1.0, -1.0, -1.0};
    // Read before the direct SendRequest timings below: they reach the same agent with the same
    // kind of request and would be counted as checks.
    const long checks = state.checks - checksBefore;
    // The watcher calls api.level on the module object, so it has to be joined before api.destroy
    // further down.
    quit = true;
    watcher.join();

    // The exchange the check makes, without the module around it.
    RelayClient* client = Ipc().createClient();
    // Contains "ModuleRequest":1, so the instant agent takes it for a check and answers with the
    // same 4 KB reply as it gives the module.
    const std::string request =
        "{\"Check\":-1,\"ModuleIdentificator\":\"{6F1C2A4E-93B7-4D0A-8E51-2C7F0B9D3A10}\",\"ModuleRequest\":1}";
    std::vector<wchar_t> reply(4097);
    const double tSend = TimeOp([&] {
        uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
        Keep(client->SendRequest(target.c_str(), request.data(), static_cast<uint32_t>(request.size()), reply.data(),
                                 &size, -1));
    }, 7, 20);
    // The module's pattern without the module: its progress thread is
    // started (suspended, resumed, SwitchToThread, Sleep(1)) right before
    // the request.
    const double tThreadSend = TimeOp([&] {
        HANDLE t = CreateThread(nullptr, 0, NoWork, nullptr, CREATE_SUSPENDED, nullptr);
        ResumeThread(t);
        SwitchToThread();
        Sleep(1);
        uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
        Keep(client->SendRequest(target.c_str(), request.data(), static_cast<uint32_t>(request.size()), reply.data(),
                                 &size, -1));
        // The thread has long returned by then in the usual case, but its end and the closing of
        // its handle belong to the pattern being timed. Closing the handle also keeps the loop
        // from using up handles.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }, 7, 40);
    Ipc().destroyClient(client);
    // Measured before the instance is destroyed, to match the column "with the module loaded".
    const Costs after = SystemCallCosts(paths);
    api.destroy(module);

    Header({"check", "time", "ratio to bare pipe round trip (whole call: target <= 2x, <= 4x with a callback)"});
    Row({"until its answer is stored (after the poller's last query)",
         with.stored < 0 ? "not seen" : FormatTime(with.stored),
         with.stored < 0 ? "n/a" : FormatRatio(with.stored, bareNs)});
    Row({"of which: until the agent has the check request", FormatTime(with.arrival), FormatRatio(with.arrival, bareNs)});
    Row({"whole call, progress callback set (poller queries progress)", FormatTime(with.total),
         FormatRatio(with.total, bareNs)});
    Row({"until its answer is stored, no progress callback",
         without.stored < 0 ? "not seen" : FormatTime(without.stored),
         without.stored < 0 ? "n/a" : FormatRatio(without.stored, bareNs)});
    Row({"whole call, no progress callback", FormatTime(without.total), FormatRatio(without.total, bareNs)});
    Row({"whole call on the suite's channel (no target), no progress callback",
         onSuite.total < 0 ? "not measured" : FormatTime(onSuite.total),
         onSuite.total < 0 ? "n/a" : FormatRatio(onSuite.total, bareNs)});
    Row({"the check's SendRequest alone, module loaded", FormatTime(tSend), FormatRatio(tSend, bareNs)});
    Row({"a thread started + Sleep(1) + that SendRequest, no module (the old poller's pattern)",
         FormatTime(tThreadSend),
         FormatRatio(tThreadSend, bareNs)});
    Row({"bare named-pipe round trip (case 4)", FormatTime(bareNs), "1.00x"});
    // With the default of 7 checks, 3 * 7 + 1 = 22 check requests are expected, or 2 * 7 + 1 = 15
    // if the suite's channel was not served. A different number answered means that checks were
    // lost or repeated.
    std::printf("\nMedians of %d checks each. Check requests answered: %ld (expected %d); progress queries\n"
                "answered in the runs with a callback: %ld. The instant agent is a rly_ipc32.dll server in\n"
                "this process on a channel of its own, reached with the target \".\\\\<channel>\", and on the\n"
                "channel install.cfg names for the row without a target; its check reply is 4 KB, its\n"
                "progress reply says 100.\n\n",
                count, checks, (suiteServed ? 3 : 2) * count + 1, progress);

    std::printf("### Single system calls under this Wine (for reading the gaps)\n\n");
    const Costs& before = CostsBeforeModule();
    Header({"call", "before the module is loaded", "with the module loaded"});
    for (size_t i = 0; i < after.size(); ++i)
        Row({after[i].first, i < before.size() ? FormatTime(before[i].second) : "-", FormatTime(after[i].second)});
    std::printf("\n");
}

// --- Case 6: a check whose agent takes 2 s --------------------------------

namespace {

// Used for the agent's sleep, for the progress it reports and for the held bare pipe, so the three
// stay in step when it is changed.
constexpr DWORD kSlowCheckMs = 2000;

// A progress query can be handled while the check's handler is still asleep on another thread; the
// atomics are how the query sees the check's start and whether it is still running.
struct SlowAgentState {
    std::atomic<double> checkStart{0.0};
    std::atomic<double> held{0.0};  // how long the last check was really held
    std::atomic<int> inFlight{0};
    std::atomic<long> progressQueries{0};
};

// Holds a check for 2 s; a progress query gets the share of those 2 s that
// has passed, 100 once no check is in flight.
RlyBool RLY_STDCALL TwoSecondAgent(void* context, const char* request, uint32_t length, wchar_t* reply,
                                   uint32_t* replyChars)
{
    auto* state = static_cast<SlowAgentState*>(context);
    std::wstring text;
    if (HasRequest(request, length, "\"ModuleRequest\":5")) {
        state->progressQueries++;
        int percent = 100;
        if (state->inFlight.load() > 0) {
            const double share = (NowNs() - state->checkStart.load()) / (kSlowCheckMs * 1e6);
            // After 500 ms the share is 500 / 2000 = 0.25 and the answer 25. The share is capped
            // at 99, so a check whose sleep runs over does not report 100 while it is still in
            // flight.
            percent = static_cast<int>(std::min(99.0, std::max(0.0, share * 100.0)));
        }
        text = L"[{\"ModuleRequest\":5,\"ResultLevel\":" + std::to_wstring(percent) + L"}]";
    } else if (HasRequest(request, length, "\"ModuleRequest\":1")) {
        // Stored before inFlight is raised. A query that sees a check in flight would otherwise
        // measure from the start of the previous one and answer 99 straight away.
        state->checkStart = NowNs();
        state->inFlight++;
        const double holdStart = NowNs();
        Sleep(kSlowCheckMs);
        state->held = NowNs() - holdStart;
        // Lowered before the reply is built, so a query that follows the reply finds no check in
        // flight and gets 100.
        state->inFlight--;
        text = L"[{\"ModuleRequest\":1,\"ResultLevel\":3,\"ResultText\":\"Slow check\"}]";
    } else {
        text = L"[{\"ModuleRequest\":0}]";
    }
    return Answer(text, reply, replyChars);
}

}  // namespace

// Measures what the module adds to a check that is mostly waiting: the agent's real hold is
// subtracted from each call, and the remainder is compared with the bare round trip of case 4. A
// bare pipe held equally long shows how much of that remainder is the waking up itself.
void RunSlowAgentCheckCase(const Paths& paths, double bareNs)
{
    std::printf("## 6. A whole remote check whose agent takes 2 s\n\n");
    SlowAgentState state;
    CheckSetup setup;
    if (!setup.Start(paths, L"CorvidBenchSlowAgent", TwoSecondAgent, &state, "the 2 s agent"))
        return;
    auto runChecks = [&](int count, bool withCallback) {
        setup.api.setProgress(setup.module, withCallback ? KeepGoing : nullptr, nullptr);
        std::vector<double> totals, beyond;
        for (int i = 0; i < count; ++i) {
            // Cleared so that a check which never reaches the agent is not credited with the hold
            // of the one before; its whole time then counts as beyond the hold.
            state.held = 0.0;
            const double start = NowNs();
            setup.api.execute(setup.module, setup.target.c_str(), static_cast<int>(setup.target.size()), 0);
            const double total = NowNs() - start;
            totals.push_back(total);
            // Sleep(2000) itself may run over: the agent's hold as it was.
            beyond.push_back(total - state.held.load());
        }
        // The first member is the whole time, the second the time beyond the hold; the rows below
        // rely on that order.
        return std::make_pair(Median(totals), Median(beyond));
    };
    runChecks(1, true);  // loads the client library and starts the poller thread once
    // Each check takes over 2 s, so half the configured number is used, but at least 3: the
    // default 7 / 2 gives 3. That makes 1 + 3 + 3 checks and 3 held pipe round trips, about 20 s
    // in all.
    const int count = std::max(3, Config().checks / 2);
    const long queriesBefore = state.progressQueries;
    const auto with = runChecks(count, true);
    const long queries = state.progressQueries - queriesBefore;
    const auto without = runChecks(count, false);
    setup.api.destroy(setup.module);
    // The same wait on a bare pipe: what waking after 2 s idle costs here.
    const std::wstring heldPath = L"\\\\.\\pipe\\" + UniqueName(L"CorvidBenchBareHeld");
    BarePipeServer held(heldPath, false, kSlowCheckMs);
    std::vector<double> bareBeyond;
    if (held.Start()) {
        const std::string request(kRequestBytes, 'q');
        std::vector<char> reply(65536);
        for (int i = 0; i < count; ++i) {
            bareHeld = 0.0;
            const double start = NowNs();
            // Failed round trips are left out. If none succeeds, or the server did not start, the
            // list stays empty and the row shows "n/a".
            if (BareRoundTrip(heldPath, request.data(), reply))
                bareBeyond.push_back(NowNs() - start - bareHeld.load());
        }
    }
    const double bareHeldBeyond = bareBeyond.empty() ? -1.0 : Median(bareBeyond);

    Header({"check", "time", "beyond the agent's hold", "in bare round trips (target <= 3x with the callback)"});
    Row({"whole call, progress callback set", FormatTime(with.first), FormatTime(with.second),
         bareNs > 0 ? FormatRatio(with.second, bareNs) : "n/a"});
    Row({"whole call, no progress callback", FormatTime(without.first), FormatTime(without.second),
         bareNs > 0 ? FormatRatio(without.second, bareNs) : "n/a"});
    Row({"bare named-pipe round trip whose server holds its answer 2 s", "-",
         bareHeldBeyond < 0 ? "n/a" : FormatTime(bareHeldBeyond),
         bareHeldBeyond < 0 || bareNs <= 0 ? "n/a" : FormatRatio(bareHeldBeyond, bareNs)});
    Row({"bare named-pipe round trip (case 4)", FormatTime(bareNs), "-", "1.00x"});
    std::printf("\nMedians of %d checks each. Progress queries answered in the runs with a callback: %ld (%.1f per\n"
                "check: one every 500 ms while the check is in flight and one right after its reply). The agent is\n"
                "a rly_ipc32.dll server in this process whose handler holds a check for 2 s (Sleep(2000)); the\n"
                "hold is measured in the handler and taken off each check's time.\n\n",
                count, queries, count ? static_cast<double>(queries) / count : 0.0);
}

}  // namespace bench

// --- Case 4b: sixteen clients at once against one server -------------------

namespace bench {
namespace {

// The number of client threads and also of pipe instances in the prepared server, so each client
// can have an instance to itself.
constexpr int kConcurrentClients = 16;

// Runs bodies on threads of their own; joined by WaitAll.
struct Threads {
    std::vector<win::Thread> handles;
    // Only the pointer is kept, so the function object must stay where it is until WaitAll has
    // returned. The caller's vector is filled before the first Start and not changed afterwards.
    void Start(std::function<void()>* body) { handles.emplace_back([body] { (*body)(); }); }
    void WaitAll()
    {
        for (win::Thread& thread : handles)
            thread.join();
        handles.clear();
    }
};

// The reference: a bare server whose instances are all made before the
// first client comes, each answered by a thread of its own in blocking I/O.
class PreparedPipeServer {
public:
    explicit PreparedPipeServer(std::wstring path) : path_(std::move(path)) {}
    ~PreparedPipeServer() { Stop(); }
    PreparedPipeServer(const PreparedPipeServer&) = delete;
    PreparedPipeServer& operator=(const PreparedPipeServer&) = delete;

    bool Start()
    {
        for (int i = 0; i < kConcurrentClients; ++i) {
            // The limit on instances equals the number made here, so the server neither needs nor
            // can create another one later; Serve uses its instance over and over.
            HANDLE pipe = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, kConcurrentClients,
                                           65536, 65536, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                return false;
            instances_.push_back(pipe);
        }
        for (HANDLE pipe : instances_) {
            bodies_.push_back([this, pipe] { Serve(pipe); });
        }
        // Each thread calls its body through a reference into bodies_. A std::list keeps its
        // elements in place, so these references stay valid while the object lives.
        for (auto& body : bodies_)
            threads_.emplace_back([&body] { body(); });
        return true;
    }

    void Stop()
    {
        if (threads_.empty())
            return;
        // Set before the connections below, as in BarePipeServer: a thread woken with the flag
        // still false would go back to waiting for a client.
        stop_ = true;
        // A last connection per instance wakes every server thread.
        for (size_t i = 0; i < threads_.size(); ++i) {
            HANDLE pipe =
                CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE)
                CloseHandle(pipe);
        }
        for (win::Thread& thread : threads_) {
            // A thread that did not wake is left behind rather than waited for.
            if (WaitForSingleObject(thread.native_handle(), 5000) == WAIT_OBJECT_0)
                thread.join();
            else
                thread.detach();
        }
        // Closed here and not in Serve, once the threads have been dealt with, because Serve only
        // disconnects its instance between clients.
        for (HANDLE pipe : instances_)
            CloseHandle(pipe);
        threads_.clear();
        instances_.clear();
    }

private:
    void Serve(HANDLE pipe)
    {
        std::vector<char> request(65536);
        const std::vector<char> reply(kReplyBytes, 'r');
        while (!stop_) {
            if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                DWORD got = 0;
                // A wake-up connection finds stop_ set and skips the read. The second ReadFile
                // below waits for the client to close, so that disconnecting does not discard an
                // unread reply.
                if (!stop_ && ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &got, nullptr)) {
                    DWORD put = 0;
                    WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr);
                    ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &got, nullptr);
                }
            }
            // Also makes the instance usable again: ConnectNamedPipe can take a new client only
            // after the old connection has been ended from this side.
            DisconnectNamedPipe(pipe);
        }
    }

    std::wstring path_;
    std::vector<HANDLE> instances_;
    std::list<std::function<void()>> bodies_;
    std::vector<win::Thread> threads_;
    std::atomic<bool> stop_{false};
};

}  // namespace

// Compares throughput rather than the time of one trip: bursts against the library's server
// alternate with bursts against the prepared bare server, and the medians of both are set against
// each other.
void RunIpcConcurrencyCase(const Paths& paths)
{
    std::printf("## 4b. %d clients at once against one server (100 bytes out, 4 KB back)\n\n", kConcurrentClients);
    if (!LoadIpcLibrary(paths)) {
        std::printf("skipped: rly_ipc32.dll is not loaded\n\n");
        return;
    }
    const std::wstring channel = UniqueName(L"CorvidBenchMany");
    Server server;
    if (!server.Start(channel, FourKilobytes, nullptr)) {
        std::printf("skipped: the library's server did not start (error %lu)\n\n", GetLastError());
        return;
    }
    const std::wstring barePath = L"\\\\.\\pipe\\" + UniqueName(L"CorvidBenchPrepared");
    PreparedPipeServer bare(barePath);
    if (!bare.Start()) {
        std::printf("skipped: the prepared bare server did not start (error %lu)\n\n", GetLastError());
        return;
    }
    RelayClient* client = Ipc().createClient();
    const std::wstring target = L".\\" + channel;
    const std::string request(kRequestBytes, 'q');
    constexpr int kEach = 100;
    // Raised by the client threads of both kinds of burst, so a failure on either side marks the
    // whole table as invalid.
    std::atomic<int> failures{0};

    // Wall time of kConcurrentClients threads each making kEach round trips.
    auto burst = [&](bool ours) {
        std::vector<std::function<void()>> bodies(kConcurrentClients);
        for (auto& body : bodies) {
            body = [&, ours] {
                // The buffers belong to the thread, since sixteen replies arrive at once; the
                // client object, by contrast, is shared by all the threads.
                std::vector<wchar_t> reply(kReplyBytes / sizeof(wchar_t) + 1);
                std::vector<char> bareReply(65536);
                for (int i = 0; i < kEach; ++i) {
                    bool ok;
                    if (ours) {
                        uint32_t size = static_cast<uint32_t>(reply.size() * sizeof(wchar_t));
                        ok = client->SendRequest(target.c_str(), request.data(), kRequestBytes, reply.data(), &size,
                                                 -1) &&
                             size == kReplyBytes;
                    } else {
                        ok = BareRoundTrip(barePath, request.data(), bareReply);
                    }
                    if (!ok)
                        ++failures;
                }
            };
        }
        Threads threads;
        const double start = NowNs();
        for (auto& body : bodies)
            threads.Start(&body);
        threads.WaitAll();
        return (NowNs() - start) / (kConcurrentClients * kEach);
    };
    // One burst of each kind is thrown away, so that first-time costs do not fall into the
    // measured ones.
    burst(true);
    burst(false);
    std::vector<double> ours, reference;
    // At least five bursts of each kind even with a small runs setting. They alternate, so load
    // from elsewhere on the machine affects both medians in much the same way.
    for (int run = 0; run < std::max(Config().runs, 5); ++run) {
        ours.push_back(burst(true));
        reference.push_back(burst(false));
    }
    // The client threads of each burst were joined inside burst, so none of them can still be
    // using the client here.
    Ipc().destroyClient(client);
    const double tOurs = Median(ours);
    const double tBare = Median(reference);
    Header({"server", "time per request (wall time / requests)", "ratio to the prepared bare server (target <= 1.5x)"});
    Row({"rly_ipc32.dll server, SendRequest clients", FormatTime(tOurs), FormatRatio(tOurs, tBare)});
    Row({"bare server, 16 instances made ahead, a thread each", FormatTime(tBare), "1.00x"});
    if (failures.load() != 0)
        std::printf("\n%d ROUND TRIPS FAILED: the figures are not valid\n", failures.load());
    std::printf("\n%d client threads in this process each make %d round trips, a connection per request; the\n"
                "figure is the wall time of the burst divided by the requests, the median of %zu bursts.\n\n",
                kConcurrentClients, kEach, ours.size());
}

}  // namespace bench
