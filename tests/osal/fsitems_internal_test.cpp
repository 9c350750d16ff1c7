// The internal KxFileFind and KxFile, which the exports do not show.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "osal/KxFileFind.h"
#include "support/Paths.h"
#include "support/TempDir.h"

using namespace KxOSAL;
using KxOSAL::detail::KxFile;
using KxOSAL::detail::KxFileFind;
using testsupport::ScopedTempDir;
using testsupport::WriteFileBytes;

namespace {

// The length is taken from the string object instead of scanning for a terminator, so a stray null
// inside the text would show up in a comparison.
std::wstring W(const KxPath& p)
{
    const KxString& s = p.ToString();
    return std::wstring(static_cast<const wchar_t*>(s), s.GetLength());
}

// The constructor already stands on the first match, so IsFound is tested before FindNext is
// called; calling FindNext first would lose that entry. Results are sorted because the order of a
// directory listing depends on the file system. The sort compares character codes, so "B" comes
// before "a".
std::vector<std::wstring> FindAll(const std::wstring& folder, const wchar_t* pattern)
{
    std::vector<std::wstring> found;
    KxFileFind find(KxPath(folder.c_str()), pattern);
    for (bool more = find.IsFound(); more; more = find.FindNext())
        found.push_back(W(find.GetCurrent().GetFullPath()));
    std::sort(found.begin(), found.end());
    return found;
}

TEST(KxFileFind, NameMatch)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    };
    // The last successful wildcard rows need backtracking. For "m*iss*p?i" on "mississippi", the
    // first "*" takes nothing, "iss" matches, the second "*" takes "issi", and "p?i" matches
    // "ppi". A matcher that settles for the first fit and never retries would fail here.
    const Case cases[] = {
        {L"a.library-ms", L"*.library-ms", true},
        {L"B.LIBRARY-MS", L"*.library-ms", true},
        {L"a.library-ms.bak", L"*.library-ms", false},
        {L".library-ms", L"*.library-ms", true},  // "*" also matches nothing
        {L"abc", L"a?c", true},
        {L"ac", L"a?c", false},
        {L"abbbc", L"a*c", true},
        {L"abcd", L"a*c", false},
        {L"x", L"x***", true},
        {L"", L"*", true},
        {L"", L"?", false},
        {L"anything at all", L"*", true},
        {L"mississippi", L"m*iss*p?i", true},
        {L"mississippi", L"m*iss*x", false},
        {L"Name.TXT", L"NAME.txt", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KxFileFind::MatchName(c.name, c.pattern), c.match)
            << testsupport::Narrow(c.name) << " / " << testsupport::Narrow(c.pattern);
}

// The dot entries pass this rule, so a caller must recognise them with IsDots. The refused names
// are ones a Win32 path cannot carry faithfully: a trailing space is stripped, a colon introduces
// a stream, and a separator would split the name.
TEST(KxFileFind, SkipRule)
{
    EXPECT_FALSE(KxFileFind::IsSkippedName(L"."));
    EXPECT_FALSE(KxFileFind::IsSkippedName(L".."));
    EXPECT_FALSE(KxFileFind::IsSkippedName(L"plain name.txt"));
    EXPECT_TRUE(KxFileFind::IsSkippedName(L"trailing "));
    EXPECT_TRUE(KxFileFind::IsSkippedName(L"a:b"));
    EXPECT_TRUE(KxFileFind::IsSkippedName(L"a\\b"));
    EXPECT_TRUE(KxFileFind::IsSkippedName(L"a/b"));
}

TEST(KxFileFind, LibraryFilesCaseInsensitivelyAndFoldersWithSeparator)
{
    ScopedTempDir temp(L"ffind");
    WriteFileBytes(temp / L"a.library-ms", "1");
    WriteFileBytes(temp / L"B.LIBRARY-MS", "2");
    WriteFileBytes(temp / L"a.library-ms.bak", "3");
    WriteFileBytes(temp / L"other.txt", "4");
    // A folder whose name fits the pattern is a match too, and is told apart from a file by the
    // backslash at the end of its full path.
    testsupport::MakeDirs(temp / L"x.library-ms");

    const std::wstring folder = temp.Path() + L"\\";
    const std::vector<std::wstring> expected = {temp / L"B.LIBRARY-MS", temp / L"a.library-ms",
                                                temp / L"x.library-ms\\"};
    EXPECT_EQ(FindAll(folder, L"*.library-ms"), expected);
    EXPECT_EQ(FindAll(folder, L"*.LIBRARY-MS"), expected);

    // Every entry with "*"; "." and ".." are kept and stand for the folder
    // and its parent.
    KxFileFind all(KxPath(folder.c_str()), L"*");
    // Five entries are four files and one folder. The dot entries get just an upper bound, because
    // not every directory listing reports them.
    int files = 0, dots = 0;
    for (bool more = all.IsFound(); more; more = all.FindNext()) {
        const KxFileSystemItem& item = all.GetCurrent();
        EXPECT_TRUE(item.IsValid());
        if (item.IsDots())
            ++dots;
        else
            ++files;
    }
    EXPECT_EQ(files, 5);
    EXPECT_LE(dots, 2);
    EXPECT_FALSE(all.IsFound());
    EXPECT_FALSE(all.FindNext());  // stays at the end

    // Nothing matches, and a folder that does not exist.
    KxFileFind none(KxPath(folder.c_str()), L"*.none");
    EXPECT_FALSE(none.IsFound());
    EXPECT_FALSE(none.FindNext());
    // The folder itself is absent, so the error is "path not found", which differs from a search
    // in an existing folder that matches nothing.
    KxFileFind missing(KxPath((temp / L"absent\\").c_str()), L"*");
    EXPECT_FALSE(missing.IsFound());
    EXPECT_EQ(missing.GetLastErrorCode(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(missing.FindNext());
    EXPECT_FALSE(missing.GetCurrent().IsValid());
}

// One KxFile object goes through all the steps up to the replacing open, so each expectation
// depends on the state left by the step before it. Reordering the calls changes the results.
TEST(KxFile, OpenFlagsAndResults)
{
    ScopedTempDir temp(L"kxfile");
    const KxPath path((temp / L"file.bin").c_str());

    KxFile file(path);
    EXPECT_EQ(file.Close(), KxFile::ResultNotOpen);
    EXPECT_EQ(file.Open(0), KxFile::ResultFailed);                  // no access bit
    EXPECT_EQ(file.Open(KxFile::OpenRead), KxFile::ResultNotFound);  // read opens existing files only
    EXPECT_EQ(file.Open(KxFile::OpenWrite | KxFile::OpenExistingOnly), KxFile::ResultNotFound);
    // A failed open must leave the object closed, otherwise the next Open would be refused as
    // already open.
    EXPECT_FALSE(file.IsOpen());

    EXPECT_EQ(file.Open(KxFile::OpenWrite), KxFile::ResultOk);  // open-always creates it
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Open(KxFile::OpenRead), KxFile::ResultFailed);  // already open
    EXPECT_EQ(file.Close(), KxFile::ResultOk);
    EXPECT_EQ(file.Close(), KxFile::ResultNotOpen);
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);

    // The file gets content first, so that the empty result after the replacing open proves
    // truncation and not merely a file that was empty from the start.
    WriteFileBytes(W(path), "content");
    EXPECT_EQ(file.Open(KxFile::OpenRead), KxFile::ResultOk);
    EXPECT_EQ(file.Close(), KxFile::ResultOk);
    // Replace empties the file.
    EXPECT_EQ(file.Open(KxFile::OpenReadWrite | KxFile::OpenReplace), KxFile::ResultOk);
    EXPECT_EQ(file.Close(), KxFile::ResultOk);
    EXPECT_EQ(testsupport::ReadFileBytes(W(path)), "");

    // A missing folder is "anything else".
    KxFile deep(KxPath((temp / L"no\\such\\file.bin").c_str()));
    EXPECT_EQ(deep.Open(KxFile::OpenWrite), KxFile::ResultFailed);

    // The destructor closes an open file: it can be deleted afterwards.
    {
        // The inner scope ends before the deletion, so the handle must be gone by then.
        KxFile held(path);
        ASSERT_EQ(held.Open(KxFile::OpenRead), KxFile::ResultOk);
    }
    EXPECT_TRUE(DeleteFileW(path));
}

TEST(KxFile, SetFileTime)
{
    ScopedTempDir temp(L"kxfile");
    const KxPath path((temp / L"timed.bin").c_str());
    WriteFileBytes(W(path), "x");
    // A FILETIME is one 64-bit count of 100-nanosecond units split into two halves. Comparing both
    // halves of the write time needs a file system that stores that resolution.
    FILETIME t;
    t.dwLowDateTime = 0x12345600;
    t.dwHighDateTime = 0x01C00000;

    KxFile file(path);
    // With three null times there is nothing to change, and the call still reports success on a
    // closed object.
    EXPECT_EQ(file.SetFileTime(nullptr, nullptr, nullptr), KxFile::ResultOk);
    EXPECT_EQ(file.SetFileTime(nullptr, nullptr, &t), KxFile::ResultOk);  // opened and closed for the call
    EXPECT_FALSE(file.IsOpen());
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, t.dwHighDateTime);
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, t.dwLowDateTime);

    // Through a handle that is already open.
    ASSERT_EQ(file.Open(KxFile::OpenWrite), KxFile::ResultOk);
    // One step of the high half is 2^32 units of 100 nanoseconds, about 429 seconds, so this value
    // cannot be mistaken for the write time set earlier.
    t.dwHighDateTime += 1;
    EXPECT_EQ(file.SetFileTime(nullptr, &t, nullptr), KxFile::ResultOk);
    EXPECT_EQ(file.Close(), KxFile::ResultOk);
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
    EXPECT_EQ(data.ftLastAccessTime.dwHighDateTime, t.dwHighDateTime);

    // Setting a time must not create the file as a side effect, so the attributes are queried
    // after the failed call.
    KxFile missing(KxPath((temp / L"absent.bin").c_str()));
    EXPECT_EQ(missing.SetFileTime(nullptr, nullptr, &t), KxFile::ResultFailed);
    EXPECT_EQ(GetFileAttributesW((temp / L"absent.bin").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
