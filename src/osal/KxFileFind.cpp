// KxFileFind and KxFile: internal helpers of the file-system items.
#include "osal/KxFileFind.h"

#include <cwchar>

#include "win/Unique.h"

namespace KxOSAL::detail {

// --- KxFileFind -------------------------------------------------------------------

KxFileFind::KxFileFind(const KxPath& folder, const KxString& pattern)
    : m_bFound(0), m_nLastError(0), m_sPattern(pattern), m_Current(KxPath()), m_Folder(folder)
{
    // A path that IsDirectory accepts gets the pattern as its file name; any other path is
    // searched as it stands, and its results must still match the pattern.
    KxPath search(m_Folder);
    if (search.IsDirectory())
        search.SetFileName(m_sPattern);
    if (search.IsEmpty())
        return;
    m_hFind.reset(FindFirstFileW(search, &m_Current.m_FindData));
    m_nLastError = static_cast<int>(::GetLastError());
    if (!m_hFind)
        return;
    // The system also matches short 8.3 names, so the first entry may be one that TakeIfMatching
    // rejects: "*.htm" can bring up page.html through a short name such as PAGE~1.HTM. The search
    // then moves on.
    if (!TakeIfMatching())
        FindNext();
}

KxFileFind::~KxFileFind() = default;

bool KxFileFind::FindNext()
{
    if (!m_hFind)
        return false;
    for (;;) {
        const BOOL more = FindNextFileW(m_hFind.get(), &m_Current.m_FindData);
        m_nLastError = static_cast<int>(::GetLastError());
        if (!more) {
            // ERROR_NO_MORE_FILES in m_nLastError marks a normal end. m_Current keeps the path of
            // the last match, so m_bFound has to be asked first.
            m_bFound = 0;
            return false;
        }
        if (TakeIfMatching())
            return true;
    }
}

bool KxFileFind::TakeIfMatching()
{
    const WIN32_FIND_DATAW& data = m_Current.m_FindData;
    const KxString name(data.cFileName, static_cast<int>(wcsnlen(data.cFileName, MAX_PATH)));
    if (!MatchName(name, m_sPattern) || IsSkippedName(name))
        return false;
    KxPath path(m_Folder);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        path.SetFileNameAndExt(L"");
        path.AppendDir(name);
    } else {
        path.SetFileNameAndExt(name);
    }
    m_Current.m_Path = path;
    m_Current.m_bValid = true;
    m_bFound = 1;
    return true;
}

// Compares the whole name without regard to case; ? stands for exactly one code unit and * for
// zero or more. Unlike in the system's own search, *.* asks for a dot here, so README does not
// match it.
bool KxFileFind::MatchName(const KxString& name, const KxString& pattern)
{
    KxString n(name), p(pattern);
    n.MakeLower();
    p.MakeLower();
    const int nLength = n.GetLength(), pLength = p.GetLength();
    int i = 0, j = 0;
    // Where the last "*" was seen and which name position it stands for:
    // on a mismatch it swallows one more code unit.
    int star = -1, mark = 0;
    while (i < nLength) {
        if (j < pLength && (p[j] == L'?' || (p[j] != L'*' && p[j] == n[i]))) {
            ++i;
            ++j;
        } else if (j < pLength && p[j] == L'*') {
            star = j++;
            mark = i;
        } else if (star >= 0) {
            // For "abbc" and "a*bc" the star first stands for nothing: b matches, then c meets the
            // second b. Going back here lets the star take the first b, and "bc" matches the rest.
            // Only the last star needs this retry.
            j = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (j < pLength && p[j] == L'*')
        ++j;
    return j == pLength;
}

bool KxFileFind::IsSkippedName(const KxString& name)
{
    // These two entries are passed on when they match, so a caller that descends into folders has
    // to leave them out itself.
    if (name == L"." || name == L"..")
        return false;
    KxString copy(name);
    return KxPath::CorrectPathComponentForFileSystem(copy);
}

// --- KxFile -----------------------------------------------------------------------

struct KxFile::Record {
    win::UniqueHandle hFile;
    bool bOpen = false;
    KxPath path;
};

KxFile::KxFile(const KxPath& path) : m_pRecord(new Record)
{
    m_pRecord->path = path;
}

KxFile::~KxFile()
{
    Close();
    delete m_pRecord;
}

bool KxFile::IsOpen() const
{
    return m_pRecord->bOpen;
}

int KxFile::Open(int flags)
{
    if (!(flags & (OpenRead | OpenWrite | OpenReadWrite)))
        return ResultFailed;
    if (m_pRecord->bOpen)
        return ResultFailed;  // one handle at a time; Close first
    DWORD access = GENERIC_READ;
    if (flags & OpenReadWrite)
        access = GENERIC_READ | GENERIC_WRITE;
    else if (flags & OpenWrite)
        access = GENERIC_WRITE;
    // Opening for writing creates a missing file and keeps the content of an existing one, unless
    // OpenReplace empties it. OpenExistingOnly wins over OpenReplace, and reading alone creates
    // nothing.
    DWORD creation = OPEN_ALWAYS;
    if (!(flags & (OpenWrite | OpenReadWrite)) || (flags & OpenExistingOnly))
        creation = OPEN_EXISTING;
    else if (flags & OpenReplace)
        creation = CREATE_ALWAYS;
    HANDLE handle = CreateFileW(m_pRecord->path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND: return ResultNotFound;
        case ERROR_ALREADY_EXISTS: return ResultAlreadyExists;
        case ERROR_FILE_READ_ONLY: return ResultReadOnly;
        // Also covers a missing folder and a sharing conflict.
        default: return ResultFailed;
        }
    }
    m_pRecord->hFile.reset(handle);
    m_pRecord->bOpen = true;
    return ResultOk;
}

int KxFile::Close()
{
    if (!m_pRecord->bOpen)
        return ResultNotOpen;
    // The state is cleared and the handle released before CloseHandle, so that even after a
    // failure Open can be called again and the handle is not closed twice.
    m_pRecord->bOpen = false;
    HANDLE handle = m_pRecord->hFile.release();
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !CloseHandle(handle))
        return ResultFailed;
    return ResultOk;
}

int KxFile::SetFileTime(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite)
{
    if (!creation && !lastAccess && !lastWrite)
        return ResultOk;
    // The open handle is used with the access Open gave it, so after opening only for reading this
    // gives ResultFailed.
    if (m_pRecord->bOpen)
        return ::SetFileTime(m_pRecord->hFile.get(), creation, lastAccess, lastWrite) ? ResultOk : ResultFailed;
    // Only the right to change attributes is asked for, so read-only files
    // take new times too; nothing is created, and folders open as well.
    win::UniqueHandle handle(CreateFileW(m_pRecord->path, FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle)
        return ResultFailed;
    return ::SetFileTime(handle.get(), creation, lastAccess, lastWrite) ? ResultOk : ResultFailed;
}

}  // namespace KxOSAL::detail
