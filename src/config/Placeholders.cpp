/*
 * Fills branding placeholders in a text with values taken from the configuration files. The first
 * call of FillPlaceholders or ProsilverValue reads all values under a lock and later calls share
 * them, so a changed file shows only after the library is loaded anew. ProSilver has no key of its
 * own: it is a copy of one of the four Pro values, chosen by the codes in install.cfg.
 * FillPlaceholders then makes three passes over the text, one for each case form.
 */
#include "config/Placeholders.h"

#include <windows.h>

#include <array>
#include <memory>
#include <mutex>

#include "config/ConfigFiles.h"
#include "win/Text.h"
#include "win/Thread.h"

namespace config {

namespace {

// The enumerators index the arrays in Values, so ValueCount has to stay last. A new value needs a
// row in kPlaceholders and, unless it is derived like ProSilver, one in the table in Read.
enum Value { Company, CompanyFull, Pro1, Pro2, Pro3, Pro4, ProSilver, ProMobile, FunctionVigilo, ValueCount };

// The lower and capitalised forms both take the value as configured; only the upper form takes its
// upper-case copy. The closing percent sign belongs to each name, so "%company%" does not match
// inside "%companyfull%".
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

appframe::WideString ReadBranding(const appframe::WideString& productCfg, const wchar_t* key,
                                  const wchar_t* defaultValue)
{
    return appframe::WideString(
        static_cast<const wchar_t*>(ReadProfileString(L"install", key, defaultValue, KxString(productCfg.c_str()))));
}

appframe::WideString ReadInstall(const appframe::WideString& installCfg, const wchar_t* key)
{
    return appframe::WideString(
        static_cast<const wchar_t*>(ReadProfileString(L"install", key, L"", KxString(installCfg.c_str()))));
}

// The product's name by the edition and product codes of install.cfg.
Value ProsilverOf(const appframe::WideString& installCfg)
{
    const appframe::WideString product = ReadInstall(installCfg, L"trevaproduct");
    const appframe::WideString edition = ReadInstall(installCfg, L"Module");
    // The order of the tests decides when the codes disagree: edition "wb_wb" gives Pro1 even with
    // product "scour", and product "brisk" with edition "ward_wb" gives Pro2.
    if (win::EqualsNoCase(edition, L"wb_wb"))
        return Pro1;
    if (win::EqualsNoCase(product, L"brisk") || win::EqualsNoCase(edition, L"brisk_wb"))
        return Pro2;
    if (win::EqualsNoCase(product, L"scour") || win::EqualsNoCase(edition, L"scour_wb"))
        return Pro3;
    if (win::EqualsNoCase(product, L"ward") || win::EqualsNoCase(edition, L"ward_wb"))
        return Pro4;
    // Missing and unknown codes end here too.
    return Pro1;
}

appframe::WideString ToUpperText(appframe::WideString text)
{
    if (!text.empty())
        CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// Every value, read together at the first use and kept for the life of the
// library. The holder is made when the library loads, so that the first use
// needs no exit registration, which can fail when memory runs short.
class BrandingValues {
public:
    struct Values {
        std::array<appframe::WideString, ValueCount> plain;
        std::array<appframe::WideString, ValueCount> upper;
    };

    const Values& Get()
    {
        // Held during the reading as well, so that threads arriving together at the first use wait
        // for one read. If Read throws, values_ stays null and the next call tries again.
        std::lock_guard<win::Lock> hold(lock_);
        if (!values_)
            values_ = Read();
        // The reference is used after the lock is released. That holds because values_ is never
        // replaced once it is set.
        return *values_;
    }

private:
    static std::unique_ptr<Values> Read()
    {
        // Read whole before it is kept: a failure leaves nothing half-filled.
        auto values = std::make_unique<Values>();
        const appframe::WideString productCfg(static_cast<const wchar_t*>(GetProductCfgPath()));
        const appframe::WideString installCfg(static_cast<const wchar_t*>(GetInstallCfgPath()));
        // Each default applies by itself: a file that names only "company" leaves the other values
        // at their defaults.
        const struct {
            Value value;
            const wchar_t* key;
            const wchar_t* defaultValue;
        } read[] = {{Company, L"company", L"Trevamo"},         {CompanyFull, L"companyfull", L"Trevamo GmbH"},
                    {Pro1, L"pro1", L"Trevamo Workbench"},     {Pro2, L"pro2", L"Brisklane"},
                    {Pro3, L"pro3", L"Scourmate"},             {Pro4, L"pro4", L"Wardmate"},
                    {ProMobile, L"promobile", L"Scourmate Mobile"}, {FunctionVigilo, L"function_vigilo", L"Vigilo"}};
        for (const auto& r : read)
            values->plain[r.value] = ReadBranding(productCfg, r.key, r.defaultValue);
        // Has to follow the loop above, which fills the value copied here, and precede the one
        // below, which makes its upper-case form.
        values->plain[ProSilver] = values->plain[ProsilverOf(installCfg)];
        for (int i = 0; i < ValueCount; ++i)
            values->upper[i] = ToUpperText(values->plain[i]);
        return values;
    }

    win::Lock lock_;
    std::unique_ptr<Values> values_;
};

BrandingValues g_branding;

// Every occurrence, left to right; a value containing its own placeholder
// is not expanded again.
void ReplaceAll(appframe::WideString& text, const wchar_t* placeholder, const appframe::WideString& value)
{
    const size_t length = wcslen(placeholder);
    size_t at = 0;
    while ((at = text.find(placeholder, at, length)) != appframe::WideString::npos) {
        text.replace(at, length, value);
        // Goes on behind the inserted value; otherwise a value containing its own placeholder
        // would keep the loop running forever. With "%pro1%" found at 2 and a value of 9
        // characters, the search resumes at 11.
        at += value.size();
    }
}

}  // namespace

appframe::WideString ProsilverValue()
{
    return g_branding.Get().plain[ProSilver];
}

void FillPlaceholders(appframe::WideString& text)
{
    const BrandingValues::Values& values = g_branding.Get();
    // Rows run in table order, so a placeholder inside a value is filled only if its turn is still
    // to come: "%pro1%" within the company value is replaced, "%company%" within the pro1 value
    // stays.
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.lower, values.plain[p.value]);
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.capitalised, values.plain[p.value]);
    for (const Placeholder& p : kPlaceholders)
        ReplaceAll(text, p.upper, values.upper[p.value]);
}

}  // namespace config
