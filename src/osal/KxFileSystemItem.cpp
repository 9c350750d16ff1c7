// KxFileSystemItem: find data, attributes and times, shell file operations,
// signature check, display name and library edits.
#include "KxOSAL/KxFileSystemItem.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <softpub.h>
#include <wintrust.h>

#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "osal/KxFileFind.h"
#include "win/SystemLibrary.h"
#include "win/UniqueCom.h"

namespace KxOSAL {

// Keeps a path together with a snapshot of its find data, and holds such items in a doubly linked
// list that owns its copies. Queries answer from the snapshot taken at construction; the attribute
// and time setters write to disk and update the matching snapshot field, while deletes, moves,
// copies and renames leave the snapshot as it was. Those operations first pass the root checks on
// the path text, then go to the shell, or to MoveFileW for a rename. Display names and library
// edits turn paths into shell items, with COM initialised for the length of the call.
IKxProgressCallback::~IKxProgressCallback() = default;

namespace {

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The shell shows no window and answers its own prompts with yes, so an existing target file is
// replaced without a question and a failure is seen only in the result. Undo is not requested, so
// a delete does not go to the recycle bin.
constexpr FILEOP_FLAGS kShellOperationFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;

// Shell items of paths, through the three shell exports looked up at run
// time; the shell library stays loaded while the factory lives.
class ShellItems {
public:
    // A missing export is not reported here; Make tests the three pointers before it uses them.
    ShellItems()
        : shell_(L"shell32.dll"),
          free_(shell_.Function<FreeFn>("ILFree")),
          createItem_(shell_.Function<CreateItemFn>("SHCreateItemFromIDList")),
          createList_(shell_.Function<CreateListFn>("ILCreateFromPathW"))
    {
    }

    // Goes from path to ID list to shell item. On false the item is left empty, so a caller never
    // sees one from an earlier call.
    bool Make(const KxPath& path, win::UniqueCom<IShellItem>& item) const
    {
        item.reset();
        if (!free_ || !createItem_ || !createList_ || path.IsEmpty())
            return false;
        // The ID list is allocated by the shell and has to go back through ILFree; the owner does
        // that on each return below.
        const win::UniqueFreedBy<LPITEMIDLIST, FreeFn> list(createList_(path), free_);
        if (!list)
            return false;
        const HRESULT hr = createItem_(list.get(), IID_IShellItem, item.put_void());
        if (hr != S_OK) {
            item.reset();
            return false;
        }
        return true;
    }

private:
    using FreeFn = void(WINAPI*)(LPITEMIDLIST);
    using CreateItemFn = HRESULT(WINAPI*)(LPCITEMIDLIST, REFIID, void**);
    using CreateListFn = LPITEMIDLIST(WINAPI*)(LPCWSTR);

    // Declared first because members are built in this order: the three lookups need the loaded
    // library, and it is released after them.
    win::SystemLibrary shell_;
    FreeFn free_;
    CreateItemFn createItem_;
    CreateListFn createList_;
};

// A path as a shell operation list: trailing separators off, two zeros.
std::vector<wchar_t> ShellList(const KxPath& path)
{
    // The shell reads a list of zero-ended names closed by one more zero. "C:\a\" becomes the 4
    // characters "C:\a" in a buffer of 6, the last two being zero. An empty path gives only zeros,
    // which ShellOperation detects by the first character.
    KxString text(path.ToString());
    KxPath::RemoveTrailingPathSeparator(text);
    std::vector<wchar_t> list(static_cast<size_t>(text.GetLength()) + 2, 0);
    std::wmemcpy(list.data(), text, text.GetLength());
    return list;
}

KxFileSystemItem::EErrorFileOperation ShellOperation(UINT operation, const KxPath& source, const KxPath* target,
                                                     bool noRecursion)
{
    // These vectors own the text that the operation structure points into, so they must live until
    // the shell call returns.
    std::vector<wchar_t> from = ShellList(source);
    std::vector<wchar_t> to;
    // Some shells report a move of nothing as done; a source that is gone
    // is a failure here.
    if (from[0] == 0 || GetFileAttributesW(from.data()) == INVALID_FILE_ATTRIBUTES)
        return KxFileSystemItem::ErrorFileOperationFailed;
    // Only a delete comes without a target. An empty target is refused here, before the shell
    // could give it a meaning of its own.
    if (target) {
        to = ShellList(*target);
        if (to[0] == 0)
            return KxFileSystemItem::ErrorFileOperationFailed;
    }
    SHFILEOPSTRUCTW op = {};
    op.hwnd = nullptr;
    op.wFunc = operation;
    op.pFrom = from.data();
    op.pTo = target ? to.data() : nullptr;
    op.fFlags = kShellOperationFlags | (noRecursion ? FOF_NORECURSION : 0);
    const int result = SHFileOperationW(&op);
    // The shell can return zero although part of the work was aborted, so both signs are needed
    // for success.
    return result == 0 && !op.fAnyOperationsAborted ? KxFileSystemItem::ErrorFileOperationNone
                                                     : KxFileSystemItem::ErrorFileOperationFailed;
}

// A drive or share root, or the current drive's root: never deleted.
bool IsRootPath(const KxPath& path)
{
    // An empty path counts as a root, which makes the callers refuse it.
    if (path.IsEmpty())
        return true;
    if (path.HasFilename())
        return false;
    const KxString& dir = path.GetDir();
    // A directory part of "\" has length 1 and counts as the root; "\a\" has length 3 and does
    // not.
    if (path.HasRoot())
        return dir.GetLength() < 3;
    // Without a root of its own, only a lone separator means the top of the current drive. Other
    // relative forms are settled later through their full path.
    return dir == L"\\" || dir == L"/";
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Length of the root of an absolute path ("C:", "\\server\share",
// "\\?\C:", "\\?\UNC\server\share", "\\.\device"); 0 for every other form.
size_t AbsoluteRootLength(const std::wstring& text)
{
    // "R:\sub" gives 2, the length of "R:", so the separator after the root is not counted. For
    // "\\server\share\x" the server name ends at 8 and the share name at 14, which is the result.
    const size_t size = text.size();
    // Tests the bound before it reads, so the checks below may ask for positions past the end of a
    // short text.
    auto separator = [&](size_t i) { return i < size && IsSeparator(text[i]); };
    auto endOfName = [&](size_t i) {
        while (i < size && !IsSeparator(text[i]))
            ++i;
        return i;
    };
    if (separator(0) && separator(1)) {
        size_t at = 2;
        if (size >= 4 && (text[2] == L'?' || text[2] == L'.') && separator(3)) {
            at = 4;
            // In "\\?\UNC\server\share" the letters sit at 4 to 6 and the separator at 7, so the
            // server name starts at 8 and is read like that of a plain share. In "\\?\C:\x" the
            // root is the one name after the prefix and ends at 6.
            const bool unc = size >= 8 && separator(7) && (text[4] == L'U' || text[4] == L'u') &&
                             (text[5] == L'N' || text[5] == L'n') && (text[6] == L'C' || text[6] == L'c');
            if (!unc)
                return endOfName(at);
            at = 8;
        }
        at = endOfName(at);
        if (separator(at))
            at = endOfName(at + 1);
        return at;
    }
    // "C:" and "C:sub" lack the separator and give 0: they depend on the current folder of that
    // drive, so the text alone cannot place them.
    if (size >= 3 && text[1] == L':' && separator(2))
        return 2;
    return 0;
}

// Root means the path ends on the root itself, BelowRoot at least one name deeper. AboveRoot means
// a ".." was met with nothing left to leave, and NotAbsolute that the text has no root to count
// from.
enum class PathReach { NotAbsolute, Root, BelowRoot, AboveRoot };

// Where an absolute path leads once "." and ".." are taken as folders.
PathReach Reach(const std::wstring& text)
{
    // Counts the depth below the root name by name. "R:\sub\..\" goes to 1 and back to 0, which is
    // Root. "R:\a\..\..\b" is AboveRoot at the second "..", although a further name follows.
    const size_t root = AbsoluteRootLength(text);
    if (root == 0)
        return PathReach::NotAbsolute;
    int depth = 0;
    size_t at = root;
    while (at < text.size()) {
        // A run of separators counts as one, so an empty name can only come from separators at the
        // end of the text.
        while (at < text.size() && IsSeparator(text[at]))
            ++at;
        size_t end = at;
        while (end < text.size() && !IsSeparator(text[end]))
            ++end;
        const std::wstring name = text.substr(at, end - at);
        // Has to come before the tests below: their continue would otherwise read the same name
        // again without end.
        at = end;
        if (name.empty() || name == L".")
            continue;
        if (name == L"..") {
            if (depth == 0)
                return PathReach::AboveRoot;
            --depth;
        } else {
            ++depth;
        }
    }
    return depth == 0 ? PathReach::Root : PathReach::BelowRoot;
}

// Whether a path climbs above its root with "..": such a text names no
// place the caller can have meant.
bool ClimbsAboveRoot(const KxPath& path)
{
    // A relative path passes, as its text has no root to climb above, and so does a root itself,
    // which is a valid place to move or copy into.
    return Reach(std::wstring(path.ToString())) == PathReach::AboveRoot;
}

// Whether the operations must leave the path alone: a root in any
// spelling ("R:\", "R:\sub\..\", "R:\.", the current folder of a drive
// when that is its root), a path that climbs above its root, or one whose
// full form the platform cannot give.
bool IsRootInAnySpelling(const KxPath& path)
{
    if (IsRootPath(path))
        return true;
    const std::wstring text(path.ToString());
    // The raw text is judged before the platform resolves it, because resolution stops ".." at the
    // root: "R:\..\a" would become "R:\a" and look like an ordinary path.
    const PathReach raw = Reach(text);
    if (raw == PathReach::Root || raw == PathReach::AboveRoot)
        return true;
    // The platform's own resolution: relative, drive-relative and dotted
    // forms become the full path the operation will act on.
    std::vector<wchar_t> full(32768, 0);
    // The buffer holds the longest path the platform works with. Zero means failure, and a value
    // not below the buffer size means the text did not fit; both count as a root, so the operation
    // is refused.
    const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size())
        return true;
    const PathReach resolved = Reach(std::wstring(full.data(), length));
    // Only a path known to lie below a root is let through; a resolved form that Reach does not
    // recognise is refused as well.
    return resolved != PathReach::BelowRoot;
}

bool EditLibrary(const KxPath& library, const KxPath& folder, bool add)
{
    // Declared before the interface owners so that it is destroyed after them: interfaces must be
    // released while COM is still initialised on this thread.
    const win::UniqueComInit com(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    if (!folder.IsDirectory())
        return false;
    ShellItems shell;
    win::UniqueCom<IShellItem> libraryItem;
    if (!shell.Make(library, libraryItem))
        return false;
    win::UniqueCom<IShellLibrary> shellLibrary;
    if (CoCreateInstance(CLSID_ShellLibrary, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLibrary,
                         shellLibrary.put_void()) != S_OK ||
        !shellLibrary)
        return false;
    // Opened for writing because the edit ends in Commit, which saves back to the same library.
    if (shellLibrary->LoadLibraryFromItem(libraryItem.get(), STGM_READWRITE) != S_OK)
        return false;
    win::UniqueCom<IShellItem> folderItem;
    if (!shell.Make(folder, folderItem))
        return false;
    const HRESULT hr = add ? shellLibrary->AddFolder(folderItem.get()) : shellLibrary->RemoveFolder(folderItem.get());
    if (FAILED(hr))
        return false;
    // AddFolder and RemoveFolder change only the object in memory; without this call the library
    // on disk stays as it was.
    return SUCCEEDED(shellLibrary->Commit());
}

}  // namespace

// --- construction and access ------------------------------------------------------

KxFileSystemItem::KxFileSystemItem(const KxPath& path) : m_bValid(false), m_Path(path), m_FindData()
{
    FillFindData();
}

// Copies the snapshot and does not ask the disk again, so a copy shows the state at the time the
// source was read.
KxFileSystemItem::KxFileSystemItem(const KxFileSystemItem& other) : m_bValid(false), m_FindData()
{
    Copy_Intern(other);
}

KxFileSystemItem::~KxFileSystemItem() = default;

KxFileSystemItem& KxFileSystemItem::operator=(const KxFileSystemItem& other)
{
    if (this != &other)
        Copy_Intern(other);
    return *this;
}

void KxFileSystemItem::Copy_Intern(const KxFileSystemItem& other)
{
    m_bValid = other.m_bValid;
    m_Path = other.m_Path;
    m_FindData = other.m_FindData;
}

void KxFileSystemItem::FillFindData()
{
    // Cleared first so that an empty path or a failed search leaves zeros and an invalid item, not
    // the data of an earlier search.
    m_bValid = false;
    m_FindData = WIN32_FIND_DATAW();
    if (m_Path.IsEmpty())
        return;
    // The platform's search fails on a name that ends in a separator, so a folder is looked up by
    // its bare name. A share root gets "*" added and so no longer ends in one.
    KxString search(m_Path.ToString());
    if (m_Path.IsDirectory()) {
        // A share has no entry of its own; its first entry stands for it.
        if (m_Path.IsUNC() && m_Path.GetDir() == L"\\")
            search += L'*';
        KxPath::RemoveTrailingPathSeparator(search);
    }
    WIN32_FIND_DATAW data = {};
    win::UniqueFindHandle find(FindFirstFileW(search, &data));
    if (find) {
        m_FindData = data;
        m_bValid = true;
    }
}

bool KxFileSystemItem::operator==(const KxFileSystemItem& other) const
{
    // An invalid item equals nothing, not even itself. Only the paths are compared, so snapshots
    // of one path taken at different times are equal.
    return m_bValid && other.m_bValid && m_Path == other.m_Path;
}

const KxPath& KxFileSystemItem::GetFullPath() const
{
    return m_Path;
}

bool KxFileSystemItem::IsValid() const
{
    return m_bValid;
}

unsigned long long KxFileSystemItem::GetFileSize() const
{
    if (!m_bValid)
        return 0;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return (static_cast<unsigned long long>(m_FindData.nFileSizeHigh) << 32) | m_FindData.nFileSizeLow;
}

FILETIME KxFileSystemItem::GetCreationTime() const
{
    return m_FindData.ftCreationTime;
}

FILETIME KxFileSystemItem::GetLastAccessTime() const
{
    return m_FindData.ftLastAccessTime;
}

FILETIME KxFileSystemItem::GetLastWriteTime() const
{
    return m_FindData.ftLastWriteTime;
}

bool KxFileSystemItem::IsDots() const
{
    // Looks at the name the search reported, not at the path, so an item without find data has an
    // empty name and gives false.
    const wchar_t* name = m_FindData.cFileName;
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

bool KxFileSystemItem::IsBundle() const
{
    return false;
}

bool KxFileSystemItem::IsSignedValid() const
{
    if (m_Path.IsEmpty())
        return false;
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = m_Path;
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    // The check runs silently and without the network: no window, no revocation lookup, and only
    // URL data already in the cache.
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // No state is kept after the call, so no second call is needed to close it.
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The invalid handle tells the platform that no user is present. Zero is the only success; an
    // unsigned, altered or absent file gives another value.
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data) == 0;
}

KxString KxFileSystemItem::GetDisplayName() const
{
    const win::UniqueComInit com(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    ShellItems shell;
    win::UniqueCom<IShellItem> item;
    if (!shell.Make(m_Path, item))
        return KxString();
    // The shell allocates the name and the caller must free it; the owner does so after the text
    // has gone into the returned string. The name is meant for display and may lack the extension,
    // so it must not be used as a path.
    win::UniqueCoTaskMem<wchar_t*> name;
    if (FAILED(item->GetDisplayName(SIGDN_NORMALDISPLAY, name.put())) || !name.get())
        return KxString();
    return KxString(name.get());
}

// --- attributes -------------------------------------------------------------------------

bool KxFileSystemItem::IsReadOnly() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0; }
bool KxFileSystemItem::IsHidden() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0; }
bool KxFileSystemItem::IsSystem() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0; }
bool KxFileSystemItem::IsDirectory() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool KxFileSystemItem::IsArchived() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0; }
bool KxFileSystemItem::IsNormal() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_NORMAL) != 0; }
bool KxFileSystemItem::IsTemporary() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0; }
bool KxFileSystemItem::IsSparse() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0; }
bool KxFileSystemItem::IsReparsePoint() const
{
    return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool KxFileSystemItem::IsCompressed() const
{
    return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
}
bool KxFileSystemItem::IsOffline() const { return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_OFFLINE) != 0; }
// The platform's bit says "not indexed", so the test is reversed. An item without find data has
// attributes of zero and therefore answers true here, where the other attribute queries answer
// false.
bool KxFileSystemItem::IsIndexed() const
{
    return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) == 0;
}
bool KxFileSystemItem::IsEncrypted() const
{
    return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

// The platform call replaces the whole attribute set, so the value is built from the snapshot and
// carries its other settable bits along with the one being changed.
bool KxFileSystemItem::SetAttribute(DWORD bit, bool on)
{
    if (on)
        m_FindData.dwFileAttributes |= bit;
    else
        m_FindData.dwFileAttributes &= ~bit;
    // The platform takes "normal" only on its own, and never the bits it
    // reports but does not set (folder, compressed and the like).
    DWORD value = m_FindData.dwFileAttributes & kSettableAttributes;
    // Archive with normal, 0x20 and 0x80, is sent as 0x20 alone.
    if (value & ~FILE_ATTRIBUTE_NORMAL)
        value &= ~FILE_ATTRIBUTE_NORMAL;
    // Clearing the last settable bit leaves zero; "normal" is how the platform is told that no
    // attribute remains.
    if (value == 0)
        value = FILE_ATTRIBUTE_NORMAL;
    return !m_Path.IsEmpty() && SetFileAttributesW(m_Path, value) != FALSE;
}

bool KxFileSystemItem::SetReadOnly(bool on) { return SetAttribute(FILE_ATTRIBUTE_READONLY, on); }
bool KxFileSystemItem::SetHidden(bool on) { return SetAttribute(FILE_ATTRIBUTE_HIDDEN, on); }
bool KxFileSystemItem::SetSystem(bool on) { return SetAttribute(FILE_ATTRIBUTE_SYSTEM, on); }
bool KxFileSystemItem::SetArchived(bool on) { return SetAttribute(FILE_ATTRIBUTE_ARCHIVE, on); }

bool KxFileSystemItem::SetCreationTime(const FILETIME& time)
{
    detail::KxFile file(m_Path);
    if (file.SetFileTime(&time, nullptr, nullptr) != detail::KxFile::ResultOk)
        return false;
    // The snapshot follows only after the disk has taken the time, so a failed call leaves the old
    // value readable. The two setters below keep the same order.
    m_FindData.ftCreationTime = time;
    return true;
}

bool KxFileSystemItem::SetLastAccessTime(const FILETIME& time)
{
    detail::KxFile file(m_Path);
    if (file.SetFileTime(nullptr, &time, nullptr) != detail::KxFile::ResultOk)
        return false;
    m_FindData.ftLastAccessTime = time;
    return true;
}

bool KxFileSystemItem::SetLastWriteTime(const FILETIME& time)
{
    detail::KxFile file(m_Path);
    if (file.SetFileTime(nullptr, nullptr, &time) != detail::KxFile::ResultOk)
        return false;
    m_FindData.ftLastWriteTime = time;
    return true;
}

// --- file operations --------------------------------------------------------------------

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Delete(IKxProgressCallback*)
{
    if (IsRootInAnySpelling(m_Path))
        return ErrorFileOperationFailed;
    // A folder named without its trailing separator still has a file name;
    // the find data tells that it is a folder, whose content goes with it.
    const bool noRecursion = (m_Path.HasFilename() || m_Path.HasExtension()) && !(m_bValid && IsDirectory());
    return ShellOperation(FO_DELETE, m_Path, nullptr, noRecursion);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Delete(const KxPath& path, IKxProgressCallback* callback)
{
    // Checked before the item is built: a root may yield no find data, and the test for a missing
    // item would then report success instead of a refusal.
    if (IsRootInAnySpelling(path))
        return ErrorFileOperationFailed;
    KxFileSystemItem item(path);
    // A path that is already gone counts as deleted. The member form reports a failure for it,
    // through ShellOperation.
    if (!item.IsValid())
        return ErrorFileOperationNone;
    return item.Delete(callback);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Move(const KxPath& target, IKxProgressCallback*)
{
    // The source may not be a root, but the target may: moving into "R:\" is valid, and only a
    // target that climbs above its root is refused.
    if (IsRootInAnySpelling(m_Path) || ClimbsAboveRoot(target))
        return ErrorFileOperationFailed;
    // The rule is the one in Delete: recursion is switched off only for a path with a file name or
    // extension that is not known to be a folder.
    const bool noRecursion = (m_Path.HasFilename() || m_Path.HasExtension()) && !(m_bValid && IsDirectory());
    return ShellOperation(FO_MOVE, m_Path, &target, noRecursion);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Move(const KxPath& source, const KxPath& target,
                                                             IKxProgressCallback* callback)
{
    KxFileSystemItem item(source);
    if (!item.IsValid())
        return ErrorFileOperationNone;
    return item.Move(target, callback);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Rename(const KxPath& newPath, IKxProgressCallback*)
{
    if (m_Path.IsEmpty() || newPath.IsEmpty() || IsRootInAnySpelling(m_Path) || ClimbsAboveRoot(newPath))
        return ErrorFileOperationFailed;
    // Unlike the shell move, this fails when the new name exists, and it cannot take a folder to
    // another volume.
    return MoveFileW(m_Path, newPath) ? ErrorFileOperationNone : ErrorFileOperationFailed;
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Rename(const KxPath& path, const KxPath& newPath,
                                                               IKxProgressCallback* callback)
{
    KxFileSystemItem item(path);
    if (!item.IsValid())
        return ErrorFileOperationNone;
    return item.Rename(newPath, callback);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Copy(const KxPath& target, IKxProgressCallback*)
{
    if (IsRootInAnySpelling(m_Path) || ClimbsAboveRoot(target))
        return ErrorFileOperationFailed;
    const bool noRecursion = (m_Path.HasFilename() || m_Path.HasExtension()) && !(m_bValid && IsDirectory());
    return ShellOperation(FO_COPY, m_Path, &target, noRecursion);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::Copy(const KxPath& source, const KxPath& target,
                                                             IKxProgressCallback* callback)
{
    KxFileSystemItem item(source);
    // A missing source is a failure here, while the static Delete, Move and Rename report no error
    // for it.
    if (!item.IsValid())
        return ErrorFileOperationFailed;
    return item.Copy(target, callback);
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::CreateDirectoryW(const KxPath& path, IKxProgressCallback*)
{
    if (path.IsEmpty())
        return ErrorFileOperationFailed;
    // The leading "::" picks the platform function; without it the method would find its own name.
    // The call fails when the folder exists or its parent does not.
    return ::CreateDirectoryW(path, nullptr) ? ErrorFileOperationNone : ErrorFileOperationFailed;
}

KxFileSystemItem::EErrorFileOperation KxFileSystemItem::CreateDirectoryAndIntermediate(const KxPath& path,
                                                                                       IKxProgressCallback*)
{
    // The folder names of the directory part, top first. The file name of
    // a path that has one names no folder. Walking the names instead of
    // climbing to the root ends for every form: drive, share, relative
    // (below the current folder) and rootless paths alike.
    KxStringList names;
    const KxString& dir = path.GetDir();
    KxString name;
    // Runs one step past the end and supplies a separator there, so the last name is stored too:
    // "\a\b" gives "a" and then "b". Doubled separators make empty names, which are dropped.
    for (int i = 0; i <= dir.GetLength(); ++i) {
        const wchar_t c = i < dir.GetLength() ? dir[i] : L'\\';
        if (c == L'\\' || c == L'/') {
            if (!name.IsEmpty())
                names.AddTail(name);
            name.Empty();
        } else {
            name += c;
        }
    }
    // The walk starts at the path's root, at "\" for a rootless path that begins with a separator,
    // or at an empty path, which keeps the names relative to the current folder.
    KxPath current;
    if (path.HasRoot())
        current = KxPath(path.GetRoot());
    else if (!dir.IsEmpty() && (dir[0] == L'\\' || dir[0] == L'/'))
        current = KxPath(L"\\");
    for (KxStringList::Position position = names.GetHeadPosition(); position;) {
        // A name that cannot be appended ends the walk, since the deeper names would otherwise be
        // created under the wrong parent.
        if (!current.AppendDir(names.GetNext(position)))
            break;
        // Searching with "*" also finds the "." entry, so an existing empty folder counts as found
        // and is not created again.
        detail::KxFileFind find(current, L"*");
        if (!find.IsFound())
            ::CreateDirectoryW(current, nullptr);
    }
    return ErrorFileOperationNone;
}

// --- libraries ------------------------------------------------------------------------------

KxFileSystemItemList KxFileSystemItem::GetLibraries()
{
    KxFileSystemItemList libraries;
    KxPath folder(KxPath::FolderAppData);
    // Without the user's folder the names below would hang off the drive root.
    if (folder.IsEmpty() || !folder.HasRoot())
        return libraries;
    if (!folder.AppendDir(L"Microsoft") || !folder.AppendDir(L"Windows") || !folder.AppendDir(L"Libraries"))
        return libraries;
    detail::KxFileFind find(folder, L"*.library-ms");
    // The search object already stands on its first match, so IsFound is asked before FindNext;
    // calling FindNext first would lose that entry. AddTail stores a copy, because GetCurrent
    // refers to the one item the search object reuses.
    for (bool found = find.IsFound(); found; found = find.FindNext())
        libraries.AddTail(find.GetCurrent());
    return libraries;
}

bool KxFileSystemItem::AddFolderToLibrary(const KxPath& folder)
{
    // The item itself is the library file, as listed by GetLibraries, and the argument is the
    // folder to include in it.
    return EditLibrary(m_Path, folder, true);
}

bool KxFileSystemItem::RemoveFolderFromLibrary(const KxPath& folder)
{
    return EditLibrary(m_Path, folder, false);
}

// --- KxFileSystemItemList ---------------------------------------------------------------------

struct KxFileSystemItemList::Node {
    // The node owns its item. The next pointer is null at the tail and the previous one at the
    // head. AddHead and AddTail fill the fields by position, so their order here must not change
    // alone.
    Node* pNext;
    Node* pPrev;
    KxFileSystemItem* pItem;
};

namespace {

// The class allocator answers null when memory runs out (it serves clients
// of other compilers); inside the library that stays an exception.
KxFileSystemItem* NewItemCopy(const KxFileSystemItem& item)
{
    KxFileSystemItem* copy = new KxFileSystemItem(item);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

}  // namespace

namespace {
const KxFileSystemItem& NoItem()
{
    // Built on first use and kept to the end of the program, so the accessors can return a
    // reference even when there is no element. It has an empty path and is not valid.
    static const KxFileSystemItem empty{KxPath()};
    return empty;
}
}  // namespace

KxFileSystemItemList::KxFileSystemItemList() : m_pHead(nullptr), m_pTail(nullptr), m_nCount(0) {}

// Delegating to the default constructor makes the object complete before the loop, so if a copy
// throws, the destructor runs and frees the nodes added so far.
KxFileSystemItemList::KxFileSystemItemList(const KxFileSystemItemList& other) : KxFileSystemItemList()
{
    for (Node* node = other.m_pHead; node; node = node->pNext)
        AddTail(*node->pItem);
}

KxFileSystemItemList::~KxFileSystemItemList()
{
    RemoveAll();
}

KxFileSystemItemList& KxFileSystemItemList::operator=(const KxFileSystemItemList& other)
{
    if (this != &other) {
        // The copy is made before anything is removed, so running out of memory leaves this list
        // unchanged.
        KxFileSystemItemList copy(other);
        RemoveAll();
        m_pHead = copy.m_pHead;
        m_pTail = copy.m_pTail;
        m_nCount = copy.m_nCount;
        // The nodes now belong to this list; the copy has to forget them or its destructor would
        // delete them.
        copy.m_pHead = copy.m_pTail = nullptr;
        copy.m_nCount = 0;
    }
    return *this;
}

int KxFileSystemItemList::GetCount() const
{
    return m_nCount;
}

int KxFileSystemItemList::IsEmpty() const
{
    return m_nCount == 0;
}

void KxFileSystemItemList::AddHead(const KxFileSystemItem& item)
{
    // The item is copied before any link changes. In an empty list the new node becomes both head
    // and tail.
    KxFileSystemItem* copy = NewItemCopy(item);
    Node* node = new Node{m_pHead, nullptr, copy};
    if (m_pHead)
        m_pHead->pPrev = node;
    else
        m_pTail = node;
    m_pHead = node;
    ++m_nCount;
}

void KxFileSystemItemList::AddTail(const KxFileSystemItem& item)
{
    KxFileSystemItem* copy = NewItemCopy(item);
    // The mirror of AddHead: no next node, and the old tail as the previous one.
    Node* node = new Node{nullptr, m_pTail, copy};
    if (m_pTail)
        m_pTail->pNext = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
}

void KxFileSystemItemList::RemoveAll()
{
    while (m_pHead) {
        // Read before the node is deleted, as the link goes with it. The list can be filled again
        // afterwards, but positions and item references taken earlier are no longer valid.
        Node* next = m_pHead->pNext;
        delete m_pHead->pItem;
        delete m_pHead;
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_nCount = 0;
}

const KxFileSystemItem& KxFileSystemItemList::GetHead() const
{
    return m_pHead ? *m_pHead->pItem : NoItem();
}

const KxFileSystemItem& KxFileSystemItemList::GetTail() const
{
    return m_pTail ? *m_pTail->pItem : NoItem();
}

KxFileSystemItemList::Position KxFileSystemItemList::GetHeadPosition() const
{
    // A position is the node itself: null for an empty list, and still valid when items are added
    // at either end.
    return m_pHead;
}

KxFileSystemItemList::Position KxFileSystemItemList::GetTailPosition() const
{
    return m_pTail;
}

KxFileSystemItemList::Position KxFileSystemItemList::FindIndex(int index) const
{
    if (index < 0)
        return nullptr;
    Node* node = m_pHead;
    // Walks from the head, so the cost grows with the index. In a list of two items, index 1 takes
    // one step to the tail, and index 2 runs off the end and gives null.
    while (node && index-- > 0)
        node = node->pNext;
    return node;
}

const KxFileSystemItem& KxFileSystemItemList::GetNext(Position& position) const
{
    if (!position)
        return NoItem();
    // The item is taken before the position moves on. After the last item the position is null,
    // which ends a loop that tests it.
    const KxFileSystemItem& item = *position->pItem;
    position = position->pNext;
    return item;
}

const KxFileSystemItem& KxFileSystemItemList::GetPrev(Position& position) const
{
    if (!position)
        return NoItem();
    const KxFileSystemItem& item = *position->pItem;
    // Before the head this gives null, so a walk from GetTailPosition ends the same way as one
    // with GetNext.
    position = position->pPrev;
    return item;
}

const KxFileSystemItem& KxFileSystemItemList::GetAt(Position position) const
{
    return position ? *position->pItem : NoItem();
}

}  // namespace KxOSAL
