#pragma once
// The agent program on this computer: found or started as the suite
// installed it, and ended again when this library started it itself.
#include <windows.h>

#include <atomic>

#include <string>

#include "appframe/CriticalSection.h"
#include "appframe/WideString.h"

namespace framework {

// Makes the last instance's destruction and the agent's end one step;
// defined among the library's objects (module/LibraryObjects.cpp).
appframe::CriticalSection& AgentLock();

// "%pro1% (Vigilo.exe)" with the placeholders filled: the scheduled task
// and the Run-key value that start the agent.
appframe::WideString AgentStartEntryName();

// The agent beside the module's folder: module path, up two folders, "Vigilo.exe".
appframe::WideString AgentProgramPath();

// "common\rly_ipc32.dll" beside the module's folder.
appframe::WideString IpcLibraryPath();

// True when the agent runs at the end; with start false nothing is started.
bool EnsureAgentRunning(bool start);

// True when a process serves the local pipe (an instance is free or every
// one is busy). Far cheaper than looking for the agent's process: a request
// may then go out, and the IPC library sends it only to the suite's agent.
bool ChannelServed(const std::wstring& pipePath);

// Asks the system to start the agent as installed.
void StartAgentViaSystem();

// Called by every module destruction: lowers the process-wide instance
// count, and the last one ends the agent process this library started from
// its file (by its handle; never a process found by name).
void LowerInstanceCount(std::atomic<LONG>& instanceCount);

// True while the agent this library started from its file runs.
bool HoldsStartedAgent();

}  // namespace framework
