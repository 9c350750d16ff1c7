#include "PipeSecurity.h"

#include <sddl.h>

#include <vector>

#include "system/UniqueHandle.h"

namespace rly {

std::wstring PipeSecuritySddl(const std::wstring& ownUserSid, bool allowRemote)
{
    // Protected (P): nothing is inherited. Deny entries come first.
    std::wstring sddl = L"D:P(D;;GA;;;AN)";
    if (!allowRemote)
        sddl += L"(D;;GA;;;NU)";
    sddl += L"(A;;GA;;;SY)(A;;GA;;;BA)";
    // The server's own user must be able to create further instances even
    // when it is neither an administrator nor SYSTEM.
    if (!ownUserSid.empty())
        sddl += L"(A;;GA;;;" + ownUserSid + L")";
    sddl += L"(A;;GRGW;;;IU)";
    return sddl;
}

std::wstring ProcessUserSid()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::wstring();
    sys::UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return std::wstring();
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::wstring();
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

PipeSecurity::PipeSecurity(bool allowRemote)
{
    std::wstring sddl = PipeSecuritySddl(ProcessUserSid(), allowRemote);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
        descriptor_ = nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PipeSecurity::~PipeSecurity()
{
    if (descriptor_)
        LocalFree(descriptor_);
}

}  // namespace rly
