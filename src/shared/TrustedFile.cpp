#include "shared/TrustedFile.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "shared/TrustedPublishers.h"

namespace ipc {

FileIdentity IdentityOf(HANDLE file)
{
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info{};
    if (file != nullptr && file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
        identity.volume = info.dwVolumeSerialNumber;
        identity.indexHigh = info.nFileIndexHigh;
        identity.indexLow = info.nFileIndexLow;
        identity.valid = true;
    }
    return identity;
}

FileIdentity IdentityOfPath(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileIdentity();
    FileIdentity identity = IdentityOf(file);
    CloseHandle(file);
    return identity;
}

HANDLE OpenPinned(const std::wstring& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

namespace {

std::wstring LowerCaseName(PCCERT_CONTEXT certificate)
{
    DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1)
        return std::wstring();
    std::vector<wchar_t> name(length);
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    std::wstring result(name.data());
    std::transform(result.begin(), result.end(), result.begin(), [](wchar_t c) { return std::towlower(c); });
    return result;
}

}  // namespace

LONG VerifyHeldSignature(HANDLE file, const std::wstring& path, std::wstring* signer)
{
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    info.hFile = file;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (signer != nullptr) {
        // The signer of the signature just checked, from the same reading
        // of the held file.
        signer->clear();
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* first = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* certificate = first ? WTHelperGetProvCertFromChain(first, 0) : nullptr;
        if (certificate != nullptr && certificate->pCert != nullptr)
            *signer = LowerCaseName(certificate->pCert);
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return verdict;
}

std::wstring HeldSignerName(HANDLE file)
{
    std::wstring signer;
    VerifyHeldSignature(file, std::wstring(), &signer);
    return signer;
}

bool IsTrustedPublisher(const std::wstring& lowerCaseName)
{
    if (lowerCaseName.empty())
        return false;
    for (const wchar_t* fragment : kTrustedPublisherFragments) {
        if (lowerCaseName.find(fragment) != std::wstring::npos)
            return true;
    }
    return false;
}

bool IsTrustedFile(HANDLE file, const std::wstring& path)
{
    std::wstring signer;
    return VerifyHeldSignature(file, path, &signer) == 0 && IsTrustedPublisher(signer);
}

}  // namespace ipc
