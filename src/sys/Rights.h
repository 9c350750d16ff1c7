#pragma once
// Rights of the running process and the age of the platform. Rights are
// asked afresh on each call; the platform version once per process.
#include <windows.h>

#include <optional>

namespace sys {

// Relative identifier of the built-in Administrators group.
constexpr DWORD kBuiltinAdministrators = 544;

// Whether the calling thread's token is a member of the built-in group with
// this relative identifier. True when the test cannot be made at all, false
// when the platform's membership call fails.
bool IsMemberOfBuiltinGroup(DWORD relativeId);

// NT family with major version 6 or higher; false when the query fails.
bool IsWindowsVistaOrLater();
// NT family with major version 5 or higher; false when the query fails.
bool IsWindows2000OrLater();

// The rights test behind the remote decision: on NT 6 and later, whether the
// process token is elevated; on older platforms, membership of the built-in
// Administrators group. Answers from the test source when one is set.
bool IsElevatedAdministrator();

// The answer of the platform itself, whatever source is set.
bool PlatformIsElevatedAdministrator();

// Test seam: where IsElevatedAdministrator takes its answer from. Production
// code never sets it; a test sets it once before the code under test runs,
// and null returns to the platform's answer.
using ElevationSource = bool (*)();
void SetElevationSource(ElevationSource source);

// Platform id and major version from the workstation query (level 100 of
// the local computer), or nothing when the query fails; a successful answer
// is kept for the life of the process.
struct PlatformVersion {
    DWORD platformId;
    DWORD majorVersion;
};
std::optional<PlatformVersion> QueryPlatformVersion();

// The version rule: the NT platform (500) with at least this major version.
bool IsNtAtLeast(const std::optional<PlatformVersion>& version, DWORD minimumMajor);

}  // namespace sys
