#include "config/ConfigFiles.h"

#include <windows.h>

#include <vector>

#include "win/Files.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace config {

namespace {

constexpr DWORD kModulePathCapacity = 32780;

KxString ModuleFileName(HMODULE module)
{
    std::vector<wchar_t> buffer(kModulePathCapacity, L'\0');
    DWORD length = GetModuleFileNameW(module, buffer.data(), kModulePathCapacity);
    if (length >= kModulePathCapacity)
        length = kModulePathCapacity - 1;
    return KxString(buffer.data(), static_cast<int>(length));
}

KxPath WithFileNameAndExt(const KxString& base, const wchar_t* nameAndExt)
{
    KxPath path(base);
    path.SetFileNameAndExt(nameAndExt);
    return path;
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

KxString GetHostExePath()
{
    return ModuleFileName(nullptr);
}

KxString GetModuleFilePath()
{
    return ModuleFileName(reinterpret_cast<HMODULE>(&__ImageBase));
}

platform::WideString GetHostExeFolder()
{
    // Kept as a standard string: it outlives the KxString pools at unload.
    static const platform::WideString folder = [] {
        const KxString exe = GetHostExePath();
        const int slash = exe.ReverseFind(L'\\');
        return platform::WideString(static_cast<const wchar_t*>(exe), slash < 0 ? 0 : slash) + L"\\";
    }();
    return folder;
}

KxPath GetInstallCfgPath()
{
    KxPath candidate = WithFileNameAndExt(GetHostExePath(), L"install.cfg");
    if (FileExists(candidate))
        return candidate;
    candidate = WithFileNameAndExt(GetModuleFilePath(), L"install.cfg");
    if (FileExists(candidate))
        return candidate;
    candidate.GotoParent();
    if (FileExists(candidate))
        return candidate;
    candidate.GotoParent();
    return candidate;
}

KxPath GetProductCfgPath()
{
    static const platform::WideString cached = [] {
        KxPath path(KxString(GetHostExeFolder().c_str()) + L"product.cfg");
        FindLocalizedFile(path);
        if (!FileExists(path))
            path.SetFileNameAndExt(L"install.cfg");
        return platform::WideString(static_cast<const wchar_t*>(path));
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
    std::vector<wchar_t> buffer(255, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetPrivateProfileStringW(section, key, defaultValue, buffer.data(), size, file);
        if (length < size - 1)
            return KxString(buffer.data(), static_cast<int>(length));
        // A full buffer may have cut the value: read again with twice the room.
        buffer.assign(static_cast<size_t>(size) * 2, L'\0');
    }
}

KxString ReadInstallValue(const KxString& section, const KxString& key, const KxString& defaultValue)
{
    return ReadProfileString(section, key, defaultValue, GetInstallCfgPath().ToString());
}

}  // namespace config
