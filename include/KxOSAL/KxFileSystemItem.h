// KxOSAL file-system items: a snapshot of one file or folder (its path and
// the find data read when the item was made), attribute and time changes,
// shell file operations and edits of the user's libraries.
#pragma once

#include "KxOSAL/KxPath.h"

#if defined(KXOSAL_MSVC_CLIENT)
// Complete in the client's <windows.h>; needed only by the time members.
struct _FILETIME;
#else
#include <windows.h>
#endif

namespace KxOSAL {

namespace detail {
class KxFileFind;
}

// Accepted by every file operation; no operation calls it yet.
// A client's implementation is allocated by the class's operator new. Under
// GCC, an implementation deleted through this base overrides
// DeletingDestructor (destroy *this, free it with operator delete when bit 0
// of flags is set, return this); Microsoft's compiler writes that itself.
class KXOSAL_CLASS IKxProgressCallback {
public:
    KXOSAL_SLOT0(IKxProgressCallback)
    KXOSAL_ALLOCATION
};

class KxFileSystemItemList;

class KXOSAL_CLASS KxFileSystemItem {
public:
    enum EErrorFileOperation : int { ErrorFileOperationNone = 0, ErrorFileOperationFailed = 1 };

    KxFileSystemItem(const KxPath& path);
    KxFileSystemItem(const KxFileSystemItem& other);
    KXOSAL_SLOT0(KxFileSystemItem)
    KXOSAL_ALLOCATION
    KxFileSystemItem& operator=(const KxFileSystemItem& other);

    // Both valid and the paths equal.
    bool operator==(const KxFileSystemItem& other) const;

    const KxPath& GetFullPath() const;
    bool IsValid() const;
    // 0 when the item was not found.
    unsigned long long GetFileSize() const;
    _FILETIME GetCreationTime() const;
    _FILETIME GetLastAccessTime() const;
    _FILETIME GetLastWriteTime() const;
    bool IsDots() const;
    bool IsBundle() const;
    // The file's Authenticode signature verifies.
    bool IsSignedValid() const;
    // The shell's name for the item; empty when the shell has none.
    KxString GetDisplayName() const;

    bool IsReadOnly() const;
    bool IsHidden() const;
    bool IsSystem() const;
    bool IsDirectory() const;
    bool IsArchived() const;
    bool IsNormal() const;
    bool IsTemporary() const;
    bool IsSparse() const;
    bool IsReparsePoint() const;
    bool IsCompressed() const;
    bool IsOffline() const;
    // True when the not-content-indexed bit is clear.
    bool IsIndexed() const;
    bool IsEncrypted() const;

    // The cached attributes change first, then the file's; the result is
    // whether the file took them.
    bool SetReadOnly(bool on);
    bool SetHidden(bool on);
    bool SetSystem(bool on);
    bool SetArchived(bool on);

    bool SetCreationTime(const _FILETIME& time);
    bool SetLastAccessTime(const _FILETIME& time);
    bool SetLastWriteTime(const _FILETIME& time);

    // Roots are refused. Deleted items skip the recycle bin.
    EErrorFileOperation Delete(IKxProgressCallback* callback = nullptr);
    static EErrorFileOperation Delete(const KxPath& path, IKxProgressCallback* callback = nullptr);
    EErrorFileOperation Move(const KxPath& target, IKxProgressCallback* callback = nullptr);
    static EErrorFileOperation Move(const KxPath& source, const KxPath& target,
                                    IKxProgressCallback* callback = nullptr);
    EErrorFileOperation Rename(const KxPath& newPath, IKxProgressCallback* callback = nullptr);
    static EErrorFileOperation Rename(const KxPath& path, const KxPath& newPath,
                                      IKxProgressCallback* callback = nullptr);
    EErrorFileOperation Copy(const KxPath& target, IKxProgressCallback* callback = nullptr);
    // A missing source fails.
    static EErrorFileOperation Copy(const KxPath& source, const KxPath& target,
                                    IKxProgressCallback* callback = nullptr);
    static EErrorFileOperation CreateDirectoryW(const KxPath& path, IKxProgressCallback* callback = nullptr);
    // Creates the missing folders of the path from the top down, as far as
    // they can be made; always 0.
    static EErrorFileOperation CreateDirectoryAndIntermediate(const KxPath& path,
                                                              IKxProgressCallback* callback = nullptr);

    // The library description files of the user's libraries, in find order.
    static KxFileSystemItemList GetLibraries();
    // This item is a library description file; folder must be a folder path.
    bool AddFolderToLibrary(const KxPath& folder);
    bool RemoveFolderFromLibrary(const KxPath& folder);

private:
    friend class detail::KxFileFind;

    void FillFindData();
    void Copy_Intern(const KxFileSystemItem& other);
    bool SetAttribute(unsigned long bit, bool on);

    bool m_bValid;
    KxPath m_Path;
#if defined(KXOSAL_MSVC_CLIENT)
    unsigned long m_FindData[148];  // WIN32_FIND_DATAW
#else
    WIN32_FIND_DATAW m_FindData;
#endif
};

// Ordered list of item copies (doubly linked).
class KXOSAL_CLASS KxFileSystemItemList {
public:
    struct Node;
    typedef Node* Position;

    KxFileSystemItemList();
    KxFileSystemItemList(const KxFileSystemItemList& other);
    ~KxFileSystemItemList();
    KxFileSystemItemList& operator=(const KxFileSystemItemList& other);

    int GetCount() const;
    int IsEmpty() const;
    void AddHead(const KxFileSystemItem& item);
    void AddTail(const KxFileSystemItem& item);
    void RemoveAll();
    // The list must not be empty.
    const KxFileSystemItem& GetHead() const;
    const KxFileSystemItem& GetTail() const;

    // Positions: null past either end.
    Position GetHeadPosition() const;
    Position GetTailPosition() const;
    Position FindIndex(int index) const;
    const KxFileSystemItem& GetNext(Position& position) const;
    const KxFileSystemItem& GetPrev(Position& position) const;
    const KxFileSystemItem& GetAt(Position position) const;

private:
    Node* m_pHead;
    Node* m_pTail;
    int m_nCount;
};

}  // namespace KxOSAL
