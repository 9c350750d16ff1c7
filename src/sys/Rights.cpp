#include "sys/Rights.h"

#include <lm.h>

#include <atomic>
#include <mutex>

#include "win/SystemLibrary.h"
#include "win/Unique.h"
#include "win/Thread.h"

namespace sys {
namespace {

constexpr DWORD kNtPlatform = 500;  // PLATFORM_ID_NT

std::atomic<ElevationSource> elevationSource{nullptr};

// 1 or 0; -1 when the token cannot be read.
int ProcessTokenElevation()
{
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return -1;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (win::TestAbsent("TokenElevation") ||
        !GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
        return -1;
    return elevation.TokenIsElevated != 0 ? 1 : 0;
}

}  // namespace

namespace {

std::optional<PlatformVersion> AskPlatformVersion()
{
    using GetInfoFn = NET_API_STATUS(WINAPI*)(LMSTR, DWORD, LPBYTE*);
    using FreeFn = NET_API_STATUS(WINAPI*)(LPVOID);
    win::SystemLibrary netapi(L"netapi32.dll");
    auto getInfo = netapi.Function<GetInfoFn>("NetWkstaGetInfo");
    auto freeBuffer = netapi.Function<FreeFn>("NetApiBufferFree");
    if (!getInfo || !freeBuffer)
        return std::nullopt;
    // The buffer goes back to the library that handed it out.
    win::UniqueFreedBy<LPBYTE, FreeFn> buffer(nullptr, freeBuffer);
    NET_API_STATUS status = getInfo(nullptr, 100, buffer.put());
    if (status != NERR_Success || !buffer)
        return std::nullopt;
    const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer.get());
    return PlatformVersion{info->wki100_platform_id, info->wki100_ver_major};
}

}  // namespace

// The platform does not change while a process runs: an answer is kept,
// which spares every run a load of the network library. A failed query is
// asked again next time.
std::optional<PlatformVersion> QueryPlatformVersion()
{
    static win::Lock lock;
    static std::optional<PlatformVersion> known;
    std::lock_guard<win::Lock> hold(lock);
    if (!known)
        known = AskPlatformVersion();
    return known;
}

bool IsNtAtLeast(const std::optional<PlatformVersion>& version, DWORD minimumMajor)
{
    return version && version->platformId == kNtPlatform && version->majorVersion >= minimumMajor;
}

bool IsWindowsVistaOrLater()
{
    return IsNtAtLeast(QueryPlatformVersion(), 6);
}

bool IsWindows2000OrLater()
{
    return IsNtAtLeast(QueryPlatformVersion(), 5);
}

bool IsMemberOfBuiltinGroup(DWORD relativeId)
{
    using AllocateFn = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                     DWORD, PSID*);
    using CheckFn = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);
    using FreeFn = PVOID(WINAPI*)(PSID);
    win::SystemLibrary advapi(L"advapi32.dll");
    auto allocateSid = advapi.Function<AllocateFn>("AllocateAndInitializeSid");
    auto checkMembership = advapi.Function<CheckFn>("CheckTokenMembership");
    auto freeSid = advapi.Function<FreeFn>("FreeSid");
    // Without the means to test, the caller is not held back.
    if (!allocateSid || !checkMembership || !freeSid)
        return true;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    win::UniqueFreedBy<PSID, FreeFn> group(nullptr, freeSid);
    if (!allocateSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, relativeId, 0, 0, 0, 0, 0, 0, group.put()))
        return true;
    BOOL member = FALSE;
    return checkMembership(nullptr, group.get(), &member) && member;
}

bool PlatformIsElevatedAdministrator()
{
    // A process token's elevation is fixed when the process starts: asked
    // once (a failed look is not kept). Group membership before Vista follows the thread's
    // impersonation, so it is asked every time.
    static std::atomic<int> elevated{-1};
    if (IsNtAtLeast(QueryPlatformVersion(), 6)) {
        int known = elevated.load();
        if (known < 0) {
            known = ProcessTokenElevation();
            if (known >= 0)
                elevated.store(known);
        }
        return known == 1;
    }
    return IsMemberOfBuiltinGroup(kBuiltinAdministrators);
}

bool IsElevatedAdministrator()
{
    if (ElevationSource source = elevationSource.load())
        return source();
    return PlatformIsElevatedAdministrator();
}

void SetElevationSource(ElevationSource source)
{
    elevationSource.store(source);
}

}  // namespace sys
