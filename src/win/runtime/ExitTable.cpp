// The table of what runs when the DLL unloads (static objects' destructors,
// registered as they are built) is grown by the runtime with calloc and
// realloc: a registration that finds the heap empty is dropped without a
// word, and that object is never destroyed, its lock and memory lost at
// every unload. The runtime's table object is linked with those calls
// pointed here (see src/CMakeLists.txt): the table lives in a reserve in the
// image, and only a table grown past it comes from the heap.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// Far more entries than this DLL registers; the runtime starts with 32 and
// doubles.
alignas(16) char tableArena[4096];
volatile LONG tableArenaGiven = 0;

bool InArena(const void* block)
{
    const char* p = static_cast<const char*>(block);
    return p >= tableArena && p < tableArena + sizeof tableArena;
}

}  // namespace

extern "C" void* corvid_onexit_calloc(size_t count, size_t size) __asm__("_corvid_onexit_calloc");
extern "C" void* corvid_onexit_realloc(void* block, size_t size) __asm__("_corvid_onexit_realloc");
extern "C" void corvid_onexit_free(void* block) __asm__("_corvid_onexit_free");

extern "C" void* corvid_onexit_calloc(size_t count, size_t size)
{
    if (size != 0 && count <= sizeof tableArena / size && InterlockedExchange(&tableArenaGiven, 1) == 0) {
        std::memset(tableArena, 0, sizeof tableArena);
        return tableArena;
    }
    return calloc(count, size);
}

extern "C" void* corvid_onexit_realloc(void* block, size_t size)
{
    if (!InArena(block))
        return realloc(block, size);
    if (size <= sizeof tableArena)
        return block;
    void* grown = malloc(size);
    if (grown) {
        std::memcpy(grown, tableArena, sizeof tableArena);
        InterlockedExchange(&tableArenaGiven, 0);
    }
    return grown;
}

extern "C" void corvid_onexit_free(void* block)
{
    if (InArena(block)) {
        InterlockedExchange(&tableArenaGiven, 0);
        return;
    }
    free(block);
}
