// UndoResolve starts System Restore and waits for it; values of 0 and below
// do nothing. A stand-in rstrui.exe is placed in the prefix's system folder.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "module/CorvidRemoteModuleCheckModule.h"
#include "support/Paths.h"
#include "support/TempDir.h"

namespace {

std::wstring Marker()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"corvid-stand-in-rstrui.txt";
}

std::wstring SystemFolder()
{
    // Zeroed so that a failed lookup yields an empty string rather than stack contents.
    wchar_t folder[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_SYSTEM, FALSE);
    return folder;
}

class UndoResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        standIn = SystemFolder() + L"\\rstrui.exe";
        ASSERT_EQ(GetFileAttributesW(standIn.c_str()), INVALID_FILE_ATTRIBUTES)
            << "a System Restore program is already there";
        testsupport::CopyFileTo(testsupport::BinFile(L"stand_in_rstrui.exe"), standIn);
        // A marker left by an earlier run would look like a start made by this test.
        DeleteFileW(Marker().c_str());
        module = new CCorvidRemoteModuleCheckModule;
    }
    void TearDown() override
    {
        module->DeletingDestructor(1);
        DeleteFileW(standIn.c_str());
        DeleteFileW(Marker().c_str());
    }
    std::wstring standIn;
    CCheckModule* module = nullptr;
};

TEST_F(UndoResolve, ValuesOfZeroAndBelowStartNothing)
{
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
        module->UndoResolve(value);
        Sleep(50);
    }
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW(Marker().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(UndoResolve, StartsSystemRestoreAndReturnsWhenItEnds)
{
    // The expected path really holds two backslashes in a row; Windows treats repeated separators
    // inside a path as one.
    EXPECT_EQ(CCheckModule::SystemRestorePath(), SystemFolder() + L"\\\\rstrui.exe")
        << "the first candidate: system folder, backslash, then \\rstrui.exe";
    module->UndoResolve(1);
    EXPECT_EQ(testsupport::ReadFileBytes(Marker()), "ran") << "returned before the program had ended";
}

}  // namespace
