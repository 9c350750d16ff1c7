#pragma once
// Trust decisions on a file that the caller holds open: the signature and
// the signer are read through the handle, never by opening the path again,
// so what was checked is the file the caller goes on to use.
#include <windows.h>

#include <string>

namespace ipc {

// Volume serial number and file index: the same file whatever its path.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool valid = false;
    bool operator==(const FileIdentity& other) const
    {
        return valid && other.valid && volume == other.volume && indexHigh == other.indexHigh &&
               indexLow == other.indexLow;
    }
};

FileIdentity IdentityOf(HANDLE file);
// The identity of the file at a path; invalid when it cannot be opened.
FileIdentity IdentityOfPath(const std::wstring& path);

// Opens a file for the checks below: read access, writing and deleting
// (renaming) denied to everybody else while the handle is held.
HANDLE OpenPinned(const std::wstring& path);

// WinVerifyTrust's verdict on the Authenticode signature of the held file;
// path is only the name WinVerifyTrust reports. signer, when given, gets the
// simple display name of the signature's signer in lower case (empty when
// there is none), from the same verification.
LONG VerifyHeldSignature(HANDLE file, const std::wstring& path, std::wstring* signer = nullptr);

// The signer's simple display name in lower case; empty when the held file
// has no readable signature.
std::wstring HeldSignerName(HANDLE file);

// The lower-case signer name holds one of the trusted publisher fragments.
bool IsTrustedPublisher(const std::wstring& lowerCaseName);

// A valid signature by a trusted publisher on the held file.
bool IsTrustedFile(HANDLE file, const std::wstring& path);

}  // namespace ipc
