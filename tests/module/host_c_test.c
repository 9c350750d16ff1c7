/* Drives the module as a host written in C does: exports by name and by
 * ordinal, every operation by its position in the table (thiscall), always
 * on a stack aligned to 4 but not to 8. */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "CorvidRemoteModule.h"
#include "MisalignedCall.h"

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

/* Every call into the module goes through the trampoline, so the module
 * always starts on a stack aligned to 4 but not to 8, as an MSVC host may
 * give it; in the test build a misaligned 8-byte access traps. */
static int misalignedEveryCall = 1;

static void NoteStack(void)
{
    if ((misalignedCallStack & 7) != 4)
        misalignedEveryCall = 0;
}

static void* Slot(CorvidModule* module, int index)
{
    void** table = *(void***)module;
    return table[index];
}

#define MAX_WORDS 8

static int Collect(uint32_t* words, int count, va_list list)
{
    for (int i = 0; i < count && i < MAX_WORDS; ++i)
        words[i] = va_arg(list, uint32_t);
    return count < MAX_WORDS ? count : MAX_WORDS;
}

/* Operation by position (thiscall): the words after the object. */
static uint32_t Op(CorvidModule* module, int slot, int count, ...)
{
    uint32_t words[MAX_WORDS];
    va_list list;
    va_start(list, count);
    count = Collect(words, count, list);
    va_end(list);
    uint32_t result = MisalignedCall(Slot(module, slot), module, words, count);
    NoteStack();
    return result;
}

static uint64_t Op64(CorvidModule* module, int slot)
{
    uint64_t result = MisalignedCall64(Slot(module, slot), module, NULL, 0);
    NoteStack();
    return result;
}

static double OpReal(CorvidModule* module, int slot, int count, ...)
{
    uint32_t words[MAX_WORDS];
    va_list list;
    va_start(list, count);
    count = Collect(words, count, list);
    va_end(list);
    double result = MisalignedCallReal(Slot(module, slot), module, words, count);
    NoteStack();
    return result;
}

/* Export by ordinal (stdcall): all words on the stack. */
static HMODULE library;

static uint32_t Export(int ordinal, int count, ...)
{
    uint32_t words[MAX_WORDS];
    va_list list;
    va_start(list, count);
    count = Collect(words, count, list);
    va_end(list);
    uint32_t result = MisalignedCall((void*)GetProcAddress(library, (LPCSTR)(ULONG_PTR)ordinal), NULL, words, count);
    NoteStack();
    return result;
}

static double ExportReal(int ordinal, CorvidModule* module)
{
    uint32_t word = (uint32_t)(uintptr_t)module;
    double result =
        MisalignedCallReal((void*)GetProcAddress(library, (LPCSTR)(ULONG_PTR)ordinal), NULL, &word, 1);
    NoteStack();
    return result;
}

#define W(value) ((uint32_t)(uintptr_t)(value))

/* A text operation keeps the buffer protocol: the length + 1 without a
 * buffer, the same (or the capacity when cut) with one, terminated. */
static void CheckTextSlot(CorvidModule* module, int slot, int indexed)
{
    wchar_t buffer[256];
    int needed = (int)(indexed ? Op(module, slot, 3, W(NULL), 0u, (uint32_t)-1) : Op(module, slot, 2, W(NULL), 0u));
    CHECK(needed >= 1);
    memset(buffer, 0x55, sizeof buffer);
    int written = (int)(indexed ? Op(module, slot, 3, W(buffer), 256u, (uint32_t)-1) : Op(module, slot, 2, W(buffer), 256u));
    CHECK(written == (needed < 256 ? needed : 256));
    CHECK(written >= 1 && buffer[written - 1] == L'\0');
}

static void CheckTextExport(int ordinal, CorvidModule* module)
{
    wchar_t buffer[256];
    int needed = (int)Export(ordinal, 3, W(module), W(NULL), 0u);
    CHECK(needed >= 1);
    memset(buffer, 0x55, sizeof buffer);
    int written = (int)Export(ordinal, 3, W(module), W(buffer), 256u);
    CHECK(written == (needed < 256 ? needed : 256));
    CHECK(written >= 1 && buffer[written - 1] == L'\0');
}

static volatile LONG progressCalls;
static volatile LONG progressAt100;
static int progressUser;

static CorvidBool CORVID_STDCALL OnProgress(void* user, const double* percent, const wchar_t* text, int textLength)
{
    if (user == &progressUser && percent != NULL) {
        InterlockedIncrement(&progressCalls);
        if (*percent == 100.0)
            InterlockedIncrement(&progressAt100);
    }
    return 1;
}

/* Two host threads share one object, as a host's UI and worker threads do. */
typedef struct {
    CorvidModule* module;
    int slot;
} Hammer;

static DWORD WINAPI HammerProc(void* raw)
{
    Hammer* hammer = (Hammer*)raw;
    for (int i = 0; i < 2000000; ++i)
        MisalignedCall(Slot(hammer->module, hammer->slot), hammer->module, NULL, 0);
    return 0;
}

static void HammerFromTwoThreads(CorvidModule* module, int slot)
{
    Hammer hammer = {module, slot};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = CreateThread(NULL, 0, HammerProc, &hammer, 0, NULL);
    CHECK(threads[0] != NULL && threads[1] != NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
}

static const char* const exportNames[15] = {
    "CreateInstanceOfModule", "DestroyInstanceOfModule", "GetTitleOfModule", "GetIdentifierOfModule",
    "GetDescriptionOfModule", "GetModuleTypeOfModule", "GetResultLevelOfModule", "GetResultTextOfModule",
    "GetSubResultsAsJSONOfModule", "SetProgressCallbackOfModule", "GetCheckBtnTitleOfModule",
    "ExecuteCheckOfModule", "GetResolveBtnTitleOfModule", "ExecuteResolveOfModule", "GetSwitchStateOfModule"};

int main(void)
{
    library = LoadLibraryW(L"CorvidRemoteModule.dll");
    CHECK(library != NULL);
    if (library == NULL)
        return 1;

    for (int i = 0; i < 15; ++i) {
        FARPROC byName = GetProcAddress(library, exportNames[i]);
        FARPROC byOrdinal = GetProcAddress(library, (LPCSTR)(ULONG_PTR)(i + 1));
        CHECK(byName != NULL);
        CHECK(byName == byOrdinal);
    }

    CorvidModule* module = (CorvidModule*)(uintptr_t)Export(CORVID_ORD_CreateInstanceOfModule, 0);
    CHECK(module != NULL);
    if (module == NULL)
        return 1;

    /* Through the exports. */
    wchar_t text[64];
    CHECK(Export(CORVID_ORD_GetIdentifierOfModule, 3, W(module), W(text), 64u) == 19);
    CHECK(wcscmp(text, L"CorvidRemoteModule") == 0);
    CHECK(Export(CORVID_ORD_GetModuleTypeOfModule, 1, W(module)) == 783);
    CHECK(ExportReal(CORVID_ORD_GetResultLevelOfModule, module) == 0.0);
    CHECK(Export(CORVID_ORD_GetSubResultsAsJSONOfModule, 3, W(module), W(text), 64u) == 2);
    CHECK(wcscmp(text, L"[]") == 0);
    CheckTextExport(CORVID_ORD_GetTitleOfModule, module);
    CheckTextExport(CORVID_ORD_GetDescriptionOfModule, module);
    CheckTextExport(CORVID_ORD_GetResultTextOfModule, module);
    CheckTextExport(CORVID_ORD_GetCheckBtnTitleOfModule, module);
    CheckTextExport(CORVID_ORD_GetResolveBtnTitleOfModule, module);

    /* A local check and resolve with a progress callback: the module's
     * progress code runs in the host's call and in the module's threads. */
    Export(CORVID_ORD_SetProgressCallbackOfModule, 3, W(module), W(OnProgress), W(&progressUser));
    Export(CORVID_ORD_ExecuteCheckOfModule, 4, W(module), W(NULL), 0u, 0u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 1);
    CHECK(progressCalls >= 2);
    CHECK(progressAt100 >= 1);
    CHECK(Export(CORVID_ORD_GetSubResultsAsJSONOfModule, 3, W(module), W(text), 64u) >= 2);
    CHECK(text[0] == L'[');
    Export(CORVID_ORD_ExecuteResolveOfModule, 2, W(module), 0u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 2);
    Export(CORVID_ORD_GetSwitchStateOfModule, 4, W(module), W(NULL), 0u, 0u);

    /* Through the table, by position: every slot but 0 here, slot 0 below. */
    CheckTextSlot(module, CORVID_SLOT_GetTitle, 0);
    memset(text, 0x55, sizeof text);
    CHECK(Op(module, CORVID_SLOT_GetIdentifier, 2, W(text), 64u) == 19);
    CHECK(wcscmp(text, L"CorvidRemoteModule") == 0);
    CheckTextSlot(module, CORVID_SLOT_GetDescription, 0);
    CheckTextSlot(module, CORVID_SLOT_GetDescriptionHeader, 0);
    CHECK(Op(module, CORVID_SLOT_GetModuleType, 0) == 783);
    CHECK((Op(module, CORVID_SLOT_Reserved1, 0) & 0xFF) == 1);
    CHECK((Op(module, CORVID_SLOT_Reserved2, 0) & 0xFF) == 1);
    Op(module, CORVID_SLOT_SetState, 1, 0u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 0);
    CHECK(OpReal(module, CORVID_SLOT_GetResultLevel, 1, (uint32_t)-1) >= 0.0);
    CheckTextSlot(module, CORVID_SLOT_GetResultText, 1);
    CheckTextSlot(module, CORVID_SLOT_GetResultDescription, 1);
    CheckTextSlot(module, CORVID_SLOT_GetResultDetails, 1);
    /* The JSON text answers with its full length after a copy. */
    CHECK(Op(module, CORVID_SLOT_GetSubResultsAsJSON, 3, W(NULL), 0u, (uint32_t)-1) == 3);
    memset(text, 0x55, sizeof text);
    CHECK(Op(module, CORVID_SLOT_GetSubResultsAsJSON, 3, W(text), 64u, (uint32_t)-1) == 2);
    CHECK(wcscmp(text, L"[]") == 0);
    CheckTextSlot(module, CORVID_SLOT_GetProgressInfoText, 0);
    CheckTextSlot(module, CORVID_SLOT_GetCheckButtonTitle, 0);
    CheckTextSlot(module, CORVID_SLOT_GetCheckInfoText, 0);
    CheckTextSlot(module, CORVID_SLOT_GetResolveButtonTitle, 0);
    CheckTextSlot(module, CORVID_SLOT_GetUndoInfoText, 0);
    CHECK((Op(module, CORVID_SLOT_GetResolveFlag, 0) & 0xFF) <= 1);
    Op64(module, CORVID_SLOT_GetResolveValue);

    progressCalls = 0;
    progressAt100 = 0;
    Op(module, CORVID_SLOT_SetProgressCallback, 2, W(OnProgress), W(&progressUser));
    Op(module, CORVID_SLOT_ExecuteCheck, 3, W(L"ignored"), 0u, 0u); /* length 0: no target */
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 1);
    CHECK(progressAt100 >= 1);
    CHECK(OpReal(module, CORVID_SLOT_GetProgressPercent, 0) == 100.0);
    Op(module, CORVID_SLOT_ResetProgress, 0);
    CHECK(OpReal(module, CORVID_SLOT_GetProgressPercent, 0) == 0.0);
    Op(module, CORVID_SLOT_ExecuteResolve, 1, 0u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 2);
    Op(module, CORVID_SLOT_UndoResolve, 2, 0u, 0u); /* 0: nothing to undo, nothing starts */
    Op(module, CORVID_SLOT_UndoResolve, 2, (uint32_t)-5, (uint32_t)-1);
    progressAt100 = 0;
    Op(module, CORVID_SLOT_SetExpectedDuration, 2, 200u, 0u);
    Op(module, CORVID_SLOT_CheckInternal, 1, 0u);
    CHECK(progressAt100 >= 1);
    progressAt100 = 0;
    Op(module, CORVID_SLOT_ResolveInternal, 1, 0u);
    CHECK(progressAt100 >= 1);
    Op(module, CORVID_SLOT_UpdateStatistics, 0);
    Op(module, CORVID_SLOT_SetProgressCallback, 2, W(NULL), W(NULL));

    Op(module, CORVID_SLOT_SetState, 1, 42u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 42);

    /* Framework group: SetAborted(true) outside a local check gives state 4
     * and shows 100 percent. */
    Op(module, CORVID_SLOT_SetAborted, 1, 1u);
    CHECK(Op(module, CORVID_SLOT_GetState, 0) == 4);
    CHECK(OpReal(module, CORVID_SLOT_GetProgressPercent, 0) == 100.0);
    Op(module, CORVID_SLOT_SetAuxValue, 1, 7u);
    Op(module, CORVID_SLOT_Reserved3, 0);

    /* Reference count: slots 10 to 12, and the destroy rule of export 2. */
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 0);
    Op(module, CORVID_SLOT_AddRef, 0);
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 1);
    Op(module, CORVID_SLOT_Release, 0);
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 0);
    Op(module, CORVID_SLOT_AddRef, 0);
    Export(CORVID_ORD_DestroyInstanceOfModule, 1, W(module)); /* the host's extra reference keeps it alive */
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 0);
    CHECK(Export(CORVID_ORD_GetModuleTypeOfModule, 1, W(module)) == 783);

    /* Two threads of the host count at once: no increment may be lost. */
    HammerFromTwoThreads(module, CORVID_SLOT_AddRef);
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 4000000);
    HammerFromTwoThreads(module, CORVID_SLOT_Release);
    CHECK(Op(module, CORVID_SLOT_GetRefCount, 0) == 0);

    Export(CORVID_ORD_DestroyInstanceOfModule, 1, W(module));
    Export(CORVID_ORD_DestroyInstanceOfModule, 1, W(NULL));

    /* Slot 0 with the free flag deletes a second instance directly. */
    CorvidModule* second = (CorvidModule*)(uintptr_t)Export(CORVID_ORD_CreateInstanceOfModule, 0);
    CHECK(second != NULL);
    if (second != NULL)
        Op(second, CORVID_SLOT_Destroy, 1, 1u);

    CHECK(misalignedEveryCall);
    CHECK(FreeLibrary(library));
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
