// The system DLLs that only some calls need (shell, COM, OLE Automation,
// trust, certificates) are not in the module's import table: loading the
// module would pull them and everything they import into the host, though
// DllMain, the constructor and the getters use none of them. Each function
// is reached through its import pointer, which here points to a stub that
// loads the DLL from the system folder on first use and calls on; every
// caller keeps calling the function by its own name.
//
// When a DLL or function cannot be had, the stub fails the way the function
// reports failure (a trust check never succeeds then).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

#include "win/SystemLibrary.h"
#include "win/Thread.h"

namespace {

enum Dll { Shell32, Ole32, OleAut32, WinTrust, Crypt32, DllCount };

constexpr const wchar_t* kDllFiles[DllCount] = {L"shell32.dll", L"ole32.dll", L"oleaut32.dll", L"wintrust.dll",
                                                L"crypt32.dll"};

// Loaded on first use, held until the module unloads. A call after that
// (from a late static destructor) fails instead of reaching a freed DLL.
class DelayedLibraries {
public:
    ~DelayedLibraries()
    {
        gone_.store(true, std::memory_order_release);
        std::lock_guard<win::Lock> hold(lock_);
        for (std::optional<win::SystemLibrary>& library : libraries_)
            library.reset();
    }

    bool Gone() const { return gone_.load(std::memory_order_acquire); }

    HMODULE Get(Dll dll)
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (Gone())
            return nullptr;
        if (!libraries_[dll])
            libraries_[dll].emplace(kDllFiles[dll]);
        return libraries_[dll]->get();
    }

private:
    win::Lock lock_;
    std::atomic<bool> gone_{false};
    std::optional<win::SystemLibrary> libraries_[DllCount];
};

DelayedLibraries& Libraries()
{
    static DelayedLibraries libraries;
    return libraries;
}

// The function, found once; null when its DLL or the function is missing.
FARPROC DelayedFunction(Dll dll, const char* name, std::atomic<FARPROC>& cache)
{
    DelayedLibraries& libraries = Libraries();
    if (libraries.Gone())
        return nullptr;
    FARPROC function = cache.load(std::memory_order_acquire);
    if (function)
        return function;
    HMODULE module = libraries.Get(dll);
    function = win::Export<FARPROC>(module, name);
    cache.store(function, std::memory_order_release);
    return function;
}

}  // namespace

// One stub per function, under the function's own symbol (_NAME@BYTES, BYTES
// the size of the arguments: the headers declare some functions without
// dllimport) and behind its import pointer (__imp__NAME@BYTES). The stub's
// type must be the function's own.
#define CORVID_DELAYED(dll, result, name, bytes, params, args, failure)                                      \
    extern "C" result WINAPI corvidDelayed_##name params __asm__("_" #name "@" #bytes);                     \
    extern "C" result WINAPI corvidDelayed_##name params                                                     \
    {                                                                                                         \
        static std::atomic<FARPROC> cache{nullptr};                                                           \
        const auto function = reinterpret_cast<decltype(&::name)>(                                            \
            reinterpret_cast<void*>(DelayedFunction(dll, #name, cache)));                                     \
        if (!function) {                                                                                      \
            SetLastError(ERROR_PROC_NOT_FOUND);                                                               \
            return failure;                                                                                   \
        }                                                                                                     \
        return function args;                                                                                 \
    }                                                                                                         \
    static_assert(std::is_same_v<decltype(&corvidDelayed_##name), decltype(&::name)>,                         \
                  #name " has another type");                                                                 \
    extern "C" decltype(&::name) corvidImport_##name __asm__("__imp__" #name "@" #bytes);                    \
    decltype(&::name) corvidImport_##name = &corvidDelayed_##name;

constexpr HRESULT kNoFunction = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

CORVID_DELAYED(Shell32, int, SHFileOperationW, 4, (LPSHFILEOPSTRUCTW operation), (operation), ERROR_PROC_NOT_FOUND)
CORVID_DELAYED(Shell32, BOOL, SHGetSpecialFolderPathW, 16, (HWND owner, LPWSTR path, int folder, BOOL create),
               (owner, path, folder, create), FALSE)
CORVID_DELAYED(Shell32, BOOL, ShellExecuteExW, 4, (SHELLEXECUTEINFOW * info), (info), FALSE)
CORVID_DELAYED(Shell32, HINSTANCE, ShellExecuteW, 24,
               (HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder, INT show),
               (owner, verb, file, parameters, folder, show), reinterpret_cast<HINSTANCE>(SE_ERR_DLLNOTFOUND))

CORVID_DELAYED(Ole32, HRESULT, CoCreateInstance, 20,
               (REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId, LPVOID* object),
               (classId, outer, context, interfaceId, object), (*object = nullptr, kNoFunction))
CORVID_DELAYED(Ole32, HRESULT, CoInitializeEx, 8, (LPVOID reserved, DWORD model), (reserved, model), kNoFunction)
CORVID_DELAYED(Ole32, void, CoTaskMemFree, 4, (LPVOID memory), (memory), )
CORVID_DELAYED(Ole32, void, CoUninitialize, 0, (), (), )

CORVID_DELAYED(OleAut32, void, SysFreeString, 4, (BSTR text), (text), )
CORVID_DELAYED(OleAut32, UINT, SysStringLen, 4, (BSTR text), (text), 0)
CORVID_DELAYED(OleAut32, HRESULT, VarBstrFromDate, 20, (DATE date, LCID locale, ULONG flags, BSTR* text),
               (date, locale, flags, text), (*text = nullptr, kNoFunction))
CORVID_DELAYED(OleAut32, INT, VariantTimeToSystemTime, 12, (DOUBLE time, LPSYSTEMTIME systemTime),
               (time, systemTime), FALSE)

CORVID_DELAYED(WinTrust, LONG, WinVerifyTrust, 12, (HWND window, GUID* action, LPVOID data), (window, action, data),
               TRUST_E_SYSTEM_ERROR)
CORVID_DELAYED(WinTrust, CRYPT_PROVIDER_DATA*, WTHelperProvDataFromStateData, 4, (HANDLE state), (state), nullptr)
CORVID_DELAYED(WinTrust, CRYPT_PROVIDER_SGNR*, WTHelperGetProvSignerFromChain, 16,
               (CRYPT_PROVIDER_DATA * provider, DWORD signer, BOOL counterSigner, DWORD counterSignerIndex),
               (provider, signer, counterSigner, counterSignerIndex), nullptr)
CORVID_DELAYED(WinTrust, CRYPT_PROVIDER_CERT*, WTHelperGetProvCertFromChain, 8,
               (CRYPT_PROVIDER_SGNR * signer, DWORD certificate), (signer, certificate), nullptr)

CORVID_DELAYED(Crypt32, DWORD, CertGetNameStringW, 24,
               (PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typeParameter, LPWSTR name, DWORD size),
               (certificate, type, flags, typeParameter, name, size), 0)

#undef CORVID_DELAYED
