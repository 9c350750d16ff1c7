#pragma once
// Registry access: a root key and a working key path, the key opened afresh
// for every operation, so no handle is held between calls.
#include <windows.h>

#include "KxOSAL/KxString.h"

namespace config {

class CRegistry {
public:
    // noFlush false: the key is flushed after a successful OpenKey and
    // after every write.
    explicit CRegistry(bool noFlush);
    ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Accepts HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
    // HKEY_USERS; anything else is refused and the root stays as it was.
    bool SetRootKey(HKEY root);
    // Makes the path (leading backslashes ignored) the working key; an empty
    // path is the root itself. On failure the working key is unchanged.
    bool OpenKey(const KxOSAL::KxString& path, bool create);

    // REG_SZ, REG_DWORD, ..., or 0 when the key or the value cannot be read.
    DWORD GetValueType(const wchar_t* valueName);
    DWORD ReadDword(const wchar_t* valueName, DWORD defaultValue);
    // REG_SZ and REG_EXPAND_SZ (not expanded); anything else gives the default.
    KxOSAL::KxString ReadString(const wchar_t* valueName, const KxOSAL::KxString& defaultValue);
    bool WriteDword(const wchar_t* valueName, DWORD value);

    HKEY RootKey() const { return rootKey_; }
    const KxOSAL::KxString& SubKey() const { return subKey_; }
    LONG LastError() const { return lastError_; }

private:
    LONG lastError_ = ERROR_SUCCESS;
    HKEY rootKey_ = HKEY_CURRENT_USER;
    bool noFlush_;
    KxOSAL::KxString subKey_;
};

// The suite's own key: HKEY_LOCAL_MACHINE\SOFTWARE\<company>\<RegKey> when
// the installation names a RegKey; otherwise values directly under
// HKEY_CURRENT_USER. Every write is flushed.
class CRegistrySettings : public CRegistry {
public:
    CRegistrySettings();
    // The same aimed at a given key path below HKEY_LOCAL_MACHINE (empty:
    // nothing opened); the default constructor passes SuiteRegistryKeyName().
    explicit CRegistrySettings(const KxOSAL::KxString& keyName);
    virtual ~CRegistrySettings();
};

// The program registered under that name in the machine-wide Run key,
// without its surrounding double quotes; empty when there is none. The
// command is split by the command-line rules; what follows the program
// goes to arguments when given. An unquoted command that names an existing
// file as a whole is that program.
KxOSAL::KxString ReadRunEntry(const wchar_t* valueName, KxOSAL::KxString* arguments = nullptr);

// A command line's program and its arguments by the command-line rules: a
// program in double quotes ends at the next quote, any other at the first
// blank; the arguments are the rest after the blanks that follow, as written.
struct CommandLineParts {
    KxOSAL::KxString program;
    KxOSAL::KxString arguments;
};
CommandLineParts SplitCommandLine(const KxOSAL::KxString& commandLine);

}  // namespace config
