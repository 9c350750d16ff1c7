#pragma once
// The installation's configuration files (install.cfg, product.cfg) and the
// paths of the host program and of this module.
//
// The files are read by the suite's one reader (shared/SuiteConfig.h), as
// the IPC library and the host's diagnosis read them.
#include <initializer_list>
#include <vector>

#include "KxOSAL/KxPath.h"
#include "KxOSAL/KxString.h"
#include "appframe/WideString.h"
#include "win/Files.h"

namespace config {

using KxOSAL::KxPath;
using KxOSAL::KxString;

// Full path of the hosting process's executable file.
KxString GetHostExePath();
// Full path of the file this code was loaded from (the module library).
KxString GetModuleFilePath();
// Folder of the host executable with a trailing backslash; computed once.
appframe::WideString GetHostExeFolder();

// The install.cfg to use: host folder, module folder, its parent, the folder
// two above it; the last is returned whether it exists or not. Searched on
// every call (shared::FindInstallCfg).
KxPath GetInstallCfgPath();
// The branding file: the host folder's product.cfg (or its language
// variant), else the install.cfg beside it. Computed once.
KxPath GetProductCfgPath();

// Replaces the path by its language variant for the installation's language
// ("Texts.ini" with "en_II": Texts_en_II.ini, then Texts_en.ini), or keeps
// it when it exists itself; else looks the same in a "language" sub-folder.
// False, path unchanged, when nothing exists.
bool FindLocalizedFile(KxPath& path);

// One value of a profile file, however long; the default when the file,
// section or key is missing (shared::ReadProfileValue).
KxString ReadProfileString(const KxString& section, const KxString& key, const KxString& defaultValue,
                           const KxString& file);
// ReadProfileString on the install.cfg of GetInstallCfgPath. The file is
// looked for on every call; its values are read again only when another file
// is found or the file's time or size changed.
KxString ReadInstallValue(const KxString& section, const KxString& key, const KxString& defaultValue);
// Several values of one install.cfg, looked for once.
struct InstallKey {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* defaultValue;
};
std::vector<KxString> ReadInstallValues(std::initializer_list<InstallKey> wanted);

// An existing file (not a folder) at the path.
using win::FileExists;

}  // namespace config
