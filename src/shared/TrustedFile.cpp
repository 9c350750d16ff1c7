/*
 * Decides whether a program file is the suite's agent, and supplies the steps for that: file
 * identity, signature check, signer name and path comparison. JudgeAgentImage opens the image once
 * and keeps that handle to the end, so the identity compared and the signature verified belong to
 * one file. IsTrustedFile joins WinVerifyTrust's verdict with a match of the signer's name against
 * the publisher fragments. No state is shared between calls except the address of one platform
 * function, looked up once.
 */
#include "shared/TrustedFile.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "shared/ServiceChannelTarget.h"
#include "shared/TrustedPublishers.h"
#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/Unique.h"

namespace shared {

// A null or failed handle gives an identity with valid false, which equals nothing, not even
// another invalid one; a failed lookup can't pass for a match.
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
    // Asks for attributes only and shares everything, so it can open a file that OpenPinned
    // already holds.
    win::UniqueHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file ? IdentityOf(file.get()) : FileIdentity();
}

// The open fails while somebody else has the file open for writing; the handle is then empty and
// must be tested before use.
win::UniqueHandle OpenPinned(const std::wstring& path)
{
    return win::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
}

namespace {

std::wstring LowerCaseName(PCCERT_CONTEXT certificate)
{
    // The length counts the closing zero: a three-letter name gives 4, and 1 means there is no
    // name.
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
    // The caller may have read through this handle already; its position is moved here and not put
    // back.
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Closed on every way out: a throw while the signer's name is read would
    // keep the verification's certificates and stores for good.
    struct StateClose {
        GUID& action;
        WINTRUST_DATA& data;
        ~StateClose()
        {
            // The closing call needs the same action and data as the verification, since data
            // holds the state to free. Declared after both, this object is destroyed before them.
            data.dwStateAction = WTD_STATEACTION_CLOSE;
            WinVerifyTrust(nullptr, &action, &data);
        }
    } close{action, data};
    if (signer != nullptr) {
        // The signer of the signature just checked, from the same reading
        // of the held file.
        signer->clear();
        // The provider, signer and certificate belong to the verification state, so the name is
        // copied out before StateClose runs on return. It's filled in whatever the verdict is.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* first = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* certificate = first ? WTHelperGetProvCertFromChain(first, 0) : nullptr;
        if (certificate != nullptr && certificate->pCert != nullptr)
            *signer = LowerCaseName(certificate->pCert);
    }
    return verdict;
}

// The verdict is dropped: a name returned here doesn't mean that the signature is valid.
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
    // The verification comes first because it fills signer; 0 is WinVerifyTrust's success.
    return VerifyHeldSignature(file, path, &signer) == 0 && IsTrustedPublisher(signer);
}

namespace {

// The full, long form of a path, so that two spellings of one path compare
// equal; the path itself when it cannot be had.
std::wstring CanonicalPath(const std::wstring& path)
{
    std::vector<wchar_t> full(win::kLongPathChars, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // When the buffer is too small the call returns the size it needs, so a length at or past the
    // buffer's size is a failure too.
    if (length == 0 || length >= full.size())
        return path;
    // Looked up at run time: not every system the suite supports lists it.
    using LongPathFn = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
    static const auto longPath = win::Export<LongPathFn>(GetModuleHandleW(L"kernel32.dll"), "GetLongPathNameW");
    if (longPath == nullptr)
        return std::wstring(full.data(), length);
    std::vector<wchar_t> longer(win::kLongPathChars, L'\0');
    const DWORD longLength = longPath(full.data(), longer.data(), static_cast<DWORD>(longer.size()));
    // The long form can't be had for a path that doesn't exist, for one; the full form then
    // stands.
    if (longLength == 0 || longLength >= longer.size())
        return std::wstring(full.data(), length);
    return std::wstring(longer.data(), longLength);
}

}  // namespace

AgentVerdict JudgeAgentImage(const std::wstring& image, const std::wstring& agentPath)
{
    if (image.empty())
        return AgentVerdict::kUnreadable;
    win::UniqueHandle held(OpenPinned(image));
    if (!held)
        return AgentVerdict::kUnreadable;
    if (agentPath.empty() || !win::EqualsNoCase(CanonicalPath(image), CanonicalPath(agentPath)))
        return AgentVerdict::kOtherPath;
    // Also the answer when the file at agentPath can't be opened, as its identity is then invalid.
    if (!(IdentityOf(held.get()) == IdentityOfPath(agentPath)))
        return AgentVerdict::kOtherFile;
    return IsTrustedFile(held.get(), image) ? AgentVerdict::kSuiteAgent : AgentVerdict::kNotSigned;
}

const wchar_t* AgentVerdictText(AgentVerdict verdict)
{
    switch (verdict) {
    case AgentVerdict::kSuiteAgent:
        return L"the suite's agent";
    case AgentVerdict::kUnreadable:
        return L"its program file cannot be read";
    case AgentVerdict::kOtherPath:
        return L"its program is not the suite's agent (it runs from another path)";
    case AgentVerdict::kOtherFile:
        return L"its program is not the suite's agent (another file than the one at the suite's path)";
    case AgentVerdict::kNotSigned:
        return L"its program carries no trusted signature";
    }
    return L"unknown";
}

}  // namespace shared
