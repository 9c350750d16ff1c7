#include "config/ConfigFiles.h"

#include <windows.h>

#include <string>
#include <vector>

#include "shared/SuiteConfig.h"
#include "win/Files.h"

namespace config {

namespace {

KxString ModuleFileName(HMODULE module)
{
    const std::wstring path = win::ModuleFileName(module);
    return KxString(path.c_str(), static_cast<int>(path.size()));
}

// Steps A, B and the plain file in the folder of path. A tag that holds a
// path separator or a colon would lead out of the folder: only the plain
// file counts then.
bool FindVariantInFolder(KxPath& path, const KxString& tag)
{
    if (tag.FindOneOf(L"\\/:") >= 0)
        return FileExists(path);
    const KxString name = path.GetFileName();
    KxPath candidate(path);
    candidate.SetFileName(name + L"_" + tag);
    if (FileExists(candidate)) {
        path = candidate;
        return true;
    }
    const int underscore = tag.Find(L'_');
    if (underscore > 0) {
        candidate = path;
        candidate.SetFileName(name + L"_" + tag.Left(underscore));
        if (FileExists(candidate)) {
            path = candidate;
            return true;
        }
    }
    return FileExists(path);
}

}  // namespace

// Neither path changes while the process runs; kept as standard strings,
// which outlive the KxString pools at unload.
KxString GetHostExePath()
{
    static const appframe::WideString path(static_cast<const wchar_t*>(ModuleFileName(nullptr)));
    return KxString(path.c_str(), static_cast<int>(path.size()));
}

KxString GetModuleFilePath()
{
    static const appframe::WideString path(
        static_cast<const wchar_t*>(ModuleFileName(win::ThisModule())));
    return KxString(path.c_str(), static_cast<int>(path.size()));
}

appframe::WideString GetHostExeFolder()
{
    // Kept as a standard string: it outlives the KxString pools at unload.
    static const appframe::WideString folder = [] {
        const KxString exe = GetHostExePath();
        const int slash = exe.ReverseFind(L'\\');
        return appframe::WideString(static_cast<const wchar_t*>(exe), slash < 0 ? 0 : slash) + L"\\";
    }();
    return folder;
}

namespace {

KxString Kx(const std::wstring& text)
{
    return KxString(text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

KxPath GetInstallCfgPath()
{
    return KxPath(shared::FindInstallCfg().path.c_str());
}

KxPath GetProductCfgPath()
{
    static const appframe::WideString cached = [] {
        KxPath path(KxString(GetHostExeFolder().c_str()) + L"product.cfg");
        FindLocalizedFile(path);
        if (!FileExists(path))
            path.SetFileNameAndExt(L"install.cfg");
        return appframe::WideString(static_cast<const wchar_t*>(path));
    }();
    return KxPath(cached.c_str());
}

bool FindLocalizedFile(KxPath& path)
{
    const KxString tag = ReadInstallValue(L"install", L"Language", L"en_II");
    KxPath current(path);
    for (;;) {
        if (FindVariantInFolder(current, tag)) {
            path = current;
            return true;
        }
        const KxString languageFolder = current.GetRootAndDir() + L"language";
        if (!win::DirectoryExists(languageFolder))
            return false;
        // Paths past the platform's limit cannot go deeper.
        if (!current.AppendDir(L"language"))
            return false;
    }
}

KxString ReadProfileString(const KxString& section, const KxString& key, const KxString& defaultValue,
                           const KxString& file)
{
    return Kx(shared::ReadProfileValue(static_cast<const wchar_t*>(file), section, key, defaultValue));
}

KxString ReadInstallValue(const KxString& section, const KxString& key, const KxString& defaultValue)
{
    return Kx(shared::ReadInstallValue(shared::FindInstallCfg(), section, key, defaultValue));
}

std::vector<KxString> ReadInstallValues(std::initializer_list<InstallKey> wanted)
{
    const shared::FileStamp found = shared::FindInstallCfg();
    std::vector<KxString> values;
    values.reserve(wanted.size());
    for (const InstallKey& key : wanted)
        values.push_back(Kx(shared::ReadInstallValue(found, key.section, key.key, key.defaultValue)));
    return values;
}

}  // namespace config
