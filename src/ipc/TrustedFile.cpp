/*
 * Tells whether a file carries a valid Authenticode signature from an accepted publisher, working
 * on an open handle so that name and signature are read from the same file. IsTrustedFile takes
 * the handle, reads the signer's name, has WinVerifyTrust check the signature and then looks for
 * the name in the fragment list. IdentityOf and IdentityOfPath give the volume serial and file
 * index, by which a handle and a path can be compared. The caller keeps ownership of a handle it
 * passes in.
 */
#include "ipc/TrustedFile.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "ipc/TrustedPublishers.h"

namespace ipc {
namespace {

// Larger files are not ours to verify: nothing the suite signs comes near.
constexpr DWORD kMaxSignedFileBytes = 64u << 20;

// Releases whatever HeldSignerName got hold of on each of its early returns; members still null
// are skipped.
struct CryptObjects {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    ~CryptObjects()
    {
        if (certificate)
            CertFreeCertificateContext(certificate);
        if (store)
            CertCloseStore(store, 0);
        if (message)
            CryptMsgClose(message);
    }
};

bool ReadWhole(HANDLE file, std::vector<BYTE>& bytes)
{
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    // Empty files and files of 4 GiB or more, where high is not 0, are refused too.
    if (size == INVALID_FILE_SIZE || high != 0 || size == 0 || size > kMaxSignedFileBytes)
        return false;
    bytes.resize(size);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    DWORD done = 0;
    // ReadFile may deliver less than asked for; a read of 0 bytes means the file ended before size
    // was reached and fails the whole read.
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, size - done, &got, nullptr) || got == 0)
            return false;
        done += got;
    }
    return true;
}

}  // namespace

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
    // Asking for attributes alone with full sharing lets this open succeed beside a handle from
    // OpenPinned, and the backup flag lets the path be a directory.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileIdentity();
    FileIdentity identity = IdentityOf(file);
    CloseHandle(file);
    return identity;
}

// Leaves out write and delete sharing, so while the handle is open the file cannot be opened for
// writing or deleted. The caller closes the handle; failure gives INVALID_HANDLE_VALUE.
HANDLE OpenPinned(const std::wstring& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

LONG VerifyHeldSignature(HANDLE file, const std::wstring& path)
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

    // The signer read may have left the position anywhere.
    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state data behind that this second call frees, so it must run
    // whatever the verdict was.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return verdict;
}

std::wstring HeldSignerName(HANDLE file)
{
    std::vector<BYTE> bytes;
    if (!ReadWhole(file, bytes))
        return std::wstring();
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    CryptObjects owned;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL, 0,
                          nullptr, nullptr, nullptr, &owned.store, &owned.message, nullptr))
        return std::wstring();

    DWORD size = 0;
    if (!CryptMsgGetParam(owned.message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) || size == 0)
        return std::wstring();
    std::vector<BYTE> info(size);
    if (!CryptMsgGetParam(owned.message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size))
        return std::wstring();
    auto* signer = reinterpret_cast<CERT_INFO*>(info.data());
    // Finds the certificate by the issuer and serial number in the signer's CERT_INFO.
    owned.certificate = CertFindCertificateInStore(owned.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                   CERT_FIND_SUBJECT_CERT, signer, nullptr);
    if (owned.certificate == nullptr)
        return std::wstring();

    // The length counts the terminator, so 1 means an empty name.
    DWORD length = CertGetNameStringW(owned.certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1)
        return std::wstring();
    std::vector<wchar_t> name(length);
    CertGetNameStringW(owned.certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    std::wstring result(name.data());
    std::transform(result.begin(), result.end(), result.begin(), [](wchar_t c) { return std::towlower(c); });
    return result;
}

bool IsTrustedPublisher(const std::wstring& lowerCaseName)
{
    if (lowerCaseName.empty())
        return false;
    // A fragment matches anywhere in the name and case counts, so fragments have to be lower case
    // like the name.
    for (const wchar_t* fragment : kTrustedPublisherFragments) {
        if (lowerCaseName.find(fragment) != std::wstring::npos)
            return true;
    }
    return false;
}

bool IsTrustedFile(HANDLE file, const std::wstring& path)
{
    // HeldSignerName takes the name without checking the signature, so the name alone proves
    // nothing and both tests must pass.
    const std::wstring signer = HeldSignerName(file);
    return VerifyHeldSignature(file, path) == 0 && IsTrustedPublisher(signer);
}

}  // namespace ipc
