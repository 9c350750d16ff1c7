#include "ipc/IpcLoader.h"

#include <shlwapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "ipc/TrustedPublishers.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace ipc {
namespace {

constexpr int kLogSeverity = 3;

}  // namespace

std::wstring IpcLoader::SignerName(const std::wstring& path)
{
    // Declared so that the certificate goes first, then the store, then the message.
    win::UniqueCryptMsg message;
    win::UniqueCertStore store;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_ALL,
                          CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, nullptr, nullptr, store.put(), message.put(),
                          nullptr))
        return std::wstring();

    DWORD size = 0;
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) || size == 0)
        return std::wstring();
    std::vector<BYTE> info(size);
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size))
        return std::wstring();
    auto* signer = reinterpret_cast<CERT_INFO*>(info.data());
    win::UniqueCertContext certificate(CertFindCertificateInStore(
        store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, signer, nullptr));
    if (!certificate)
        return std::wstring();

    DWORD length = CertGetNameStringW(certificate.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1)
        return std::wstring();
    std::vector<wchar_t> name(length);
    CertGetNameStringW(certificate.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    std::wstring result(name.data());
    std::transform(result.begin(), result.end(), result.begin(), [](wchar_t c) { return std::towlower(c); });
    return result;
}

LONG IpcLoader::VerifySignature(const std::wstring& path)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return verdict;
}

bool IpcLoader::IsTrustedPublisher(const std::wstring& lowerCaseName)
{
    if (lowerCaseName.empty())
        return false;
    for (const wchar_t* fragment : kTrustedPublisherFragments) {
        if (lowerCaseName.find(fragment) != std::wstring::npos)
            return true;
    }
    return false;
}

HMODULE IpcLoader::VerifyAndLoad(const std::wstring& path)
{
    // Held with write and delete sharing denied from the checks until the
    // load has returned, so the file that loads is the file that was checked.
    win::UniqueHandle pinned(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));

    const std::wstring signer = SignerName(path);
    const bool signatureValid = pinned && VerifySignature(path) == 0;
    if (signatureValid && IsTrustedPublisher(signer))
        return LoadLibraryW(path.c_str());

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
