// KxPath and the special folders through the module's exports.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "KxOSAL/KxOSAL.h"
#include "support/Paths.h"

namespace KxOSAL {
// Reaches the one private member worth checking directly.
struct KxPathTestAccess {
    // The call compiles because KxPath grants this struct access to its private members. A null
    // result means that the number has no known folder identifier.
    static const GUID* KnownFolder(int csidl) { return KxPath::GetKnownFolderIDFromCSIDL(csidl); }
};
}  // namespace KxOSAL

using namespace KxOSAL;

namespace {

// Table, five flags (padded to a word pair), five one-pointer strings.
static_assert(sizeof(KxPath) == 4 + 8 + 5 * 4);

// Copies by stored length, not up to the first null, so that hidden extra characters make a
// comparison fail.
std::wstring W(const KxString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), s.GetLength());
}

std::wstring W(const KxPath& p)
{
    return W(p.ToString());
}

// A null module stands for the running executable. The returned count sets the length of the
// result: zero on failure gives an empty string, and a path cut to the 1040-character buffer still
// stays inside it.
std::wstring ModuleFile(HMODULE module)
{
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH * 4);
    return std::wstring(buffer, n);
}

// Keeps the final backslash: "C:\bin\x.dll" gives "C:\bin\". Without a backslash the search
// returns npos, adding one wraps to zero, and the result is empty.
std::wstring Folder(const std::wstring& file)
{
    return file.substr(0, file.find_last_of(L"\\") + 1);
}

// The full text is listed apart from the input because construction may change it, as when "E:"
// becomes "E:\".
struct SplitCase {
    const wchar_t* text;
    const wchar_t* full;
    const wchar_t* root;
    const wchar_t* dir;
    const wchar_t* name;
    const wchar_t* ext;
};

TEST(KxPathSplit, EveryForm)
{
    // Several rows pin differences that are easy to lose. Doubled separators stay in the full text
    // but are collapsed in the directory. A bare share has the directory "\" although its text
    // ends without one. A local ".cfg" is an extension with no name, while in a URL it is a name
    // with no extension.
    const SplitCase cases[] = {
        {L"C:\\a\\b\\file.txt", L"C:\\a\\b\\file.txt", L"C:", L"\\a\\b\\", L"file", L".txt"},
        {L"C:\\a\\\\b\\file.txt", L"C:\\a\\\\b\\file.txt", L"C:", L"\\a\\b\\", L"file", L".txt"},
        {L"E:", L"E:\\", L"E:", L"\\", L"", L""},
        {L"e:", L"e:\\", L"e:", L"\\", L"", L""},
        {L"C:file.txt", L"C:file.txt", L"C:", L"", L"file", L".txt"},
        {L"dir\\sub/file", L"dir\\sub/file", L"", L"dir\\sub/", L"file", L""},
        {L"archive.tar.gz", L"archive.tar.gz", L"", L"", L"archive.tar", L".gz"},
        {L"C:\\a\\.cfg", L"C:\\a\\.cfg", L"C:", L"\\a\\", L"", L".cfg"},
        {L"\\rooted\\f.x", L"\\rooted\\f.x", L"", L"\\rooted\\", L"f", L".x"},
        {L"", L"", L"", L"", L"", L""},
        {L"\\\\srv", L"\\\\srv", L"\\\\srv", L"", L"", L""},
        {L"\\\\srv\\share", L"\\\\srv\\share", L"\\\\srv\\share", L"\\", L"", L""},
        {L"\\\\srv\\share\\d\\f.txt", L"\\\\srv\\share\\d\\f.txt", L"\\\\srv\\share", L"\\d\\", L"f", L".txt"},
        {L"\\\\srv\\share\\", L"\\\\srv\\share\\", L"\\\\srv\\share", L"\\", L"", L""},
        {L"scheme://host/a/b.c", L"scheme://host/a/b.c", L"scheme://host", L"/a/", L"b", L".c"},
        {L"scheme://host", L"scheme://host", L"scheme://host", L"", L"", L""},
        {L"http://h/a/.cfg", L"http://h/a/.cfg", L"http://h", L"/a/", L".cfg", L""},
        {L"http://h/a.b/c", L"http://h/a.b/c", L"http://h", L"/a.b/", L"c", L""},
        {L"http://h/dir/", L"http://h/dir/", L"http://h", L"/dir/", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each component read first on a fresh path, and all through SplitPath.
        EXPECT_EQ(W(KxPath(c.text)), c.full);
        EXPECT_EQ(W(KxPath(c.text).GetRoot()), c.root);
        EXPECT_EQ(W(KxPath(c.text).GetDir()), c.dir);
        EXPECT_EQ(W(KxPath(c.text).GetFileName()), c.name);
        EXPECT_EQ(W(KxPath(c.text).GetExt()), c.ext);
        KxString root, dir, name, ext;
        EXPECT_TRUE(KxPath::SplitPath(KxPath(c.text), root, dir, name, ext));
        // Joining the four parts with a bar shows them together in one failure message and keeps
        // their borders visible, for example "C:|\a\b\|file|.txt". Text that moved from one part
        // to its neighbour would otherwise compare equal.
        EXPECT_EQ(W(root) + L"|" + W(dir) + L"|" + W(name) + L"|" + W(ext),
                  std::wstring(c.root) + L"|" + c.dir + L"|" + c.name + L"|" + c.ext);
    }
}

TEST(KxPathSplit, DerivedTexts)
{
    const KxPath p(L"C:\\a\\b\\file.txt");
    EXPECT_EQ(W(p.GetFileNameAndExt()), L"file.txt");
    EXPECT_EQ(W(p.GetPathWithoutExtension()), L"C:\\a\\b\\file");
    EXPECT_EQ(W(p.GetPathWithoutRoot()), L"\\a\\b\\file.txt");
    EXPECT_EQ(W(p.GetRootAndDir()), L"C:\\a\\b\\");
    EXPECT_EQ(W(p.GetDirLastComponent()), L"b");
    // The directory here is empty, yet the combined text gains a backslash, so a drive-relative
    // path turns into the root of the drive.
    EXPECT_EQ(W(KxPath(L"C:file.txt").GetRootAndDir()), L"C:\\");
    // A directory with a single component and no separator before it yields nothing. With "x\" in
    // front, as in the next check, "abc" is found, even behind a doubled trailing separator.
    EXPECT_EQ(W(KxPath(L"abc\\").GetDirLastComponent()), L"");
    EXPECT_EQ(W(KxPath(L"x\\abc\\\\").GetDirLastComponent()), L"abc");
    EXPECT_STREQ(static_cast<const wchar_t*>(p), L"C:\\a\\b\\file.txt");
    // A long component is kept whole: the split uses no fixed buffers.
    const std::wstring longName(300, L'n');
    // A name of 300 characters is longer than MAX_PATH, which is 260, so a buffer of that size
    // would cut it.
    EXPECT_EQ(W(KxPath((L"C:\\d\\" + longName + L".ext").c_str()).GetFileName()), longName);
}

// Going to the parent removes the last directory and keeps the file name. In "C:\a\b" the "b"
// counts as a file name, since no separator follows it, so "a" is removed and "C:\b" remains. When
// there is no directory left to remove, the call returns false and the text stays as it was.
TEST(KxPathNavigate, GotoParent)
{
    struct Case {
        const wchar_t* start;
        bool result;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\a\\b\\file.txt", true, L"C:\\a\\file.txt"},
        {L"C:\\a\\b\\", true, L"C:\\a\\"},
        {L"C:\\a\\b", true, L"C:\\b"},
        {L"C:\\file.txt", false, L"C:\\file.txt"},
        {L"file.txt", false, L"file.txt"},
        {L"\\\\srv\\share\\a\\b\\f.txt", true, L"\\\\srv\\share\\a\\f.txt"},
        {L"C:\\a\\\\b\\f", true, L"C:\\a\\f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        KxPath p(c.start);
        EXPECT_EQ(p.GotoParent(), c.result);
        EXPECT_EQ(W(p), c.expected);
    }
    // Repeated calls must work on the updated text: "C:\a\b\f.txt" becomes "C:\a\f.txt", then
    // "C:\f.txt", and the third call is refused.
    KxPath chain(L"C:\\a\\b\\f.txt");
    EXPECT_TRUE(chain.GotoParent());
    EXPECT_TRUE(chain.GotoParent());
    EXPECT_EQ(W(chain), L"C:\\f.txt");
    EXPECT_FALSE(chain.GotoParent());
    EXPECT_EQ(W(chain), L"C:\\f.txt");
}

// The new directory goes between the existing directory and the file name, and dot segments are
// resolved afterwards: "C:\a\b\" with "..\x" passes through "C:\a\b\..\x" to "C:\a\x\". A leading
// separator in the appended text does not restart at the root.
TEST(KxPathNavigate, AppendDir)
{
    struct Case {
        const wchar_t* start;
        const wchar_t* sub;
        bool result;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\a\\file.txt", L"c", true, L"C:\\a\\c\\file.txt"},
        {L"C:\\a\\b\\f.txt", L"..\\x", true, L"C:\\a\\x\\f.txt"},
        {L"C:\\a\\", L"b\\c\\", true, L"C:\\a\\b\\c\\"},
        {L"C:\\a\\", L"\\b", true, L"C:\\a\\b\\"},
        {L"\\\\srv\\share\\d\\", L"e", true, L"\\\\srv\\share\\d\\e\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.sub);
        KxPath p(c.start);
        EXPECT_EQ(p.AppendDir(c.sub), c.result);
        EXPECT_EQ(W(p), c.expected);
        // A second path is needed because the first was changed by its own call; both overloads
        // have to give the same result from the same start.
        KxPath q(c.start);
        EXPECT_EQ(q.AppendDir(KxString(c.sub)), c.result);
        EXPECT_EQ(W(q), c.expected);
    }
    // The overload taking a path refuses unsuitable arguments before changing anything, which is
    // why the same object can be used for both refusals and then for a successful call.
    KxPath p(L"C:\\a\\");
    EXPECT_FALSE(p.AppendDir(KxPath(L"c\\f.txt")));  // has a file name
    EXPECT_FALSE(p.AppendDir(KxPath(L"D:\\x\\")));   // not relative
    EXPECT_EQ(W(p), L"C:\\a\\");
    EXPECT_TRUE(p.AppendDir(KxPath(L"x\\")));
    EXPECT_EQ(W(p), L"C:\\a\\x\\");
}

TEST(KxPathNavigate, TheModulesOwnUse)
{
    // GetModuleHandleW finds modules that are already loaded and does not load them, so the
    // library must be in the test process by now.
    const std::wstring module = ModuleFile(GetModuleHandleW(L"CorvidRemoteModule.dll"));
    ASSERT_FALSE(module.empty());
    // The file name survives the first two steps and is replaced in the third: the "bin" directory
    // is dropped, "common" takes its place, and then the module's name gives way to the new one.
    KxPath p(module.c_str());
    ASSERT_TRUE(p.GotoParent());
    ASSERT_TRUE(p.AppendDir(L"common"));
    ASSERT_TRUE(p.SetFileNameAndExt(L"rly_ipc32.dll"));
    std::wstring folder = Folder(module);                  // ...\bin\ .
    // The final backslash has to be cut off first; Folder would otherwise find that same backslash
    // and return its argument unchanged.
    folder = Folder(folder.substr(0, folder.size() - 1));  // its parent
    EXPECT_EQ(W(p), folder + L"common\\rly_ipc32.dll");
    EXPECT_EQ(W(p.GetFileName()), L"rly_ipc32");
    EXPECT_EQ(W(p.GetRootAndDir()), folder + L"common\\");
}

// The return value of Canonicalize tells whether the text changed, not whether the path is valid,
// so a second call on the result returns false.
TEST(KxPathNavigate, CanonicalizeMakePrettyAndLastComponent)
{
    KxPath p(L"C:\\a\\.\\b\\..\\c\\f.txt");
    EXPECT_FALSE(p.IsCanonicalized());
    EXPECT_TRUE(p.Canonicalize());
    EXPECT_EQ(W(p), L"C:\\a\\c\\f.txt");
    EXPECT_FALSE(p.Canonicalize());  // already canonical
    // Dot segments are resolved and the text is put in lower case: "C:\A\..\B\File.TXT" becomes
    // "C:\B\File.TXT" and then "c:\b\file.txt". The directory read afterwards must come from the
    // new text.
    KxPath pretty(L"C:\\A\\..\\B\\File.TXT");
    EXPECT_TRUE(pretty.MakePretty());
    EXPECT_EQ(W(pretty), L"c:\\b\\file.txt");
    EXPECT_EQ(W(pretty.GetDir()), L"\\b\\");
    KxPath last(L"C:\\a\\b\\f.txt");
    EXPECT_TRUE(last.SetDirLastComponent(L"c"));
    EXPECT_EQ(W(last), L"C:\\a\\c\\f.txt");
    // With no directory to replace, the component is added and the path stays relative.
    KxPath noDir(L"f.txt");
    EXPECT_TRUE(noDir.SetDirLastComponent(L"c"));
    EXPECT_EQ(W(noDir), L"c\\f.txt");
}

// The setters repair what they are given: a missing period, colon or outer separator is added, and
// trailing spaces go. Separators inside a directory are kept as written, so "e/f" becomes "\e/f\".
// Clearing the file name also drops the extension, which would otherwise be left behind as a name
// such as ".y".
TEST(KxPathCompose, Setters)
{
    struct Case {
        const char* name;
        const wchar_t* start;
        // The lambdas capture nothing, so they convert to plain function pointers. This lets rows
        // call different overloads, including the static MakePath, through one signature.
        bool (*action)(KxPath&);
        const wchar_t* expected;
    } cases[] = {
        {"SetFileNameAndExt archive", L"C:\\d\\x.y", [](KxPath& p) { return p.SetFileNameAndExt(L"archive.tar.gz"); },
         L"C:\\d\\archive.tar.gz"},
        {"SetFileNameAndExt README", L"C:\\d\\x.y", [](KxPath& p) { return p.SetFileNameAndExt(L"README"); },
         L"C:\\d\\README"},
        {"SetFileName keeps ext", L"C:\\d\\x.y", [](KxPath& p) { return p.SetFileName(L"z"); }, L"C:\\d\\z.y"},
        {"SetFileName empty drops ext", L"C:\\d\\x.y", [](KxPath& p) { return p.SetFileName(L""); }, L"C:\\d\\"},
        {"SetExt adds the period", L"C:\\d\\x.y", [](KxPath& p) { return p.SetExt(L"cfg"); }, L"C:\\d\\x.cfg"},
        {"SetExt trims", L"C:\\d\\x.y", [](KxPath& p) { return p.SetExt(L".ini  "); }, L"C:\\d\\x.ini"},
        {"SetRoot letter", L"C:\\d\\x.y", [](KxPath& p) { return p.SetRoot(L"D"); }, L"D:\\d\\x.y"},
        {"SetRoot with separator", L"C:\\d\\x.y", [](KxPath& p) { return p.SetRoot(L"E:\\"); }, L"E:\\d\\x.y"},
        {"SetRoot on relative", L"d\\x.y", [](KxPath& p) { return p.SetRoot(L"F:"); }, L"F:\\d\\x.y"},
        {"SetDir", L"C:\\d\\x.y", [](KxPath& p) { return p.SetDir(L"e/f"); }, L"C:\\e/f\\x.y"},
        {"SetDir trailing spaces", L"C:\\d\\x.y", [](KxPath& p) { return p.SetDir(L"\\e\\  "); }, L"C:\\e\\x.y"},
        {"SetRootAndDir", L"C:\\d\\x.y", [](KxPath& p) { return p.SetRootAndDir(L"D:\\z"); }, L"D:\\z\\x.y"},
        {"SetFileNameAndExt empty", L"C:\\d\\x.y", [](KxPath& p) { return p.SetFileNameAndExt(L""); }, L"C:\\d\\"},
        {"UNC root loses its trailing separator", L"",
         [](KxPath& p) { return p.MakePath(L"\\\\srv\\share\\", L"d", L"f", L"txt"); }, L"\\\\srv\\share\\d\\f.txt"},
        {"MakePath drive", L"", [](KxPath& p) { return p.MakePath(DriveC, L"w", L"n", L".e"); }, L"C:\\w\\n.e"},
        {"MakePath null parts", L"", [](KxPath& p) { return p.MakePath(nullptr, nullptr, L"n ", nullptr); }, L"n"},
        {"MakePath strings", L"",
         [](KxPath& p) { return p.MakePath(KxString(L"C"), KxString(L""), KxString(L"f"), KxString(L"x")); },
         L"C:\\f.x"},
        {"MakePath static", L"", [](KxPath& p) { return KxPath::MakePath(p, L"Z:", L"\\q\\", L"r", L"s"); },
         L"Z:\\q\\r.s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxPath p(c.start);
        EXPECT_TRUE(c.action(p));
        EXPECT_EQ(W(p), c.expected);
    }
    EXPECT_EQ(W(KxPath(DriveC)), L"C:\\");
    // A number beyond the drive letters must give an empty path, not a character after "Z" in the
    // character set.
    EXPECT_EQ(W(KxPath(static_cast<EDriveNumber>(30))), L"");
    KxPath name(L"C:\\d\\x.y");
    // Only the last period starts the extension, so composing "archive.tar.gz" and splitting it
    // again must give "archive.tar" and ".gz".
    name.SetFileNameAndExt(L"archive.tar.gz");
    EXPECT_EQ(W(name.GetFileName()), L"archive.tar");
    EXPECT_EQ(W(name.GetExt()), L".gz");
}

// A derived path sees its own assignment used by the composing members.
struct CountingPath : KxPath {
    using KxPath::KxPath;
    using KxPath::operator=;
    // Initialised after the base class is constructed, so assignments made during construction
    // cannot count. The expected totals start from zero.
    int assignments = 0;
    // Overrides the string assignment alone; the using declaration above keeps the other inherited
    // assignments visible, which this declaration would otherwise hide. The base is called by its
    // qualified name, because an unqualified virtual call would recurse into this override.
    KxPath& operator=(const KxString& text) override
    {
        ++assignments;
        return KxPath::operator=(text);
    }
};

TEST(KxPathCompose, ComposingMembersAssignThroughTheVirtualTable)
{
    CountingPath p(L"C:\\d\\x.y");
    p.SetFileName(L"z");
    p.SetExt(L"w");
    // Two setters give exactly two assignments: each one must build its whole text and assign it
    // once, through the override and not by writing to the text directly.
    EXPECT_EQ(p.assignments, 2);
    EXPECT_EQ(W(p), L"C:\\d\\z.w");
    // Through a base pointer the static type no longer names the override, so the count can rise
    // just by virtual dispatch. The assignment also completes "D:" to "D:\", as construction does.
    KxPath* base = &p;
    *base = KxString(L"D:");
    EXPECT_EQ(p.assignments, 3);
    EXPECT_EQ(W(p), L"D:\\");
}

// Both sides are compared without regard to case and with dot segments resolved, so
// "C:\a\..\b.txt" equals "C:\b.txt". A slash does not equal a backslash, and a trailing separator
// makes a different path, since it decides whether the last part is a directory or a file name.
TEST(KxPathCompare, Equality)
{
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    } cases[] = {
        {L"C:\\A\\b.TXT", L"c:\\a\\B.txt", true},  {L"C:\\a\\", L"C:\\a", false},
        {L"C:\\a\\..\\b.txt", L"C:\\b.txt", true}, {L"C:/a/b", L"C:\\a\\b", false},
        {L"C:\\a\\.\\b", L"c:\\A\\B", true},       {L"", L"", true},
        {L"\\\\S\\share\\x", L"\\\\s\\SHARE\\X", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        // Each operator is checked for a path, a string object and a character pointer, and the
        // inequality must be the exact opposite of the equality in all three.
        EXPECT_EQ(KxPath(c.a) == KxPath(c.b), c.equal);
        EXPECT_EQ(KxPath(c.a) != KxPath(c.b), !c.equal);
        EXPECT_EQ(KxPath(c.a) == KxString(c.b), c.equal);
        EXPECT_EQ(KxPath(c.a) != KxString(c.b), !c.equal);
        EXPECT_EQ(KxPath(c.a) == c.b, c.equal);
        EXPECT_EQ(KxPath(c.a) != c.b, !c.equal);
    }
}

TEST(KxPathPredicates, Table)
{
    struct Case {
        const wchar_t* text;
        const char* expected;  // relative fullpath file directory root unc url network canonical
    } cases[] = {
        {L"C:\\a\\f.txt", "0110000 01"},
        {L"C:\\a\\", "0001000 01"},
        {L"C:\\", "0001100 01"},
        {L"a\\f", "1010000 01"},
        {L"f.txt", "1010000 01"},
        {L"\\\\srv\\share", "0001110 11"},
        {L"\\\\srv\\share\\d\\f.x", "0110010 11"},
        {L"http://host/a/b.c", "0110001 11"},
        {L"C:\\a\\..\\f", "0110000 00"},
        {L"", "1000000 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KxPath p(c.text);
        // The expected text has seven digits, a space at index 7, then the network digit at index
        // 8 and the canonical digit at index 9.
        const bool network = c.expected[8] == '1';
        // The digits are appended in the order given by the table's header. Changing the order of
        // these lines without changing the rows would compare the wrong predicates.
        std::string got;
        got += p.IsRelative() ? '1' : '0';
        got += p.IsFullPath() ? '1' : '0';
        got += p.IsFile() ? '1' : '0';
        got += p.IsDirectory() ? '1' : '0';
        got += p.IsRoot() ? '1' : '0';
        got += p.IsUNC() ? '1' : '0';
        got += p.IsURL() ? '1' : '0';
        got += ' ';
        got += p.IsNetwork() ? '1' : '0';
        got += p.IsCanonicalized() ? '1' : '0';
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(p.IsNetwork(), network);
        EXPECT_EQ(KxPath::IsRelative(KxString(c.text)), c.expected[0] == '1');
    }
    // A server alone and a server with a share exclude each other here. A trailing separator after
    // the share is accepted, but a further component makes it an ordinary path below the share.
    EXPECT_TRUE(KxPath(L"\\\\srv").IsUNCServer());
    EXPECT_FALSE(KxPath(L"\\\\srv").IsUNCServerShare());
    EXPECT_TRUE(KxPath(L"\\\\srv\\share").IsUNCServerShare());
    EXPECT_TRUE(KxPath(L"\\\\srv\\share\\").IsUNCServerShare());
    EXPECT_FALSE(KxPath(L"\\\\srv\\share\\d").IsUNCServerShare());
    EXPECT_TRUE(KxPath(L"C:\\a\\b").HasRoot());
    EXPECT_FALSE(KxPath(L"C:\\a\\b").HasExtension());
    EXPECT_TRUE(KxPath(L"").IsEmpty());
}

// The common part ends at a separator, never inside a name. For "C:\a\b\c\f.txt" and
// "C:\a\b\d\g.txt" it is "C:\a\b\", and paths on different drives share nothing. Identical paths
// give the whole text, file name included.
TEST(KxPathRelations, CommonRelativeCombine)
{
    const KxPath file(L"C:\\a\\b\\c\\f.txt");
    EXPECT_EQ(W(file.GetCommonPath(KxPath(L"C:\\a\\b\\d\\g.txt"))), L"C:\\a\\b\\");
    EXPECT_EQ(W(file.GetCommonPath(KxString(L"C:\\a\\x"))), L"C:\\a\\");
    EXPECT_EQ(W(file.GetCommonPath(L"C:\\a\\b\\c\\f.txt")), L"C:\\a\\b\\c\\f.txt");
    EXPECT_EQ(W(file.GetCommonPath(L"D:\\a")), L"");
    EXPECT_EQ(W(KxPath::GetCommonPath(KxString(L"C:\\a\\b\\"), KxString(L"C:\\a\\c\\"))), L"C:\\a\\");

    EXPECT_TRUE(file.IsSubPath(KxPath(L"C:\\a\\b\\")));
    // The relation is strict: a path does not lie below itself. The direct form further requires
    // exactly one level between the two directories.
    EXPECT_FALSE(file.IsSubPath(file));
    EXPECT_FALSE(file.IsSubPath(KxPath(L"C:\\x\\")));
    EXPECT_TRUE(KxPath(L"C:\\a\\b\\").IsDirectSubDir(KxPath(L"C:\\a\\")));
    EXPECT_FALSE(KxPath(L"C:\\a\\b\\c\\").IsDirectSubDir(KxPath(L"C:\\a\\")));

    // Roots match without regard to case, and a bare "C:" works as either side of the comparison.
    EXPECT_TRUE(file.IsSameRoot(KxPath(L"c:\\other")));
    EXPECT_TRUE(file.IsSameRoot(L"C:"));
    EXPECT_TRUE(KxPath(L"C:").IsSameRoot(KxString(L"C:\\x")));
    EXPECT_FALSE(file.IsSameRoot(L"D:\\a"));

    KxString relative(L"untouched");
    EXPECT_TRUE(KxPath(L"C:\\a\\b\\").RelativePathTo(L"C:\\a\\c\\f.txt", relative));
    EXPECT_EQ(W(relative), L"..\\c\\f.txt");
    KxPath relativePath(L"x");
    // The start is a file, so its name does not count as a level: from "C:\a\b\c\" two steps up
    // reach "C:\a\", which gives "..\..\g.txt".
    EXPECT_TRUE(file.RelativePathTo(KxPath(L"C:\\a\\g.txt"), relativePath));
    EXPECT_EQ(W(relativePath), L"..\\..\\g.txt");
    // The string is reset to a known text, because a refusal must leave a string result as it was.
    // Different drives have no relative path between them.
    relative = L"untouched";
    EXPECT_FALSE(file.RelativePathTo(KxString(L"D:\\x"), relative));
    EXPECT_EQ(W(relative), L"untouched");

    // The order of the arguments does not matter when just one of them has a root: the rooted one
    // goes first. Two relative paths are joined in the order given. Two rooted paths cannot be
    // combined.
    struct Combine {
        const wchar_t* a;
        const wchar_t* b;
        bool result;
        const wchar_t* expected;
    } combines[] = {
        {L"C:\\a\\", L"b\\f.txt", true, L"C:\\a\\b\\f.txt"},
        {L"b\\f.txt", L"C:\\a\\", true, L"C:\\a\\b\\f.txt"},
        {L"x\\", L"y\\f", true, L"x\\y\\f"},
        {L"C:\\a\\", L"\\b\\f", true, L"C:\\a\\b\\f"},
        {L"C:\\a\\", L"D:\\b", false, L""},
    };
    for (const auto& c : combines) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        // The earlier content shows that a failed call empties the output instead of leaving the
        // old path in it.
        KxPath out(L"previous");
        EXPECT_EQ(KxPath::CombinePath(KxPath(c.a), KxPath(c.b), out), c.result);
        EXPECT_EQ(W(out), c.expected);
    }
}

// From a folder written with its trailing separator: the platform would
// give a rooted path; every form of the call gives the relative one.
TEST(KxPathRelations, RelativePathFromAFolderWithItsSeparator)
{
    // The start is a folder, so a target below it begins with ".\" and a sibling with "..\". The
    // rows also cover a doubled final separator, a start that differs in case, a drive root and a
    // network share.
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\a\\", L"C:\\a\\b\\f.txt", L".\\b\\f.txt"},
        {L"C:\\a\\\\", L"C:\\a\\b\\f.txt", L".\\b\\f.txt"},
        {L"c:\\A\\", L"C:\\a\\f.txt", L".\\f.txt"},
        {L"C:\\a\\b\\", L"C:\\a\\c\\f.txt", L"..\\c\\f.txt"},
        {L"C:\\a\\b\\", L"C:\\a\\f.txt", L"..\\f.txt"},
        {L"C:\\", L"C:\\a\\f.txt", L".\\a\\f.txt"},
        {L"\\\\server\\share\\a\\", L"\\\\server\\share\\a\\b\\f.txt", L".\\b\\f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << testsupport::Narrow(c.from) << " -> " << testsupport::Narrow(c.to));
        const KxPath from(c.from);
        // Each output starts with other text, so a call that reports success without writing its
        // result is caught. The three blocks differ only in the type of the target and of the
        // output.
        KxPath asPath(L"previous");
        EXPECT_TRUE(from.RelativePathTo(KxPath(c.to), asPath));
        EXPECT_EQ(W(asPath), c.expected);
        KxString asText(L"previous");
        EXPECT_TRUE(from.RelativePathTo(KxString(c.to), asText));
        EXPECT_EQ(W(asText), c.expected);
        KxString fromChars(L"previous");
        EXPECT_TRUE(from.RelativePathTo(c.to, fromChars));
        EXPECT_EQ(W(fromChars), c.expected);
        // The folder itself keeps its text.
        EXPECT_EQ(W(from), c.from);
    }
}

TEST(KxPathRelations, LongPathsAreRefusedNotOverrun)
{
    // Each round adds 8 characters to the initial 2. After 124 rounds the length is 994, so one
    // more is added and the loop stops at 1002, well above the 260 of MAX_PATH.
    std::wstring dir = L"C:";
    while (dir.size() < 1000)
        dir += L"\\segment";
    // The ".." segment gives canonicalisation real work, so a false result with the old text means
    // a refusal and not a path that was canonical already.
    const std::wstring file = dir + L"\\..\\f.txt";

    KxPath up(file.c_str());
    // The refusing members return false and keep the whole text. A shortened path would be worse
    // than a failure, since it could name a different file.
    EXPECT_FALSE(up.GotoParent());
    EXPECT_EQ(W(up), file);
    KxPath append((dir + L"\\").c_str());
    EXPECT_FALSE(append.AppendDir(L"more"));
    EXPECT_EQ(W(append), dir + L"\\");
    KxPath canonical(file.c_str());
    EXPECT_FALSE(canonical.Canonicalize());
    EXPECT_EQ(W(canonical), file);
    KxPath last(file.c_str());
    EXPECT_FALSE(last.SetDirLastComponent(L"x"));

    // The two output types behave differently on failure: a path result is emptied, while the
    // string result further down keeps its old text. Callers must check the return value before
    // using either.
    KxPath out(L"previous");
    EXPECT_FALSE(KxPath((dir + L"\\").c_str()).RelativePathTo(KxPath(L"C:\\x\\f.txt"), out));
    EXPECT_TRUE(out.IsEmpty());
    // A short start that would give a result above the limit.
    KxString relative(L"untouched");
    EXPECT_FALSE(KxPath(L"C:\\x\\").RelativePathTo(KxString((dir + L"\\f.txt").c_str()), relative));
    EXPECT_EQ(W(relative), L"untouched");
    // The common prefix needs no fixed buffer of the platform's size.
    EXPECT_EQ(W(KxPath((dir + L"\\a").c_str()).GetCommonPath((dir + L"\\b").c_str())), dir + L"\\");
    // Comparison of texts that cannot be canonicalised falls back to the texts.
    EXPECT_TRUE(KxPath(file.c_str()) == KxPath(file.c_str()));
}

// A false result does not mean that the text is unchanged: "name..." returns false and still loses
// its dots, and control characters are removed in the same way. In "C:a?b:c" the drive colon
// stays, the question mark is dropped and the second colon becomes a semicolon, giving "C:ab;c".
TEST(KxPathRepair, CorrectPathForFileSystem)
{
    struct Case {
        const wchar_t* text;
        bool result;
        const wchar_t* expected;
    } cases[] = {
        {L"C:a?b:c", true, L"C:ab;c"},
        {L"name...", false, L"name"},
        {L"dir\\name..\\", false, L"dir\\name\\"},
        {L"a\"b*c/d<e>f|g", true, L"a'b-c-d(e)f!g"},
        {L"tab\there\x7F\x01", false, L"tabhere"},
        {L"caf\u00E9 \u4E2D\\ok", false, L"caf\u00E9 \u4E2D\\ok"},
        {L"", false, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KxString text(c.text);
        EXPECT_EQ(KxPath::CorrectPathForFileSystem(text), c.result);
        EXPECT_EQ(W(text), c.expected);
    }
    // The overload for a whole path repairs local paths and leaves network paths alone, even when
    // they contain a character it would replace in a local one.
    KxPath local(L"C:\\a|b\\f?.txt");
    EXPECT_TRUE(KxPath::CorrectPathForFileSystem(local));
    EXPECT_EQ(W(local), L"C:\\a!b\\f.txt");
    KxPath network(L"\\\\srv\\share\\a|b");
    EXPECT_FALSE(KxPath::CorrectPathForFileSystem(network));
    EXPECT_EQ(W(network), L"\\\\srv\\share\\a|b");

    // A single component follows other rules than a path: both separators become dashes, because
    // they may not split the name, and a colon becomes a space, as no drive is expected. Trailing
    // spaces are trimmed, so "a:b\c/d  " ends as "a b-c-d". Here too "star*" changes although the
    // result is false.
    struct ComponentCase {
        const wchar_t* text;
        bool result;
        const wchar_t* expected;
    } components[] = {
        {L"a:b\\c/d  ", true, L"a b-c-d"},
        {L"plain", false, L"plain"},
        {L"star*", false, L"star-"},
    };
    for (const auto& c : components) {
        SCOPED_TRACE(c.text);
        KxString text(c.text);
        EXPECT_EQ(KxPath::CorrectPathComponentForFileSystem(text), c.result);
        EXPECT_EQ(W(text), c.expected);
    }
}

// The rules edit the string in place and differ in which separators they accept. The checks for a
// leading or trailing separator are satisfied by a slash, but the removal takes backslashes only.
// Trimming dots keeps a final backslash, so "a..\" becomes "a\", while trimming spaces also
// removes the separators, so "a \\" becomes "a".
TEST(KxPathRepair, StringRules)
{
    struct Case {
        const char* name;
        const wchar_t* text;
        // Rules without a result are named directly. The repair function returns a value, so its
        // rows wrap it in a lambda and check that value there.
        void (*rule)(KxString&);
        const wchar_t* expected;
    } cases[] = {
        {"trailing separator added", L"a", KxPath::VerifyTrailingPathSeparator, L"a\\"},
        {"trailing slash kept", L"a/", KxPath::VerifyTrailingPathSeparator, L"a/"},
        {"trailing on empty", L"", KxPath::VerifyTrailingPathSeparator, L""},
        {"trailing backslash alias", L"b", KxPath::VerifyTrailingBackSlash, L"b\\"},
        {"leading separator added", L"a\\", KxPath::VerifyLeadingPathSeparator, L"\\a\\"},
        {"leading slash kept", L"/a", KxPath::VerifyLeadingPathSeparator, L"/a"},
        {"leading period", L"txt", KxPath::VerifyLeadingPeriod, L".txt"},
        {"leading period kept", L".txt", KxPath::VerifyLeadingPeriod, L".txt"},
        {"root colon added", L"C", KxPath::VerifyRootColon, L"C:"},
        {"root colon separators", L"C:\\", KxPath::VerifyRootColon, L"C:"},
        {"root colon UNC", L"\\\\s\\x\\", KxPath::VerifyRootColon, L"\\\\s\\x\\"},
        {"root colon only separators", L"\\", KxPath::VerifyRootColon, L""},
        {"remove trailing", L"a\\\\", KxPath::RemoveTrailingPathSeparator, L"a"},
        {"remove trailing keeps slash", L"a/", KxPath::RemoveTrailingPathSeparator, L"a/"},
        {"trailing dots", L"a..\\", KxPath::TrimTrailingDots, L"a\\"},
        {"trailing spaces", L"a \\\\", KxPath::TrimTrailingSpaces, L"a"},
        {"trailing spaces only", L"a  ", KxPath::TrimTrailingSpaces, L"a"},
        {"repair doubled", L"a\\\\\\\\b\\\\c", [](KxString& s) { EXPECT_TRUE(KxPath::CheckAndRepairLocalPath(s)); },
         L"a\\b\\c"},
        {"repair nothing", L"a\\b", [](KxString& s) { EXPECT_FALSE(KxPath::CheckAndRepairLocalPath(s)); }, L"a\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxString text(c.text);
        c.rule(text);
        EXPECT_EQ(W(text), c.expected);
    }
    // A valid drive text is exactly one letter and a colon; a following separator, a digit or a
    // second letter is refused.
    EXPECT_TRUE(KxPath::PathIsValidDriveLetter(KxString(L"c:")));
    EXPECT_FALSE(KxPath::PathIsValidDriveLetter(KxString(L"c:\\")));
    EXPECT_FALSE(KxPath::PathIsValidDriveLetter(KxString(L"1:")));
    EXPECT_FALSE(KxPath::PathIsValidDriveLetter(KxString(L"cc")));
}

// The number comes from the first letter, in either case, when the text has one or two characters.
// The second character is not checked, so "a?" still gives DriveA, whereas "C:\" is too long and
// gives DriveNone.
TEST(KxPathDrives, Numbers)
{
    struct Case {
        const wchar_t* root;
        EDriveNumber number;
    } cases[] = {{L"c:", DriveC}, {L"C", DriveC}, {L"Z:", DriveZ}, {L"a?", DriveA}, {L"\\\\", DriveNone},
                 {L"1:", DriveNone}, {L"", DriveNone}, {L"C:\\", DriveNone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(KxPath::GetDriveNumberFromRoot(KxString(c.root)), c.number);
    }
    EXPECT_EQ(W(KxPath::GetRootFromDriveNumber(DriveD)), L"D:");
    // The value 26 is the first one after the drive letters, since A to Z take 0 to 25. It gives
    // an empty root, as DriveNone does.
    EXPECT_EQ(W(KxPath::GetRootFromDriveNumber(static_cast<EDriveNumber>(26))), L"");
    EXPECT_EQ(W(KxPath::GetRootFromDriveNumber(DriveNone)), L"");
    // A network path is reported with a value of its own and not as DriveNone, so callers can tell
    // it from a path without a drive.
    EXPECT_EQ(KxPath(L"\\\\srv\\share\\f").GetDriveNumber(), DriveNetwork);
    EXPECT_EQ(KxPath(L"e:\\f").GetDriveNumber(), DriveE);

    // A path that starts with a separator but has no drive counts as relative, because its root
    // part is empty.
    struct TypeCase {
        const wchar_t* text;
        EPathType type;
    } types[] = {{L"C:\\f", PathTypeLocal},       {L"f\\g", PathTypeRelative}, {L"\\\\s\\x\\f", PathTypeUNC},
                 {L"http://h/x", PathTypeURL},    {L"\\rooted", PathTypeRelative}};
    for (const auto& c : types) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KxPath(c.text).GetPathType(), c.type);
    }
}

// The texts are compared by content, since the literals here have addresses other than the
// module's data. Code built against the module reads these values directly, so a change would
// reach it without any compile error.
TEST(KxPathConstants, ExportedValues)
{
    EXPECT_STREQ(KxPath::PathSeparator, L"\\");
    EXPECT_STREQ(KxPath::UPnPProtocol, L"upnp://");
    EXPECT_STREQ(KxPath::sPathIgnore, L"\\.\\");
    EXPECT_STREQ(KxPath::sPathParent, L"\\..\\");
    EXPECT_STREQ(KxPath::sPathLeading, L".\\");
    EXPECT_STREQ(KxPath::m_sRootColon, L":");
    EXPECT_EQ(KxPath::m_eSplitMethod, 2);
}

// --- special folders ----------------------------------------------------------------

TEST(KxPathSpecialFolders, ComputedByTheLibrary)
{
    // The library runs in the test's process, so its application folder is that of the test
    // executable and not that of the module.
    const std::wstring exe = ModuleFile(nullptr);
    const KxPath file(KxPath::FolderApplicationFile);
    EXPECT_EQ(W(file), exe);
    EXPECT_NE(W(file).back(), L'\\');
    const KxPath directory(KxPath::FolderApplicationDirectory);
    EXPECT_EQ(W(directory), Folder(exe));

    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring tempText(temp);
    // The separator is added only where it is missing, so that the expected text ends in exactly
    // one, as the library's folder paths do.
    if (tempText.back() != L'\\')
        tempText += L'\\';
    EXPECT_EQ(W(KxPath(KxPath::FolderTemp)), tempText);
    const KxPath sub(KxPath::FolderTemp, L"sub");
    EXPECT_EQ(W(sub), tempText + L"sub\\");
    // The size is checked first because the subtraction is unsigned and would wrap around for a
    // text shorter than four characters.
    EXPECT_TRUE(W(sub).size() > 4 && W(sub).compare(W(sub).size() - 4, 4, L"sub\\") == 0);

    // The plug-in folder is built from this one, so an empty base would make the two comparisons
    // below meaningless; the assertion stops the test before that.
    const KxPath programFiles(KxPath::FolderProgramFiles);
    ASSERT_FALSE(programFiles.IsEmpty());
    EXPECT_EQ(W(KxPath(KxPath::FolderVSTPlugins)), W(programFiles) + L"VSTPlugins\\");
    EXPECT_EQ(W(KxPath(KxPath::FolderVSTPlugins, L"x")), W(programFiles) + L"VSTPlugins\\x\\");
}

TEST(KxPathSpecialFolders, ShellFolders)
{
    // Two of the library's values share one shell folder: both FolderPersonal and
    // FolderMyDocuments are expected to give the path of CSIDL_PERSONAL.
    struct Case {
        KxPath::ESpecialFolders folder;
        int csidl;
    } cases[] = {{KxPath::FolderAppData, CSIDL_APPDATA},       {KxPath::FolderPersonal, CSIDL_PERSONAL},
                 {KxPath::FolderMyDocuments, CSIDL_PERSONAL},  {KxPath::FolderWindows, CSIDL_WINDOWS},
                 {KxPath::FolderSystem, CSIDL_SYSTEM},         {KxPath::FolderDesktop, CSIDL_DESKTOP},
                 {KxPath::FolderProgramFiles, CSIDL_PROGRAM_FILES},
                 {KxPath::FolderCommonAppData, CSIDL_COMMON_APPDATA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        wchar_t expected[MAX_PATH + 1] = {};
        // The shell is asked at run time, since these paths depend on the machine and the user.
        // The FALSE argument keeps the query from creating a folder that does not exist.
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, expected, c.csidl, FALSE));
        EXPECT_EQ(W(KxPath(c.folder)), std::wstring(expected) + L"\\");
        EXPECT_EQ(W(KxPath(c.folder, L"Sub\\Dir")), std::wstring(expected) + L"\\Sub\\Dir\\");
    }
    // Values above the table behave as the desktop.
    EXPECT_EQ(W(KxPath(static_cast<KxPath::ESpecialFolders>(47))), W(KxPath(KxPath::FolderDesktop)));
    EXPECT_EQ(W(KxPath(static_cast<KxPath::ESpecialFolders>(1000))), W(KxPath(KxPath::FolderDesktop)));
    // A virtual folder has no path: empty, and no sub-folder appended.
    EXPECT_TRUE(KxPath(KxPath::FolderDrives, L"sub").IsEmpty());
}

// With an argument the path is compared with that one folder; without it, any special folder will
// do. The static and the member forms have to agree.
TEST(KxPathSpecialFolders, IsSpecialFolder)
{
    KxPath temp(KxPath::FolderTemp);
    EXPECT_TRUE(temp.IsSpecialFolder(KxPath::FolderTemp));
    EXPECT_FALSE(temp.IsSpecialFolder(KxPath::FolderWindows));
    EXPECT_TRUE(temp.IsSpecialFolder());
    EXPECT_TRUE(KxPath::IsSpecialFolder(temp));
    EXPECT_TRUE(KxPath::IsSpecialFolder(temp, KxPath::FolderTemp));
    // The upper-case copy checks that the comparison ignores case, as paths from other sources may
    // be written differently.
    KxString upper(temp.ToString());
    upper.MakeUpper();
    EXPECT_TRUE(KxPath(upper).IsSpecialFolder(KxPath::FolderTemp));

    // Without its final separator the last component counts as a file name, so the same location
    // no longer matches. Callers must pass folder paths with the separator in place.
    KxString noSeparator(KxPath(KxPath::FolderWindows).ToString());
    KxPath::RemoveTrailingPathSeparator(noSeparator);
    KxPath windows(noSeparator);
    EXPECT_FALSE(windows.IsSpecialFolder());
    // A folder below a special folder is not special itself; the whole path has to match.
    KxPath inside(KxPath::FolderWindows, L"not-special");
    EXPECT_FALSE(inside.IsSpecialFolder());
    EXPECT_FALSE(KxPath::IsSpecialFolder(KxPath()));  // missing folders match nothing
}

TEST(KxPathSpecialFolders, KnownFolderIdentifiers)
{
    struct Case {
        int csidl;
        // Null marks a number that must have no identifier. Several numbers may share one, as the
        // per-user and common favourites do.
        const GUID* expected;
    } cases[] = {
        {CSIDL_APPDATA, &FOLDERID_RoamingAppData},  {CSIDL_PERSONAL, &FOLDERID_Documents},
        {CSIDL_DESKTOP, &FOLDERID_Desktop},         {CSIDL_DESKTOPDIRECTORY, &FOLDERID_Desktop},
        {CSIDL_FAVORITES, &FOLDERID_Favorites},     {CSIDL_COMMON_FAVORITES, &FOLDERID_Favorites},
        {CSIDL_NETWORK, &FOLDERID_NetworkFolder},   {CSIDL_COMPUTERSNEARME, &FOLDERID_NetworkFolder},
        {CSIDL_PROGRAM_FILES, &FOLDERID_ProgramFiles}, {CSIDL_CDBURN_AREA, &FOLDERID_CDBurning},
        {0x0C, nullptr}, {0x0F, nullptr}, {0x32, nullptr}, {0x34, nullptr}, {0x3C, nullptr}, {0x3E, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csidl);
        const GUID* id = KxPathTestAccess::KnownFolder(c.csidl);
        if (!c.expected) {
            EXPECT_EQ(id, nullptr);
        } else {
            // This check must stop the test on null, because the next line dereferences the
            // pointer.
            ASSERT_NE(id, nullptr);
            // The identifiers are compared by value: the module may return the address of its own
            // copy, which differs from the one in the test.
            EXPECT_TRUE(IsEqualGUID(*id, *c.expected));
        }
    }
}

}  // namespace
