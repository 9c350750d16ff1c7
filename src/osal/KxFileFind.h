// Internal to KxOSAL: folder enumeration and the file-handle wrapper used to
// set file times, with the owners of the platform resources they hold.
#pragma once

#include <windows.h>

#include "KxOSAL/KxFileSystemItem.h"
#include "win/Unique.h"

namespace KxOSAL::detail {

// Enumerates one folder with a wildcard pattern (matched case-insensitively
// by the library itself, not by the platform's short-name rules).
class KxFileFind {
public:
    KxFileFind(const KxPath& folder, const KxString& pattern);
    virtual ~KxFileFind();
    KxFileFind(const KxFileFind&) = delete;
    KxFileFind& operator=(const KxFileFind&) = delete;

    // Moves to the next matching entry; false at the end.
    virtual bool FindNext();

    bool IsFound() const { return m_bFound != 0; }
    int GetLastErrorCode() const { return m_nLastError; }
    const KxFileSystemItem& GetCurrent() const { return m_Current; }

    // Lower-cased comparison; "*" any run, "?" one code unit.
    static bool MatchName(const KxString& name, const KxString& pattern);
    // Names the file system could not have made (trailing white space,
    // ":", "\", "/") are skipped; "." and ".." are kept.
    static bool IsSkippedName(const KxString& name);

private:
    bool TakeIfMatching();

    int m_bFound;
    int m_nLastError;
    win::UniqueFindHandle m_hFind;
    KxString m_sPattern;
    KxFileSystemItem m_Current;
    KxPath m_Folder;
};

// File handle for setting times. Open flags and results as below.
class KxFile {
public:
    enum EOpenFlags : int {
        OpenRead = 0x1,
        OpenWrite = 0x2,
        OpenReadWrite = 0x4,
        OpenExistingOnly = 0x8,
        OpenReplace = 0x10,
    };
    enum EResult : int {
        ResultOk = 0,
        ResultFailed = 1,
        ResultNotFound = 3,
        ResultAlreadyExists = 4,
        ResultReadOnly = 5,
        ResultNotOpen = 8,
    };

    explicit KxFile(const KxPath& path);
    virtual ~KxFile();
    KxFile(const KxFile&) = delete;
    KxFile& operator=(const KxFile&) = delete;

    int Open(int flags);
    int Close();
    bool IsOpen() const;
    // Null leaves that time as it is. A closed file is opened for the call
    // (existing files and folders only) and closed again.
    int SetFileTime(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

private:
    struct Record;
    Record* m_pRecord;
};

}  // namespace KxOSAL::detail
