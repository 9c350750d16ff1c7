#pragma once
// Which pipe a target names. One resolver for the module and for the IPC
// library, so that both read a target and a configured channel the same way.
//
//   "" and the local names ("." "localhost" "127.0.0.1" "::1", this
//   computer's names)                      -> the suite's channel here
//   a plain name                            -> that channel here
//   HOST\CHANNEL, \\HOST\CHANNEL, \\HOST\pipe\CHANNEL, \\HOST
//                                           -> that channel (or the suite's)
//                                              on HOST; local names stay here
// Only the explicit forms with a backslash ever reach another computer.
// Built on the Win32 API, the standard library and win/.
#include <cstddef>
#include <string>
#include <vector>

#include "win/Text.h"

namespace shared {

// Longest channel name accepted from the configuration or a target.
constexpr size_t kMaxChannelChars = 256;
// The channel when the configuration names none.
constexpr const wchar_t* kDefaultServiceChannel = L"VigiloService";

// A name that can only ever be one pipe on this computer: 1 to 256
// characters, no '\', '/' or ':', no "..", not ".", no control characters.
bool IsPlainChannelName(const std::wstring& name);
// Letters, digits, '-', '_' and '.'; not starting with '.', no "..".
bool IsPlainHostName(const std::wstring& name);


struct ChannelTarget {
    bool valid = false;
    bool local = false;         // the pipe is on this computer
    bool suiteChannel = false;  // it is the suite's channel (the agent's)
    std::wstring host;          // empty for this computer
    std::wstring channel;
    std::wstring pipe;          // \\.\pipe\CHANNEL or \\HOST\pipe\CHANNEL
};

// suiteChannel: the configured channel, or empty when the configuration
// names none or an invalid one; targets that need it are then invalid.
// localNames: names that mean this computer besides "" (see LocalHostNames).
ChannelTarget ResolveChannelTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                   const std::vector<std::wstring>& localNames);

// The fixed local aliases and this computer's NetBIOS, DNS host and fully
// qualified DNS names; computed on the first call, then kept.
const std::vector<std::wstring>& LocalHostNames();

// The suite's channel for a configured "ServiceChannelName" value; the one
// rule of the module, the IPC library and the agent: no value, or an empty
// one, is the default channel; a plain name is itself; anything else is
// empty (no valid channel: nothing is sent or served on it).
std::wstring SuiteChannelFor(const std::wstring& configuredValue);

}  // namespace shared
