/*
 * Reads and writes registry values below a chosen root, and takes a program and its arguments from
 * a Run entry. SetRootKey comes before OpenKey, which checks or creates the path below the current
 * root and keeps just the path. Each read or write then opens that path with the access it needs,
 * and a failed read gives the caller's default. CRegistrySettings does both steps in its
 * constructor; ReadRunEntry does them on a local object and hands the text to SplitCommandLine.
 */
#include "config/Registry.h"

#include "config/SuiteRegistryKey.h"

#include <vector>

#include "win/Unique.h"

using KxOSAL::KxString;

namespace config {
namespace {

constexpr const wchar_t* kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Opens the working key; an empty path opens the root itself.
LONG OpenBelow(HKEY root, const KxString& subKey, REGSAM access, win::UniqueRegKey& key)
{
    // RegOpenKeyExW takes a null path as the root key itself.
    const wchar_t* path = subKey.IsEmpty() ? nullptr : static_cast<const wchar_t*>(subKey);
    LONG status = RegOpenKeyExW(root, path, 0, access, key.put());
    if (status != ERROR_SUCCESS)
        key.reset();
    return status;
}

}  // namespace

CRegistry::CRegistry(bool noFlush) : noFlush_(noFlush) {}

CRegistry::~CRegistry()
{
    subKey_.Empty();
    rootKey_ = HKEY_CURRENT_USER;
}

bool CRegistry::SetRootKey(HKEY root)
{
    if (root != HKEY_CLASSES_ROOT && root != HKEY_CURRENT_USER && root != HKEY_LOCAL_MACHINE && root != HKEY_USERS)
        return false;
    // The working path is kept and from now on counts below the new root, so OpenKey should follow
    // when another key is meant.
    rootKey_ = root;
    return true;
}

bool CRegistry::OpenKey(const KxString& path, bool create)
{
    KxString trimmed = path;
    trimmed.TrimLeft(L'\\');
    // Succeeds without touching the registry; lastError_ keeps the status of an earlier call.
    if (trimmed.IsEmpty()) {
        subKey_.Empty();
        return true;
    }

    win::UniqueRegKey key;
    LONG status;
    // RegCreateKeyExW also opens a key that exists already. Read access is enough in both
    // branches, since the handle serves only for the check and the flush; WriteDword opens the key
    // again with write access.
    if (create) {
        status = RegCreateKeyExW(rootKey_, trimmed, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                                 key.put(), nullptr);
    } else {
        status = RegOpenKeyExW(rootKey_, trimmed, 0, KEY_READ, key.put());
    }
    lastError_ = status;
    if (status != ERROR_SUCCESS) {
        key.reset();
        return false;
    }
    subKey_ = trimmed;
    if (!noFlush_)
        RegFlushKey(key.get());
    return true;
}

DWORD CRegistry::GetValueType(const wchar_t* valueName)
{
    win::UniqueRegKey key;
    lastError_ = OpenBelow(rootKey_, subKey_, KEY_QUERY_VALUE, key);
    if (lastError_ != ERROR_SUCCESS)
        return 0;
    DWORD type = 0;
    lastError_ = RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, nullptr);
    // A value stored with type REG_NONE gives 0 as well; LastError tells it from a failed query.
    return lastError_ == ERROR_SUCCESS ? type : 0;
}

DWORD CRegistry::ReadDword(const wchar_t* valueName, DWORD defaultValue)
{
    win::UniqueRegKey key;
    if (OpenBelow(rootKey_, subKey_, KEY_READ, key) != ERROR_SUCCESS)
        return defaultValue;
    // The type is not asked, so any value of exactly four bytes is taken as a number. A longer one
    // fails the query with ERROR_MORE_DATA and gives the default. This method leaves lastError_
    // alone.
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key.get(), valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return defaultValue;
    // Fewer than four bytes hold no 32-bit value.
    return size == sizeof value ? value : defaultValue;
}

KxString CRegistry::ReadString(const wchar_t* valueName, const KxString& defaultValue)
{
    const DWORD type = GetValueType(valueName);
    // With a value of another type the default comes back while lastError_ says ERROR_SUCCESS.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return defaultValue;

    win::UniqueRegKey key;
    lastError_ = OpenBelow(rootKey_, subKey_, KEY_READ, key);
    if (lastError_ != ERROR_SUCCESS)
        return defaultValue;
    DWORD size = 0;
    lastError_ = RegQueryValueExW(key.get(), valueName, nullptr, nullptr, nullptr, &size);
    // A value of no bytes at all gives the default, whereas one holding just its terminator is
    // read as a text.
    if (lastError_ != ERROR_SUCCESS || size == 0)
        return defaultValue;

    // Room for twice the bytes asked, zero-filled: a value stored without its
    // terminator, or with an odd byte count, still reads as a terminated text.
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, L'\0');
    // For 6 bytes the buffer has 7 characters (14 bytes) and the query may fill 12, so the last
    // character stays zero. A value that grew beyond the capacity since the size was asked fails
    // and gives the default.
    DWORD capacity = size * static_cast<DWORD>(sizeof(wchar_t));
    lastError_ = RegQueryValueExW(key.get(), valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
                                  &capacity);
    if (lastError_ != ERROR_SUCCESS)
        return defaultValue;
    return KxString(buffer.data());
}

bool CRegistry::WriteDword(const wchar_t* valueName, DWORD value)
{
    win::UniqueRegKey key;
    // Opens only: a working key deleted since OpenKey is not created again, and the write returns
    // false.
    if (OpenBelow(rootKey_, subKey_, KEY_WRITE, key) != ERROR_SUCCESS)
        return false;
    if (RegSetValueExW(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
        ERROR_SUCCESS)
        return false;
    if (!noFlush_)
        RegFlushKey(key.get());
    return true;
}

CRegistrySettings::CRegistrySettings() : CRegistrySettings(KxString(SuiteRegistryKeyName().c_str())) {}

CRegistrySettings::CRegistrySettings(const KxString& keyName) : CRegistry(false)
{
    // Returns before the root is changed, so the object stays at HKEY_CURRENT_USER.
    if (keyName.IsEmpty())
        return;
    // When the key can be neither created nor opened, the working key stays
    // the root itself.
    SetRootKey(HKEY_LOCAL_MACHINE);
    // The result is not passed on; a caller can tell a failure from LastError or from an empty
    // SubKey.
    OpenKey(keyName, true);
}

CRegistrySettings::~CRegistrySettings() = default;

KxString ReadRunEntry(const wchar_t* valueName, KxString* arguments)
{
    // Emptied first, so that no early return leaves the caller's old text in it.
    if (arguments)
        arguments->Empty();
    CRegistry registry(false);
    if (!registry.SetRootKey(HKEY_LOCAL_MACHINE) || !registry.OpenKey(kRunKey, false))
        return KxString();
    KxString text = registry.ReadString(valueName, KxString());
    // Entries written without quotes around a program path with blanks
    // were run whole before; they still are.
    const DWORD attributes = GetFileAttributesW(text);
    // An existing C:\Program Files\a.exe comes back whole here; the split below would end the
    // program at "C:\Program".
    if (!text.IsEmpty() && text[0] != L'"' && attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return text;
    CommandLineParts parts = SplitCommandLine(text);
    if (arguments)
        *arguments = parts.arguments;
    return parts.program;
}

CommandLineParts SplitCommandLine(const KxString& commandLine)
{
    CommandLineParts parts;
    const int length = commandLine.GetLength();
    // False at or past the end, which lets the loops below stop there without a check of their
    // own.
    auto blank = [&](int i) { return i < length && (commandLine[i] == L' ' || commandLine[i] == L'\t'); };
    int at = 0;
    while (blank(at))
        ++at;
    int end = at;
    if (at < length && commandLine[at] == L'"') {
        // A quoted program ends at the next quote; a backslash escapes nothing in it.
        ++at;
        end = at;
        // Without a closing quote the program runs to the end of the line and the arguments are
        // empty.
        while (end < length && commandLine[end] != L'"')
            ++end;
        parts.program = commandLine.Mid(at, end - at);
        if (end < length)
            ++end;
    } else {
        while (end < length && !blank(end))
            ++end;
        parts.program = commandLine.Mid(at, end - at);
    }
    // No blank is needed after a closing quote: "a"b gives program a and arguments b.
    while (blank(end))
        ++end;
    parts.arguments = commandLine.Mid(end);
    return parts;
}

}  // namespace config
