// Thread registration, thread-local slots and the worker-thread exception
// filter.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "ExceptionHandler32.h"
#include "Internal.h"
#include "win/StructuredGuard.h"

namespace {

constexpr DWORD kFirstKey = 1;
// Keys index the slot table directly, so it has 17 entries and entry 0 is never handed out.
constexpr DWORD kLastKey = 16;
// What the users store in the slots of these keys: the worker object and
// the address of its phase marker.
constexpr DWORD kWorkerKey = CrashHandlerWorkerKey;
constexpr DWORD kPhaseKey = CrashHandlerPhaseKey;

// Guards keySlots and lastCrash. registeredSlot is read without it, because it is set only while
// the library loads.
CRITICAL_SECTION stateLock;
DWORD keySlots[kLastKey + 1];
DWORD registeredSlot = TLS_OUT_OF_INDEXES;  // marks threads that called SetTerminateExceptionHandler
// Starts zeroed; a count of 0 means that no exception has been recorded yet.
CrashHandlerRecord lastCrash;

// Only looks up and never allocates. The key must already be within 1 to 16, as it is not checked
// here.
DWORD SlotOfKey(DWORD key)
{
    EnterCriticalSection(&stateLock);
    DWORD slot = keySlots[key];
    LeaveCriticalSection(&stateLock);
    return slot;
}

// Reads the calling thread's value, so the filter has to run on the thread that crashed. Null
// means that the key has no slot or that this thread stored nothing.
void* SlotValue(DWORD key)
{
    DWORD slot = SlotOfKey(key);
    return slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
}

}  // namespace

extern "C" {

void WINAPI SetTerminateExceptionHandler(void)
{
    // The value only has to differ from null, which is what a thread that never called this reads.
    if (registeredSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(registeredSlot, reinterpret_cast<void*>(1));
}

DWORD WINAPI GetGlobalTlsIndex(DWORD key)
{
    if (key < kFirstKey || key > kLastKey)
        return TLS_OUT_OF_INDEXES;
    // Held across both the test and the allocation, so two threads asking first for the same key
    // get one slot. A failed allocation leaves the entry as it was, and the next request tries
    // again.
    EnterCriticalSection(&stateLock);
    if (keySlots[key] == TLS_OUT_OF_INDEXES)
        keySlots[key] = TlsAlloc();
    DWORD slot = keySlots[key];
    LeaveCriticalSection(&stateLock);
    return slot;
}

BOOL WINAPI GetLastCrashRecord(CrashHandlerRecord* record)
{
    // The caller fills in the size beforehand; on a mismatch its buffer is left untouched.
    if (!record || record->size != sizeof(CrashHandlerRecord))
        return FALSE;
    EnterCriticalSection(&stateLock);
    BOOL found = lastCrash.count > 0;
    if (found)
        *record = lastCrash;
    LeaveCriticalSection(&stateLock);
    return found;
}

LONG WINAPI CrashHandlerFilter(EXCEPTION_POINTERS* info, const char* threadName)
{
    if (!info || !info->ExceptionRecord)
        return EXCEPTION_CONTINUE_SEARCH;
    // The thread's error code belongs to whoever handles the exception.
    DWORD savedError = GetLastError();

    // Filled locally without the lock and published in one copy below, so readers never see a
    // half-written record. Zeroing leaves the name empty if none can be copied.
    CrashHandlerRecord record{};
    record.size = sizeof record;
    record.code = info->ExceptionRecord->ExceptionCode;
    record.flags = info->ExceptionRecord->ExceptionFlags;
    record.address = info->ExceptionRecord->ExceptionAddress;
    record.threadId = GetCurrentThreadId();
    record.phase = -1;
    record.registered = registeredSlot != TLS_OUT_OF_INDEXES && TlsGetValue(registeredSlot) != nullptr;
    record.worker = SlotValue(kWorkerKey);
    // Name and phase marker come from the caller: a bad pointer must not
    // turn one crash into two.
    win::SehGuardAll([&] {
        if (threadName)
            lstrcpynA(record.threadName, threadName, sizeof record.threadName);
    });
    // Guarded apart from the name, so a bad name pointer does not cost the phase, which stays -1
    // if its own read faults.
    win::SehGuardAll([&] {
        if (auto* phase = static_cast<const volatile LONG*>(SlotValue(kPhaseKey)))
            record.phase = *phase;
    });

    EnterCriticalSection(&stateLock);
    // Counted under the lock: two threads crashing together after a count of 4 get 5 and 6.
    record.count = lastCrash.count + 1;
    lastCrash = record;
    LeaveCriticalSection(&stateLock);

    wchar_t name[256] = L"";
    MultiByteToWideChar(CP_ACP, 0, record.threadName, -1, name, 256);
    name[255] = L'\0';
    wchar_t text[512];
    _snwprintf(text, 511, L"Exception 0x%08lX at 0x%p in thread \"%s\" (id %lu, phase %ld)",
               static_cast<unsigned long>(record.code), record.address, name,
               static_cast<unsigned long>(record.threadId), static_cast<long>(record.phase));
    // _snwprintf writes no terminator when it cuts the text, hence the limit of 511 and this one.
    text[511] = L'\0';
    // Called after the lock is released, because writing the log can wait seconds for another
    // process.
    crashhandler::WriteLogMessage(crashhandler::kCrashSeverity, text);

    SetLastError(savedError);
    return EXCEPTION_EXECUTE_HANDLER;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        InitializeCriticalSection(&stateLock);
        // Zero is a valid slot index, so the zeroed table must be marked empty before use.
        for (DWORD& slot : keySlots)
            slot = TLS_OUT_OF_INDEXES;
        registeredSlot = TlsAlloc();
        // Sets up only the log's lock; the folder search and file access wait for the first use,
        // outside DllMain.
        crashhandler::InitLog();
        break;
    case DLL_PROCESS_DETACH:
        // At process exit other threads are gone mid-flight: leave it all to
        // the system.
        if (reserved)
            break;
        crashhandler::ShutdownLog();
        // Frees the slots only. What threads stored in them belongs to those threads.
        for (DWORD slot : keySlots) {
            if (slot != TLS_OUT_OF_INDEXES)
                TlsFree(slot);
        }
        if (registeredSlot != TLS_OUT_OF_INDEXES)
            TlsFree(registeredSlot);
        DeleteCriticalSection(&stateLock);
        break;
    default:
        break;
    }
    return TRUE;
}

}  // extern "C"
