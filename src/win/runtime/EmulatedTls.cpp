// Thread-local variables of GCC's emulated scheme (the runtime's exception
// state and any thread_local), for a DLL that must give its TLS slot back
// when it unloads. The runtime's own version keeps the slot for ever, so each
// load and unload of a DLL cost the process one of its ~1,000 slots. Linking
// this file into a DLL replaces that version: the same entry points, one
// slot per DLL, taken on first use and freed with the DLL's static objects.
// A thread's first throw needs its exception state here: when the heap has
// nothing left, a static reserve stands in, so that the throw becomes a
// bad_alloc the caller can catch instead of ending the process.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

// The compiler's description of one variable (layout fixed by GCC).
struct EmulatedVariable {
    unsigned int size;
    unsigned int align;
    union {
        uintptr_t offset;  // 1-based index into a thread's table, 0 until first use
        void* ptr;
    } loc;
    void* templ;  // initial value, or null for zero
};

// The C runtime runs these at thread exit (mingw-w64's TLS callback).
int __mingwthr_key_dtor(DWORD key, void (*dtor)(void*));
int __mingwthr_remove_key_dtor(DWORD key);

}  // extern "C"

namespace {

// The reserve: fixed blocks in the DLL's image, enough for a thread's table
// of up to 15 variables and for each small value, for dozens of threads.
constexpr size_t kReserveBlock = 64;
constexpr size_t kReserveBlocks = 128;
alignas(16) unsigned char reserve[kReserveBlocks][kReserveBlock];
volatile LONG reserveTaken[kReserveBlocks];

void* TakeReserve(size_t size)
{
    if (size > kReserveBlock)
        return nullptr;
    for (size_t i = 0; i < kReserveBlocks; ++i) {
        if (InterlockedCompareExchange(&reserveTaken[i], 1, 0) == 0)
            return reserve[i];
    }
    return nullptr;
}

void* Allocate(size_t size)
{
    void* block = std::malloc(size);
    return block ? block : TakeReserve(size);
}

void Release(void* block)
{
    const auto address = reinterpret_cast<uintptr_t>(block);
    const auto first = reinterpret_cast<uintptr_t>(&reserve[0][0]);
    if (address >= first && address < first + sizeof(reserve)) {
        InterlockedExchange(&reserveTaken[(address - first) / kReserveBlock], 0);
        return;
    }
    std::free(block);
}

// Nothing can go on without the value: the process ends, as the runtime's
// version would, but only once both the heap and the reserve are spent.
[[noreturn]] void OutOfStorage()
{
    std::abort();
}

// One thread's values: word 0 holds the capacity, word i the value of the
// variable with offset i.
using Table = void*;

uintptr_t Capacity(const Table* table)
{
    return table ? reinterpret_cast<uintptr_t>(table[0]) : 0;
}

volatile LONG tlsSlot = static_cast<LONG>(TLS_OUT_OF_INDEXES);
volatile LONG variableCount = 0;

void FreeTable(void* raw)
{
    auto* table = static_cast<Table*>(raw);
    if (!table)
        return;
    for (uintptr_t i = 1; i <= Capacity(table); ++i)
        if (table[i])
            Release(static_cast<void**>(table[i])[-1]);
    Release(table);
}

void ThreadEnded(void* raw)
{
    FreeTable(raw);
    const DWORD slot = static_cast<DWORD>(tlsSlot);
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, nullptr);
}

DWORD Slot()
{
    DWORD slot = static_cast<DWORD>(tlsSlot);
    if (slot != TLS_OUT_OF_INDEXES)
        return slot;
    const DWORD fresh = TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES)
        OutOfStorage();
    const LONG won = InterlockedCompareExchange(&tlsSlot, static_cast<LONG>(fresh),
                                                static_cast<LONG>(TLS_OUT_OF_INDEXES));
    if (won != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        TlsFree(fresh);
        return static_cast<DWORD>(won);
    }
    __mingwthr_key_dtor(fresh, &ThreadEnded);
    return fresh;
}

void* NewValue(const EmulatedVariable* object)
{
    const size_t align = object->align > sizeof(void*) ? object->align : sizeof(void*);
    void* block = Allocate(object->size + align + sizeof(void*));
    if (!block)
        OutOfStorage();
    auto start = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
    start = (start + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    void* value = reinterpret_cast<void*>(start);
    static_cast<void**>(value)[-1] = block;
    if (object->templ)
        std::memcpy(value, object->templ, object->size);
    else
        std::memset(value, 0, object->size);
    return value;
}

// Gives the slot back when the DLL's static objects go, which is after
// everything else of the DLL has run: constructed first, destroyed last.
struct SlotOwner {
    ~SlotOwner()
    {
        const DWORD slot = static_cast<DWORD>(InterlockedExchange(&tlsSlot, static_cast<LONG>(TLS_OUT_OF_INDEXES)));
        if (slot == TLS_OUT_OF_INDEXES)
            return;
        __mingwthr_remove_key_dtor(slot);
        // Only the unloading thread's values can be reached; other threads'
        // tables are lost with the slot, as they would be with the runtime's.
        FreeTable(TlsGetValue(slot));
        TlsFree(slot);
    }
};
__attribute__((init_priority(101))) SlotOwner slotOwner;

}  // namespace

extern "C" void* __emutls_get_address(void* raw)
{
    auto* object = static_cast<EmulatedVariable*>(raw);
    uintptr_t offset = __atomic_load_n(&object->loc.offset, __ATOMIC_ACQUIRE);
    if (offset == 0) {
        const uintptr_t mine = static_cast<uintptr_t>(InterlockedIncrement(&variableCount));
        uintptr_t expected = 0;
        offset = __atomic_compare_exchange_n(&object->loc.offset, &expected, mine, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)
                     ? mine
                     : expected;
    }
    const DWORD slot = Slot();
    // Callers (the exception machinery among them) expect the thread's
    // last-error value untouched.
    const DWORD lastError = GetLastError();
    auto* table = static_cast<Table*>(TlsGetValue(slot));
    const uintptr_t capacity = Capacity(table);
    if (capacity < offset) {
        uintptr_t size = capacity * 2;
        if (size < offset + 8)
            size = offset + 8;
        auto* grown = static_cast<Table*>(Allocate((size + 1) * sizeof(void*)));
        if (!grown && offset <= kReserveBlock / sizeof(void*) - 1) {
            size = kReserveBlock / sizeof(void*) - 1;  // what a reserve block holds
            grown = static_cast<Table*>(TakeReserve((size + 1) * sizeof(void*)));
        }
        if (!grown)
            OutOfStorage();
        if (table)
            std::memcpy(grown + 1, table + 1, capacity * sizeof(void*));
        std::memset(grown + capacity + 1, 0, (size - capacity) * sizeof(void*));
        grown[0] = reinterpret_cast<void*>(size);
        Release(table);
        table = grown;
        TlsSetValue(slot, table);
    }
    void*& value = table[offset];
    if (!value)
        value = NewValue(object);
    SetLastError(lastError);
    return value;
}

extern "C" void __emutls_register_common(void* raw, unsigned int size, unsigned int align, void* templ)
{
    auto* object = static_cast<EmulatedVariable*>(raw);
    if (object->size < size) {
        object->size = size;
        object->templ = nullptr;
    }
    if (object->align < align)
        object->align = align;
    if (templ && size == object->size)
        object->templ = templ;
}
