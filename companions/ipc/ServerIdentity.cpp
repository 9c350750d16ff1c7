#include "ServerIdentity.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <mutex>
#include <vector>

#include "shared/ServiceChannelTarget.h"
#include "shared/TrustedFile.h"
#include "win/DiagnosticLog.h"
#include "win/Files.h"
#include "win/SystemLibrary.h"
#include "win/Thread.h"
#include "win/Unique.h"

namespace rly {
namespace {

using ServerProcessIdFn = BOOL(WINAPI*)(HANDLE, PULONG);
using ImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr int kLogSeverity = 3;
constexpr size_t kKeptServers = 4;
// How long a client waits for another thread's check of the same server.
constexpr DWORD kCheckWaitMs = 2000;

// Both appear with Vista; kernel32 is always loaded, so nothing is loaded here.
template <class F>
F Kernel32(const char* name)
{
    return win::Export<F>(GetModuleHandleW(L"kernel32.dll"), name);
}

bool IsLocalSystem(PSID sid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    win::UniqueSid system;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.put()))
        return false;
    return sid != nullptr && EqualSid(sid, system.get());
}

bool IsAdministrators(PSID sid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    win::UniqueSid admins;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  admins.put()))
        return false;
    return sid != nullptr && EqualSid(sid, admins.get());
}

// The owner of the pipe object: its creator's, unless the creator could
// name another (SYSTEM and privileged administrators can).
std::vector<unsigned char> PipeOwner(HANDLE pipe)
{
    PSID owner = nullptr;
    win::UniqueLocalMemory descriptor;
    std::vector<unsigned char> copy;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put())) == ERROR_SUCCESS &&
        owner != nullptr && IsValidSid(owner)) {
        copy.resize(GetLengthSid(owner));
        CopySid(static_cast<DWORD>(copy.size()), copy.data(), owner);
    }
    return copy;
}

std::vector<unsigned char> TokenUserSid(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<unsigned char> copy(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

std::vector<unsigned char> OwnUserSid()
{
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return {};
    return TokenUserSid(token.get());
}

bool RunsAsLocalSystem(HANDLE process)
{
    win::UniqueHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put()))
        return false;
    std::vector<unsigned char> user = TokenUserSid(token.get());
    return !user.empty() && IsLocalSystem(user.data());
}

std::wstring ImagePath(HANDLE process)
{
    static const ImageNameFn query = Kernel32<ImageNameFn>("QueryFullProcessImageNameW");
    if (query == nullptr)
        return std::wstring();
    std::vector<wchar_t> name(win::kLongPathChars, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    if (!query(process, 0, name.data(), &length) || length == 0 || length >= name.size())
        return std::wstring();
    return std::wstring(name.data(), length);
}

std::wstring ThisLibraryPath()
{
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(&ThisLibraryPath), &info, sizeof info) == 0)
        return std::wstring();
    return win::ModuleFileName(static_cast<HMODULE>(info.AllocationBase));
}

std::wstring FolderOf(const std::wstring& path)
{
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring NameOf(const std::wstring& path)
{
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// The diagnostic log of the suite's crash handler, when the process has it
// loaded (the module always does); this library does not load it itself.
void Log(const wchar_t* format, const std::wstring& pipe, unsigned long pid, const std::wstring& image,
         const wchar_t* why)
{
    if (win::CrashHandlerLogFunction log = win::LoadedCrashHandlerLog())
        log(kLogSeverity, format, pipe.c_str(), pid, image.c_str(), why);
}

// Servers accepted before, each with a handle that keeps its process id
// from being reused while it is held.
class AcceptedServers {
public:
    AcceptedServers() = default;
    AcceptedServers(const AcceptedServers&) = delete;
    AcceptedServers& operator=(const AcceptedServers&) = delete;

    bool Knows(DWORD pid)
    {
        std::lock_guard<win::Lock> hold(lock_);
        bool known = false;
        for (size_t i = 0; i < entries_.size();) {
            if (WaitForSingleObject(entries_[i].process.get(), 0) != WAIT_TIMEOUT) {
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            known = known || entries_[i].pid == pid;
            ++i;
        }
        return known;
    }

    void Keep(DWORD pid, HANDLE process)
    {
        win::UniqueHandle copy;
        if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), copy.put(), SYNCHRONIZE, FALSE, 0))
            return;
        std::lock_guard<win::Lock> hold(lock_);
        try {
            if (entries_.size() >= kKeptServers)
                entries_.erase(entries_.begin());
            entries_.push_back(Entry{pid, std::move(copy)});
        } catch (...) {
            win::LogCaught(L"IPC client: keeping an accepted server");
        }
    }

    // One thread checks a server's program file; others that connect to
    // that server meanwhile wait for its verdict instead of reading and
    // verifying the same file side by side, each against the server's short
    // limit for a first request. Returns a handle to wait on (signalled when
    // the check under way ends), or null when this thread is to check, in
    // which case it must call EndCheck(pid).
    win::UniqueHandle JoinCheck(DWORD pid)
    {
        std::lock_guard<win::Lock> hold(lock_);
        for (const Check& check : checks_) {
            if (check.pid != pid)
                continue;
            win::UniqueHandle copy;
            if (DuplicateHandle(GetCurrentProcess(), check.done.get(), GetCurrentProcess(), copy.put(), SYNCHRONIZE,
                                FALSE, 0))
                return copy;
            return {};  // checks for itself, and ends no one's check
        }
        try {
            win::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (done)
                checks_.push_back(Check{pid, GetCurrentThreadId(), std::move(done)});
        } catch (...) {
            win::LogCaught(L"IPC client: noting a server check under way");
        }
        return {};
    }

    void EndCheck(DWORD pid)
    {
        std::lock_guard<win::Lock> hold(lock_);
        for (size_t i = 0; i < checks_.size(); ++i) {
            if (checks_[i].pid != pid || checks_[i].checker != GetCurrentThreadId())
                continue;
            SetEvent(checks_[i].done.get());
            checks_.erase(checks_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }

    // True the first time a server is refused, so the log names it once.
    bool FirstRefusal(DWORD pid)
    {
        std::lock_guard<win::Lock> hold(lock_);
        const bool first = pid != lastRefused_;
        lastRefused_ = pid;
        return first;
    }

private:
    struct Entry {
        DWORD pid;
        win::UniqueHandle process;
    };
    struct Check {
        DWORD pid;
        DWORD checker;  // the thread that checks
        win::UniqueHandle done;
    };
    win::Lock lock_;
    std::vector<Entry> entries_;
    std::vector<Check> checks_;
    DWORD lastRefused_ = 0;
};

AcceptedServers g_accepted;

// Before Vista the system does not say which process serves a pipe. What is
// left is the pipe's owner: LocalSystem, Administrators or this user.
bool OwnerIsAcceptable(HANDLE pipe, const wchar_t*& why)
{
    std::vector<unsigned char> owner = PipeOwner(pipe);
    if (owner.empty()) {
        why = L"the pipe's owner cannot be read";
        return false;
    }
    if (IsLocalSystem(owner.data()) || IsAdministrators(owner.data()))
        return true;
    std::vector<unsigned char> own = OwnUserSid();
    if (!own.empty() && EqualSid(owner.data(), own.data()))
        return true;
    why = L"the pipe belongs to another user";
    return false;
}

}  // namespace

std::wstring SuiteAgentPath()
{
    const std::wstring folder = FolderOf(ThisLibraryPath());
    if (folder.empty())
        return std::wstring();
    if (win::EqualsNoCase(NameOf(folder), L"common")) {
        const std::wstring suite = FolderOf(FolderOf(folder));
        return suite.empty() ? std::wstring() : suite + L"\\Vigilo.exe";
    }
    return folder + L"\\Vigilo.exe";
}

bool IsTrustedServer(HANDLE pipe, const std::wstring& pipePath)
{
    static const ServerProcessIdFn serverProcessId = Kernel32<ServerProcessIdFn>("GetNamedPipeServerProcessId");
    const wchar_t* why = nullptr;
    if (serverProcessId == nullptr) {
        if (OwnerIsAcceptable(pipe, why))
            return true;
        if (g_accepted.FirstRefusal(0))
            Log(L"IPC: refused the server of %s (process %lu, %s): %s; no request sent", pipePath, 0, L"unknown", why);
        return false;
    }

    ULONG pid = 0;
    if (!serverProcessId(pipe, &pid) || pid == 0) {
        why = L"the system does not name the server";
    } else if (pid == GetCurrentProcessId() || g_accepted.Knows(pid)) {
        return true;
    } else if (win::UniqueHandle other = g_accepted.JoinCheck(pid)) {
        // Bounded: a check that stalls leaves this thread to check for itself.
        WaitForSingleObject(other.get(), kCheckWaitMs);
        if (g_accepted.Knows(pid))
            return true;
    }
    // Ends this thread's check however it ends, so no waiter waits longer.
    struct CheckEnd {
        ULONG pid;
        ~CheckEnd() { g_accepted.EndCheck(pid); }
    } checkEnd{pid};

    std::wstring image;
    if (why == nullptr) {
        HANDLE raw = win::TestAbsent("PROCESS_QUERY_LIMITED_INFORMATION")
                         ? nullptr
                         : OpenProcess(kQueryLimitedInformation | SYNCHRONIZE, FALSE, pid);
        if (raw == nullptr)
            raw = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
        win::UniqueHandle process(raw);
        std::vector<unsigned char> owner = PipeOwner(pipe);
        if (!process) {
            // A LocalSystem service may keep its process closed to us; only
            // SYSTEM (or a privileged administrator) can own a pipe as SYSTEM.
            if (!owner.empty() && IsLocalSystem(owner.data()))
                return true;
            why = L"its process cannot be opened";
        } else if (RunsAsLocalSystem(process.get()) || (!owner.empty() && IsLocalSystem(owner.data()))) {
            g_accepted.Keep(pid, process.get());
            return true;
        } else {
            image = ImagePath(process.get());
            const shared::AgentVerdict verdict = shared::JudgeAgentImage(image, SuiteAgentPath());
            if (verdict == shared::AgentVerdict::kSuiteAgent) {
                g_accepted.Keep(pid, process.get());
                return true;
            }
            why = shared::AgentVerdictText(verdict);
        }
    }
    if (g_accepted.FirstRefusal(pid))
        Log(L"IPC: refused the server of %s (process %lu, %s): %s; no request sent", pipePath, pid,
            image.empty() ? std::wstring(L"unknown") : image, why);
    return false;
}

}  // namespace rly
