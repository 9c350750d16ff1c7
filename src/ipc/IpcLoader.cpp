#include "ipc/IpcLoader.h"

#include <shlwapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "shared/TrustedFile.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace ipc {
namespace {

constexpr int kLogSeverity = 3;

// The folders above a file, each held open without delete sharing, so that
// none of them can be renamed or replaced while the handles live. A folder
// that cannot be opened is not held; the identity check after the load
// still catches a swap there.
class PinnedFolders {
public:
    explicit PinnedFolders(const std::wstring& path)
    {
        size_t cut = path.find_last_of(L"\\/");
        while (cut != std::wstring::npos && cut > 0) {
            const std::wstring folder = path.substr(0, cut);
            // "C:" is the drive, not a folder of ours; a share's root fails to open.
            if (folder.size() <= 2)
                break;
            HANDLE held = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (held != INVALID_HANDLE_VALUE)
                folders_.emplace_back(held);
            cut = path.find_last_of(L"\\/", cut - 1);
        }
    }

private:
    std::vector<win::UniqueHandle> folders_;
};

// The file that the loaded module was mapped from.
FileIdentity LoadedIdentity(HMODULE module)
{
    std::vector<wchar_t> name(32780, L'\0');
    const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0 || length >= name.size())
        return FileIdentity();
    return IdentityOfPath(std::wstring(name.data(), length));
}

// The image headers are mapped as they are in the file: a module whose
// headers differ from the held file's came from another file. This does not
// depend on any path, which matters where held folders can still be renamed.
bool HeadersMatch(HMODULE module, HANDLE file)
{
    const auto* image = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
    const DWORD size = nt->OptionalHeader.SizeOfHeaders;
    if (size == 0 || size > 0x10000)
        return false;
    std::vector<BYTE> onDisk(size);
    OVERLAPPED at{};
    DWORD got = 0;
    if (!ReadFile(file, onDisk.data(), size, &got, &at) || got != size)
        return false;
    // The loader may write the image base back when it relocates the module.
    std::vector<BYTE> inMemory(image, image + size);
    const size_t baseOffset = static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                              offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase);
    if (baseOffset + sizeof(DWORD) <= size)
        std::memcpy(inMemory.data() + baseOffset, onDisk.data() + baseOffset, sizeof(DWORD));
    return std::memcmp(inMemory.data(), onDisk.data(), size) == 0;
}

}  // namespace

std::wstring IpcLoader::SignerName(const std::wstring& path)
{
    win::UniqueHandle file(OpenPinned(path));
    return file ? HeldSignerName(file.get()) : std::wstring();
}

LONG IpcLoader::VerifySignature(const std::wstring& path)
{
    win::UniqueHandle file(OpenPinned(path));
    if (!file)
        return static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError()));
    return VerifyHeldSignature(file.get(), path);
}

bool IpcLoader::IsTrustedPublisher(const std::wstring& lowerCaseName)
{
    return ipc::IsTrustedPublisher(lowerCaseName);
}

HMODULE IpcLoader::VerifyAndLoad(const std::wstring& path)
{
    // The folders on the path and the file itself stay held from the checks
    // until the load is compared, so nothing can be renamed or written in
    // between; the checks read the held file, not the path again.
    PinnedFolders folders(path);
    win::UniqueHandle pinned(OpenPinned(path));
    if (pinned && IsTrustedFile(pinned.get(), path)) {
        HMODULE module = LoadLibraryW(path.c_str());
        if (module == nullptr)
            return nullptr;
        if (LoadedIdentity(module) == IdentityOf(pinned.get()) && HeadersMatch(module, pinned.get()))
            return module;
        // Whatever was mapped is not the file that passed the checks.
        FreeLibrary(module);
        win::LogDiagnostic(kLogSeverity, L"ERROR: FATAL - Not trusted %s", path);
        return nullptr;
    }

    if (PathFileExistsW(path.c_str()))
        win::LogDiagnostic(kLogSeverity, L"ERROR: FATAL - Not trusted %s", path);
    else
        win::LogDiagnostic(kLogSeverity, L"ERROR: Not found %s", path);
    return nullptr;
}

IpcLoader::IpcLoader(const std::wstring& path)
{
    library = VerifyAndLoad(path);
    if (library == nullptr) {
        win::LogDiagnostic(kLogSeverity, L"IPCLoader: Could not load IPC-library at %s!", path);
        return;
    }
    createClient = win::Export<RelayCreateClientFn>(library, "CreateClientInstance");
    createServer = win::Export<RelayCreateServerFn>(library, "CreateServerInstance");
    destroyClient = win::Export<RelayDestroyClientFn>(library, "DestroyClientInstance");
    destroyServer = win::Export<RelayDestroyServerFn>(library, "DestroyServerInstance");
    if (!createClient || !createServer || !destroyClient || !destroyServer)
        win::LogDiagnostic(kLogSeverity, L"IPCLoader: Error in DLL-interface!");
}

IRelayClient* IpcLoader::GetClient()
{
    // A held client is handed out again rather than lost: only one is ever
    // destroyed at the end.
    if (client == nullptr && library != nullptr && createClient != nullptr)
        client = createClient();
    return client;
}

IpcLoader::~IpcLoader()
{
    if (library == nullptr)
        return;
    if (client != nullptr && destroyClient != nullptr)
        destroyClient(client);
    client = nullptr;
    if (server != nullptr && destroyServer != nullptr)
        destroyServer(server);
    server = nullptr;
    if (FreeLibrary(library) == 1)
        library = nullptr;
}

}  // namespace ipc
