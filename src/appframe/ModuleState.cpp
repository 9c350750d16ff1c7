#include "appframe/ModuleState.h"

namespace appframe {
namespace {

// Each thread's active state, in a TLS slot of this DLL's own: taken on
// first use and given back when the DLL unloads, so that loading and
// unloading it again and again costs the process no slots.
class ActiveState {
public:
    constexpr ActiveState() = default;
    ~ActiveState()
    {
        const LONG slot = InterlockedExchange(&slot_, kClosed);
        if (slot != kNoSlot)
            TlsFree(static_cast<DWORD>(slot));
    }
    ActiveState(const ActiveState&) = delete;
    ActiveState& operator=(const ActiveState&) = delete;

    const ModuleState* Get()
    {
        const DWORD slot = Slot();
        if (slot == TLS_OUT_OF_INDEXES)
            return nullptr;
        const DWORD lastError = GetLastError();  // TlsGetValue clears it
        const auto* state = static_cast<const ModuleState*>(TlsGetValue(slot));
        SetLastError(lastError);
        return state;
    }

    void Set(const ModuleState* state)
    {
        const DWORD slot = Slot();
        if (slot != TLS_OUT_OF_INDEXES)
            TlsSetValue(slot, const_cast<ModuleState*>(state));
    }

private:
    static constexpr LONG kNoSlot = static_cast<LONG>(TLS_OUT_OF_INDEXES);
    // After the unload's static destruction: no slot is taken any more.
    static constexpr LONG kClosed = kNoSlot - 1;

    DWORD Slot()
    {
        const LONG known = slot_;
        if (known == kClosed)
            return TLS_OUT_OF_INDEXES;
        if (known != kNoSlot)
            return static_cast<DWORD>(known);
        const DWORD fresh = TlsAlloc();
        if (fresh == TLS_OUT_OF_INDEXES)
            return fresh;  // no slot: the process state stays current
        const LONG won = InterlockedCompareExchange(&slot_, static_cast<LONG>(fresh), kNoSlot);
        if (won == kNoSlot)
            return fresh;
        TlsFree(fresh);
        return won == kClosed ? TLS_OUT_OF_INDEXES : static_cast<DWORD>(won);
    }

    volatile LONG slot_ = kNoSlot;
};

constinit ActiveState activeState;

const ModuleState& ProcessModuleState()
{
    static const ModuleState process{GetModuleHandleW(nullptr)};
    return process;
}
}  // namespace

ModuleState& LibraryModuleState()
{
    static ModuleState state;
    return state;
}

const ModuleState& CurrentModuleState()
{
    const ModuleState* active = activeState.Get();
    return active ? *active : ProcessModuleState();
}

HINSTANCE CurrentResourceInstance()
{
    return CurrentModuleState().instance;
}

ModuleStateGuard::ModuleStateGuard() : previous_(activeState.Get())
{
    activeState.Set(&LibraryModuleState());
}

ModuleStateGuard::~ModuleStateGuard()
{
    activeState.Set(previous_);
}

}  // namespace appframe
