// KxOSAL file-system path: a text plus its root, directory, file name and
// extension, derived on demand. Local, UNC and URL forms.
#pragma once

#include "KxOSAL/KxString.h"

// Keeps one path as a full text and derives its root, directory, file name and extension from it
// when they are read. The parts are mutable caches with one validity flag apiece, so const getters
// may fill them. Whatever changes the full text has to clear or refill these caches, or the
// getters would answer for the former text. The static repair helpers work on a caller's string
// instead and edit it in place. Other classes embed a path by value, so virtual order and field
// layout belong to the binary interface.
struct _GUID;

namespace KxOSAL {

// Letters count up from 0, so the drive letter is L'A' plus the value: DriveC is 2, DriveZ is 25.
// DriveNone and DriveNetwork lie outside 0 to 25 and must be ruled out before such arithmetic.
enum EDriveNumber : int {
    DriveNone = -1,
    DriveA = 0, DriveB, DriveC, DriveD, DriveE, DriveF, DriveG, DriveH, DriveI, DriveJ, DriveK, DriveL, DriveM,
    DriveN, DriveO, DriveP, DriveQ, DriveR, DriveS, DriveT, DriveU, DriveV, DriveW, DriveX, DriveY, DriveZ,
    DriveNetwork = 100,
};

// 0 is a real answer here, so a result must be compared with the named values and not tested as
// true or false.
enum EPathType : int {
    PathTypeOther = 0,  // rooted, but the root is no drive letter
    PathTypeRelative = 1,
    PathTypeLocal = 2,
    PathTypeUNC = 3,
    PathTypeURL = 4,
};

class KXOSAL_CLASS KxPath {
public:
    // m_eSplitMethod below picks one of the two for the whole class; being const, it cannot be
    // switched at run time.
    enum ESplitMethod : int { SplitAtOnce = 1, SplitOnDemand = 2 };

    // The library's own numbering, not the shell's: FolderAppData is 0, while CSIDL_APPDATA is 26,
    // which here means FolderNetHood. A CSIDL must therefore not be cast to this type. Clients
    // compile these numbers in, so existing ones have to keep their values.
    enum ESpecialFolders : int {
        FolderAppData = 0,
        FolderCommonAppData = 1,
        FolderCommonDocuments = 2,
        FolderCommonPrograms = 3,
        FolderCommonStartMenu = 4,
        FolderCommonStartup = 5,
        FolderCommonTemplates = 6,
        FolderTemp = 7,
        FolderCookies = 8,
        FolderDesktop = 9,
        FolderDesktopDirectory = 10,
        FolderDrives = 11,
        FolderFavorites = 12,
        FolderFonts = 13,
        FolderInternetCache = 14,
        FolderLocalAppData = 15,
        FolderMyMusic = 16,
        FolderMyPictures = 17,
        FolderPersonal = 18,
        FolderProfile = 19,
        FolderTemplates = 20,
        FolderProgramFiles = 21,
        FolderProgramFilesCommon = 22,
        FolderSystem = 23,
        FolderWindows = 24,
        FolderNetwork = 25,
        FolderNetHood = 26,
        FolderCommonAdminTools = 27,
        FolderCommonMusic = 28,
        FolderCommonOemLinks = 29,
        FolderCommonPictures = 30,
        FolderCommonVideo = 31,
        FolderComputersNearMe = 32,
        FolderConnections = 33,
        FolderMyDocuments = 34,
        FolderMyVideo = 35,
        FolderVSTPlugins = 36,
        FolderProgramFilesX86 = 37,
        FolderProgramFilesCommonX86 = 38,
        FolderResources = 39,
        FolderResourcesLocalized = 40,
        FolderSystemX86 = 41,
        FolderApplicationDirectory = 42,
        FolderApplicationFile = 43,
        FolderHistory = 44,
        FolderAdminTools = 45,
        FolderCDBurnArea = 46,
    };

    static const wchar_t* const PathSeparator;  // "\"
    static const wchar_t* const UPnPProtocol;   // "upnp://"
    static const wchar_t* const sPathIgnore;    // "\.\"
    static const wchar_t* const sPathParent;    // "\..\"
    static const wchar_t* const sPathLeading;   // ".\"
    static const wchar_t* const m_sRootColon;   // ":"
    static const ESplitMethod m_eSplitMethod;   // SplitOnDemand

    KxPath();
    KxPath(const KxPath& other);
    // Like the constructors after it, this one is implicit, so a text, a drive or a folder value
    // can stand where a const KxPath& is expected. A literal 0 becomes a null text pointer, not
    // DriveA or FolderAppData, because integers do not convert to enums.
    KxPath(const KxString& text);
    KxPath(const wchar_t* text);
    KxPath(EDriveNumber drive);
    // The special folder, then AppendDir(subDir) when it was found.
    KxPath(ESpecialFolders folder, const wchar_t* subDir = nullptr);
    // Has to stay the first virtual: the destructor takes vtable slot 0 and the assignments below
    // take slots 1 to 3.
    KXOSAL_SLOT0(KxPath)
    KXOSAL_ALLOCATION

#if defined(KXOSAL_MSVC_CLIENT)
    virtual KxPath& operator=(const KxPath& other);
    virtual KxPath& operator=(const KxString& text);
    // Declared last, yet it gets slot 1, the KxString form slot 2 and the KxPath form slot 3,
    // since Microsoft's compiler reverses overloaded virtuals. The const after the asterisk means
    // nothing to callers but is part of the decorated name, so dropping it would break linking.
    virtual KxPath& operator=(const wchar_t* const text);
#else
    // Slots 1 to 3, in the order Microsoft's compiler gives these overloads.
    virtual KxPath& operator=(const wchar_t* const text);
    virtual KxPath& operator=(const KxString& text);
    virtual KxPath& operator=(const KxPath& other);
#endif

    // Components, derived from the text when first read.
    const KxString& GetRoot() const;
    const KxString& GetDir() const;
    const KxString& GetFileName() const;
    const KxString& GetExt() const;
    const KxString& ToString() const;
    // The pointer is borrowed from this path; copy the text if it must outlast the next change or
    // the path itself.
    operator const wchar_t*() const;
    // Returned by value, as no field holds this combination. A raw pointer taken from the
    // temporary result must not be kept past the statement.
    KxString GetFileNameAndExt() const;
    KxString GetPathWithoutExtension() const;
    KxString GetPathWithoutRoot() const;
    KxString GetRootAndDir() const;
    KxString GetDirLastComponent() const;
    bool SplitPath(KxString& root, KxString& dir, KxString& fileName, KxString& ext) const;
    static bool SplitPath(const KxPath& path, KxString& root, KxString& dir, KxString& fileName, KxString& ext);

    // A KxPath converts to const wchar_t* as its whole text, so passing one to these setters
    // compiles but hands over the full path; pick the wanted component first.
    bool SetRoot(const wchar_t* root);
    bool SetDir(const wchar_t* dir);
    bool SetFileName(const wchar_t* fileName);
    bool SetExt(const wchar_t* ext);
    bool SetFileNameAndExt(const wchar_t* fileNameAndExt);
    bool SetRootAndDir(const wchar_t* rootAndDir);
    bool SetDirLastComponent(const wchar_t* component);
    bool MakePath(const KxString& root, const KxString& dir, const KxString& fileName, const KxString& ext);
    bool MakePath(const wchar_t* root, const wchar_t* dir, const wchar_t* fileName, const wchar_t* ext);
    bool MakePath(EDriveNumber drive, const wchar_t* dir, const wchar_t* fileName, const wchar_t* ext);
    static bool MakePath(KxPath& target, const wchar_t* root, const wchar_t* dir, const wchar_t* fileName,
                         const wchar_t* ext);

    // Keeps the file name and moves it one folder up.
    bool GotoParent();
    bool AppendDir(const KxPath& subDir);
    // Needed as an exact match: a KxString converts both to KxPath and to const wchar_t*, so
    // without this overload the call would be ambiguous.
    bool AppendDir(const KxString& subDir);
    bool AppendDir(const wchar_t* subDir);
    bool Canonicalize();
    bool MakePretty();

    bool IsEmpty() const;
    bool HasRoot() const;
    bool HasDirectory() const;
    bool HasFilename() const;
    bool HasExtension() const;
    bool IsRelative() const;
    static bool IsRelative(const KxString& path);
    bool IsFullPath() const;
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsRoot() const;
    bool IsUNC() const;
    bool IsURL() const;
    bool IsNetwork() const;
    bool IsUNCServer() const;
    bool IsUNCServerShare() const;
    bool IsCanonicalized() const;
    bool IsSubPath(const KxPath& path) const;
    bool IsDirectSubDir(const KxPath& path) const;
    bool IsSameRoot(const KxPath& path) const;
    bool IsSameRoot(const KxString& path) const;
    bool IsSameRoot(const wchar_t* path) const;
    // Neither member form is const; for a const KxPath use the static forms below.
    bool IsSpecialFolder(ESpecialFolders folder);
    bool IsSpecialFolder();
    static bool IsSpecialFolder(const KxPath& path);
    static bool IsSpecialFolder(const KxPath& path, ESpecialFolders folder);

    // Case-insensitive; texts that are not canonical are compared canonicalised.
    bool operator==(const KxPath& other) const;
    // The path belongs on the left. Before C++20, a KxString on the left selects the KxString
    // operators, with the path converted to its plain text.
    bool operator==(const KxString& other) const;
    bool operator==(const wchar_t* other) const;
    bool operator!=(const KxPath& other) const;
    bool operator!=(const KxString& other) const;
    bool operator!=(const wchar_t* other) const;

    KxString GetCommonPath(const KxPath& other) const;
    KxString GetCommonPath(const KxString& other) const;
    KxString GetCommonPath(const wchar_t* other) const;
    static KxPath GetCommonPath(const KxString& first, const KxString& second);
    bool RelativePathTo(const KxPath& target, KxPath& relative) const;
    bool RelativePathTo(const KxString& target, KxString& relative) const;
    bool RelativePathTo(const wchar_t* target, KxString& relative) const;
    static bool CombinePath(const KxPath& first, const KxPath& second, KxPath& combined);

    EDriveNumber GetDriveNumber() const;
    static EDriveNumber GetDriveNumberFromRoot(const KxString& root);
    static KxString GetRootFromDriveNumber(EDriveNumber drive);
    EPathType GetPathType() const;

    // Repairs of texts for the file system.
    static bool CorrectPathForFileSystem(KxString& path);
    static bool CorrectPathForFileSystem(KxPath& path);
    // A backslash or colon is legal in a whole path but not inside one file name, so whole paths
    // go to CorrectPathForFileSystem instead.
    static bool CorrectPathComponentForFileSystem(KxString& component);
    static bool CheckAndRepairLocalPath(KxString& path);
    // From here to TrimTrailingSpaces the helpers return nothing; their whole effect is in the
    // string passed by reference.
    static void RemoveTrailingPathSeparator(KxString& path);
    static void VerifyLeadingPathSeparator(KxString& path);
    static void VerifyTrailingPathSeparator(KxString& path);
    static void VerifyTrailingBackSlash(KxString& path);
    static void VerifyLeadingPeriod(KxString& ext);
    static void VerifyRootColon(KxString& root);
    static void TrimTrailingDots(KxString& path);
    static void TrimTrailingSpaces(KxString& path);
    static bool PathIsValidDriveLetter(const KxString& root);

private:
    friend struct KxPathTestAccess;

    // One bit for each part, so requests combine: file name and extension together are 4 | 8 = 12,
    // and AllParts is 1 + 2 + 4 + 8.
    enum Components : int { RootPart = 1, DirPart = 2, FileNamePart = 4, ExtPart = 8, AllParts = 15 };

    static void VerifyLeadingBackSlash(KxString& path);
    void Reset();
    void ResetFlags();
    void RebuildFullPath();
    void AssignAndSplit(const KxString& text);
    // Const although it fills the caches, which are mutable for that reason. The parameter is an
    // int because or-ing two Components values yields an int.
    void SplitFullPathIntoComponents(int parts) const;
    static void SplitLocalPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext);
    static void SplitUNCPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext);
    static void SplitURLPath(const KxString& text, KxString& root, KxString& dir, KxString& fileName, KxString& ext);
    // Expects the shell's CSIDL number. An ESpecialFolders value also converts to int silently,
    // but would name a different folder.
    static const _GUID* GetKnownFolderIDFromCSIDL(int csidl);

    // On x86 the vtable pointer takes 4 bytes, the five flags 5 plus 3 of padding, and the
    // six-string block below starts at offset 12. Reordering or adding fields breaks clients built
    // against the old layout.
    mutable bool m_bSplit;
    mutable bool m_bDirValid;
    mutable bool m_bFileNameValid;
    mutable bool m_bExtValid;
    mutable bool m_bRootValid;
    mutable KxString m_sRoot;
    mutable KxString m_sDir;
    mutable KxString m_sFileName;
    mutable KxString m_sExt;
    KxString m_sFullPath;
};

}  // namespace KxOSAL
