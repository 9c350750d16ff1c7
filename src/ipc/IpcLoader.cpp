/*
 * Checks an IPC library's signature and publisher, loads it and owns the one client object it
 * creates. The constructor loads the library and looks up its factory exports, GetClient creates
 * the client on first use, and the destructor gives it back before unloading. A failed load is
 * logged and leaves an object whose GetClient returns null. VerificationAhead can run the
 * signature check on a worker beforehand and hold the verdict for a later load of the same file.
 */
#include "ipc/IpcLoader.h"

#include "shared/TrustedFile.h"
#include "shared/TrustedLibrary.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace ipc {
namespace {

constexpr int kLogSeverity = 3;

}  // namespace

VerificationAhead::VerificationAhead(const std::wstring& path)
{
    if (path.empty())
        return;
    try {
        path_ = path;
        // The worker uses path_ and hold_ through this, so the object must stay in place until
        // Wait has joined.
        worker_ = win::Thread([this] {
            try {
                shared::VerifyAhead(path_, hold_);
            } catch (...) {
                // No verdict kept: the load checks the file itself.
            }
        });
    } catch (...) {
        // No worker (no memory, no thread): the load checks the file itself.
    }
}

std::wstring IpcLoader::SignerName(const std::wstring& path)
{
    win::UniqueHandle file(shared::OpenPinned(path));
    return file ? shared::HeldSignerName(file.get()) : std::wstring();
}

LONG IpcLoader::VerifySignature(const std::wstring& path)
{
    win::UniqueHandle file(shared::OpenPinned(path));
    // The error code is read right after the failed open, before another call can replace it.
    if (!file)
        return static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError()));
    return shared::VerifyHeldSignature(file.get(), path);
}

bool IpcLoader::IsTrustedPublisher(const std::wstring& lowerCaseName)
{
    return shared::IsTrustedPublisher(lowerCaseName);
}

HMODULE IpcLoader::VerifyAndLoad(const std::wstring& path)
{
    HMODULE module = nullptr;
    switch (shared::LoadTrustedLibrary(path, module, verdict)) {
    case shared::TrustedLoad::kLoaded:
        return module;
    case shared::TrustedLoad::kNotFound:
        win::LogDiagnostic(kLogSeverity, L"ERROR: Not found %s", path);
        return nullptr;
    case shared::TrustedLoad::kNotTrusted:
        win::LogDiagnostic(kLogSeverity, L"ERROR: FATAL - Not trusted %s", path);
        return nullptr;
    // Logged by the constructor with its general message, so nothing is added here.
    case shared::TrustedLoad::kLoadFailed:
        break;
    }
    return nullptr;
}

IpcLoader::IpcLoader(const std::wstring& path)
{
    library.reset(VerifyAndLoad(path));
    if (!library) {
        win::LogDiagnostic(kLogSeverity, L"IPCLoader: Could not load IPC-library at %s!", path);
        return;
    }
    // A missing export is logged but does not unload the library, so IsLoaded can be true while
    // GetClient returns null.
    createClient = win::Export<RelayCreateClientFn>(library.get(), "CreateClientInstance");
    destroyClient = win::Export<RelayDestroyClientFn>(library.get(), "DestroyClientInstance");
    // The module runs no server, but a library without one is not ours.
    if (!createClient || !destroyClient || !win::Export<RelayCreateServerFn>(library.get(), "CreateServerInstance") ||
        !win::Export<RelayDestroyServerFn>(library.get(), "DestroyServerInstance"))
        win::LogDiagnostic(kLogSeverity, L"IPCLoader: Error in DLL-interface!");
}

IRelayClient* IpcLoader::GetClient()
{
    // A held client is handed out again rather than lost: only one is ever
    // destroyed at the end.
    if (client == nullptr && library && createClient != nullptr)
        client = createClient();
    return client;
}

IpcLoader::~IpcLoader()
{
    if (!library)
        return;
    // The client's code lives in the library, so it is destroyed before the library goes.
    if (client != nullptr && destroyClient != nullptr)
        destroyClient(client);
    client = nullptr;
    library.reset();
    verdict.reset();
}

}  // namespace ipc
