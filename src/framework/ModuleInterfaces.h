#pragma once
// The module's binary interface: the host binds to these operations by
// position, as an MSVC-built x86 host does. Slot 0 of every interface is a
// single deleting destructor taking a flags word (bit 0: free the memory),
// so no interface here has a C++ virtual destructor (g++ would emit two
// slots). Members use thiscall, the i686 default.
#include <cstdint>

#include "CorvidRemoteModule.h"

class IModule {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual int GetTitle(wchar_t* buffer, int capacity) = 0;
    virtual int GetIdentifier(wchar_t* buffer, int capacity) = 0;
    virtual int GetDescription(wchar_t* buffer, int capacity) = 0;
    virtual int GetDescriptionHeader(wchar_t* buffer, int capacity) = 0;
    virtual int GetModuleType() = 0;
    virtual bool Reserved1() = 0;
    virtual bool Reserved2() = 0;
    virtual int GetState() = 0;
    virtual void SetState(int state) = 0;
    virtual int GetRefCount() = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;

protected:
    ~IModule() = default;
};

class IResultModule : public IModule {
public:
    virtual double GetResultLevel(int index) = 0;
    virtual int GetResultText(wchar_t* buffer, int capacity, int index) = 0;
    virtual int GetResultDescription(wchar_t* buffer, int capacity, int index) = 0;
    virtual int GetResultDetails(wchar_t* buffer, int capacity, int index) = 0;
    virtual int GetSubResultsAsJSON(wchar_t* buffer, int capacity, int index) = 0;

protected:
    ~IResultModule() = default;
};

class IProgressModule : public IResultModule {
public:
    virtual void SetProgressCallback(CorvidProgressCallback callback, void* userData) = 0;
    virtual int GetProgressInfoText(wchar_t* buffer, int capacity) = 0;
    virtual void ResetProgress() = 0;

protected:
    ~IProgressModule() = default;
};

class ICheckModule : public IProgressModule {
public:
    virtual int GetCheckButtonTitle(wchar_t* buffer, int capacity) = 0;
    virtual int GetCheckInfoText(wchar_t* buffer, int capacity) = 0;
    virtual void ExecuteCheck(const wchar_t* target, int targetLength, int parameter) = 0;

protected:
    ~ICheckModule() = default;
};

class IResolveModule : public ICheckModule {
public:
    virtual int GetResolveButtonTitle(wchar_t* buffer, int capacity) = 0;
    virtual void ExecuteResolve(int parameter) = 0;
    virtual bool GetResolveFlag() = 0;
    virtual std::uint64_t GetResolveValue() = 0;

protected:
    ~IResolveModule() = default;
};

class IUndoResolveModule : public IResolveModule {
public:
    virtual void UndoResolve(std::int64_t value) = 0;
    virtual int GetUndoInfoText(wchar_t* buffer, int capacity) = 0;

protected:
    ~IUndoResolveModule() = default;
};

// An object the agent holder owns: slot 0 destroys it, slot 3 closes it.
class IHeldItem {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual void ItemReserved1() = 0;
    virtual void ItemReserved2() = 0;
    virtual void Close() = 0;

protected:
    ~IHeldItem() = default;
};

class IVigiloHolder {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual int GetItemCount() = 0;
    virtual IHeldItem* GetItem(int index) = 0;
    virtual void ClearItems() = 0;

protected:
    ~IVigiloHolder() = default;
};

// Marker base handed to worker threads; turned back into the module with a
// checked cast.
class ThreadParam {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;

protected:
    ~ThreadParam() = default;
};

// Slot numbers must not move: hosts call them by index.
static_assert(CORVID_SLOT_UndoResolve == 28 && CORVID_SLOT_SetAuxValue == 37);
