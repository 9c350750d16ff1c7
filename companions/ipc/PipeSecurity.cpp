#include "PipeSecurity.h"

#include <sddl.h>

#include <cwchar>
#include <vector>

#include "win/Unique.h"

namespace rly {

std::wstring PipeSecuritySddl(const std::wstring& ownUserSid, bool allowRemote)
{
    // Specific rights rather than generic ones, so that the stored list
    // means the same wherever it is read. Protected (P): nothing is
    // inherited. Deny entries come first.
    std::wstring sddl = L"D:P(D;;FA;;;AN)";
    if (!allowRemote)
        sddl += L"(D;;FA;;;NU)";
    sddl += L"(A;;FA;;;SY)(A;;FA;;;BA)";
    // The server's own user must be able to create further instances even
    // when it is neither an administrator nor SYSTEM.
    if (!ownUserSid.empty())
        sddl += L"(A;;FA;;;" + ownUserSid + L")";
    // Read and write for the interactive user, but not FILE_CREATE_PIPE_INSTANCE
    // (part of FILE_GENERIC_WRITE): with it any desktop program could add an
    // instance of its own to the channel and answer in the server's place.
    wchar_t mask[16];
    swprintf(mask, 16, L"0x%lx", static_cast<unsigned long>(kClientAccess));
    sddl += std::wstring(L"(A;;") + mask + L";;;IU)";
    return sddl;
}

std::wstring ProcessUserSid()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::wstring();
    win::UniqueHandle token(raw);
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
