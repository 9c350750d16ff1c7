#pragma once
// Processes, a staged suite and bounded waits for the IPC library's tests.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RelayIpc.h"
#include "support/TempDir.h"
#include "win/Unique.h"

namespace ipctest {

// A channel name no other test process uses.
std::wstring UniqueChannel(const wchar_t* purpose);

std::string Utf8(const std::wstring& text);

// A suite folder with the library in modules\common, an install.cfg naming
// the suite's channel, and the (signed) test server as the suite's agent
// Vigilo.exe, which is the only server the library's client talks to.
class StagedSuite {
public:
    explicit StagedSuite(const std::wstring& channel);
    std::wstring LibraryPath() const { return dir_ / L"modules\\common\\rly_ipc32.dll"; }
    std::wstring AgentPath() const { return dir_ / L"Vigilo.exe"; }
    std::wstring Root() const { return dir_.Path(); }
    const std::wstring& Channel() const { return channel_; }

private:
    testsupport::ScopedTempDir dir_{L"rlyipc"};
    std::wstring channel_;
};

// The library loaded from a path, with its four entry points.
class Library {
public:
    explicit Library(const std::wstring& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool Loaded() const { return module_ != nullptr; }

    RelayCreateClientFn createClient = nullptr;
    RelayDestroyClientFn destroyClient = nullptr;
    RelayCreateServerFn createServer = nullptr;
    RelayDestroyServerFn destroyServer = nullptr;

private:
    HMODULE module_ = nullptr;
};

// A client object, destroyed through the export.
class ClientRef {
public:
    explicit ClientRef(Library& library) : library_(library), client_(library.createClient()) {}
    ~ClientRef()
    {
        if (client_)
            library_.destroyClient(client_);
    }
    ClientRef(const ClientRef&) = delete;
    ClientRef& operator=(const ClientRef&) = delete;
    RelayClient* operator->() const { return client_; }
    RelayClient* get() const { return client_; }

private:
    Library& library_;
    RelayClient* client_;
};

// A child process, ended when this goes away if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::wstring& exe, const std::vector<std::wstring>& args);
    ~ChildProcess();
    bool Started() const { return static_cast<bool>(process_); }
    // Exit code, or STILL_ACTIVE when it did not end within the time.
    DWORD WaitExit(DWORD ms);
    void Kill();
    HANDLE Handle() const { return process_.get(); }

private:
    win::UniqueHandle process_;
};

// rly_test_server.exe serving a channel; its named events follow the
// channel's name (see test_server.cpp). For a library of a staged suite the
// suite's copy (its Vigilo.exe) runs, so that the suite's clients accept it;
// program names another copy to run.
class ServerProcess {
public:
    // channel "-" serves the suite's channel; events then names the events.
    ServerProcess(const std::wstring& library, const std::wstring& channel, const std::wstring& events = L"",
                  const std::wstring& program = L"");
    ~ServerProcess();
    // True once the server reported that it serves (bounded wait).
    bool WaitReady(DWORD ms = 20000);
    bool WaitBusy(DWORD ms = 20000);
    void Release() { SetEvent(release_.get()); }
    void Kill() { child_->Kill(); }
    // Asks the server to stop and waits for its exit code.
    DWORD StopAndWait(DWORD ms = 20000);
    ChildProcess& Child() { return *child_; }

private:
    win::UniqueHandle ready_, stop_, busy_, release_;
    std::unique_ptr<ChildProcess> child_;
};

// Runs work on a thread of its own and waits up to ms for it. When it does
// not end in time the test process ends with exit code 3 and a message, so
// that no test can hang.
bool RunBounded(std::function<void()> work, DWORD ms);

// A request frame as the public header documents it.
std::string RequestFrame(const std::string& payload);

// A raw connection in message mode, or none when every instance stayed busy
// for `attempts` tries (a single try does not wait).
win::UniqueHandle RawConnect(const std::wstring& channel, int attempts = 100);

// A staged suite whose test server serves its channel, and the suite's
// library loaded here. Ready() tells whether all of it came up.
struct ServedSuite {
    explicit ServedSuite(const wchar_t* purpose);
    bool Ready() const { return ready; }
    std::unique_ptr<StagedSuite> suite;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Library> library;
    bool ready = false;
};

// One SendRequest with the buffer sizes the module uses.
struct Reply {
    bool ok = false;
    DWORD error = 0;
    uint32_t size = 0;
    std::wstring text;
};
Reply Send(RelayClient* client, const std::wstring& target, const std::string& request, int32_t waitMs = 20000);

}  // namespace ipctest
