// Rights and platform-version answers under Wine (an elevated administrator
// on NT 6.1), the version rule, and the seam behind the rights answer.
#include <gtest/gtest.h>
#include <windows.h>

#include "sys/Rights.h"

namespace {

TEST(PlatformVersion, WorkstationQueryReportsNtSix)
{
    auto version = sys::QueryPlatformVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->platformId, 500u);
    EXPECT_EQ(version->majorVersion, 6u);
    EXPECT_TRUE(sys::IsWindowsVistaOrLater());
    EXPECT_TRUE(sys::IsWindows2000OrLater());
}

TEST(PlatformVersion, Rule)
{
    struct Case {
        std::optional<sys::PlatformVersion> version;
        bool vistaOrLater;
        bool win2000OrLater;
    };
    const Case cases[] = {
        {std::nullopt, false, false},          // the query failed
        {sys::PlatformVersion{500, 4}, false, false},
        {sys::PlatformVersion{500, 5}, false, true},   // 2000 and XP
        {sys::PlatformVersion{500, 6}, true, true},
        {sys::PlatformVersion{500, 10}, true, true},
        {sys::PlatformVersion{400, 6}, false, false},  // not the NT platform
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version->platformId * 100 + c.version->majorVersion : 0);
        EXPECT_EQ(sys::IsNtAtLeast(c.version, 6), c.vistaOrLater);
        EXPECT_EQ(sys::IsNtAtLeast(c.version, 5), c.win2000OrLater);
    }
}

TEST(Rights, AdministratorsMembership)
{
    EXPECT_TRUE(sys::IsMemberOfBuiltinGroup(sys::kBuiltinAdministrators));
    // A relative id no group has: the platform answers, and it says no.
    EXPECT_FALSE(sys::IsMemberOfBuiltinGroup(0x7654321));
}

TEST(Rights, PlatformAnswerUnderWine)
{
    EXPECT_TRUE(sys::PlatformIsElevatedAdministrator());
}

bool NotElevated()
{
    return false;
}

bool Elevated()
{
    return true;
}

TEST(Rights, SeamReplacesTheAnswer)
{
    sys::SetElevationSource(&NotElevated);
    EXPECT_FALSE(sys::IsElevatedAdministrator());
    EXPECT_TRUE(sys::PlatformIsElevatedAdministrator());
    sys::SetElevationSource(&Elevated);
    EXPECT_TRUE(sys::IsElevatedAdministrator());
    sys::SetElevationSource(nullptr);
    EXPECT_EQ(sys::IsElevatedAdministrator(), sys::PlatformIsElevatedAdministrator());
}

}  // namespace
