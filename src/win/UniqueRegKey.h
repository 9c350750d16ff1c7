#pragma once
// Owner of an open registry key: closed exactly once. The predefined roots
// (HKEY_CURRENT_USER and the like) are never closed, since opening a root
// with an empty path hands back the root itself.
#include <windows.h>

#include <utility>

namespace sys {

class UniqueRegKey {
public:
    UniqueRegKey() = default;
    explicit UniqueRegKey(HKEY key) : key_(key) {}
    ~UniqueRegKey() { reset(); }
    UniqueRegKey(UniqueRegKey&& other) noexcept : key_(other.release()) {}
    UniqueRegKey& operator=(UniqueRegKey&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueRegKey(const UniqueRegKey&) = delete;
    UniqueRegKey& operator=(const UniqueRegKey&) = delete;

    HKEY get() const { return key_; }
    // For the out parameter of RegOpenKeyExW and RegCreateKeyExW.
    HKEY* put()
    {
        reset();
        return &key_;
    }
    explicit operator bool() const { return key_ != nullptr; }

    HKEY release() { return std::exchange(key_, nullptr); }
    void reset(HKEY key = nullptr)
    {
        if (key_ && !IsPredefined(key_))
            RegCloseKey(key_);
        key_ = key;
    }

    static bool IsPredefined(HKEY key)
    {
        const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
        return value >= 0x80000000u && value <= 0x800000FFu;
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace sys
