/*
 * Host-side interface of a check module: the fifteen exports, the progress
 * callback and the order of the module object's virtual operations.
 * Usable from C and C++ (32-bit Windows).
 *
 * Texts use one buffer protocol: pass a UTF-16 buffer and its capacity in
 * characters. With no buffer or a capacity of 0 or below nothing is written
 * and the result is the text's length + 1. Otherwise
 * n = min(capacity - 1, length) characters and a terminator are written and
 * the result is n + 1 (equal to the capacity when the text was cut).
 * GetSubResultsAsJSONOfModule returns the full JSON length after a copy.
 *
 * Lifetime: CreateInstanceOfModule returns an object with a reference count
 * of 0. Each DestroyInstanceOfModule releases one reference and deletes the
 * object once the count drops below 0, so every extra AddRef (slot 11)
 * defers the deletion by one destroy.
 */
#ifndef CORVID_REMOTE_MODULE_H
#define CORVID_REMOTE_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
typedef bool CorvidBool;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
typedef _Bool CorvidBool;
#else
typedef unsigned char CorvidBool; /* C89: one byte, as bool */
#endif

#if defined(_MSC_VER)
#define CORVID_STDCALL __stdcall
#define CORVID_THISCALL __thiscall
#else
#define CORVID_STDCALL __attribute__((stdcall))
#define CORVID_THISCALL __attribute__((thiscall))
#endif

/* Opaque module object; its first word points to the table of operations. */
typedef struct CorvidModule CorvidModule;

/* Called from the module's own threads during a run. Return false to ask
 * the module to abort. text may be null (then textLength is 0). */
typedef CorvidBool(CORVID_STDCALL* CorvidProgressCallback)(void* userData, const double* percent,
                                                           const wchar_t* text, int textLength);

/* Export ordinals. */
enum CorvidExportOrdinal {
    CORVID_ORD_CreateInstanceOfModule = 1,
    CORVID_ORD_DestroyInstanceOfModule = 2,
    CORVID_ORD_GetTitleOfModule = 3,
    CORVID_ORD_GetIdentifierOfModule = 4,
    CORVID_ORD_GetDescriptionOfModule = 5,
    CORVID_ORD_GetModuleTypeOfModule = 6,
    CORVID_ORD_GetResultLevelOfModule = 7,
    CORVID_ORD_GetResultTextOfModule = 8,
    CORVID_ORD_GetSubResultsAsJSONOfModule = 9,
    CORVID_ORD_SetProgressCallbackOfModule = 10,
    CORVID_ORD_GetCheckBtnTitleOfModule = 11,
    CORVID_ORD_ExecuteCheckOfModule = 12,
    CORVID_ORD_GetResolveBtnTitleOfModule = 13,
    CORVID_ORD_ExecuteResolveOfModule = 14,
    CORVID_ORD_GetSwitchStateOfModule = 15
};

/* Export signatures (function pointer types for GetProcAddress). */
typedef CorvidModule*(CORVID_STDCALL* CorvidCreateInstanceFn)(void);
typedef void(CORVID_STDCALL* CorvidDestroyInstanceFn)(CorvidModule* module);
typedef int(CORVID_STDCALL* CorvidGetTextFn)(CorvidModule* module, wchar_t* buffer, int capacity);
typedef int(CORVID_STDCALL* CorvidGetModuleTypeFn)(CorvidModule* module);
typedef double(CORVID_STDCALL* CorvidGetResultLevelFn)(CorvidModule* module);
typedef void(CORVID_STDCALL* CorvidSetProgressCallbackFn)(CorvidModule* module, CorvidProgressCallback callback,
                                                          void* userData);
typedef void(CORVID_STDCALL* CorvidExecuteCheckFn)(CorvidModule* module, const wchar_t* target, int targetLength,
                                                   int parameter);
typedef void(CORVID_STDCALL* CorvidExecuteResolveFn)(CorvidModule* module, int parameter);
typedef int(CORVID_STDCALL* CorvidGetSwitchStateFn)(CorvidModule* module, const wchar_t* target, int targetLength,
                                                    int parameter);

/* The exports, for hosts that link the import library. */
CorvidModule* CORVID_STDCALL CreateInstanceOfModule(void);
void CORVID_STDCALL DestroyInstanceOfModule(CorvidModule* module);
int CORVID_STDCALL GetTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
int CORVID_STDCALL GetIdentifierOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
int CORVID_STDCALL GetDescriptionOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
int CORVID_STDCALL GetModuleTypeOfModule(CorvidModule* module);
double CORVID_STDCALL GetResultLevelOfModule(CorvidModule* module);
int CORVID_STDCALL GetResultTextOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
int CORVID_STDCALL GetSubResultsAsJSONOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
void CORVID_STDCALL SetProgressCallbackOfModule(CorvidModule* module, CorvidProgressCallback callback,
                                                void* userData);
int CORVID_STDCALL GetCheckBtnTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
void CORVID_STDCALL ExecuteCheckOfModule(CorvidModule* module, const wchar_t* target, int targetLength,
                                         int parameter);
int CORVID_STDCALL GetResolveBtnTitleOfModule(CorvidModule* module, wchar_t* buffer, int capacity);
void CORVID_STDCALL ExecuteResolveOfModule(CorvidModule* module, int parameter);
int CORVID_STDCALL GetSwitchStateOfModule(CorvidModule* module, const wchar_t* target, int targetLength,
                                          int parameter);

/* Positions of the module object's virtual operations (thiscall: the object
 * in ECX, the callee removes the other arguments). Slot 0 is a deleting
 * destructor taking a flags word (bit 0: free the memory). */
enum CorvidModuleSlot {
    CORVID_SLOT_Destroy = 0,          /* void* (unsigned flags) */
    CORVID_SLOT_GetTitle = 1,         /* int (wchar_t*, int) */
    CORVID_SLOT_GetIdentifier = 2,
    CORVID_SLOT_GetDescription = 3,
    CORVID_SLOT_GetDescriptionHeader = 4,
    CORVID_SLOT_GetModuleType = 5,    /* int () */
    CORVID_SLOT_Reserved1 = 6,        /* bool () */
    CORVID_SLOT_Reserved2 = 7,        /* bool () */
    CORVID_SLOT_GetState = 8,         /* int () */
    CORVID_SLOT_SetState = 9,         /* void (int) */
    CORVID_SLOT_GetRefCount = 10,     /* int () */
    CORVID_SLOT_AddRef = 11,          /* void () */
    CORVID_SLOT_Release = 12,         /* void () */
    CORVID_SLOT_GetResultLevel = 13,  /* double (int index) */
    CORVID_SLOT_GetResultText = 14,   /* int (wchar_t*, int, int index) */
    CORVID_SLOT_GetResultDescription = 15,
    CORVID_SLOT_GetResultDetails = 16,
    CORVID_SLOT_GetSubResultsAsJSON = 17,
    CORVID_SLOT_SetProgressCallback = 18, /* void (callback, void* userData) */
    CORVID_SLOT_GetProgressInfoText = 19, /* int (wchar_t*, int) */
    CORVID_SLOT_ResetProgress = 20,       /* void () */
    CORVID_SLOT_GetCheckButtonTitle = 21, /* int (wchar_t*, int) */
    CORVID_SLOT_GetCheckInfoText = 22,
    CORVID_SLOT_ExecuteCheck = 23,        /* void (const wchar_t*, int length, int parameter) */
    CORVID_SLOT_GetResolveButtonTitle = 24,
    CORVID_SLOT_ExecuteResolve = 25,      /* void (int parameter) */
    CORVID_SLOT_GetResolveFlag = 26,      /* bool () */
    CORVID_SLOT_GetResolveValue = 27,     /* unsigned 64-bit () */
    CORVID_SLOT_UndoResolve = 28,         /* void (signed 64-bit) */
    CORVID_SLOT_GetUndoInfoText = 29,     /* int (wchar_t*, int) */
    CORVID_SLOT_SetAborted = 30,          /* void (bool) */
    CORVID_SLOT_GetProgressPercent = 31,  /* double () */
    CORVID_SLOT_SetExpectedDuration = 32, /* void (unsigned ms, bool noGeneration) */
    CORVID_SLOT_CheckInternal = 33,       /* void (int parameter) */
    CORVID_SLOT_ResolveInternal = 34,     /* void (int parameter) */
    CORVID_SLOT_UpdateStatistics = 35,    /* void () */
    CORVID_SLOT_Reserved3 = 36,           /* void () */
    CORVID_SLOT_SetAuxValue = 37          /* void (int) */
};

#ifdef __cplusplus
}
#endif

#endif
