#include "config/Placeholders.h"

#include <windows.h>

#include <array>

#include "config/ConfigFiles.h"
#include "win/Text.h"

namespace config {

namespace {

enum Value { Company, CompanyFull, Pro1, Pro2, Pro3, Pro4, ProSilver, ProMobile, FunctionVigilo, ValueCount };

struct Placeholder {
    Value value;
    const wchar_t* lower;
    const wchar_t* capitalised;
    const wchar_t* upper;
};

// In the order of replacement.
constexpr Placeholder kPlaceholders[] = {
    {Company, L"%company%", L"%Company%", L"%COMPANY%"},
    {CompanyFull, L"%companyfull%", L"%Companyfull%", L"%COMPANYFULL%"},
    {Pro1, L"%pro1%", L"%Pro1%", L"%PRO1%"},
    {Pro2, L"%pro2%", L"%Pro2%", L"%PRO2%"},
    {Pro3, L"%pro3%", L"%Pro3%", L"%PRO3%"},
    {Pro4, L"%pro4%", L"%Pro4%", L"%PRO4%"},
    {ProSilver, L"%prosilver%", L"%Prosilver%", L"%PROSILVER%"},
    {ProMobile, L"%promobile%", L"%Promobile%", L"%PROMOBILE%"},
    {FunctionVigilo, L"%function_vigilo%", L"%Function_vigilo%", L"%FUNCTION_VIGILO%"},
};

// Each configuration path is taken once, at its first use.
const platform::WideString& ProductCfg()
{
    static const platform::WideString path(static_cast<const wchar_t*>(GetProductCfgPath()));
    return path;
}

const platform::WideString& InstallCfg()
{
    static const platform::WideString path(static_cast<const wchar_t*>(GetInstallCfgPath()));
    return path;
}

platform::WideString ReadBranding(const wchar_t* key, const wchar_t* defaultValue)
{
    return platform::WideString(static_cast<const wchar_t*>(
        ReadProfileString(L"install", key, defaultValue, KxString(ProductCfg().c_str()))));
}

// Each value is read once, at its first use.
#define CORVID_BRANDING(function, key, defaultValue)                          \
    const platform::WideString& function()                                    \
    {                                                                         \
        static const platform::WideString value = ReadBranding(key, defaultValue); \
        return value;                                                         \
    }

CORVID_BRANDING(CompanyValue, L"company", L"Trevamo")
CORVID_BRANDING(CompanyFullValue, L"companyfull", L"Trevamo GmbH")
CORVID_BRANDING(Pro1Value, L"pro1", L"Trevamo Workbench")
CORVID_BRANDING(Pro2Value, L"pro2", L"Brisklane")
CORVID_BRANDING(Pro3Value, L"pro3", L"Scourmate")
CORVID_BRANDING(Pro4Value, L"pro4", L"Wardmate")
CORVID_BRANDING(ProMobileValue, L"promobile", L"Scourmate Mobile")
CORVID_BRANDING(FunctionVigiloValue, L"function_vigilo", L"Vigilo")
#undef CORVID_BRANDING

const platform::WideString& ProsilverCached()
{
    static const platform::WideString value = [] {
        const platform::WideString product(static_cast<const wchar_t*>(
            ReadProfileString(L"install", L"trevaproduct", L"", KxString(InstallCfg().c_str()))));
        const platform::WideString edition(static_cast<const wchar_t*>(
            ReadProfileString(L"install", L"Module", L"", KxString(InstallCfg().c_str()))));
        if (win::EqualsNoCase(edition, L"wb_wb"))
            return Pro1Value();
        if (win::EqualsNoCase(product, L"brisk") || win::EqualsNoCase(edition, L"brisk_wb"))
            return Pro2Value();
        if (win::EqualsNoCase(product, L"scour") || win::EqualsNoCase(edition, L"scour_wb"))
            return Pro3Value();
        if (win::EqualsNoCase(product, L"ward") || win::EqualsNoCase(edition, L"ward_wb"))
            return Pro4Value();
        return Pro1Value();
    }();
    return value;
}

const platform::WideString& ValueOf(Value value)
{
    switch (value) {
    case Company: return CompanyValue();
    case CompanyFull: return CompanyFullValue();
    case Pro1: return Pro1Value();
    case Pro2: return Pro2Value();
    case Pro3: return Pro3Value();
    case Pro4: return Pro4Value();
    case ProSilver: return ProsilverCached();
    case ProMobile: return ProMobileValue();
    case FunctionVigilo: break;
    case ValueCount: break;
    }
    return FunctionVigiloValue();
}

platform::WideString ToUpperText(platform::WideString text)
{
    if (!text.empty())
        CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

const std::array<platform::WideString, ValueCount>& UpperValues()
{
    static const std::array<platform::WideString, ValueCount> upper = [] {
        std::array<platform::WideString, ValueCount> values;
        for (int i = 0; i < ValueCount; ++i)
            values[i] = ToUpperText(ValueOf(static_cast<Value>(i)));
        return values;
    }();
    return upper;
}

// Every occurrence, left to right; a value containing its own placeholder
// is not expanded again.
void ReplaceAll(platform::WideString& text, const wchar_t* placeholder, const platform::WideString& value)
{
    const size_t length = wcslen(placeholder);
    size_t at = 0;
    while ((at = text.find(placeholder, at, length)) != platform::WideString::npos) {
        text.replace(at, length, value);
        at += value.size();
    }
}

}  // namespace

platform::WideString ProsilverValue()
{
    return ProsilverCached();
}

void FillPlaceholders(platform::WideString& text)
{
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.lower, ValueOf(p.value));
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.capitalised, ValueOf(p.value));
    const auto& upper = UpperValues();
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.upper, upper[p.value]);
}

}  // namespace config
