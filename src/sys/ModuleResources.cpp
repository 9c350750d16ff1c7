/*
 * Keeps one process-wide set of graphics, companion libraries and fonts alive for as long as a
 * share of it is held. AcquireModuleResources starts GDI+ if it is not running, then loads styler,
 * logger and fonts, each with a count of its own; GiveBack undoes this both for a normal release
 * and for an acquire that throws. The set lives in the one object behind State(), and
 * ResourcesLock is taken before either font lock. GDI+ calls go through gpflat, which looks each
 * function up at run time. Reports reach the logger's object only while a share keeps it loaded.
 */
#include "sys/ModuleResources.h"

#include <objidl.h>

#include <gdiplus.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "SuiteLogger.h"
#include "config/ConfigFiles.h"
#include "shared/SuiteConfig.h"
#include "win/SystemLibrary.h"
#include "win/Text.h"
#include "win/Unique.h"

namespace sys {
namespace {

namespace gp = Gdiplus;

// Equals GDI+'s own GdiplusNotInitialized status, so graphics never started and a missing
// gdiplus.dll look alike; any status but 0 makes the next acquire try again.
constexpr int kGdiplusNotInitialized = 18;

// GDI+ comes with Windows XP and later; Windows 2000 has it only as a
// redistributable, so it is not imported: it is loaded on first use, from
// where the loader would have found an import, and freed with this DLL.
// Without it every call answers GdiplusNotInitialized and no fonts are listed.
class GdiPlusLibrary {
public:
    constexpr GdiPlusLibrary() = default;
    ~GdiPlusLibrary()
    {
        // The exchange empties module_ and gives its handle to loaded, which frees the library at
        // the end of the scope.
        const win::UniqueModule loaded(static_cast<HMODULE>(InterlockedExchangePointer(&module_, nullptr)));
    }
    GdiPlusLibrary(const GdiPlusLibrary&) = delete;
    GdiPlusLibrary& operator=(const GdiPlusLibrary&) = delete;

    template <typename F>
    F Function(const char* name)
    {
        HMODULE loaded = Module();
        return win::Export<F>(loaded, name);
    }

private:
    HMODULE Module()
    {
        // Exchanging null for null changes nothing: this is an atomic read of module_.
        if (void* known = InterlockedCompareExchangePointer(&module_, nullptr, nullptr))
            return static_cast<HMODULE>(known);
        // A failed load is not remembered, so the next call tries again. Each successful load adds
        // one to the library's count in the process, so a thread that loses the race frees its own
        // count and leaves the published handle valid.
        win::UniqueModule fresh(LoadLibraryW(L"gdiplus.dll"));
        if (!fresh)
            return nullptr;
        // Another thread may have published its load first: ours goes.
        if (void* won = InterlockedCompareExchangePointer(&module_, fresh.get(), nullptr))
            return static_cast<HMODULE>(won);
        return fresh.release();
    }

    void* volatile module_ = nullptr;
};

// Constant initialization makes the object ready before any dynamic initializer runs, whatever the
// order of the source files.
constinit GdiPlusLibrary gdiPlus;

// The flat functions this file uses, under their own names.
namespace gpflat {
// The name serves twice: as a string to find the export, and inside decltype, which takes the
// function's type without calling it or needing it at link time.
#define CORVID_GDIPLUS_FUNCTION(name)                                                  \
    template <typename... Args>                                                        \
    gp::GpStatus name(Args... args)                                                    \
    {                                                                                  \
        auto function = gdiPlus.Function<decltype(&gp::DllExports::name)>(#name);    \
        return function ? function(args...) : gp::GdiplusNotInitialized;              \
    }
CORVID_GDIPLUS_FUNCTION(GdipGetFamilyName)
CORVID_GDIPLUS_FUNCTION(GdipGetFontCollectionFamilyCount)
CORVID_GDIPLUS_FUNCTION(GdipGetFontCollectionFamilyList)
CORVID_GDIPLUS_FUNCTION(GdipNewInstalledFontCollection)
CORVID_GDIPLUS_FUNCTION(GdipNewPrivateFontCollection)
CORVID_GDIPLUS_FUNCTION(GdipPrivateAddFontFile)
CORVID_GDIPLUS_FUNCTION(GdipDeletePrivateFontCollection)
#undef CORVID_GDIPLUS_FUNCTION

gp::Status Startup(ULONG_PTR* token, const gp::GdiplusStartupInput* input)
{
    auto function = gdiPlus.Function<decltype(&gp::GdiplusStartup)>("GdiplusStartup");
    // No output structure is asked for; GDI+ allows that only while SuppressBackgroundThread is
    // FALSE, as StartGraphics sets it.
    return function ? function(token, input, nullptr) : gp::GdiplusNotInitialized;
}

void Shutdown(ULONG_PTR token)
{
    if (auto function = gdiPlus.Function<decltype(&gp::GdiplusShutdown)>("GdiplusShutdown"))
        function(token);
}
}  // namespace gpflat

using CreateInstanceFn = void*(WINAPI*)();
using DestroyInstanceFn = void(WINAPI*)();

// One companion library with its object, counted by holder.
struct CompanionLibrary {
    const wchar_t* fileName;
    const char* createName;
    const char* destroyName;
    win::UniqueModule library{};
    void* instance = nullptr;
    // Counts holders whose load failed as well, so each Load can be paired with one Release.
    int refCount = 0;

    // Only the first holder tries to load. With the file missing, the first Load takes the count
    // from 0 to 1 and the second from 1 to 2 without another search, both returning false; a new
    // attempt needs the count back at 0.
    bool Load()
    {
        if (refCount == 0 && instance == nullptr) {
            if (!library) {
                // The application and system folders only: never a file of
                // that name in the host's working folder.
                library.reset(LoadLibraryExW(fileName, nullptr,
                                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
                // Systems that do not know the search flags refuse the call above. This second
                // attempt names a path on the host's folder, and the altered search looks for the
                // library's own dependencies beside it.
                if (!library) {
                    const appframe::WideString path = config::GetHostExeFolder() + fileName;
                    library.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
                }
                if (!library) {
                    ++refCount;
                    return false;
                }
            }
            // Without the export the library stays loaded but instance stays null, and Load
            // reports false.
            if (auto create = win::Export<CreateInstanceFn>(library.get(), createName))
                instance = create();
        }
        ++refCount;
        return library && instance != nullptr;
    }

    // True when the last holder has gone: a count of 2 drops to 1 and gives false, a count of 1
    // unloads.
    bool Release()
    {
        const int before = refCount--;
        if (before >= 2)
            return false;
        // The destroy function is code inside the library, so it has to run before the library is
        // freed.
        if (library) {
            if (auto destroy = win::Export<DestroyInstanceFn>(library.get(), destroyName))
                destroy();
        }
        library.reset();
        instance = nullptr;
        // A release without a load would leave -1, and the next Load, which acts only at 0, would
        // then load nothing.
        if (refCount < 0)
            refCount = 0;
        return true;
    }
};

struct Fonts {
    int refCount = 0;
    // Set by the holder that loaded them; without graphics nothing is
    // loaded, and a later holder tries again.
    bool loaded = false;
    // Null until a font file is found; deleted while GDI+ is still running.
    gp::GpFontCollection* privateCollection = nullptr;
    std::vector<gp::GpFontFamily*> privateFamilies;   // owned by the collection
    std::vector<appframe::WideString> installedFamilies;  // listed once, kept
    bool installedListed = false;
    appframe::WideString defaultFamily;
};

struct Resources {
    int moduleCount = 0;
    int gdiplusStatus = kGdiplusNotInitialized;
    // Meaningful only while gdiplusStatus is 0.
    ULONG_PTR gdiplusToken = 0;
    CompanionLibrary logger{L"ShLogger.dll", "GetLoggerInstance", "DestroyLoggerInstance"};
    CompanionLibrary styler{L"ShStyler.dll", "GetStylerInstance", "DestroyStylerInstance"};
    Fonts fonts;
};

Resources& State()
{
    static Resources resources;
    return resources;
}

appframe::WideString FamilyName(gp::GpFontFamily* family)
{
    WCHAR name[LF_FACESIZE] = {};
    if (gpflat::GdipGetFamilyName(family, name, LANG_NEUTRAL) != gp::Ok)
        return appframe::WideString();
    return name;
}

// The list is taken anew from the collection, not built from the file names, since several files,
// such as a regular and a bold one, can belong to one family. If GDI+ refuses, the list stays
// empty.
void RebuildPrivateFamilies(Fonts& fonts)
{
    appframe::SingleLock lock(FontListLock());
    fonts.privateFamilies.clear();
    INT count = 0;
    if (gpflat::GdipGetFontCollectionFamilyCount(fonts.privateCollection, &count) != gp::Ok || count <= 0)
        return;
    std::vector<gp::GpFontFamily*> families(static_cast<size_t>(count), nullptr);
    INT found = 0;
    if (gpflat::GdipGetFontCollectionFamilyList(fonts.privateCollection, count, families.data(), &found) == gp::Ok)
        fonts.privateFamilies.assign(families.begin(), families.begin() + found);
}

void ListInstalledFamilies(Fonts& fonts)
{
    if (fonts.installedListed)
        return;
    // Set before the calls, so a listing that fails is not repeated until FreeFontCollection
    // clears the flag.
    fonts.installedListed = true;
    gp::GpFontCollection* installed = nullptr;
    if (gpflat::GdipNewInstalledFontCollection(&installed) != gp::Ok || installed == nullptr)
        return;
    INT count = 0;
    if (gpflat::GdipGetFontCollectionFamilyCount(installed, &count) != gp::Ok || count <= 0)
        return;
    std::vector<gp::GpFontFamily*> families(static_cast<size_t>(count), nullptr);
    INT found = 0;
    if (gpflat::GdipGetFontCollectionFamilyList(installed, count, families.data(), &found) == gp::Ok) {
        for (INT i = 0; i < found; ++i)
            fonts.installedFamilies.push_back(FamilyName(families[i]));
    }
}

// Looks for the regular face among the private families first; the installed ones are listed only
// when that finds nothing. The name is kept as GDI+ spells it, so a configured "roboto" can become
// "Roboto". With no match it stays empty.
void ChooseDefaultFamily(Fonts& fonts)
{
    appframe::SingleLock lock(FontFamilyLock());
    const appframe::WideString face = GetFontFace(0);
    fonts.defaultFamily.clear();
    for (gp::GpFontFamily* family : fonts.privateFamilies) {
        const appframe::WideString name = FamilyName(family);
        if (win::EqualsNoCase(name, face)) {
            fonts.defaultFamily = name;
            return;
        }
    }
    ListInstalledFamilies(fonts);
    for (const appframe::WideString& name : fonts.installedFamilies) {
        if (win::EqualsNoCase(name, face)) {
            fonts.defaultFamily = name;
            return;
        }
    }
}

bool LoadFonts(Resources& state)
{
    Fonts& fonts = state.fonts;
    ++fonts.refCount;
    if (fonts.loaded)
        return true;
    // The holder stays counted although nothing was loaded, so its later release balances.
    if (state.gdiplusStatus != 0)
        return false;
    // If something below throws, ReleaseFonts clears this again when the last holder goes.
    fonts.loaded = true;

    const appframe::WideString folder = config::GetHostExeFolder() + L"\\grafix\\";
    std::vector<appframe::WideString> files;
    WIN32_FIND_DATAW data;
    win::UniqueFindHandle find(FindFirstFileW((folder + L"*Roboto*.ttf").c_str(), &data));
    if (find) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                files.push_back(folder + data.cFileName);
        } while (FindNextFileW(find.get(), &data));
    }
    if (!files.empty()) {
        if (fonts.privateCollection == nullptr)
            gpflat::GdipNewPrivateFontCollection(&fonts.privateCollection);
        if (fonts.privateCollection != nullptr) {
            for (const appframe::WideString& file : files) {
                // The first file refused ends the adding; those already added stay and are listed
                // below.
                if (gpflat::GdipPrivateAddFontFile(fonts.privateCollection, file.c_str()) != gp::Ok)
                    break;
            }
            RebuildPrivateFamilies(fonts);
        }
    }
    ChooseDefaultFamily(fonts);
    return true;
}

void ReleaseFonts(Fonts& fonts)
{
    // A count of 2 drops to 1 and keeps everything; 1 or less resets to 0. The collection itself
    // stays until GiveBack frees it with the last module share.
    if (fonts.refCount-- < 2) {
        fonts.refCount = 0;
        fonts.loaded = false;
        fonts.defaultFamily.clear();
    }
}

void FreeFontCollection(Fonts& fonts)
{
    {
        // The family pointers belong to the collection, so they are dropped before it is deleted.
        appframe::SingleLock lock(FontListLock());
        fonts.privateFamilies.clear();
        fonts.installedFamilies.clear();
        fonts.installedListed = false;
    }
    if (fonts.privateCollection != nullptr) {
        gpflat::GdipDeletePrivateFontCollection(&fonts.privateCollection);
        fonts.privateCollection = nullptr;
    }
}

// Every key of product.cfg's "font" section; "light" names style 1.
std::map<int, appframe::WideString> ReadFontFaces()
{
    // Any key other than "light" lands on style 0, and a later entry replaces an earlier one:
    // regular=A followed by text=B leaves B.
    std::map<int, appframe::WideString> faces;
    const KxOSAL::KxPath file = config::GetProductCfgPath();
    const std::wstring path = static_cast<const wchar_t*>(file);
    if (const auto parsed = shared::ReadProfileFile(path)) {
        // The first section and the first key of a name, as the platform reads it.
        for (const shared::ProfileEntry& entry : parsed->Entries(L"font"))
            faces[win::EqualsNoCase(entry.key, L"light") ? 1 : 0] = entry.value;
        return faces;
    }
    for (const std::wstring& key : shared::ReadPlatformNames(path, L"font"))
        faces[win::EqualsNoCase(key, L"light") ? 1 : 0] = shared::ReadProfileValue(path, L"font", key.c_str(), L"");
    return faces;
}

// One share's companions and fonts given back; the last share shuts the
// graphics down.
void GiveBack(Resources& state, bool styler, bool logger, bool fonts)
{
    // The flags name the counts this share really took, so a half-made share gives back no count
    // that belongs to another holder.
    --state.moduleCount;
    if (styler)
        state.styler.Release();
    if (logger)
        state.logger.Release();
    if (fonts)
        ReleaseFonts(state.fonts);
    if (state.moduleCount < 1) {
        // The collection must go before the shutdown, because GDI+ objects may not be deleted
        // after it.
        FreeFontCollection(state.fonts);
        if (state.gdiplusStatus == 0) {
            gpflat::Shutdown(state.gdiplusToken);
            // Back to a non-zero status, so that the next acquire starts GDI+ again.
            state.gdiplusStatus = kGdiplusNotInitialized;
        }
    }
}

// Read and replaced only under ResourcesLock.
GraphicsStartup& GraphicsStartupInUse()
{
    static GraphicsStartup startup = &StartGraphics;
    return startup;
}

}  // namespace

appframe::WideString GetFontFace(int style)
{
    static const std::map<int, appframe::WideString> faces = ReadFontFaces();
    const int key = style == 1 ? 1 : 0;
    auto found = faces.find(key);
    // An empty value counts as missing: "light=" still gives Roboto Light.
    if (found != faces.end() && !found->second.empty())
        return found->second;
    return style == 1 ? L"Roboto Light" : L"Roboto";
}

int StartGraphics(ULONG_PTR* token)
{
    gp::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    return gpflat::Startup(token, &input);
}

void SetGraphicsStartup(GraphicsStartup startup)
{
    // Takes effect at the next start; graphics already running are left as they are.
    appframe::SingleLock lock(ResourcesLock());
    GraphicsStartupInUse() = startup ? startup : &StartGraphics;
}

bool AcquireModuleResources()
{
    appframe::SingleLock lock(ResourcesLock());
    Resources& state = State();
    // Also runs after an earlier failed start, so a second instance can get graphics that the
    // first did not.
    if (state.gdiplusStatus != 0)
        state.gdiplusStatus = GraphicsStartupInUse()(&state.gdiplusToken);
    ++state.moduleCount;
    bool styler = false;
    bool logger = false;
    try {
        state.styler.Load();
        styler = true;
        state.logger.Load();
        logger = true;
        LoadFonts(state);  // counts itself before anything that can fail
    } catch (...) {
        // The caller's share is not made, so nobody releases it later: what
        // was taken goes back now, or the companions' objects are lost.
        GiveBack(state, styler, logger, logger);
        throw;
    }
    // False still leaves the caller with a share that it must release; only an exception means
    // that none was made. Companions that failed to load do not change the result.
    return state.gdiplusStatus == 0;
}

bool ReleaseModuleResources()
{
    appframe::SingleLock lock(ResourcesLock());
    GiveBack(State(), true, true, true);
    return true;
}

int OpenReport(const appframe::WideString& title, const appframe::WideString& identifier)
{
    // The instance is kept as void*, so this cast relies on GetLoggerInstance returning exactly an
    // ISuiteLogger pointer.
    auto* logger = static_cast<ISuiteLogger*>(State().logger.instance);
    if (logger == nullptr)
        return -1;
    return logger->OpenReport(title.c_str(), identifier.c_str());
}

void ReportResult(int reportId, int first, int second)
{
    auto* logger = static_cast<ISuiteLogger*>(State().logger.instance);
    if (logger != nullptr)
        logger->ReportResult(reportId, first, second);
}

ModuleResourcesState QueryModuleResources()
{
    appframe::SingleLock lock(ResourcesLock());
    const Resources& state = State();
    // The values follow the field order of ModuleResourcesState. A companion counts as loaded only
    // with both its library and its object.
    return {state.moduleCount,
            state.gdiplusStatus == 0,
            static_cast<bool>(state.logger.library) && state.logger.instance != nullptr,
            static_cast<bool>(state.styler.library) && state.styler.instance != nullptr,
            static_cast<int>(state.fonts.privateFamilies.size()),
            state.fonts.defaultFamily};
}

}  // namespace sys
