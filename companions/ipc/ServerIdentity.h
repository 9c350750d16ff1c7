#pragma once
// Who serves a pipe the client has opened, and whether it may be told a
// request: this process, a LocalSystem server, or the suite's agent (the
// Vigilo.exe of the suite this library belongs to, carrying a trusted
// signature). Anything else gets nothing.
#include <windows.h>

#include <string>

namespace rly {

// The agent of this library's suite: for a library in a "common" folder
// (suite\modules\common) the Vigilo.exe two folders up, else the one beside
// the library (the agent's own folder).
std::wstring SuiteAgentPath();

// True when the server of the connected pipe may be sent a request. On
// refusal the reason goes to the suite's diagnostic log (once per server).
bool IsTrustedServer(HANDLE pipe, const std::wstring& pipePath);

}  // namespace rly
