// KxFileSystemItem through the module's exports, on real files in
// temporary folders.
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KxOSAL/KxOSAL.h"
#include "support/Paths.h"
#include "support/TempDir.h"

using namespace KxOSAL;
using testsupport::ScopedTempDir;
using testsupport::WriteFileBytes;
using testsupport::ReadFileBytes;
using testsupport::MakeDirs;

namespace {

// Table, the flag (padded), the path, the platform's find data.
static_assert(sizeof(KxFileSystemItem) == 4 + 4 + sizeof(KxPath) + sizeof(WIN32_FIND_DATAW));
static_assert(sizeof(KxFileSystemItemList) == 12);

using Op = KxFileSystemItem::EErrorFileOperation;
constexpr Op kOk = KxFileSystemItem::ErrorFileOperationNone;
constexpr Op kFailed = KxFileSystemItem::ErrorFileOperationFailed;

std::wstring W(const KxString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), s.GetLength());
}

std::wstring W(const KxPath& p)
{
    return W(p.ToString());
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FILETIME Time(unsigned long long value)
{
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(value);
    t.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return t;
}

unsigned long long Value(const FILETIME& t)
{
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::vector<std::wstring> Paths(const KxFileSystemItemList& list)
{
    std::vector<std::wstring> paths;
    for (KxFileSystemItemList::Position p = list.GetHeadPosition(); p;)
        paths.push_back(W(list.GetNext(p).GetFullPath()));
    return paths;
}

// --- the snapshot --------------------------------------------------------------------

TEST(KxFileSystemItem, MissingPathIsInvalidWithNoAttributes)
{
    ScopedTempDir temp(L"fsitem");
    for (const std::wstring& missing : {temp / L"missing.txt", temp / L"missing\\", temp / L"no\\such\\file.bin"}) {
        SCOPED_TRACE(testsupport::Narrow(missing));
        KxFileSystemItem item{KxPath(missing.c_str())};
        EXPECT_FALSE(item.IsValid());
        EXPECT_EQ(item.GetFileSize(), 0u);
        EXPECT_EQ(Value(item.GetCreationTime()), 0u);
        EXPECT_EQ(Value(item.GetLastWriteTime()), 0u);
        EXPECT_FALSE(item.IsReadOnly());
        EXPECT_FALSE(item.IsHidden());
        EXPECT_FALSE(item.IsSystem());
        EXPECT_FALSE(item.IsDirectory());
        EXPECT_FALSE(item.IsArchived());
        EXPECT_FALSE(item.IsNormal());
        EXPECT_FALSE(item.IsTemporary());
        EXPECT_FALSE(item.IsSparse());
        EXPECT_FALSE(item.IsReparsePoint());
        EXPECT_FALSE(item.IsCompressed());
        EXPECT_FALSE(item.IsOffline());
        EXPECT_FALSE(item.IsEncrypted());
        EXPECT_TRUE(item.IsIndexed());  // the not-indexed bit is clear on zero attributes
        EXPECT_FALSE(item.IsDots());
        EXPECT_FALSE(item.IsBundle());
        EXPECT_EQ(W(item.GetFullPath()), missing);
        // Two invalid items are never equal, not even to themselves.
        EXPECT_FALSE(item == item);
    }
    KxFileSystemItem empty{KxPath()};
    EXPECT_FALSE(empty.IsValid());
}

TEST(KxFileSystemItem, FileAndFolderSnapshots)
{
    ScopedTempDir temp(L"fsitem");
    WriteFileBytes(temp / L"data.bin", std::string(70000, 'x'));
    MakeDirs(temp / L"folder");

    KxFileSystemItem file{KxPath((temp / L"data.bin").c_str())};
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetFileSize(), 70000u);
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_NE(Value(file.GetLastWriteTime()), 0u);
    EXPECT_EQ(std::wstring(L"data.bin"), W(KxPath(file.GetFullPath()).GetFileNameAndExt()));

    // A folder path with or without its trailing separator finds the folder.
    for (const std::wstring& text : {temp / L"folder\\", temp / L"folder"}) {
        KxFileSystemItem folder{KxPath(text.c_str())};
        EXPECT_TRUE(folder.IsValid()) << testsupport::Narrow(text);
        EXPECT_TRUE(folder.IsDirectory()) << testsupport::Narrow(text);
    }

    // Copies carry validity, path and find data; equality is path equality.
    KxFileSystemItem copy(file);
    EXPECT_TRUE(copy == file);
    EXPECT_EQ(copy.GetFileSize(), 70000u);
    KxFileSystemItem other{KxPath((temp / L"folder\\").c_str())};
    EXPECT_FALSE(other == file);
    other = file;
    EXPECT_TRUE(other == file);
    EXPECT_EQ(W(other.GetFullPath()), temp / L"data.bin");
    KxFileSystemItem upper{KxPath((temp / L"DATA.BIN").c_str())};
    EXPECT_TRUE(upper == file);  // paths compare without case
}

TEST(KxFileSystemItem, SetHiddenKeepsReadOnly)
{
    ScopedTempDir temp(L"fsitem");
    const std::wstring path = temp / L"locked.txt";
    WriteFileBytes(path, "keep");

    KxFileSystemItem item{KxPath(path.c_str())};
    ASSERT_TRUE(item.SetReadOnly(true));
    ASSERT_TRUE(item.SetHidden(true));
    EXPECT_TRUE(item.IsReadOnly());
    EXPECT_TRUE(item.IsHidden());
    const DWORD onDisk = GetFileAttributesW(path.c_str());
    EXPECT_TRUE(onDisk & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(onDisk & FILE_ATTRIBUTE_HIDDEN);
    KxFileSystemItem reread{KxPath(path.c_str())};
    EXPECT_TRUE(reread.IsReadOnly());
    EXPECT_TRUE(reread.IsHidden());

    // Clearing one bit leaves the other.
    ASSERT_TRUE(item.SetReadOnly(false));
    KxFileSystemItem after{KxPath(path.c_str())};
    EXPECT_FALSE(after.IsReadOnly());
    EXPECT_TRUE(after.IsHidden());
    ASSERT_TRUE(item.SetHidden(false));
    EXPECT_FALSE(KxFileSystemItem{KxPath(path.c_str())}.IsHidden());

    // On a missing path the cached bit changes, the call fails.
    KxFileSystemItem missing{KxPath((temp / L"gone.txt").c_str())};
    EXPECT_FALSE(missing.SetReadOnly(true));
    EXPECT_TRUE(missing.IsReadOnly());
    EXPECT_FALSE(Exists(temp / L"gone.txt"));
}

TEST(KxFileSystemItem, TimesAreSetAndReadBack)
{
    ScopedTempDir temp(L"fsitem");
    const std::wstring filePath = temp / L"dated.txt";
    WriteFileBytes(filePath, "content");
    MakeDirs(temp / L"dated");

    // 2001-02-03 and later, whole seconds: every file system keeps those.
    const unsigned long long base = 126259200000000000ull;
    for (const std::wstring& path : {filePath, temp / L"dated\\"}) {
        SCOPED_TRACE(testsupport::Narrow(path));
        KxFileSystemItem item{KxPath(path.c_str())};
        ASSERT_TRUE(item.IsValid());
        const FILETIME written = Time(base + 10000000ull * 3600);
        const FILETIME accessed = Time(base + 10000000ull * 7200);
        ASSERT_TRUE(item.SetLastWriteTime(written));
        ASSERT_TRUE(item.SetLastAccessTime(accessed));
        EXPECT_EQ(Value(item.GetLastWriteTime()), Value(written));
        EXPECT_EQ(Value(item.GetLastAccessTime()), Value(accessed));

        KxFileSystemItem reread{KxPath(path.c_str())};
        EXPECT_EQ(Value(reread.GetLastWriteTime()), Value(written));
        EXPECT_EQ(Value(reread.GetLastAccessTime()), Value(accessed));

        // Creation time: the call succeeds and the snapshot takes it; the
        // host file system decides whether it keeps one.
        const FILETIME created = Time(base);
        EXPECT_TRUE(item.SetCreationTime(created));
        EXPECT_EQ(Value(item.GetCreationTime()), Value(created));
        // Setting one time leaves the others.
        KxFileSystemItem last{KxPath(path.c_str())};
        EXPECT_EQ(Value(last.GetLastWriteTime()), Value(written));
    }

    // A read-only file takes new times too.
    KxFileSystemItem locked{KxPath(filePath.c_str())};
    ASSERT_TRUE(locked.SetReadOnly(true));
    EXPECT_TRUE(locked.SetLastWriteTime(Time(base)));
    EXPECT_EQ(Value(KxFileSystemItem{KxPath(filePath.c_str())}.GetLastWriteTime()), base);
    ASSERT_TRUE(locked.SetReadOnly(false));

    // A missing path fails and is not created.
    KxFileSystemItem missing{KxPath((temp / L"never.txt").c_str())};
    EXPECT_FALSE(missing.SetLastWriteTime(Time(base)));
    EXPECT_EQ(Value(missing.GetLastWriteTime()), 0u);
    EXPECT_FALSE(Exists(temp / L"never.txt"));
}

TEST(KxFileSystemItemList, OrderPositionsAndCopies)
{
    ScopedTempDir temp(L"fslist");
    WriteFileBytes(temp / L"one.txt", "1");
    WriteFileBytes(temp / L"two.txt", "22");
    KxFileSystemItemList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.GetHead().IsValid());  // an empty list answers with an invalid item
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    {
        KxFileSystemItem two{KxPath((temp / L"two.txt").c_str())};
        list.AddTail(two);
        list.AddHead(KxFileSystemItem{KxPath((temp / L"one.txt").c_str())});
        list.AddTail(KxFileSystemItem{KxPath((temp / L"absent.txt").c_str())});
    }
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetHead().GetFileSize(), 1u);
    EXPECT_EQ(list.GetAt(list.FindIndex(1)).GetFileSize(), 2u);
    EXPECT_FALSE(list.GetTail().IsValid());
    EXPECT_EQ(list.FindIndex(3), nullptr);
    EXPECT_EQ(list.FindIndex(-1), nullptr);

    std::vector<std::wstring> backwards;
    for (KxFileSystemItemList::Position p = list.GetTailPosition(); p;)
        backwards.push_back(W(list.GetPrev(p).GetFullPath()));
    const std::vector<std::wstring> expected = {temp / L"absent.txt", temp / L"two.txt", temp / L"one.txt"};
    EXPECT_EQ(backwards, expected);

    KxFileSystemItemList copy(list);
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(copy.GetCount(), 3);
    EXPECT_EQ(copy.GetHead().GetFileSize(), 1u);
    copy = copy;
    EXPECT_EQ(copy.GetCount(), 3);
}

// --- file operations -----------------------------------------------------------------------

TEST(KxFileSystemItemOperations, DeleteOnARootIsRefused)
{
    // The system drive's root, the current drive's root and an empty path:
    // refused before anything is asked of the shell.
    for (const wchar_t* text : {L"C:\\", L"C:", L"\\", L"", L"\\\\server\\share\\"}) {
        SCOPED_TRACE(testsupport::Narrow(text));
        EXPECT_EQ(KxFileSystemItem{KxPath(text)}.Delete(), kFailed);
        EXPECT_EQ(KxFileSystemItem::Delete(KxPath(text)), kFailed);
    }
    wchar_t windows[MAX_PATH];
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    EXPECT_TRUE(Exists(windows));
}

// A drive letter of the Wine prefix mapped to a fresh temporary folder for
// the life of the object: what is done to its root touches nothing else.
// The mapping is a link in the prefix's device folder, made and removed by
// the system's own link tools, which Wine starts as programs of the host.
class ScratchDrive {
public:
    ScratchDrive() : folder_(L"fsdrive")
    {
        using UnixName = char*(CDECL*)(const wchar_t*);
        auto unixName = reinterpret_cast<UnixName>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        const DWORD size = GetEnvironmentVariableW(L"WINEPREFIX", nullptr, 0);
        if (!unixName || size == 0)
            return;
        std::wstring prefix(size, L'\0');
        prefix.resize(GetEnvironmentVariableW(L"WINEPREFIX", prefix.data(), size));
        char* target = unixName(folder_.Path().c_str());
        if (!target)
            return;
        const std::wstring unixTarget(target, target + std::strlen(target));
        HeapFree(GetProcessHeap(), 0, target);
        // The folder is known by a marker file; Wine does not hand the exit
        // code of a host program back, so the drive is judged by what it shows.
        const std::wstring marker = L"scratch-drive-" + std::to_wstring(GetCurrentProcessId()) + L".mark";
        WriteFileBytes(folder_ / marker, "mark");
        for (wchar_t letter = L'r'; letter <= L'y' && letter_ == 0; ++letter) {
            const std::wstring link = prefix + L"/dosdevices/" + letter + L":";
            const wchar_t upper = static_cast<wchar_t>(letter - L'a' + L'A');
            const std::wstring shown = std::wstring(1, upper) + L":\\" + marker;
            // A letter in use is left alone: "ln" refuses an existing name.
            if (Exists(std::wstring(1, upper) + L":\\"))
                continue;
            Run(L"/bin/ln -s \"" + unixTarget + L"\" \"" + link + L"\"");
            // The host program may still be running when its handle says it ended.
            const DWORD begin = GetTickCount();
            while (!Exists(shown) && GetTickCount() - begin < 5000)
                Sleep(20);
            if (Exists(shown)) {
                letter_ = upper;
                link_ = link;
            }
        }
        DeleteFileW((folder_ / marker).c_str());
    }
    ~ScratchDrive()
    {
        if (!letter_)
            return;
        Run(L"/bin/rm -f \"" + link_ + L"\"");
        // The link is gone before the folder is.
        const DWORD begin = GetTickCount();
        while (Exists(std::wstring(1, letter_) + L":\\") && GetTickCount() - begin < 5000)
            Sleep(20);
    }
    ScratchDrive(const ScratchDrive&) = delete;
    ScratchDrive& operator=(const ScratchDrive&) = delete;

    // "R" and the like; 0 when no letter could be mapped.
    wchar_t Letter() const { return letter_; }
    // The folder behind the drive, by its own path.
    const ScopedTempDir& Folder() const { return folder_; }

private:
    static void Run(std::wstring command)
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &started))
            return;
        WaitForSingleObject(started.hProcess, 10000);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }

    ScopedTempDir folder_;
    std::wstring link_;
    wchar_t letter_ = 0;
};

// Every spelling of the drive's root, and paths that climb above it, are
// refused by every operation that changes or copies an item; the drive's
// content stays as it was.
TEST(KxFileSystemItemOperations, EverySpellingOfARootIsRefused)
{
    ScratchDrive drive;
    ASSERT_NE(drive.Letter(), 0) << "no drive letter of the prefix could be mapped";
    const std::wstring d(1, drive.Letter());
    const std::wstring root = d + L":\\";
    WriteFileBytes(drive.Folder() / L"top.txt", "top");
    WriteFileBytes(drive.Folder() / L"sub\\inner.txt", "inner");
    ASSERT_EQ(ReadFileBytes(root + L"sub\\inner.txt"), "inner") << "the drive does not show its folder";
    const auto intact = [&] {
        return ReadFileBytes(drive.Folder() / L"top.txt") == "top" &&
               ReadFileBytes(drive.Folder() / L"sub\\inner.txt") == "inner" && IsFolder(drive.Folder().Path());
    };

    // The drive's current folder is its root (it was never changed), so
    // "X:" and "X:sub\.." name the root as well.
    const std::wstring spellings[] = {
        root,
        d + L":",
        d + L":\\.",
        d + L":\\.\\",
        d + L":\\sub\\..",
        d + L":\\sub\\..\\",
        d + L":\\SUB\\.\\..\\.",
        d + L":/sub/../",
        d + L":\\sub\\\\..\\\\",
        d + L":sub\\..",
        d + L":\\sub\\..\\..\\",
        d + L":\\..",
        d + L":\\..\\sub\\",
        d + L":\\..\\top.txt",
        d + L":\\sub\\..\\..\\sub\\inner.txt",
        L"\\\\?\\" + root,
        L"\\\\?\\" + d + L":\\sub\\..\\",
        L"\\\\.\\" + d + L":\\",
        L"\\\\?\\" + d + L":\\..\\sub\\",
    };
    const KxPath elsewhere((drive.Folder() / L"sub\\moved").c_str());
    for (const std::wstring& text : spellings) {
        SCOPED_TRACE(testsupport::Narrow(text));
        const KxPath path(text.c_str());
        EXPECT_EQ(KxFileSystemItem{path}.Delete(), kFailed);
        EXPECT_EQ(KxFileSystemItem::Delete(path), kFailed);
        EXPECT_EQ(KxFileSystemItem{path}.Move(elsewhere), kFailed);
        // Not found is a trivial success here; what counts is that nothing moved.
        KxFileSystemItem::Move(path, elsewhere);
        EXPECT_EQ(KxFileSystemItem{path}.Copy(elsewhere), kFailed);
        EXPECT_EQ(KxFileSystemItem{path}.Rename(elsewhere), kFailed);
        EXPECT_TRUE(intact());
        EXPECT_FALSE(Exists(drive.Folder() / L"sub\\moved"));
    }

    // A target that climbs above the root is no place either.
    const KxPath top((root + L"top.txt").c_str());
    for (const wchar_t* target : {L":\\..\\top2.txt", L":\\sub\\..\\..\\top2.txt"}) {
        SCOPED_TRACE(testsupport::Narrow(target));
        const KxPath climbing((d + target).c_str());
        EXPECT_EQ(KxFileSystemItem{top}.Move(climbing), kFailed);
        EXPECT_EQ(KxFileSystemItem{top}.Copy(climbing), kFailed);
        EXPECT_EQ(KxFileSystemItem{top}.Rename(climbing), kFailed);
        EXPECT_TRUE(intact());
    }

    // Dotted paths that stay below the root still work.
    WriteFileBytes(drive.Folder() / L"other\\x.txt", "x");
    EXPECT_EQ(KxFileSystemItem::Delete(KxPath((d + L":\\sub\\..\\other\\.\\").c_str())), kOk);
    EXPECT_FALSE(Exists(drive.Folder() / L"other"));
    EXPECT_EQ(KxFileSystemItem{KxPath((d + L":\\sub\\..\\top.txt").c_str())}.Copy(
                  KxPath((d + L":\\sub\\.\\copy.txt").c_str())),
              kOk);
    EXPECT_EQ(ReadFileBytes(drive.Folder() / L"sub\\copy.txt"), "top");
    EXPECT_TRUE(intact());
}

TEST(KxFileSystemItemOperations, DeleteFilesAndFolders)
{
    ScopedTempDir temp(L"fsdel");
    WriteFileBytes(temp / L"file.txt", "x");
    WriteFileBytes(temp / L"sibling.txt", "y");
    WriteFileBytes(temp / L"tree\\sub\\deep.txt", "z");
    WriteFileBytes(temp / L"tree2\\sub\\deep.txt", "z");

    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"file.txt").c_str())}.Delete(), kOk);
    EXPECT_FALSE(Exists(temp / L"file.txt"));
    EXPECT_TRUE(Exists(temp / L"sibling.txt"));

    // A folder goes with its content, named with or without its separator.
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"tree\\").c_str())}.Delete(), kOk);
    EXPECT_FALSE(Exists(temp / L"tree"));
    EXPECT_EQ(KxFileSystemItem::Delete(KxPath((temp / L"tree2").c_str())), kOk);
    EXPECT_FALSE(Exists(temp / L"tree2"));

    // A missing path: the static form succeeds trivially, the member fails.
    EXPECT_EQ(KxFileSystemItem::Delete(KxPath((temp / L"missing.txt").c_str())), kOk);
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"missing.txt").c_str())}.Delete(), kFailed);
    EXPECT_TRUE(Exists(temp / L"sibling.txt"));
}

TEST(KxFileSystemItemOperations, MoveFilesAndFolders)
{
    ScopedTempDir temp(L"fsmove");
    WriteFileBytes(temp / L"a.txt", "alpha");
    WriteFileBytes(temp / L"folder\\sub\\b.txt", "beta");
    MakeDirs(temp / L"target");

    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"a.txt").c_str())}.Move(KxPath((temp / L"target\\a2.txt").c_str())),
              kOk);
    EXPECT_FALSE(Exists(temp / L"a.txt"));
    EXPECT_EQ(ReadFileBytes(temp / L"target\\a2.txt"), "alpha");

    EXPECT_EQ(KxFileSystemItem::Move(KxPath((temp / L"folder\\").c_str()), KxPath((temp / L"moved\\").c_str())), kOk);
    EXPECT_FALSE(Exists(temp / L"folder"));
    EXPECT_EQ(ReadFileBytes(temp / L"moved\\sub\\b.txt"), "beta");

    // Missing source: the static form succeeds trivially, the member fails.
    EXPECT_EQ(KxFileSystemItem::Move(KxPath((temp / L"none.txt").c_str()), KxPath((temp / L"x.txt").c_str())), kOk);
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"none.txt").c_str())}.Move(KxPath((temp / L"x.txt").c_str())),
              kFailed);
    EXPECT_FALSE(Exists(temp / L"x.txt"));
    // No target: nothing happens.
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"target\\a2.txt").c_str())}.Move(KxPath()), kFailed);
    EXPECT_TRUE(Exists(temp / L"target\\a2.txt"));
}

TEST(KxFileSystemItemOperations, CopyFilesAndFolders)
{
    ScopedTempDir temp(L"fscopy");
    WriteFileBytes(temp / L"a.txt", "alpha");
    WriteFileBytes(temp / L"folder\\sub\\b.txt", "beta");
    WriteFileBytes(temp / L"folder\\c.txt", "gamma");

    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"a.txt").c_str())}.Copy(KxPath((temp / L"copy.txt").c_str())), kOk);
    EXPECT_EQ(ReadFileBytes(temp / L"a.txt"), "alpha");
    EXPECT_EQ(ReadFileBytes(temp / L"copy.txt"), "alpha");

    // A folder copy takes the whole tree; the source stays.
    EXPECT_EQ(KxFileSystemItem::Copy(KxPath((temp / L"folder\\").c_str()), KxPath((temp / L"clone\\").c_str())), kOk);
    EXPECT_EQ(ReadFileBytes(temp / L"clone\\sub\\b.txt"), "beta");
    EXPECT_EQ(ReadFileBytes(temp / L"clone\\c.txt"), "gamma");
    EXPECT_EQ(ReadFileBytes(temp / L"folder\\sub\\b.txt"), "beta");
    // Named without its separator, a folder is still copied whole.
    EXPECT_EQ(KxFileSystemItem::Copy(KxPath((temp / L"folder").c_str()), KxPath((temp / L"clone2").c_str())), kOk);
    EXPECT_EQ(ReadFileBytes(temp / L"clone2\\sub\\b.txt"), "beta");

    // A missing source fails in both forms and creates nothing.
    EXPECT_EQ(KxFileSystemItem::Copy(KxPath((temp / L"none.txt").c_str()), KxPath((temp / L"y.txt").c_str())),
              kFailed);
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"none.txt").c_str())}.Copy(KxPath((temp / L"y.txt").c_str())),
              kFailed);
    EXPECT_FALSE(Exists(temp / L"y.txt"));
}

TEST(KxFileSystemItemOperations, RenameAndCreateDirectory)
{
    ScopedTempDir temp(L"fsren");
    WriteFileBytes(temp / L"old.txt", "text");
    EXPECT_EQ(KxFileSystemItem{KxPath((temp / L"old.txt").c_str())}.Rename(KxPath((temp / L"new.txt").c_str())), kOk);
    EXPECT_EQ(ReadFileBytes(temp / L"new.txt"), "text");
    EXPECT_FALSE(Exists(temp / L"old.txt"));
    // Onto an existing name: refused, both files kept.
    WriteFileBytes(temp / L"other.txt", "other");
    EXPECT_EQ(KxFileSystemItem::Rename(KxPath((temp / L"new.txt").c_str()), KxPath((temp / L"other.txt").c_str())),
              kFailed);
    EXPECT_EQ(ReadFileBytes(temp / L"other.txt"), "other");
    EXPECT_EQ(KxFileSystemItem::Rename(KxPath((temp / L"none").c_str()), KxPath((temp / L"x").c_str())), kOk);

    EXPECT_EQ(KxFileSystemItem::CreateDirectoryW(KxPath((temp / L"made").c_str())), kOk);
    EXPECT_TRUE(IsFolder(temp / L"made"));
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryW(KxPath((temp / L"made").c_str())), kFailed);  // exists
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryW(KxPath((temp / L"no\\parent").c_str())), kFailed);
}

TEST(KxFileSystemItemOperations, CreateDirectoryAndIntermediateEndsForEveryForm)
{
    ScopedTempDir temp(L"fsmkdir");
    MakeDirs(temp / L"a");
    WriteFileBytes(temp / L"plain.txt", "file, not folder");

    // Top down, below the one folder that exists.
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath((temp / L"a\\b\\c\\").c_str())), kOk);
    EXPECT_TRUE(IsFolder(temp / L"a\\b"));
    EXPECT_TRUE(IsFolder(temp / L"a\\b\\c"));

    // A file name names no folder: its folders are made, the name is not.
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath((temp / L"f\\g\\file.txt").c_str())), kOk);
    EXPECT_TRUE(IsFolder(temp / L"f\\g"));
    EXPECT_FALSE(Exists(temp / L"f\\g\\file.txt"));

    // ".." steps are followed, not created.
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath((temp / L"h\\..\\i\\").c_str())), kOk);
    EXPECT_TRUE(IsFolder(temp / L"h"));
    EXPECT_TRUE(IsFolder(temp / L"i"));

    // Creation failing (a file in the way) still returns 0 and makes nothing.
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath((temp / L"plain.txt\\x\\y\\").c_str())), kOk);
    EXPECT_FALSE(Exists(temp / L"plain.txt\\x"));
    EXPECT_EQ(ReadFileBytes(temp / L"plain.txt"), "file, not folder");

    // Relative: below the current folder.
    wchar_t saved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(temp.Path().c_str()));
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath(L"rel1\\rel2\\")), kOk);
    EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath(L"relfile\\name.txt")), kOk);
    SetCurrentDirectoryW(saved);
    EXPECT_TRUE(IsFolder(temp / L"rel1\\rel2"));
    EXPECT_TRUE(IsFolder(temp / L"relfile"));
    EXPECT_FALSE(Exists(temp / L"relfile\\name.txt"));

    // A share that cannot be reached, and texts with nothing to create: the
    // call ends and reports 0.
    for (const wchar_t* text : {L"\\\\no-such-host\\share\\x\\y\\", L"\\\\no-such-host\\share\\file.txt",
                                L"\\\\no-such-host\\share", L"C:\\", L"", L"name.txt"}) {
        SCOPED_TRACE(testsupport::Narrow(text));
        EXPECT_EQ(KxFileSystemItem::CreateDirectoryAndIntermediate(KxPath(text)), kOk);
    }
}

// --- signatures ---------------------------------------------------------------------------------------

std::wstring Fixture(const char* caseName)
{
    return testsupport::HostPath(std::string(CORVID_SIGNING_FIXTURES) + "/" + caseName + "/rly_ipc32.dll");
}

TEST(KxFileSystemItem, IsSignedValidOnTheSigningFixtures)
{
    struct Case {
        const char* name;
        bool valid;
    };
    // Wine accepts any well-formed signature whatever its root, so the
    // other publisher's copy verifies here as well.
    const Case cases[] = {{"trusted", true}, {"untrusted", true}, {"unsigned", false}, {"tampered", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Fixture(c.name);
        ASSERT_TRUE(Exists(path)) << testsupport::Narrow(path);
        KxFileSystemItem item{KxPath(path.c_str())};
        ASSERT_TRUE(item.IsValid());
        EXPECT_EQ(item.IsSignedValid(), c.valid);
    }
    ScopedTempDir temp(L"fssign");
    EXPECT_FALSE(KxFileSystemItem{KxPath((temp / L"missing.dll").c_str())}.IsSignedValid());
    EXPECT_FALSE(KxFileSystemItem{KxPath()}.IsSignedValid());
}

// --- libraries and the shell ---------------------------------------------------------------------------

std::wstring LibrariesFolder()
{
    KxPath appData(KxPath::FolderAppData);
    return W(appData) + (W(appData).back() == L'\\' ? L"" : L"\\") + L"Microsoft\\Windows\\Libraries";
}

TEST(KxFileSystemItemLibraries, GetLibrariesFindsLibraryFilesOnly)
{
    const std::wstring folder = LibrariesFolder();
    // The test prefix is ours; a folder left from an earlier run goes.
    testsupport::RemoveTree(folder);
    ASSERT_FALSE(Exists(folder));
    EXPECT_EQ(KxFileSystemItem::GetLibraries().GetCount(), 0);

    WriteFileBytes(folder + L"\\a.library-ms", "<libraryDescription/>");
    WriteFileBytes(folder + L"\\B.LIBRARY-MS", "<libraryDescription/>");
    WriteFileBytes(folder + L"\\a.library-ms.bak", "old");
    WriteFileBytes(folder + L"\\notes.txt", "n");
    MakeDirs(folder + L"\\x.library-ms");

    const KxFileSystemItemList libraries = KxFileSystemItem::GetLibraries();
    std::vector<std::wstring> paths = Paths(libraries);
    std::sort(paths.begin(), paths.end());
    const std::vector<std::wstring> expected = {folder + L"\\B.LIBRARY-MS", folder + L"\\a.library-ms",
                                                folder + L"\\x.library-ms\\"};
    EXPECT_EQ(paths, expected);
    for (KxFileSystemItemList::Position p = libraries.GetHeadPosition(); p;) {
        const KxFileSystemItem& item = libraries.GetNext(p);
        EXPECT_TRUE(item.IsValid());
        EXPECT_EQ(item.IsDirectory(), W(item.GetFullPath()).back() == L'\\');
    }
    // The list holds copies: a copy of the list outlives the original.
    KxFileSystemItemList copy;
    {
        KxFileSystemItemList original = KxFileSystemItem::GetLibraries();
        copy = original;
    }
    EXPECT_EQ(copy.GetCount(), 3);
    EXPECT_TRUE(copy.GetHead().IsValid());
    testsupport::RemoveTree(folder);
    EXPECT_EQ(KxFileSystemItem::GetLibraries().GetCount(), 0);
}

bool ShellLibraryObjectsAvailable()
{
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLibrary* library = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_ShellLibrary, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLibrary,
                                        reinterpret_cast<void**>(&library));
    if (library)
        library->Release();
    if (SUCCEEDED(init))
        CoUninitialize();
    return hr == S_OK;
}

TEST(KxFileSystemItemLibraries, LibraryEditsAnswerWithoutCrashing)
{
    ScopedTempDir temp(L"fslib");
    const std::wstring libraryFile = temp / L"Test.library-ms";
    const std::string description =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<libraryDescription xmlns=\"http://schemas.microsoft.com/windows/2009/library\">\r\n"
        "<version>1</version><isLibraryPinned>true</isLibraryPinned>\r\n"
        "</libraryDescription>\r\n";
    WriteFileBytes(libraryFile, description);
    MakeDirs(temp / L"music");
    KxFileSystemItem library{KxPath(libraryFile.c_str())};
    ASSERT_TRUE(library.IsValid());

    // Not a folder path: refused whatever the shell offers.
    EXPECT_FALSE(library.AddFolderToLibrary(KxPath((temp / L"music").c_str())));
    EXPECT_FALSE(library.AddFolderToLibrary(KxPath()));

    const KxPath folder((temp / L"music\\").c_str());
    const bool available = ShellLibraryObjectsAvailable();
    std::printf("shell library objects: %s\n", available ? "available" : "absent");
    if (available) {
        EXPECT_TRUE(library.AddFolderToLibrary(folder));
        EXPECT_NE(ReadFileBytes(libraryFile), description);
        EXPECT_TRUE(library.RemoveFolderFromLibrary(folder));
    } else {
        // This platform has no shell library objects: both edits answer
        // false and the file is left as it was.
        EXPECT_FALSE(library.AddFolderToLibrary(folder));
        EXPECT_FALSE(library.RemoveFolderFromLibrary(folder));
        EXPECT_EQ(ReadFileBytes(libraryFile), description);
    }
    // A library file that does not exist is never created.
    KxFileSystemItem missing{KxPath((temp / L"none.library-ms").c_str())};
    EXPECT_FALSE(missing.AddFolderToLibrary(folder));
    EXPECT_FALSE(Exists(temp / L"none.library-ms"));

    // The calls leave this thread's COM state as they found it: an
    // apartment can still be entered and left here.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(init, S_OK);
    if (SUCCEEDED(init))
        CoUninitialize();
}

TEST(KxFileSystemItemLibraries, DisplayName)
{
    ScopedTempDir temp(L"fsname");
    WriteFileBytes(temp / L"shown.txt", "x");
    MakeDirs(temp / L"Shown Folder");

    const KxString fileName = KxFileSystemItem{KxPath((temp / L"shown.txt").c_str())}.GetDisplayName();
    const KxString folderName = KxFileSystemItem{KxPath((temp / L"Shown Folder\\").c_str())}.GetDisplayName();
    // The shell may hide known extensions; the name itself is always there.
    EXPECT_EQ(W(fileName).rfind(L"shown", 0), 0u) << testsupport::Narrow(W(fileName));
    EXPECT_EQ(W(folderName), L"Shown Folder");
    // No shell item for an empty path: an empty name.
    EXPECT_TRUE(KxFileSystemItem{KxPath()}.GetDisplayName().IsEmpty());
    const KxString missing = KxFileSystemItem{KxPath((temp / L"absent.txt").c_str())}.GetDisplayName();
    std::printf("display names: \"%ls\", \"%ls\", missing: \"%ls\"\n", static_cast<const wchar_t*>(fileName),
                static_cast<const wchar_t*>(folderName), static_cast<const wchar_t*>(missing));
    EXPECT_TRUE(missing.IsEmpty());  // the shell has no item for a missing path
}

}  // namespace
