/* Drives the module as a host written in C does: exports by name and by
 * ordinal, operations by vtable index with thiscall pointers. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "CorvidRemoteModule.h"

static int passed, failed;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (cond) {                                                   \
            ++passed;                                                 \
        } else {                                                      \
            ++failed;                                                 \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                             \
    } while (0)

typedef void* (CORVID_THISCALL* DestroyOp)(void* self, unsigned flags);
typedef int (CORVID_THISCALL* IntOp)(void* self);
typedef CorvidBool (CORVID_THISCALL* BoolOp)(void* self);
typedef void (CORVID_THISCALL* VoidOp)(void* self);
typedef void (CORVID_THISCALL* SetIntOp)(void* self, int value);
typedef int (CORVID_THISCALL* TextOp)(void* self, wchar_t* buffer, int capacity);
typedef int (CORVID_THISCALL* IndexedTextOp)(void* self, wchar_t* buffer, int capacity, int index);
typedef double (CORVID_THISCALL* LevelOp)(void* self, int index);
typedef uint64_t (CORVID_THISCALL* U64Op)(void* self);
typedef double (CORVID_THISCALL* PercentOp)(void* self);

static void* Slot(CorvidModule* module, int index)
{
    void** table = *(void***)module;
    return table[index];
}

static const char* const exportNames[15] = {
    "CreateInstanceOfModule", "DestroyInstanceOfModule", "GetTitleOfModule", "GetIdentifierOfModule",
    "GetDescriptionOfModule", "GetModuleTypeOfModule", "GetResultLevelOfModule", "GetResultTextOfModule",
    "GetSubResultsAsJSONOfModule", "SetProgressCallbackOfModule", "GetCheckBtnTitleOfModule",
    "ExecuteCheckOfModule", "GetResolveBtnTitleOfModule", "ExecuteResolveOfModule", "GetSwitchStateOfModule"};

int main(void)
{
    HMODULE library = LoadLibraryW(L"CorvidRemoteModule.dll");
    CHECK(library != NULL);
    if (library == NULL)
        return 1;

    for (int i = 0; i < 15; ++i) {
        FARPROC byName = GetProcAddress(library, exportNames[i]);
        FARPROC byOrdinal = GetProcAddress(library, (LPCSTR)(ULONG_PTR)(i + 1));
        CHECK(byName != NULL);
        CHECK(byName == byOrdinal);
    }

    CorvidCreateInstanceFn create = (CorvidCreateInstanceFn)GetProcAddress(library, (LPCSTR)1);
    CorvidDestroyInstanceFn destroy = (CorvidDestroyInstanceFn)GetProcAddress(library, (LPCSTR)2);
    CorvidGetTextFn getIdentifier = (CorvidGetTextFn)GetProcAddress(library, (LPCSTR)4);
    CorvidGetModuleTypeFn getType = (CorvidGetModuleTypeFn)GetProcAddress(library, (LPCSTR)6);
    CorvidGetResultLevelFn getLevel = (CorvidGetResultLevelFn)GetProcAddress(library, (LPCSTR)7);
    CorvidGetTextFn getSubResults = (CorvidGetTextFn)GetProcAddress(library, (LPCSTR)9);

    CorvidModule* module = create();
    CHECK(module != NULL);
    if (module == NULL)
        return 1;

    /* Through the exports. */
    wchar_t text[64];
    CHECK(getIdentifier(module, text, 64) == 19);
    CHECK(wcscmp(text, L"CorvidRemoteModule") == 0);
    CHECK(getType(module) == 783);
    CHECK(getLevel(module) == 0.0);
    CHECK(getSubResults(module, text, 64) == 2);
    CHECK(wcscmp(text, L"[]") == 0);

    /* Through the vtable, by index. */
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetModuleType))(module) == 783);
    CHECK(((BoolOp)Slot(module, CORVID_SLOT_Reserved1))(module) == 1);
    CHECK(((BoolOp)Slot(module, CORVID_SLOT_Reserved2))(module) == 1);
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetState))(module) == 0);
    CHECK(((LevelOp)Slot(module, CORVID_SLOT_GetResultLevel))(module, -1) == 0.0);
    CHECK(((BoolOp)Slot(module, CORVID_SLOT_GetResolveFlag))(module) == 0);
    CHECK(((U64Op)Slot(module, CORVID_SLOT_GetResolveValue))(module) == 0);
    CHECK(((PercentOp)Slot(module, CORVID_SLOT_GetProgressPercent))(module) == 0.0);
    memset(text, 0x55, sizeof text);
    CHECK(((TextOp)Slot(module, CORVID_SLOT_GetIdentifier))(module, text, 64) == 19);
    CHECK(wcscmp(text, L"CorvidRemoteModule") == 0);
    CHECK(((IndexedTextOp)Slot(module, CORVID_SLOT_GetResultText))(module, NULL, 0, -1) == 1);
    CHECK(((IndexedTextOp)Slot(module, CORVID_SLOT_GetSubResultsAsJSON))(module, NULL, 0, -1) == 3);
    CHECK(((TextOp)Slot(module, CORVID_SLOT_GetProgressInfoText))(module, NULL, 0) == 1);

    ((SetIntOp)Slot(module, CORVID_SLOT_SetState))(module, 42);
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetState))(module) == 42);

    /* Framework group: SetAborted(true) outside a local check gives state 4
     * and shows 100 percent. */
    ((void (CORVID_THISCALL*)(void*, CorvidBool))Slot(module, CORVID_SLOT_SetAborted))(module, 1);
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetState))(module) == 4);
    CHECK(((PercentOp)Slot(module, CORVID_SLOT_GetProgressPercent))(module) == 100.0);
    ((SetIntOp)Slot(module, CORVID_SLOT_SetAuxValue))(module, 7);
    ((VoidOp)Slot(module, CORVID_SLOT_Reserved3))(module);

    /* Reference count: slots 10 to 12, and the destroy rule of export 2. */
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetRefCount))(module) == 0);
    ((VoidOp)Slot(module, CORVID_SLOT_AddRef))(module);
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetRefCount))(module) == 1);
    destroy(module); /* the host's extra reference keeps it alive */
    CHECK(((IntOp)Slot(module, CORVID_SLOT_GetRefCount))(module) == 0);
    CHECK(getType(module) == 783);
    destroy(module);
    destroy(NULL);

    /* Slot 0 with the free flag deletes a second instance directly. */
    CorvidModule* second = create();
    CHECK(second != NULL);
    if (second != NULL)
        ((DestroyOp)Slot(second, CORVID_SLOT_Destroy))(second, 1);

    CHECK(FreeLibrary(library));
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
