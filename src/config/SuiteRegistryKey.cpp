/*
 * Builds the suite's registry path; RegKey is appended after the placeholders are filled, so one
 * inside it stays as written.
 */
#include "config/SuiteRegistryKey.h"

#include "config/ConfigFiles.h"
#include "config/Placeholders.h"

namespace config {

appframe::WideString SuiteRegistryKeyName()
{
    const KxString regKey = ReadInstallValue(L"install", L"RegKey", L"");
    if (regKey.IsEmpty())
        return appframe::WideString();
    appframe::WideString path = L"SOFTWARE\\%company%\\";
    FillPlaceholders(path);
    return path + static_cast<const wchar_t*>(regKey);
}

}  // namespace config
