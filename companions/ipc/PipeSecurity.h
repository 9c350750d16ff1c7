#pragma once
// The security descriptor of the server's pipe.
#include <windows.h>

#include <string>

#include "win/Unique.h"

namespace rly {

// What a client needs: read, write messages, switch to message read mode.
constexpr DWORD kClientAccess = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// SDDL of the pipe's access list: SYSTEM and Administrators full access,
// the interactive user kClientAccess; anonymous and, unless remote clients
// are allowed, network logons denied. The given user (the server's own) has
// full access while the server makes its instances (serving false) and
// kClientAccess afterwards (serving true), when the owner's implicit rights
// are also cut to reading the descriptor.
std::wstring PipeSecuritySddl(const std::wstring& ownUserSid, bool allowRemote, bool serving);

// String form of the process user's SID; empty when it cannot be read.
std::wstring ProcessUserSid();

// Owns a self-relative security descriptor made from SDDL.
class PipeSecurity {
public:
    explicit PipeSecurity(bool allowRemote);
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;

    // Null when the descriptor could not be made.
    SECURITY_ATTRIBUTES* Attributes() { return descriptor_ ? &attributes_ : nullptr; }

    // Puts the serving access list on the pipe through an instance opened
    // with WRITE_DAC. False when the system refused it.
    bool Tighten(HANDLE pipe) const;

private:
    std::wstring userSid_;
    bool allowRemote_ = false;
    win::UniqueLocalMemory descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace rly
