#pragma once
// Owns the IPC library of one module instance: verifies the file's
// signature and publisher, loads it as that file (shared/TrustedLibrary.h),
// hands out its client object, and destroys the client and unloads the
// library at the end.
#include <windows.h>

#include <string>

#include "RelayIpc.h"
#include "shared/TrustedLibrary.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"
#include "win/Thread.h"

namespace ipc {

// The library's signature checked on a worker while the caller waits for
// something else (the agent's start): an IpcLoader of the same file made
// after Wait and while this lives takes the verdict instead of checking
// again. A file that fails is checked and refused by the load as before.
// The worker is joined by Wait, at the latest on destruction.
class VerificationAhead {
public:
    // An empty path verifies nothing.
    explicit VerificationAhead(const std::wstring& path);
    ~VerificationAhead() { Wait(); }
    VerificationAhead(const VerificationAhead&) = delete;
    VerificationAhead& operator=(const VerificationAhead&) = delete;

    void Wait()
    {
        if (worker_.joinable())
            worker_.join();
    }

private:
    std::wstring path_;
    shared::VerdictHold hold_;
    win::Thread worker_;
};

class IpcLoader {
public:
    // Verifies and loads the library at path; failures go to the log.
    explicit IpcLoader(const std::wstring& path);
    virtual ~IpcLoader();
    IpcLoader(const IpcLoader&) = delete;
    IpcLoader& operator=(const IpcLoader&) = delete;

    // Creates the client on first use and keeps it; none when the library
    // is not loaded or has no client factory.
    IRelayClient* GetClient();

    bool IsLoaded() const { return static_cast<bool>(library); }
    // An optional export of the verified library; null when absent.
    FARPROC Export(const char* name) const { return win::Export<FARPROC>(library.get(), name); }

    // The signer's simple display name in lower case; empty when the file
    // has no readable signature.
    static std::wstring SignerName(const std::wstring& path);
    // WinVerifyTrust's verdict on the file's Authenticode signature.
    static LONG VerifySignature(const std::wstring& path);
    static bool IsTrustedPublisher(const std::wstring& lowerCaseName);

private:
    HMODULE VerifyAndLoad(const std::wstring& path);

    RelayCreateClientFn createClient = nullptr;
    RelayDestroyClientFn destroyClient = nullptr;
    win::UniqueModule library;
    IRelayClient* client = nullptr;
    // Keeps the file's verdict for the next instance while this one lives.
    shared::VerdictHold verdict;
};

}  // namespace ipc
