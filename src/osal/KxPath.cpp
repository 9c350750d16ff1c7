// KxPath: splitting, composition, navigation, comparison and repairs.
#include "KxOSAL/KxPath.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace KxOSAL {

const wchar_t* const KxPath::PathSeparator = L"\\";
const wchar_t* const KxPath::UPnPProtocol = L"upnp://";
// IsCanonicalized searches the whole path for these three markers, so "C:\a\.\b", "C:\a\..\b" and
// ".\b" all count as not canonical.
const wchar_t* const KxPath::sPathIgnore = L"\\.\\";
const wchar_t* const KxPath::sPathParent = L"\\..\\";
const wchar_t* const KxPath::sPathLeading = L".\\";
const wchar_t* const KxPath::m_sRootColon = L":";
const KxPath::ESplitMethod KxPath::m_eSplitMethod = KxPath::SplitOnDemand;

namespace {

const wchar_t kSeparators[] = L"\\/";

// Accepts exactly two characters, an ASCII letter and a colon. "C:" passes, while "C:\" and "1:"
// do not.
bool IsDriveDesignator(const KxString& text)
{
    if (text.GetLength() != 2 || text[1] != L':')
        return false;
    const wchar_t c = text[0];
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The shell's path functions assume MAX_PATH buffers. Inputs that long are
// refused before the call, results that long after it (the buffer given is
// larger than the functions may write), so nothing is ever cut or overrun.
constexpr int kShellLimit = MAX_PATH;
constexpr int kShellBuffer = MAX_PATH * 4;

// Some implementations of the shell functions read a code unit or two past
// the terminator (Wine's PathCanonicalizeW does when ".." climbs back to the
// root), so inputs are handed over with spare zeros behind them.
std::vector<wchar_t> Padded(const KxString& text)
{
    // The vector starts out zeroed and is eight units longer than the text, so the copy below is
    // terminated and has the spare zeros behind it.
    std::vector<wchar_t> copy(static_cast<size_t>(text.GetLength()) + 8, 0);
    std::wmemcpy(copy.data(), text, text.GetLength());
    return copy;
}

// Runs the platform's "." and ".." resolution on a path of at most MAX_PATH - 1 characters. On
// false, result keeps its old value, so callers can give up without restoring anything.
bool ShellCanonicalize(const KxString& path, KxString& result)
{
    if (path.GetLength() >= kShellLimit)
        return false;
    std::vector<wchar_t> buffer(kShellBuffer, 0);
    // The padded copy is a temporary that lives until the end of this full expression, which is
    // long enough for the call to read it.
    if (!PathCanonicalizeW(buffer.data(), Padded(path).data()))
        return false;
    const size_t length = wcsnlen(buffer.data(), buffer.size());
    if (length >= static_cast<size_t>(kShellLimit))
        return false;
    result = buffer.data();
    return true;
}

// The attributes tell the platform whether each text names a file or a directory, and nothing is
// looked up on disk here. As with ShellCanonicalize, result is written only on success.
bool ShellRelativePath(const KxString& from, DWORD fromAttributes, const KxString& to, DWORD toAttributes,
                       KxString& result)
{
    if (from.GetLength() >= kShellLimit || to.GetLength() >= kShellLimit)
        return false;
    std::vector<wchar_t> buffer(kShellBuffer, 0);
    if (!PathRelativePathToW(buffer.data(), Padded(from).data(), fromAttributes, Padded(to).data(), toAttributes))
        return false;
    const size_t length = wcsnlen(buffer.data(), buffer.size());
    if (length >= static_cast<size_t>(kShellLimit))
        return false;
    result = buffer.data();
    return true;
}

// Long input is not refused here. The buffer grows with the shorter text instead, and a reported
// length outside 1 to that text's length is answered with an empty string.
KxString ShellCommonPrefix(const KxString& a, const KxString& b)
{
    // The prefix is never longer than the shorter text.
    const int shorter = std::min(a.GetLength(), b.GetLength());
    std::vector<wchar_t> buffer(static_cast<size_t>(std::max(shorter, kShellLimit)) + kShellBuffer, 0);
    const int length = PathCommonPrefixW(Padded(a).data(), Padded(b).data(), buffer.data());
    if (length <= 0 || length > shorter)
        return KxString();
    return KxString(buffer.data(), length);
}

void TrimTrailingWhiteSpace(KxString& text)
{
    text.TrimRight();
}

}  // namespace

// --- construction and assignment -------------------------------------------------

KxPath::KxPath()
    : m_bSplit(false), m_bDirValid(false), m_bFileNameValid(false), m_bExtValid(false), m_bRootValid(false)
{
}

// Flags and cached parts are copied together, because a flag that is set vouches for the part
// stored beside it. A part not yet split stays unsplit in the copy and is worked out from the
// copied full text.
KxPath::KxPath(const KxPath& other)
    : m_bSplit(other.m_bSplit),
      m_bDirValid(other.m_bDirValid),
      m_bFileNameValid(other.m_bFileNameValid),
      m_bExtValid(other.m_bExtValid),
      m_bRootValid(other.m_bRootValid),
      m_sRoot(other.m_sRoot),
      m_sDir(other.m_sDir),
      m_sFileName(other.m_sFileName),
      m_sExt(other.m_sExt),
      m_sFullPath(other.m_sFullPath)
{
}

// Delegating to the default constructor first clears the flags. The assignment then stores the
// text, and splitting waits until a getter needs a part.
KxPath::KxPath(const KxString& text) : KxPath()
{
    operator=(text);
}

KxPath::KxPath(const wchar_t* text) : KxPath()
{
    operator=(text);
}

// SetRoot goes through MakePath, which supplies the missing directory, so drive C gives "C:\". A
// number outside DriveA to DriveZ yields an empty root and with it an empty path.
KxPath::KxPath(EDriveNumber drive) : KxPath()
{
    SetRoot(GetRootFromDriveNumber(drive));
}

KxPath::~KxPath() = default;

KxPath& KxPath::operator=(const KxPath& other)
{
    if (this != &other) {
        m_bSplit = other.m_bSplit;
        m_bDirValid = other.m_bDirValid;
        m_bFileNameValid = other.m_bFileNameValid;
        m_bExtValid = other.m_bExtValid;
        m_bRootValid = other.m_bRootValid;
        m_sRoot = other.m_sRoot;
        m_sDir = other.m_sDir;
        m_sFileName = other.m_sFileName;
        m_sExt = other.m_sExt;
        m_sFullPath = other.m_sFullPath;
    }
    return *this;
}

// Stores the text and drops all cached parts. A bare drive such as "C:" becomes "C:\", but nothing
// else is normalised here.
KxPath& KxPath::operator=(const KxString& text)
{
    KxString copy(text);  // the text may be one of our own components
    Reset();
    m_sFullPath = copy;
    if (IsDriveDesignator(m_sFullPath))
        m_sFullPath += L'\\';
    return *this;
}

// A null pointer is treated as an empty path.
KxPath& KxPath::operator=(const wchar_t* const text)
{
    return operator=(KxString(text ? text : L""));
}

void KxPath::ResetFlags()
{
    m_bSplit = m_bDirValid = m_bFileNameValid = m_bExtValid = m_bRootValid = false;
}

// Clears the parts and their flags but not the full text. Callers must replace m_sFullPath right
// afterwards, or the getters would split the old text again.
void KxPath::Reset()
{
    ResetFlags();
    m_sRoot.Empty();
    m_sDir.Empty();
    m_sFileName.Empty();
    m_sExt.Empty();
}

// --- splitting ------------------------------------------------------------------------

void KxPath::SplitLocalPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext)
{
    // Worked example: "C:\a\b.txt" gives root "C:", directory "\a\", name "b" and extension
    // ".txt". The directory keeps its separators and the extension its dot, so joining the four
    // parts restores the path. Doubled backslashes are collapsed first, in a copy.
    KxString path(text);
    CheckAndRepairLocalPath(path);
    int start = 0;
    root.Empty();
    if (path.GetLength() >= 2 && path[1] == L':') {
        root = path.Left(2);
        start = 2;
    }
    const KxString rest = path.Mid(start);
    const int lastSeparator = rest.ReverseFindOneOf(kSeparators);
    // Without a separator lastSeparator is -1, so the directory becomes Left(0), which is empty,
    // and the name is the whole rest.
    dir = rest.Left(lastSeparator + 1);
    const KxString name = rest.Mid(lastSeparator + 1);
    const int dot = name.ReverseFind(L'.');
    // Only the last dot counts, so "a.tar.gz" splits into "a.tar" and ".gz". A name such as ".cfg"
    // has its dot at 0 and ends up with an empty file name and the extension ".cfg", unlike in
    // SplitURLPath.
    if (dot >= 0) {
        fileName = name.Left(dot);
        ext = name.Mid(dot);
    } else {
        fileName = name;
        ext.Empty();
    }
}

// A server, or a server with a share, is taken whole as the root, and the share also gets the
// directory "\". Longer paths are cut behind the share, and the remainder is split like a local
// path.
void KxPath::SplitUNCPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext)
{
    root.Empty();
    dir.Empty();
    fileName.Empty();
    ext.Empty();
    if (PathIsUNCServerW(text)) {
        root = text;
        return;
    }
    if (PathIsUNCServerShareW(text)) {
        root = text;
        dir = L"\\";
        return;
    }
    const wchar_t* afterRoot = PathSkipRootW(text);
    // PathSkipRootW points just behind the separator that follows the share. For
    // "\\srv\share\dir\f.txt" k is 12, so the root is the first 11 characters, "\\srv\share", and
    // the rest starts with its separator: "\dir\f.txt".
    const int k = afterRoot ? static_cast<int>(afterRoot - static_cast<const wchar_t*>(text)) : 0;
    if (k >= 2)
        root = text.Left(k - 1);
    // SplitLocalPath needs somewhere to put a drive, but the root is already settled here, so this
    // value is dropped.
    KxString drive;
    SplitLocalPath(text.Mid(k >= 2 ? k - 1 : 0), drive, dir, fileName, ext);
}

void KxPath::SplitURLPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext)
{
    root.Empty();
    dir.Empty();
    fileName.Empty();
    ext.Empty();
    const int q = text.Find(L"://");
    if (q < 0) {
        root = text;
        return;
    }
    const KxString rest = text.Mid(q + 3);
    const int first = rest.FindOneOf(kSeparators);
    if (first < 0) {
        root = text;
        return;
    }
    root = text.Left(q + 3 + first);
    const int last = rest.ReverseFindOneOf(kSeparators);
    dir = rest.Mid(first, last - first + 1);
    int dot = rest.ReverseFind(L'.');
    // A dot before the last separator belongs to the host or a folder, so it does not start an
    // extension.
    if (dot < last)
        dot = -1;
    if (last + 1 < rest.GetLength()) {
        // A last segment that starts with "." (".cfg") is a file name.
        if (dot > last + 1) {
            fileName = rest.Mid(last + 1, dot - last - 1);
            ext = rest.Mid(dot);
        } else {
            fileName = rest.Mid(last + 1);
        }
    }
}

// Fills the cached parts from m_sFullPath although the object is const, which is how the getters
// can split on demand. Callers name the parts they need, and only those are stored and flagged for
// a local path. Network paths always store all four.
void KxPath::SplitFullPathIntoComponents(int parts) const
{
    KxString root, dir, fileName, ext;
    const bool unc = PathIsUNCW(m_sFullPath) != FALSE;
    const bool url = !unc && PathIsURLW(m_sFullPath) != FALSE;
    if (unc || url) {
        if (unc)
            SplitUNCPath(m_sFullPath, root, dir, fileName, ext);
        else
            SplitURLPath(m_sFullPath, root, dir, fileName, ext);
        parts = AllParts;
    } else {
        SplitLocalPath(m_sFullPath, root, dir, fileName, ext);
        // Applies only when root and directory are asked for together, as AssignAndSplit and
        // GotoParent do through AllParts. "C:f.txt" then gets the directory "\", while a request
        // for the directory alone leaves it empty.
        if ((parts & (RootPart | DirPart)) == (RootPart | DirPart) && !root.IsEmpty() && dir.IsEmpty())
            dir = L"\\";
    }
    if (parts & RootPart) {
        m_sRoot = root;
        m_bRootValid = true;
    }
    if (parts & DirPart) {
        m_sDir = dir;
        m_bDirValid = true;
    }
    if (parts & FileNamePart) {
        m_sFileName = fileName;
        m_bFileNameValid = true;
    }
    if (parts & ExtPart) {
        m_sExt = ext;
        m_bExtValid = true;
    }
}

// The getters may still have to split the old full text, so the new text is put together
// completely before m_sFullPath is overwritten. The cached parts and flags stay as they are.
void KxPath::RebuildFullPath()
{
    KxString text = GetRoot() + GetDir() + GetFileName() + GetExt();
    m_sFullPath = text;
}

// Splits at once and then rebuilds the text from its parts, so a local path loses doubled
// backslashes on the way. m_bSplit must be set before the rebuild so that the getters hand out the
// stored parts without splitting again.
void KxPath::AssignAndSplit(const KxString& text)
{
    // Reset empties the parts, and the text passed in may be one of them.
    KxString copy(text);
    Reset();
    m_sFullPath = copy;
    SplitFullPathIntoComponents(AllParts);
    m_bSplit = true;
    RebuildFullPath();
}

// --- access -------------------------------------------------------------------------------

const KxString& KxPath::GetRoot() const
{
    // m_bSplit vouches for all four parts, the single flags for one part each. The result refers
    // to the cached member, so it changes with the next assignment to this path. Callers that go
    // on to modify the path take copies.
    if (!m_bSplit && !m_bRootValid)
        SplitFullPathIntoComponents(RootPart);
    return m_sRoot;
}

const KxString& KxPath::GetDir() const
{
    if (!m_bSplit && !m_bDirValid)
        SplitFullPathIntoComponents(DirPart);
    return m_sDir;
}

const KxString& KxPath::GetFileName() const
{
    // Name and extension are split off together, because where one ends decides where the other
    // starts.
    if (!m_bSplit && !(m_bFileNameValid && m_bExtValid))
        SplitFullPathIntoComponents(FileNamePart | ExtPart);
    return m_sFileName;
}

const KxString& KxPath::GetExt() const
{
    if (!m_bSplit && !(m_bFileNameValid && m_bExtValid))
        SplitFullPathIntoComponents(FileNamePart | ExtPart);
    return m_sExt;
}

const KxString& KxPath::ToString() const
{
    return m_sFullPath;
}

KxPath::operator const wchar_t*() const
{
    return m_sFullPath;
}

KxString KxPath::GetFileNameAndExt() const
{
    return GetFileName() + GetExt();
}

KxString KxPath::GetPathWithoutExtension() const
{
    return GetRoot() + GetDir() + GetFileName();
}

KxString KxPath::GetPathWithoutRoot() const
{
    return GetDir() + GetFileName() + GetExt();
}

KxString KxPath::GetRootAndDir() const
{
    const KxString& root = GetRoot();
    const KxString& dir = GetDir();
    // A root without a directory still gets a separator, so "C:f.txt" yields "C:\".
    if (dir.IsEmpty() && !root.IsEmpty())
        return root + L"\\";
    return root + dir;
}

KxString KxPath::GetDirLastComponent() const
{
    // Works on a copy, because the trailing separator has to go before the last one can be
    // searched: "\a\b\" becomes "\a\b" and yields "b". If no separator is left after trimming, as
    // with "\", the result is empty.
    KxString dir = GetDir();
    RemoveTrailingPathSeparator(dir);
    const int last = dir.ReverseFind(L'\\');
    if (last < 0 || last == dir.GetLength() - 1)
        return KxString();
    return dir.Mid(last + 1);
}

bool KxPath::SplitPath(KxString& root, KxString& dir, KxString& fileName, KxString& ext) const
{
    root = GetRoot();
    dir = GetDir();
    fileName = GetFileName();
    ext = GetExt();
    return true;
}

bool KxPath::SplitPath(const KxPath& path, KxString& root, KxString& dir, KxString& fileName, KxString& ext)
{
    return path.SplitPath(root, dir, fileName, ext);
}

// --- composition ---------------------------------------------------------------------------

bool KxPath::MakePath(const KxString& root, const KxString& dir, const KxString& fileName, const KxString& ext)
{
    // The copies are adjusted below and also let callers pass this path's own parts, which the
    // assignment at the end clears. Example: "c", "docs", "a" and "txt" become "c:", "\docs\", "a"
    // and ".txt", and so "c:\docs\a.txt".
    KxString r(root), d(dir), n(fileName), e(ext);
    // This strips trailing backslashes as well as spaces, so the next call must come after it to
    // put a single separator back.
    TrimTrailingSpaces(d);
    VerifyTrailingPathSeparator(d);
    if (!r.IsEmpty()) {
        // The trimming above also turns a lone "\" into an empty text. With a root present, the
        // directory has to be at least that separator.
        if (d.IsEmpty())
            d = L"\\";
        VerifyLeadingPathSeparator(d);
        VerifyRootColon(r);
        // The directory now starts with a separator, so one at the end of a UNC root would be
        // doubled: "\\srv\share\" is cut to "\\srv\share".
        if (PathIsUNCW(r) && r.ReverseFind(L'\\') == r.GetLength() - 1)
            r.Delete(r.GetLength() - 1, 1);
    }
    VerifyLeadingPeriod(e);
    // Trailing white space is removed from whichever part ends the path, the extension if there is
    // one and otherwise the name.
    if (!e.IsEmpty())
        TrimTrailingWhiteSpace(e);
    else
        TrimTrailingWhiteSpace(n);
    KxString text;
    text.Format(L"%s%s%s%s", static_cast<const wchar_t*>(r), static_cast<const wchar_t*>(d),
                static_cast<const wchar_t*>(n), static_cast<const wchar_t*>(e));
    operator=(text);
    return true;
}

// Null pointers count as empty parts, here and in the overloads and setters below.
bool KxPath::MakePath(const wchar_t* root, const wchar_t* dir, const wchar_t* fileName, const wchar_t* ext)
{
    return MakePath(KxString(root ? root : L""), KxString(dir ? dir : L""), KxString(fileName ? fileName : L""),
                    KxString(ext ? ext : L""));
}

bool KxPath::MakePath(EDriveNumber drive, const wchar_t* dir, const wchar_t* fileName, const wchar_t* ext)
{
    return MakePath(GetRootFromDriveNumber(drive), KxString(dir ? dir : L""), KxString(fileName ? fileName : L""),
                    KxString(ext ? ext : L""));
}

bool KxPath::MakePath(KxPath& target, const wchar_t* root, const wchar_t* dir, const wchar_t* fileName,
                      const wchar_t* ext)
{
    return target.MakePath(root, dir, fileName, ext);
}

// The setters read the parts they keep before calling MakePath, since those parts may still have
// to be split from the text that MakePath replaces.
bool KxPath::SetRoot(const wchar_t* root)
{
    const KxString dir = GetDir(), fileName = GetFileName(), ext = GetExt();
    return MakePath(KxString(root ? root : L""), dir, fileName, ext);
}

bool KxPath::SetDir(const wchar_t* dir)
{
    const KxString root = GetRoot(), fileName = GetFileName(), ext = GetExt();
    return MakePath(root, KxString(dir ? dir : L""), fileName, ext);
}

bool KxPath::SetFileName(const wchar_t* fileName)
{
    const KxString name(fileName ? fileName : L"");
    const KxString root = GetRoot(), dir = GetDir();
    // Clearing the name clears the extension too, so the path becomes a plain directory and not
    // one with a stray ".txt" behind it.
    const KxString ext = name.IsEmpty() ? KxString() : GetExt();
    return MakePath(root, dir, name, ext);
}

bool KxPath::SetExt(const wchar_t* ext)
{
    const KxString root = GetRoot(), dir = GetDir(), fileName = GetFileName();
    return MakePath(root, dir, fileName, KxString(ext ? ext : L""));
}

bool KxPath::SetFileNameAndExt(const wchar_t* fileNameAndExt)
{
    const KxString text(fileNameAndExt ? fileNameAndExt : L"");
    // The last dot separates name and extension. Text without a dot also removes the old
    // extension.
    const int dot = text.ReverseFind(L'.');
    const KxString name = dot < 0 ? text : text.Left(dot);
    const KxString ext = dot < 0 ? KxString() : text.Mid(dot);
    const KxString root = GetRoot(), dir = GetDir();
    return MakePath(root, dir, name, ext);
}

// Bypasses MakePath, so the prefix is taken as given apart from a trailing separator: no colon is
// added and no spaces are trimmed. The old name and extension are kept.
bool KxPath::SetRootAndDir(const wchar_t* rootAndDir)
{
    KxString prefix(rootAndDir ? rootAndDir : L"");
    VerifyTrailingPathSeparator(prefix);
    KxString text;
    text.Format(L"%s%s%s", static_cast<const wchar_t*>(prefix), static_cast<const wchar_t*>(GetFileName()),
                static_cast<const wchar_t*>(GetExt()));
    operator=(text);
    return true;
}

// Replaces the last folder by stepping out of it and into the new one. With the directory "\a\b\"
// and the component "c", last becomes "\c\", the combined text is "\a\b\..\c\", and Canonicalize
// reduces it to "\a\c\".
bool KxPath::SetDirLastComponent(const wchar_t* component)
{
    KxString last(component ? component : L"");
    VerifyTrailingPathSeparator(last);
    const KxString dir = GetDir();
    if (dir.IsEmpty())
        return SetDir(last);
    VerifyLeadingPathSeparator(last);
    KxString combined;
    combined.Format(L"%s..%s", static_cast<const wchar_t*>(dir), static_cast<const wchar_t*>(last));
    if (!SetDir(combined))
        return false;
    return Canonicalize();
}

// --- navigation -------------------------------------------------------------------------------

bool KxPath::GotoParent()
{
    // Every part is settled first, because m_sDir is replaced below and the rebuild must take the
    // others from the cache. The name and extension stay: "C:\a\b\f.txt" becomes "C:\a\f.txt".
    SplitFullPathIntoComponents(AllParts);
    m_bSplit = true;
    KxString dir = m_sDir;
    if (dir.IsEmpty() || dir == L"\\")
        return false;
    VerifyTrailingPathSeparator(dir);
    KxString parent;
    // For "\a\b\" this resolves "\a\b\.." to "\a", and the separator is put back below. Only the
    // directory is passed, so the root cannot be affected.
    if (!ShellCanonicalize(dir + L"..", parent))
        return false;
    VerifyTrailingPathSeparator(parent);
    m_sDir = parent;
    RebuildFullPath();
    return true;
}

bool KxPath::AppendDir(const KxPath& subDir)
{
    // Only a pure directory can be appended, so a root, a file name or an extension is refused and
    // this path stays unchanged.
    if (!subDir.IsRelative() || subDir.HasFilename() || subDir.HasExtension())
        return false;
    KxString sub = subDir.GetDir();
    VerifyLeadingPathSeparator(sub);
    KxString combined;
    // The dot joins two texts that both bring a separator: "\a\" and "\b\" become "\a\.\b\", which
    // canonicalises to "\a\b\". Any ".." in the appended part is resolved in the same step.
    combined.Format(L"%s.%s", static_cast<const wchar_t*>(GetDir()), static_cast<const wchar_t*>(sub));
    KxString canonical;
    if (!ShellCanonicalize(combined, canonical))
        return false;
    const KxString root = GetRoot(), fileName = GetFileName(), ext = GetExt();
    return MakePath(root, canonical, fileName, ext);
}

bool KxPath::AppendDir(const KxString& subDir)
{
    // SetDir makes the text a directory even without a trailing separator. Assigned directly, "b"
    // would be split as a file name and then refused.
    KxPath sub;
    sub.SetDir(subDir);
    return AppendDir(sub);
}

bool KxPath::AppendDir(const wchar_t* subDir)
{
    return AppendDir(KxString(subDir ? subDir : L""));
}

// Returns true only if the path was rewritten. False covers both a path that needs nothing and one
// the platform call refused, and leaves the text as it was.
bool KxPath::Canonicalize()
{
    const KxString dir = GetDir();
    if (dir.IsEmpty() || dir == L"\\" || IsCanonicalized())
        return false;
    KxString canonical;
    if (!ShellCanonicalize(dir, canonical))
        return false;
    VerifyTrailingPathSeparator(canonical);
    // The other components come from the old text before it is replaced.
    GetRoot();
    // This also fills the extension, as both are split together.
    GetFileName();
    m_sDir = canonical;
    // Without this flag the rebuild could split the directory from the old text again and lose the
    // new one.
    m_bDirValid = true;
    RebuildFullPath();
    return true;
}

bool KxPath::MakePretty()
{
    // The result is ignored because false usually just means that there was nothing to resolve.
    // Lower-casing follows either way and covers the root and extension too.
    Canonicalize();
    KxString lower(m_sFullPath);
    lower.MakeLower();
    AssignAndSplit(lower);
    return true;
}

// --- predicates ----------------------------------------------------------------------------------

bool KxPath::IsEmpty() const
{
    return m_sFullPath.IsEmpty() != 0;
}

bool KxPath::HasRoot() const
{
    return !GetRoot().IsEmpty();
}

bool KxPath::HasDirectory() const
{
    return !GetDir().IsEmpty();
}

bool KxPath::HasFilename() const
{
    return !GetFileName().IsEmpty();
}

bool KxPath::HasExtension() const
{
    return !GetExt().IsEmpty();
}

// Relative means without a root, so "\a\b" and an empty path count as relative as well.
bool KxPath::IsRelative() const
{
    return GetRoot().IsEmpty() != 0;
}

bool KxPath::IsRelative(const KxString& path)
{
    return KxPath(path).IsRelative();
}

bool KxPath::IsFullPath() const
{
    return HasRoot() && HasDirectory() && HasFilename();
}

bool KxPath::IsFile() const
{
    // The extension is checked too, because a local ".cfg" has an empty file name and is all
    // extension.
    return HasFilename() || HasExtension();
}

bool KxPath::IsDirectory() const
{
    return !IsEmpty() && HasDirectory() && !HasFilename() && !HasExtension();
}

bool KxPath::IsRoot() const
{
    if (PathIsRootW(m_sFullPath))
        return true;
    return HasRoot() && !HasDirectory() && !HasFilename() && !HasExtension();
}

bool KxPath::IsUNC() const
{
    return PathIsUNCW(m_sFullPath) != FALSE;
}

bool KxPath::IsURL() const
{
    return PathIsURLW(m_sFullPath) != FALSE;
}

bool KxPath::IsNetwork() const
{
    return IsURL() || IsUNC();
}

bool KxPath::IsUNCServer() const
{
    KxString text(m_sFullPath);
    if (GetDir() == L"\\")
        RemoveTrailingPathSeparator(text);
    return PathIsUNCServerW(text) != FALSE;
}

bool KxPath::IsUNCServerShare() const
{
    // The shell test gets a copy without the trailing separator, so a share gives the same answer
    // written as "\\srv\share" or "\\srv\share\".
    KxString text(m_sFullPath);
    if (GetDir() == L"\\")
        RemoveTrailingPathSeparator(text);
    return PathIsUNCServerShareW(text) != FALSE;
}

// A plain text search over the full path, root and name included. A folder whose name ends in a
// dot, as in "C:\a.\b", therefore also counts as not canonical.
bool KxPath::IsCanonicalized() const
{
    return m_sFullPath.Find(sPathIgnore) < 0 && m_sFullPath.Find(sPathParent) < 0 &&
           m_sFullPath.Find(sPathLeading) < 0;
}

bool KxPath::IsSubPath(const KxPath& path) const
{
    // The path must be the whole common part and not equal to this one. For "C:\a\b.txt" and
    // "C:\a\" the common path is "C:\a\", so the answer is true; given as "C:\a", without its
    // separator, it would not match.
    return *this != path && KxPath(GetCommonPath(path)) == path;
}

bool KxPath::IsDirectSubDir(const KxPath& path) const
{
    // GotoParent modifies its object, so it runs on a copy. It fails at the root, which is
    // nobody's subdirectory.
    KxPath parent(*this);
    return parent.GotoParent() && parent == path;
}

bool KxPath::IsSameRoot(const KxPath& path) const
{
    KxPath first(*this), second(path);
    if (!HasDirectory())
        first.AppendDir(L"\\");
    else if (!path.HasDirectory())
        second.AppendDir(L"\\");
    return PathIsSameRootW(first, second) != FALSE;
}

bool KxPath::IsSameRoot(const KxString& path) const
{
    return IsSameRoot(KxPath(path));
}

bool KxPath::IsSameRoot(const wchar_t* path) const
{
    return IsSameRoot(KxPath(path));
}

// --- comparison ------------------------------------------------------------------------------------

bool KxPath::operator==(const KxPath& other) const
{
    // Comparison ignores case. Paths already canonical are compared directly; otherwise copies are
    // canonicalised, so "C:\a\.\b" equals "c:\a\b". A trailing separator still matters, since
    // "C:\a" names a file and "C:\a\" a directory.
    if (IsCanonicalized() && other.IsCanonicalized())
        return m_sFullPath.CompareNoCase(other.m_sFullPath) == 0;
    KxPath first(*this), second(other);
    first.Canonicalize();
    second.Canonicalize();
    return first.m_sFullPath.CompareNoCase(second.m_sFullPath) == 0;
}

bool KxPath::operator==(const KxString& other) const
{
    // The text goes through the same normalisation as any path, so "c:" matches "C:\".
    return *this == KxPath(other);
}

bool KxPath::operator==(const wchar_t* other) const
{
    return *this == KxPath(other);
}

bool KxPath::operator!=(const KxPath& other) const
{
    return !(*this == other);
}

bool KxPath::operator!=(const KxString& other) const
{
    return !(*this == KxPath(other));
}

bool KxPath::operator!=(const wchar_t* other) const
{
    return !(*this == KxPath(other));
}

// --- relations ----------------------------------------------------------------------------------------

KxString KxPath::GetCommonPath(const KxPath& other) const
{
    // Both sides are canonicalised as copies, as an unresolved "." or ".." would end the common
    // part too early.
    KxPath first(*this), second(other);
    first.Canonicalize();
    second.Canonicalize();
    KxString common = ShellCommonPrefix(first.ToString(), second.ToString());
    // The prefix is normally a directory and gets its separator back. If it ends with this path's
    // own file name, the common part reaches to the file itself and must stay without one.
    if (!common.IsEmpty() && !common.EndsWith(GetFileNameAndExt()))
        VerifyTrailingPathSeparator(common);
    return common;
}

KxString KxPath::GetCommonPath(const KxString& other) const
{
    return GetCommonPath(KxPath(other));
}

KxString KxPath::GetCommonPath(const wchar_t* other) const
{
    return GetCommonPath(KxPath(other));
}

KxPath KxPath::GetCommonPath(const KxString& first, const KxString& second)
{
    return KxPath(KxPath(first).GetCommonPath(second));
}

bool KxPath::RelativePathTo(const KxPath& target, KxPath& relative) const
{
    // The platform reads a folder's trailing separator as an empty last
    // name and answers with a rooted path; a root keeps its separator.
    KxString from = m_sFullPath;
    if (!IsFile() && !PathIsRootW(from)) {
        KxString trimmed = from;
        RemoveTrailingPathSeparator(trimmed);
        // Trimming must not leave an empty text or a bare drive, because "C:" without its
        // separator no longer names the drive's root.
        if (!trimmed.IsEmpty() && !IsDriveDesignator(trimmed))
            from = trimmed;
    }
    KxString result;
    // File or directory is judged from the text alone, so "C:\docs" without a trailing separator
    // is passed as a file.
    if (!ShellRelativePath(from, IsFile() ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DIRECTORY,
                           target.m_sFullPath, target.IsFile() ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DIRECTORY,
                           result)) {
        relative = KxPath();
        return false;
    }
    relative = result;
    return true;
}

bool KxPath::RelativePathTo(const KxString& target, KxString& relative) const
{
    KxPath result;
    // Unlike the KxPath overload, which clears its output on failure, this one leaves the caller's
    // string untouched.
    if (!RelativePathTo(KxPath(target), result))
        return false;
    relative = result.ToString();
    return true;
}

bool KxPath::RelativePathTo(const wchar_t* target, KxString& relative) const
{
    return RelativePathTo(KxString(target ? target : L""), relative);
}

// Joins two paths of which at most one may have a root. The rooted one always comes first,
// whatever the argument order, and the name and extension come from the other. Two rooted paths
// fail and clear the result.
bool KxPath::CombinePath(const KxPath& first, const KxPath& second, KxPath& combined)
{
    const bool firstRooted = first.HasRoot();
    const bool secondRooted = second.HasRoot();
    if (firstRooted && secondRooted) {
        combined = KxPath();
        return false;
    }
    if (!firstRooted && !secondRooted) {
        return combined.MakePath(first.GetRoot(), first.GetDir() + second.GetDir(), second.GetFileName(),
                                 second.GetExt());
    }
    const KxPath& absolute = firstRooted ? first : second;
    const KxPath& relativePart = firstRooted ? second : first;
    // Both directories may bring a separator: "\a\" and "\b\" give "\a\\b\", which the next line
    // reduces to "\a\b\".
    KxString dir = absolute.GetDir() + relativePart.GetDir();
    dir.Replace(L"\\\\", L"\\");
    return combined.MakePath(absolute.GetRoot(), dir, relativePart.GetFileName(), relativePart.GetExt());
}

// --- drives -----------------------------------------------------------------------------------------------

EDriveNumber KxPath::GetDriveNumber() const
{
    // Must come first, since a UNC root is too long to be read as a drive and would give
    // DriveNone.
    if (IsUNC())
        return DriveNetwork;
    return GetDriveNumberFromRoot(GetRoot());
}

// Accepts "C" as well as "C:", which PathIsValidDriveLetter relies on. Either case maps to the
// distance from A, so "c:" gives 2; GetRootFromDriveNumber reverses this and turns 2 into "C:".
EDriveNumber KxPath::GetDriveNumberFromRoot(const KxString& root)
{
    const int length = root.GetLength();
    if (length < 1 || length > 2 || root.Find(L"\\\\") >= 0)
        return DriveNone;
    const wchar_t c = root[0];
    if (c >= L'A' && c <= L'Z')
        return static_cast<EDriveNumber>(c - L'A');
    if (c >= L'a' && c <= L'z')
        return static_cast<EDriveNumber>(c - L'a');
    return DriveNone;
}

KxString KxPath::GetRootFromDriveNumber(EDriveNumber drive)
{
    KxString root;
    if (drive >= DriveA && drive <= DriveZ)
        root.Format(L"%c:", static_cast<wchar_t>(L'A' + drive));
    return root;
}

EPathType KxPath::GetPathType() const
{
    // Network forms are tested first, because their roots are not drives and would otherwise be
    // reported as PathTypeOther.
    if (IsUNC())
        return PathTypeUNC;
    if (IsURL())
        return PathTypeURL;
    if (IsRelative())
        return PathTypeRelative;
    if (GetDriveNumberFromRoot(GetRoot()) == DriveNone)
        return PathTypeOther;
    return PathTypeLocal;
}

// --- repairs ------------------------------------------------------------------------------------------------

bool KxPath::CorrectPathForFileSystem(KxString& path)
{
    // Replaces or drops characters that file names cannot hold. "C:\a*b?.txt" becomes
    // "C:\a-b.txt". The result is true only if a character was replaced; dropped characters and
    // trimmed dots change the path without being reported.
    const int length = path.GetLength();
    if (length == 0)
        return false;
    // The drive is copied unchecked, otherwise its colon would turn into a semicolon.
    const int start = length >= 2 && path[1] == L':' ? 2 : 0;
    KxString result(static_cast<const wchar_t*>(path), start);
    int replaced = 0;
    for (int i = start; i < length; ++i) {
        wchar_t c = path[i];
        if (c < 256) {
            // Control characters and question marks are left out altogether and do not count as
            // replaced.
            if ((c >= 0x01 && c <= 0x1F) || c == L'?' || c == 0x7F)
                continue;
            wchar_t mapped = c;
            switch (c) {
            case L'"': mapped = L'\''; break;
            case L'*': mapped = L'-'; break;
            case L'/': mapped = L'-'; break;
            case L':': mapped = L';'; break;
            case L'<': mapped = L'('; break;
            case L'>': mapped = L')'; break;
            case L'|': mapped = L'!'; break;
            default: break;
            }
            if (mapped != c) {
                ++replaced;
                c = mapped;
            }
        }
        result += c;
    }
    TrimTrailingDots(result);
    path = result;
    return replaced > 0;
}

bool KxPath::CorrectPathForFileSystem(KxPath& path)
{
    // In a URL the colon and slashes would be replaced and the address destroyed, so network paths
    // are left alone.
    if (path.IsNetwork())
        return false;
    KxString text(path.ToString());
    const bool replaced = CorrectPathForFileSystem(text);
    // Assigned even if nothing was replaced, since characters may have been dropped. This also
    // discards the parts split from the old text.
    path = text;
    return replaced;
}

bool KxPath::CorrectPathComponentForFileSystem(KxString& component)
{
    const KxString before(component);
    TrimTrailingWhiteSpace(component);
    // These replacements come before the general pass, which would turn a colon into ";", keep one
    // in second place as a drive, and let backslashes through.
    component.Replace(L':', L' ');
    component.Replace(L'\\', L'-');
    component.Replace(L'/', L'-');
    // Taken before the general pass, so the result reports only the trimming and the replacements
    // above.
    const bool changed = component != before;
    CorrectPathForFileSystem(component);
    return changed;
}

bool KxPath::CheckAndRepairLocalPath(KxString& path)
{
    bool changed = false;
    // One pass can leave new pairs, as four backslashes become two, so it repeats until none is
    // found. The leading pair of a UNC path would collapse too, which is why those are split by
    // SplitUNCPath.
    while (path.Replace(L"\\\\", L"\\") > 0)
        changed = true;
    return changed;
}

// Removes every trailing backslash but no slash, so "\" becomes empty.
void KxPath::RemoveTrailingPathSeparator(KxString& path)
{
    path.TrimRight(L'\\');
}

void KxPath::VerifyLeadingPathSeparator(KxString& path)
{
    // A slash is accepted as well. An empty text stays empty, so that a missing directory does not
    // turn into the root directory.
    if (!path.IsEmpty() && path.FindOneOf(kSeparators) != 0)
        path.Insert(0, L'\\');
}

void KxPath::VerifyLeadingBackSlash(KxString& path)
{
    VerifyLeadingPathSeparator(path);
}

void KxPath::VerifyTrailingPathSeparator(KxString& path)
{
    if (!path.IsEmpty() && path.ReverseFindOneOf(kSeparators) != path.GetLength() - 1)
        path += L'\\';
}

void KxPath::VerifyTrailingBackSlash(KxString& path)
{
    VerifyTrailingPathSeparator(path);
}

void KxPath::VerifyLeadingPeriod(KxString& ext)
{
    if (!ext.IsEmpty() && ext.Find(L'.') != 0)
        ext.Insert(0, L'.');
}

void KxPath::VerifyRootColon(KxString& root)
{
    // Only drive roots take a colon, so "c" and "c:\" both become "c:" while UNC and URL roots are
    // left as they are.
    if (root.IsEmpty() || PathIsUNCW(root) || PathIsURLW(root))
        return;
    root.TrimRight(kSeparators);
    if (root.IsEmpty())
        return;  // nothing but separators: no drive to mark
    if (root.Find(L':') != root.GetLength() - 1)
        root += L':';
}

void KxPath::TrimTrailingDots(KxString& path)
{
    // A closing separator is set aside so that the dots before it can be reached, then put back:
    // "\a..\" becomes "\a\".
    const bool separator = !path.IsEmpty() && path[path.GetLength() - 1] == L'\\';
    if (separator)
        path.Delete(path.GetLength() - 1, 1);
    path.TrimRight(L'.');
    if (separator)
        path += L'\\';
}

void KxPath::TrimTrailingSpaces(KxString& path)
{
    const int count = path.GetCharCount();
    // Backslashes go first so that spaces in front of them are reached: "docs \" becomes "docs".
    // The separator is not restored here, and MakePath adds it again.
    if (count > 0 && path[count - 1] == L'\\')
        path.TrimRight(L'\\');
    path.TrimRight();
}

bool KxPath::PathIsValidDriveLetter(const KxString& root)
{
    // Only the first character is passed on, so the colon is checked here and the letter there.
    return root.GetLength() == 2 && root[1] == L':' && GetDriveNumberFromRoot(root.Left(1)) != DriveNone;
}

}  // namespace KxOSAL
