// KxPath: the operating system's special folders.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "KxOSAL/KxPath.h"
#include "win/SystemLibrary.h"
#include "win/UniqueCom.h"

namespace KxOSAL {
namespace {

// CSIDL of each special-folder value; -1 for the values the library
// computes itself.
const int kFolderCsidl[] = {
    CSIDL_APPDATA,                  // FolderAppData
    CSIDL_COMMON_APPDATA,           // FolderCommonAppData
    CSIDL_COMMON_DOCUMENTS,         // FolderCommonDocuments
    CSIDL_COMMON_PROGRAMS,          // FolderCommonPrograms
    CSIDL_COMMON_STARTMENU,         // FolderCommonStartMenu
    CSIDL_COMMON_STARTUP,           // FolderCommonStartup
    CSIDL_COMMON_TEMPLATES,         // FolderCommonTemplates
    -1,                             // FolderTemp
    CSIDL_COOKIES,                  // FolderCookies
    CSIDL_DESKTOP,                  // FolderDesktop
    CSIDL_DESKTOPDIRECTORY,         // FolderDesktopDirectory
    CSIDL_DRIVES,                   // FolderDrives
    CSIDL_FAVORITES,                // FolderFavorites
    CSIDL_FONTS,                    // FolderFonts
    CSIDL_INTERNET_CACHE,           // FolderInternetCache
    CSIDL_LOCAL_APPDATA,            // FolderLocalAppData
    CSIDL_MYMUSIC,                  // FolderMyMusic
    CSIDL_MYPICTURES,               // FolderMyPictures
    CSIDL_PERSONAL,                 // FolderPersonal
    CSIDL_PROFILE,                  // FolderProfile
    CSIDL_TEMPLATES,                // FolderTemplates
    CSIDL_PROGRAM_FILES,            // FolderProgramFiles
    CSIDL_PROGRAM_FILES_COMMON,     // FolderProgramFilesCommon
    CSIDL_SYSTEM,                   // FolderSystem
    CSIDL_WINDOWS,                  // FolderWindows
    CSIDL_NETWORK,                  // FolderNetwork
    CSIDL_NETHOOD,                  // FolderNetHood
    CSIDL_COMMON_ADMINTOOLS,        // FolderCommonAdminTools
    CSIDL_COMMON_MUSIC,             // FolderCommonMusic
    CSIDL_COMMON_OEM_LINKS,         // FolderCommonOemLinks
    CSIDL_COMMON_PICTURES,          // FolderCommonPictures
    CSIDL_COMMON_VIDEO,             // FolderCommonVideo
    CSIDL_COMPUTERSNEARME,          // FolderComputersNearMe
    CSIDL_CONNECTIONS,              // FolderConnections
    CSIDL_PERSONAL,                 // FolderMyDocuments
    CSIDL_MYVIDEO,                  // FolderMyVideo
    -1,                             // FolderVSTPlugins
    CSIDL_PROGRAM_FILESX86,         // FolderProgramFilesX86
    CSIDL_PROGRAM_FILES_COMMONX86,  // FolderProgramFilesCommonX86
    CSIDL_RESOURCES,                // FolderResources
    CSIDL_RESOURCES_LOCALIZED,      // FolderResourcesLocalized
    CSIDL_SYSTEMX86,                // FolderSystemX86
    -1,                             // FolderApplicationDirectory
    -1,                             // FolderApplicationFile
    CSIDL_HISTORY,                  // FolderHistory
    CSIDL_ADMINTOOLS,               // FolderAdminTools
    CSIDL_CDBURN_AREA,              // FolderCDBurnArea
};
// The constructor indexes this table directly with the enum value, so its rows must stand in enum
// order. The count catches a row that was forgotten, but not two rows that were swapped.
static_assert(sizeof(kFolderCsidl) / sizeof(kFolderCsidl[0]) == 47);

// The highest value accepted as a table index and the end of the loop in IsSpecialFolder(). A
// value added behind it needs a new row, a new count in the assertion above and a change here.
constexpr int kLastFolder = KxPath::FolderCDBurnArea;

// Vista's flag: the headers are held to older systems, where the lookup
// below is never found.
constexpr DWORD kKnownFolderDefaultPath = 0x00000400;  // KF_FLAG_DEFAULT_PATH

using GetKnownFolderPathFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);

// The shell's CSIDL lookup, with the known-folder lookup when the first
// gives no text and the loaded shell offers it.
bool ShellFolder(int csidl, const GUID* knownFolder, KxString& text)
{
    // Zero-filled, so that the test of the first character below also holds when the call writes
    // nothing.
    wchar_t buffer[MAX_PATH + 1] = {};
    // The final FALSE asks the shell not to create a folder that does not exist yet.
    const BOOL result = SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE);
    // Text in the buffer ends the search whatever the call returned. With a FALSE result the
    // caller therefore gets both text and false, and has to drop the text itself.
    if (buffer[0]) {
        text = buffer;
        return result != FALSE;
    }
    // Looked up at run time, because a direct import would keep the program from loading on
    // systems whose shell lacks this function.
    auto getKnownFolderPath =
        win::Export<GetKnownFolderPathFn>(GetModuleHandleW(L"shell32.dll"), "SHGetKnownFolderPath");
    // Without the newer function the first answer stands, so true can come back here with no text.
    if (!getKnownFolderPath)
        return result != FALSE;
    // A CSIDL without a known-folder id has no second source.
    if (!knownFolder)
        return false;
    // The shell allocates the returned text and leaves it to the caller to free it with
    // CoTaskMemFree, hence a holder instead of a bare pointer.
    win::UniqueCoTaskMem<PWSTR> path;
    // The flag asks for the default location, so a folder the user has redirected is reported here
    // at its standard place. The null token stands for the current user.
    const HRESULT hr = getKnownFolderPath(*knownFolder, kKnownFolderDefaultPath, nullptr, path.put());
    if (hr == S_OK && path)
        text = path.get();
    // Compared with S_OK rather than tested with SUCCEEDED, so other success codes such as S_FALSE
    // count as failure too.
    return hr == S_OK;
}

}  // namespace

// Maps the older folder numbers to known-folder ids for the second lookup in ShellFolder. The
// pointers refer to constants of the system headers, so nobody frees them. Several numbers share
// one id, which means the mapping cannot be turned round.
const _GUID* KxPath::GetKnownFolderIDFromCSIDL(int csidl)
{
    switch (csidl) {
    case CSIDL_DESKTOP: return &FOLDERID_Desktop;
    case CSIDL_INTERNET: return &FOLDERID_InternetFolder;
    case CSIDL_PROGRAMS: return &FOLDERID_Programs;
    case CSIDL_CONTROLS: return &FOLDERID_ControlPanelFolder;
    case CSIDL_PRINTERS: return &FOLDERID_PrintersFolder;
    case CSIDL_PERSONAL: return &FOLDERID_Documents;
    case CSIDL_FAVORITES: return &FOLDERID_Favorites;
    case CSIDL_STARTUP: return &FOLDERID_Startup;
    case CSIDL_RECENT: return &FOLDERID_Recent;
    case CSIDL_SENDTO: return &FOLDERID_SendTo;
    case CSIDL_BITBUCKET: return &FOLDERID_RecycleBinFolder;
    case CSIDL_STARTMENU: return &FOLDERID_StartMenu;
    case CSIDL_MYMUSIC: return &FOLDERID_Music;
    case CSIDL_MYVIDEO: return &FOLDERID_Videos;
    // The same id as CSIDL_DESKTOP: known folders do not tell the virtual desktop from its
    // directory.
    case CSIDL_DESKTOPDIRECTORY: return &FOLDERID_Desktop;
    case CSIDL_DRIVES: return &FOLDERID_ComputerFolder;
    case CSIDL_NETWORK: return &FOLDERID_NetworkFolder;
    case CSIDL_NETHOOD: return &FOLDERID_NetHood;
    case CSIDL_FONTS: return &FOLDERID_Fonts;
    case CSIDL_TEMPLATES: return &FOLDERID_Templates;
    case CSIDL_COMMON_STARTMENU: return &FOLDERID_CommonStartMenu;
    case CSIDL_COMMON_PROGRAMS: return &FOLDERID_CommonPrograms;
    case CSIDL_COMMON_STARTUP: return &FOLDERID_CommonStartup;
    case CSIDL_COMMON_DESKTOPDIRECTORY: return &FOLDERID_PublicDesktop;
    case CSIDL_APPDATA: return &FOLDERID_RoamingAppData;
    case CSIDL_PRINTHOOD: return &FOLDERID_PrintHood;
    case CSIDL_LOCAL_APPDATA: return &FOLDERID_LocalAppData;
    // The alternate startup folders have no id of their own and share those of the normal ones.
    case CSIDL_ALTSTARTUP: return &FOLDERID_Startup;
    case CSIDL_COMMON_ALTSTARTUP: return &FOLDERID_CommonStartup;
    case CSIDL_COMMON_FAVORITES: return &FOLDERID_Favorites;
    case CSIDL_INTERNET_CACHE: return &FOLDERID_InternetCache;
    case CSIDL_COOKIES: return &FOLDERID_Cookies;
    case CSIDL_HISTORY: return &FOLDERID_History;
    case CSIDL_COMMON_APPDATA: return &FOLDERID_ProgramData;
    case CSIDL_WINDOWS: return &FOLDERID_Windows;
    case CSIDL_SYSTEM: return &FOLDERID_System;
    case CSIDL_PROGRAM_FILES: return &FOLDERID_ProgramFiles;
    case CSIDL_MYPICTURES: return &FOLDERID_Pictures;
    case CSIDL_PROFILE: return &FOLDERID_Profile;
    case CSIDL_SYSTEMX86: return &FOLDERID_SystemX86;
    case CSIDL_PROGRAM_FILESX86: return &FOLDERID_ProgramFilesX86;
    case CSIDL_PROGRAM_FILES_COMMON: return &FOLDERID_ProgramFilesCommon;
    case CSIDL_PROGRAM_FILES_COMMONX86: return &FOLDERID_ProgramFilesCommonX86;
    case CSIDL_COMMON_TEMPLATES: return &FOLDERID_CommonTemplates;
    case CSIDL_COMMON_DOCUMENTS: return &FOLDERID_PublicDocuments;
    case CSIDL_COMMON_ADMINTOOLS: return &FOLDERID_CommonAdminTools;
    case CSIDL_ADMINTOOLS: return &FOLDERID_AdminTools;
    case CSIDL_CONNECTIONS: return &FOLDERID_ConnectionsFolder;
    case CSIDL_COMMON_MUSIC: return &FOLDERID_PublicMusic;
    case CSIDL_COMMON_PICTURES: return &FOLDERID_PublicPictures;
    case CSIDL_COMMON_VIDEO: return &FOLDERID_PublicVideos;
    case CSIDL_RESOURCES: return &FOLDERID_ResourceDir;
    case CSIDL_RESOURCES_LOCALIZED: return &FOLDERID_LocalizedResourcesDir;
    case CSIDL_COMMON_OEM_LINKS: return &FOLDERID_CommonOEMLinks;
    case CSIDL_CDBURN_AREA: return &FOLDERID_CDBurning;
    case CSIDL_COMPUTERSNEARME: return &FOLDERID_NetworkFolder;
    // Null makes ShellFolder give up after its first lookup.
    default: return nullptr;  // 0x0C, 0x0F, 0x32 to 0x34, 0x3C and above 0x3D
    }
}

// Each case only fills the text and says whether it was found; the separator, the assignment and
// the subdirectory are handled once after the switch. A folder that cannot be found leaves the
// path empty, and subDir is then ignored.
KxPath::KxPath(ESpecialFolders folder, const wchar_t* subDir) : KxPath()
{
    KxString text;
    bool found = false;
    bool trailingSeparator = true;
    switch (folder) {
    case FolderTemp: {
        wchar_t buffer[MAX_PATH + 1] = {};
        // On success the length excludes the terminator, so 259 is the longest result accepted.
        const DWORD length = GetTempPathW(MAX_PATH, buffer);
        // A result above the buffer size is the size it would need.
        found = length != 0 && length < MAX_PATH;
        if (found)
            text = buffer;
        break;
    }
    case FolderApplicationDirectory:
    case FolderApplicationFile: {
        // Room for long paths: a cut file name would name another file.
        std::vector<wchar_t> buffer(32768, 0);
        // A null module means the running program's executable. When the name does not fit, the
        // call returns the full buffer size, so 32768 is refused below and 32767 is the longest
        // name accepted.
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        found = length != 0 && length < buffer.size();
        if (found) {
            text = buffer.data();
            if (folder == FolderApplicationDirectory) {
                KxPath directory(text);
                directory.SetFileNameAndExt(L"");
                text = directory.ToString();
            } else {
                // A separator behind a file name would make it read as a directory.
                trailingSeparator = false;
            }
        }
        break;
    }
    case FolderVSTPlugins:
        // Calls this constructor once more for the program files folder, which takes the default
        // branch, so the nesting ends there. If that lookup fails the result is empty even though
        // a subdirectory was passed, and found becomes false.
        text = KxPath(FolderProgramFiles, L"VSTPlugins\\").ToString();
        found = !text.IsEmpty();
        break;
    default: {
        // Values outside the table, such as -1 or 47, fall back to the desktop instead of reading
        // past its ends.
        const int index = folder >= 0 && folder <= kLastFolder ? folder : FolderDesktop;
        // The rows holding -1 do not get here, since their four values have cases of their own
        // above.
        const int csidl = kFolderCsidl[index];
        found = ShellFolder(csidl, GetKnownFolderIDFromCSIDL(csidl), text);
        break;
    }
    }
    // ShellFolder can fill the text and still report failure; such a text must not become the
    // path.
    if (!found)
        text.Empty();
    // An empty text is left alone, because a lone separator would name the root of the current
    // drive.
    if (trailingSeparator && !text.IsEmpty())
        VerifyTrailingPathSeparator(text);
    operator=(text);
    // Appended only to a folder that was found; otherwise the subdirectory alone would remain and
    // read as a relative path.
    if (found && subDir)
        AppendDir(subDir);
}

// Builds the folder's path afresh on each call and compares it with this one, so a folder moved
// while the program runs is seen at its new place.
bool KxPath::IsSpecialFolder(ESpecialFolders folder)
{
    // A folder the system cannot supply matches nothing, not even the
    // empty path.
    const KxPath special(folder, nullptr);
    return !special.IsEmpty() && *this == special;
}

bool KxPath::IsSpecialFolder()
{
    // Tries the values in enum order and stops at the first match. A path that matches nothing
    // costs a system lookup for nearly every value, so this is slow for use in tight loops.
    for (int folder = 0; folder <= kLastFolder; ++folder) {
        if (IsSpecialFolder(static_cast<ESpecialFolders>(folder)))
            return true;
    }
    return false;
}

// Asks about the path passed in. It is copied because the member doing the work is not const and
// cannot be called on a const reference.
bool KxPath::IsSpecialFolder(const KxPath& path)
{
    KxPath copy(path);
    return copy.IsSpecialFolder();
}

bool KxPath::IsSpecialFolder(const KxPath& path, ESpecialFolders folder)
{
    // Copied for the same reason as in the overload above.
    KxPath copy(path);
    return copy.IsSpecialFolder(folder);
}

}  // namespace KxOSAL
