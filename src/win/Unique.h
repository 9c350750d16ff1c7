#pragma once
// Owners of Win32 resources: one template, one traits type per kind. What an
// owner holds is closed exactly once, by whoever holds it last; a moved-from
// owner holds nothing.
//
//   win::UniqueHandle process(OpenProcess(...));
//   win::UniqueRegKey key;  RegOpenKeyExW(root, path, 0, KEY_READ, key.put());
#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace win {

// Traits: Type; static Invalid() (the empty value) and IsValid(value);
// Close(value), static or a member when the closing function is only known
// at run time (then the traits object travels with the value).
template <typename Traits>
class UniqueAny {
public:
    using Type = typename Traits::Type;

    UniqueAny() = default;
    explicit UniqueAny(Type value, Traits traits = Traits()) : value_(value), traits_(traits) {}
    ~UniqueAny() { reset(); }
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()), traits_(other.traits_) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
            traits_ = other.traits_;
        }
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;

    Type get() const { return value_; }
    explicit operator bool() const { return Traits::IsValid(value_); }

    // For an out parameter: closes what is held and hands out the empty slot.
    Type* put()
    {
        reset();
        return &value_;
    }
    Type release() { return std::exchange(value_, Traits::Invalid()); }
    void reset(Type value = Traits::Invalid())
    {
        if (Traits::IsValid(value_))
            traits_.Close(value_);
        value_ = value;
    }

private:
    Type value_ = Traits::Invalid();
    [[no_unique_address]] Traits traits_{};
};

// Traits for values whose empty value is null.
template <typename T>
struct NullIsEmpty {
    using Type = T;
    static constexpr T Invalid() { return nullptr; }
    static bool IsValid(T value) { return value != nullptr; }
};

// A kernel handle. Both null and INVALID_HANDLE_VALUE mean "no handle" for
// the functions we use.
struct HandleTraits : NullIsEmpty<HANDLE> {
    static bool IsValid(HANDLE value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE value) { CloseHandle(value); }
};
using UniqueHandle = UniqueAny<HandleTraits>;
// An event is a kernel handle; the name says what it is for.
using UniqueEvent = UniqueHandle;

// A search handle of FindFirstFileW.
struct FindHandleTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE value) { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    static void Close(HANDLE value) { FindClose(value); }
};
using UniqueFindHandle = UniqueAny<FindHandleTraits>;

// An open registry key. The predefined roots (HKEY_CURRENT_USER and the
// like) are never closed, since opening a root with an empty path hands back
// the root itself.
struct RegKeyTraits : NullIsEmpty<HKEY> {
    static bool IsPredefined(HKEY key)
    {
        const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
        return value >= 0x80000000u && value <= 0x800000FFu;
    }
    static void Close(HKEY key)
    {
        if (!IsPredefined(key))
            RegCloseKey(key);
    }
};
using UniqueRegKey = UniqueAny<RegKeyTraits>;

// A loaded library.
struct ModuleTraits : NullIsEmpty<HMODULE> {
    static void Close(HMODULE module) { FreeLibrary(module); }
};
using UniqueModule = UniqueAny<ModuleTraits>;

// Memory of LocalAlloc, and of the functions that hand out theirs.
struct LocalMemoryTraits : NullIsEmpty<HLOCAL> {
    static void Close(HLOCAL memory) { LocalFree(memory); }
};
using UniqueLocalMemory = UniqueAny<LocalMemoryTraits>;

// A security identifier of AllocateAndInitializeSid.
struct SidTraits : NullIsEmpty<PSID> {
    static void Close(PSID sid) { FreeSid(sid); }
};
using UniqueSid = UniqueAny<SidTraits>;

// Certificate store, cryptographic message and certificate context.
struct CertStoreTraits : NullIsEmpty<HCERTSTORE> {
    static void Close(HCERTSTORE store) { CertCloseStore(store, 0); }
};
using UniqueCertStore = UniqueAny<CertStoreTraits>;
struct CryptMsgTraits : NullIsEmpty<HCRYPTMSG> {
    static void Close(HCRYPTMSG message) { CryptMsgClose(message); }
};
using UniqueCryptMsg = UniqueAny<CryptMsgTraits>;
struct CertContextTraits : NullIsEmpty<PCCERT_CONTEXT> {
    static void Close(PCCERT_CONTEXT certificate) { CertFreeCertificateContext(certificate); }
};
using UniqueCertContext = UniqueAny<CertContextTraits>;

// A pointer handed out by a library loaded at run time, given back with
// that library's own function (which must outlive the owner).
template <typename T, typename FreeFn>
struct FreedByTraits : NullIsEmpty<T> {
    FreedByTraits() = default;
    FreedByTraits(FreeFn function) : free(function) {}
    FreeFn free = nullptr;
    void Close(T value) const
    {
        if (free)
            free(value);
    }
};
template <typename T, typename FreeFn>
using UniqueFreedBy = UniqueAny<FreedByTraits<T, FreeFn>>;

}  // namespace win
