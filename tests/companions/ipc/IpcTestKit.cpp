/*
 * Builds and tears down what the IPC tests run against: a suite folder on disk, the library loaded
 * into the test process, and a child process that serves a channel. ServedSuite joins them in the
 * order they need: folder, server, wait until it serves, then library. Test and server signal each
 * other through named events, created here before the child starts. Waits for the child or for
 * work on another thread are bounded, so a stuck server or call ends in a failure instead of a
 * hang.
 */
#include "IpcTestKit.h"

#include <atomic>
#include <cstdio>

#include "support/Paths.h"

namespace ipctest {

std::wstring UniqueChannel(const wchar_t* purpose)
{
    // Process id and counter together make the name unique, such as "rlytest-echo-1234-0" and then
    // "rlytest-echo-1234-1". The counter is atomic so that threads asking at once get different
    // numbers.
    static std::atomic<unsigned> counter{0};
    return std::wstring(L"rlytest-") + purpose + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++);
}

std::string Utf8(const std::wstring& text)
{
    return testsupport::Narrow(text);
}

namespace {
template <class F>
F Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace

StagedSuite::StagedSuite(const std::wstring& channel) : channel_(channel)
{
    // The folders must exist before the copies. SuiteAgentOf finds the agent by going up from the
    // library, so this layout and that function have to change together.
    testsupport::MakeDirs(dir_ / L"modules\\common");
    testsupport::CopyFileTo(testsupport::BinFile(L"rly_ipc32.dll"), LibraryPath());
    testsupport::CopyFileTo(testsupport::BinFile(L"rly_test_server.exe"), AgentPath());
    testsupport::WriteFileBytes(dir_ / L"install.cfg", "[ipc]\r\nServiceChannelName=" + Utf8(channel) + "\r\n");
}

Library::Library(const std::wstring& path) : module_(LoadLibraryW(path.c_str()))
{
    if (!module_)
        return;
    // Loaded() speaks for the module alone; an export that is missing shows as a null pointer
    // here.
    createClient = Entry<RelayCreateClientFn>(module_, "CreateClientInstance");
    destroyClient = Entry<RelayDestroyClientFn>(module_, "DestroyClientInstance");
    createServer = Entry<RelayCreateServerFn>(module_, "CreateServerInstance");
    destroyServer = Entry<RelayDestroyServerFn>(module_, "DestroyServerInstance");
}

Library::~Library()
{
    // Clients must be destroyed before this, since ClientRef calls an export of the module.
    if (module_)
        FreeLibrary(module_);
}

ChildProcess::ChildProcess(const std::wstring& exe, const std::vector<std::wstring>& args)
{
    // Arguments are quoted but not escaped, so they must not contain quotes or end in a backslash.
    std::wstring command = L"\"" + exe + L"\"";
    for (const auto& arg : args)
        command += L" \"" + arg + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, so it gets the string's own buffer. No handles
    // are inherited: the child reaches the events by name. On failure process_ stays empty and
    // Started() is false.
    if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process_.reset(info.hProcess);
    }
}

ChildProcess::~ChildProcess()
{
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT)
        Kill();
}

DWORD ChildProcess::WaitExit(DWORD ms)
{
    // STILL_ACTIVE also stands for a child that never started, so callers that care check
    // Started() first.
    if (!process_ || WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ChildProcess::Kill()
{
    if (!process_)
        return;
    TerminateProcess(process_.get(), 99);
    // TerminateProcess returns before the process is gone. The wait lets it release its files,
    // among them its own program in the suite folder.
    WaitForSingleObject(process_.get(), 10000);
}

namespace {
// suite\modules\common\rly_ipc32.dll -> suite\Vigilo.exe, when there is one.
std::wstring SuiteAgentOf(const std::wstring& library)
{
    std::wstring folder = library.substr(0, library.find_last_of(L'\\'));
    // For "C:\s\modules\common\rly_ipc32.dll" the folder is "C:\s\modules\common", and two steps
    // up give "C:\s". A path with fewer levels stops the loop early.
    for (int up = 0; up < 2 && folder.find(L'\\') != std::wstring::npos; ++up)
        folder = folder.substr(0, folder.find_last_of(L'\\'));
    const std::wstring agent = folder + L"\\Vigilo.exe";
    return GetFileAttributesW(agent.c_str()) == INVALID_FILE_ATTRIBUTES ? std::wstring() : agent;
}
}  // namespace

ServerProcess::ServerProcess(const std::wstring& library, const std::wstring& channel, const std::wstring& events,
                             const std::wstring& program)
{
    std::wstring base = events.empty() ? channel : events;
    ready_.reset(CreateEventW(nullptr, TRUE, FALSE, (base + L"-ready").c_str()));
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, (base + L"-stop").c_str()));
    // This event resets itself, so each successful WaitBusy uses up one signal. The other three
    // stay set once set, as nothing here resets them.
    busy_.reset(CreateEventW(nullptr, FALSE, FALSE, (base + L"-busy").c_str()));
    release_.reset(CreateEventW(nullptr, TRUE, FALSE, (base + L"-release").c_str()));
    // A program named by the caller comes first, then the suite's own agent, then the test server
    // from the build folder.
    std::wstring exe = program.empty() ? SuiteAgentOf(library) : program;
    if (exe.empty())
        exe = testsupport::BinFile(L"rly_test_server.exe");
    child_ = std::make_unique<ChildProcess>(exe, std::vector<std::wstring>{library, channel, base});
}

ServerProcess::~ServerProcess()
{
    // A server held in a request is let go as well as told to stop, so it need not be killed for
    // waiting on the release.
    SetEvent(release_.get());
    SetEvent(stop_.get());
    if (child_->WaitExit(10000) == STILL_ACTIVE)
        child_->Kill();
}

bool ServerProcess::WaitReady(DWORD ms)
{
    if (!child_->Started())
        return false;
    // The child's handle is signalled when it exits, so a server that fails at start ends the wait
    // at once. If both are signalled the lower index is reported, and ready wins.
    HANDLE waits[2] = {ready_.get(), child_->Handle()};
    return WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0;
}

bool ServerProcess::WaitBusy(DWORD ms)
{
    return WaitForSingleObject(busy_.get(), ms) == WAIT_OBJECT_0;
}

DWORD ServerProcess::StopAndWait(DWORD ms)
{
    SetEvent(release_.get());
    SetEvent(stop_.get());
    return child_->WaitExit(ms);
}

namespace {
struct BoundedWork {
    std::function<void()> work;
    win::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

DWORD WINAPI RunWork(void* parameter)
{
    auto* shared = static_cast<std::shared_ptr<BoundedWork>*>(parameter);
    // The thread takes its own reference and frees the heap copy it was handed. The state, with
    // its event, thus lives until both sides are done with it.
    std::shared_ptr<BoundedWork> state = *shared;
    delete shared;
    state->work();
    SetEvent(state->done.get());
    return 0;
}
}  // namespace

bool RunBounded(std::function<void()> work, DWORD ms)
{
    auto state = std::make_shared<BoundedWork>();
    state->work = std::move(work);
    auto* parameter = new std::shared_ptr<BoundedWork>(state);
    HANDLE thread = CreateThread(nullptr, 0, RunWork, parameter, 0, nullptr);
    if (!thread) {
        // Without a thread nobody else would free the parameter, so it stays this function's to
        // delete.
        delete parameter;
        return false;
    }
    CloseHandle(thread);
    if (WaitForSingleObject(state->done.get(), ms) == WAIT_OBJECT_0)
        return true;
    // The work may still use the caller's locals: end here rather than hang
    // or let it touch them later.
    std::fprintf(stderr, "ipctest: work did not end within %lu ms\n", ms);
    // TerminateProcess writes out no stdio buffers, so without this flush buffered test output
    // would be lost.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return false;
}

std::string RequestFrame(const std::string& payload)
{
    // Four 32-bit words, 16 bytes: the second holds the version in its low half and the frame type
    // in its high half, the third the payload's size in bytes. The payload "ping" makes a frame of
    // 20 bytes.
    const uint32_t header[4] = {RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION | (RLY_FRAME_REQUEST << 16),
                                static_cast<uint32_t>(payload.size()), 0};
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

win::UniqueHandle RawConnect(const std::wstring& channel, int attempts)
{
    const std::wstring path = L"\\\\.\\pipe\\" + channel;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            // A client's pipe handle starts in byte mode, so message mode has to be asked for.
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return win::UniqueHandle(pipe);
        }
        // Only a busy pipe is worth another try; a channel nobody serves ends the loop at once.
        // With 100 attempts there are at most 99 waits of 100 ms, about 10 seconds.
        if (GetLastError() != ERROR_PIPE_BUSY || attempt + 1 == attempts)
            break;
        WaitNamedPipeW(path.c_str(), 100);
    }
    return win::UniqueHandle();
}

ServedSuite::ServedSuite(const wchar_t* purpose)
    : suite(std::make_unique<StagedSuite>(UniqueChannel(purpose))),
      server(std::make_unique<ServerProcess>(suite->LibraryPath(), suite->Channel()))
{
    // On this path library stays null, so a test must check Ready() before it uses the members.
    if (!server->WaitReady())
        return;
    library = std::make_unique<Library>(suite->LibraryPath());
    ready = library->Loaded();
}

Reply Send(RelayClient* client, const std::wstring& target, const std::string& request, int32_t waitMs)
{
    Reply reply;
    std::vector<wchar_t> buffer(4096, L'\0');
    // The size counts bytes, both ways: 4,096 characters of 2 bytes are 8,192. A reply of "hello"
    // comes back as 10, which is halved below.
    reply.size = 8192;
    reply.ok = client->SendRequest(target.c_str(), request.data(), static_cast<uint32_t>(request.size()),
                                   buffer.data(), &reply.size, waitMs);
    reply.error = GetLastError();
    if (reply.ok)
        reply.text.assign(buffer.data(), reply.size / 2);
    return reply;
}

}  // namespace ipctest
