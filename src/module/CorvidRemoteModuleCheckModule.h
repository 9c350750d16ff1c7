#pragma once
// The check module this library provides: its real work is done by the
// agent program; locally it only frames a bounded wait.
#include "framework/CheckModule.h"
#include "win/Unique.h"

// The module's second ThreadParam part, handed to its own worker threads.
// A distinct class, since a direct base that is also an indirect one could
// not be named.
class ModuleWorkerParam : public ThreadParam {
protected:
    ~ModuleWorkerParam() = default;
};

class CCorvidRemoteModuleCheckModule : public CCheckModule, public ModuleWorkerParam {
public:
    CCorvidRemoteModuleCheckModule();
    ~CCorvidRemoteModuleCheckModule() override;

    // Overrides slot 0 of both ThreadParam parts and of every other base.
    void* DeletingDestructor(unsigned int flags) override;

    void CheckInternal(int parameter) override;
    void ResolveInternal(int parameter) override;

    ThreadParam* WorkerParam() { return static_cast<ModuleWorkerParam*>(this); }

    static constexpr const wchar_t* kAbortEventName = L"CorvidRemoteModuleAbortEvent";

private:
    // Frames a wait of at most limitMs with progress 0 and 100, cut short by
    // the abort event.
    void RunBoundedWait(DWORD limitMs, const char* workerName);

    // Holds this instance's share of the module-wide resources: taken
    // before the texts are read, given back after the destructor's body.
    struct ResourcesShare {
        ResourcesShare();
        ~ResourcesShare();
        ResourcesShare(const ResourcesShare&) = delete;
        ResourcesShare& operator=(const ResourcesShare&) = delete;
    };
    ResourcesShare resources;
    win::UniqueHandle abortEvent;
};
