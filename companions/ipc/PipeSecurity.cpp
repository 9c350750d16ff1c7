#include "PipeSecurity.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "win/Unique.h"

namespace rly {

std::wstring PipeSecuritySddl(const std::wstring& ownUserSid, bool allowRemote, bool serving)
{
    // Specific rights rather than generic ones, so that the stored list
    // means the same wherever it is read. Protected (P): nothing is
    // inherited. Deny entries come first.
    std::wstring sddl = L"D:P(D;;FA;;;AN)";
    if (!allowRemote)
        sddl += L"(D;;FA;;;NU)";
    sddl += L"(A;;FA;;;SY)(A;;FA;;;BA)";
    // Read and write, but not FILE_CREATE_PIPE_INSTANCE (part of
    // FILE_GENERIC_WRITE): with it any desktop program could add an instance
    // of its own to the channel and answer in the server's place.
    wchar_t mask[16];
    swprintf(mask, 16, L"0x%lx", static_cast<unsigned long>(kClientAccess));
    // The server's own user makes the instances while the server starts;
    // then it keeps only what a client needs. Other programs of that user
    // (the unelevated ones of an elevated agent share its SID) thus cannot
    // add instances, nor, as owner, give themselves the right back: OWNER
    // RIGHTS (S-1-3-4, a plain SID that systems before Vista never match)
    // cuts the owner's implicit rights to reading the descriptor.
    if (!ownUserSid.empty())
        sddl += serving ? std::wstring(L"(A;;") + mask + L";;;" + ownUserSid + L")(A;;RC;;;S-1-3-4)"
                        : L"(A;;FA;;;" + ownUserSid + L")";
    sddl += std::wstring(L"(A;;") + mask + L";;;IU)";
    return sddl;
}

std::wstring ProcessUserSid()
{
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return std::wstring();
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return std::wstring();
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::wstring();
    win::UniqueLocalMemory text;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                reinterpret_cast<wchar_t**>(text.put())))
        return std::wstring();
    return std::wstring(static_cast<const wchar_t*>(text.get()));
}

PipeSecurity::PipeSecurity(bool allowRemote) : userSid_(ProcessUserSid()), allowRemote_(allowRemote)
{
    // Owned by the server's own user, named rather than left to the token's
    // default (which may be a group): clients that cannot ask the system
    // which process serves a pipe judge the server by this owner.
    std::wstring sddl = (userSid_.empty() ? std::wstring() : L"O:" + userSid_) +
                        PipeSecuritySddl(userSid_, allowRemote, false);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor_.put()),
                                                              nullptr))
        descriptor_.reset();
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.get();
    attributes_.bInheritHandle = FALSE;
}

bool PipeSecurity::Tighten(HANDLE pipe) const
{
    win::UniqueLocalMemory serving;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PipeSecuritySddl(userSid_, allowRemote_, true).c_str(),
                                                              SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(serving.put()),
                                                              nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorDacl(serving.get(), &present, &dacl, &defaulted) && present &&
                SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace rly
