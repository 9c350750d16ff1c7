#pragma once
// Trust decisions on a file that the caller holds open: the signature and
// the signer are read through the handle, never by opening the path again,
// so what was checked is the file the caller goes on to use.
#include <windows.h>

#include <string>

#include "win/Unique.h"

namespace shared {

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
win::UniqueHandle OpenPinned(const std::wstring& path);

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

// Whether a running program (a server's process image) is the suite's agent.
enum class AgentVerdict {
    kSuiteAgent,   // the program file at the suite's path, with a trusted signature
    kUnreadable,   // its program file cannot be read
    kOtherPath,    // run from another path (a copy, a hard link, a moved folder)
    kOtherFile,    // at the suite's path, but not the file that is there now
    kNotSigned,    // the suite's file, without a trusted signature
};
// One verdict for the IPC client and the diagnosis: the image must be the
// agent at agentPath by path (case ignored) and by file identity (volume
// and index), and carry a trusted signature.
AgentVerdict JudgeAgentImage(const std::wstring& image, const std::wstring& agentPath);
// The verdict in words, as the log and the diagnosis give it.
const wchar_t* AgentVerdictText(AgentVerdict verdict);

}  // namespace shared
