// The fifteen exports. Each forwards to one operation of the module object;
// no C++ exception may cross into the host, so each body is guarded and a
// failure becomes the export's neutral result.
#include <new>

#include "config/ServiceChannel.h"
#include "module/CorvidRemoteModuleCheckModule.h"
#include "appframe/ModuleState.h"
#include "win/DiagnosticLog.h"

#define CORVID_EXPORT extern "C" __stdcall

namespace {

CCheckModule* AsModule(CorvidModule* module)
{
    return reinterpret_cast<CCheckModule*>(module);
}

// exportName goes into the diagnostic log with what was caught.
template <class Result, class Body>
Result NoThrow(const wchar_t* exportName, Result fallback, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        win::LogCaught(exportName);
        return fallback;
    }
}

template <class Body>
void NoThrowVoid(const wchar_t* exportName, Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        win::LogCaught(exportName);
    }
}

// The caller's target replaces the channel name only when its length is
// above 0; the length does not limit how much of the text is taken.
appframe::WideString ResolveTarget(const wchar_t* target, int targetLength)
{
    if (target != nullptr && targetLength > 0)
        return appframe::WideString(target);
    // The configured channel by the suite's one rule (no value is the default
    // channel, as for the library and the agent); a value that is no plain
    // name is passed on as it is, so that the run logs why it goes nowhere.
    const KxOSAL::KxString configured = config::GetServiceChannelName();
    const std::wstring value(static_cast<const wchar_t*>(configured), configured.GetLength());
    const std::wstring channel = shared::SuiteChannelFor(value);
    return appframe::WideString(channel.empty() ? value.c_str() : channel.c_str());
}

}  // namespace

CORVID_EXPORT CorvidModule* CreateInstanceOfModule()
{
    return NoThrow<CorvidModule*>(L"CreateInstanceOfModule", nullptr, [] {
        appframe::ModuleStateGuard guard;
        CCheckModule* module = new (std::nothrow) CCorvidRemoteModuleCheckModule();
        return reinterpret_cast<CorvidModule*>(module);
    });
}

CORVID_EXPORT void DestroyInstanceOfModule(CorvidModule* module)
{
    if (module == nullptr)
        return;
    NoThrowVoid(L"DestroyInstanceOfModule", [&] {
        CCheckModule* self = AsModule(module);
        // Below zero: the count starts at 0 and every extra AddRef must
        // keep the object alive for one more destroy.
        if (self->ReleaseReference() < 0)
            self->DeletingDestructor(1);
    });
}

CORVID_EXPORT int GetTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetTitleOfModule", 0, [&] { return AsModule(module)->GetTitle(buffer, capacity); });
}

CORVID_EXPORT int GetIdentifierOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetIdentifierOfModule", 0, [&] { return AsModule(module)->GetIdentifier(buffer, capacity); });
}

CORVID_EXPORT int GetDescriptionOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetDescriptionOfModule", 0, [&] { return AsModule(module)->GetDescription(buffer, capacity); });
}

CORVID_EXPORT int GetModuleTypeOfModule(CorvidModule* module)
{
    return NoThrow(L"GetModuleTypeOfModule", 0, [&] { return AsModule(module)->GetModuleType(); });
}

CORVID_EXPORT double GetResultLevelOfModule(CorvidModule* module)
{
    return NoThrow(L"GetResultLevelOfModule", 0.0, [&] { return AsModule(module)->GetResultLevel(-1); });
}

CORVID_EXPORT int GetResultTextOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetResultTextOfModule", 0, [&] { return AsModule(module)->GetResultText(buffer, capacity, -1); });
}

CORVID_EXPORT int GetSubResultsAsJSONOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetSubResultsAsJSONOfModule", 0, [&] { return AsModule(module)->GetSubResultsAsJSON(buffer, capacity, -1); });
}

CORVID_EXPORT void SetProgressCallbackOfModule(CorvidModule* module, CorvidProgressCallback callback,
                                               void* userData)
{
    NoThrowVoid(L"SetProgressCallbackOfModule", [&] { AsModule(module)->SetProgressCallback(callback, userData); });
}

CORVID_EXPORT int GetCheckBtnTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetCheckBtnTitleOfModule", 0, [&] { return AsModule(module)->GetCheckButtonTitle(buffer, capacity); });
}

CORVID_EXPORT void ExecuteCheckOfModule(CorvidModule* module, const wchar_t* target, int targetLength,
                                        int parameter)
{
    NoThrowVoid(L"ExecuteCheckOfModule", [&] {
        appframe::ModuleStateGuard guard;
        appframe::WideString text;
        try {
            text = ResolveTarget(target, targetLength);
        } catch (...) {
            win::LogCaught(L"ExecuteCheckOfModule: reading the target");
            AsModule(module)->CheckNotRun();  // out of memory: the state says so
            return;
        }
        AsModule(module)->ExecuteCheck(text.c_str(), static_cast<int>(text.size()), parameter);
    });
}

CORVID_EXPORT int GetResolveBtnTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity)
{
    return NoThrow(L"GetResolveBtnTitleOfModule", 0, [&] { return AsModule(module)->GetResolveButtonTitle(buffer, capacity); });
}

CORVID_EXPORT void ExecuteResolveOfModule(CorvidModule* module, int parameter)
{
    NoThrowVoid(L"ExecuteResolveOfModule", [&] { AsModule(module)->ExecuteResolve(parameter); });
}

CORVID_EXPORT int GetSwitchStateOfModule(CorvidModule* module, const wchar_t* target, int targetLength,
                                         int parameter)
{
    return NoThrow(L"GetSwitchStateOfModule", 0, [&] {
        appframe::ModuleStateGuard guard;
        const appframe::WideString text = ResolveTarget(target, targetLength);
        return AsModule(module)->GetSwitchState(text.c_str(), static_cast<int>(text.size()), parameter);
    });
}
