/*
 * Serves string buffers from per-capacity pools that cut process-heap chunks into 64 equal blocks
 * and link the free ones through their own first bytes. A static table maps four capacities to
 * pools: constructing a pool claims its entry, destroying it marks the entry gone, and
 * AllocateBlock and FreeBlock consult the table to choose between pool and heap. Chunks return to
 * the heap only when their pool is destroyed.
 */
#include "osal/KxStringBlockPool.h"

#include <windows.h>

#include "appframe/Exceptions.h"
#include "win/AllocFailure.h"

namespace KxOSAL {
namespace {

// NotYet must stay the zero value, because the zero-initialised table relies on it. A null pool
// pointer alone could not tell a pool not yet built from one already destroyed.
enum class SlotState { NotYet, Live, Gone };

struct Slot {
    KxStringBlockPool* pool;
    SlotState state;
};

// Zero-initialised before any constructor runs, so the order of static
// construction between files does not matter.
Slot slots[4];

int SlotFor(int capacity)
{
    switch (capacity) {
    case 64: return 0;
    case 128: return 1;
    case 256: return 2;
    case 512: return 3;
    default: return -1;
    }
}

void* HeapBlock(size_t size)
{
    void* block = win::AllocationFails() ? nullptr : HeapAlloc(GetProcessHeap(), 0, size);
    if (!block)
        throw appframe::MemoryException();
    return block;
}

}  // namespace

int KxStringBlockPool::BlockSizeFor(int capacity)
{
    // For 64 code units: 12 + 2 * 65 = 142, rounded up to 144.
    return (12 + 2 * (capacity + 1) + 3) & ~3;
}

KxStringBlockPool::KxStringBlockPool(int capacity, Role role)
    : m_nBlockSize(BlockSizeFor(capacity)),
      m_nBlocksPerChunk(BlocksPerChunk),
      m_nChunks(0),
      m_pChunks(nullptr),
      m_pFreeList(nullptr),
      m_nSlot(role == ServesStrings ? SlotFor(capacity) : -1)
{
    if (m_nSlot >= 0)
        slots[m_nSlot] = {this, SlotState::Live};
}

KxStringBlockPool::~KxStringBlockPool()
{
    // A later pool of the same capacity may have taken the entry over; the pointer test then
    // leaves that one registered.
    if (m_nSlot >= 0 && slots[m_nSlot].pool == this)
        slots[m_nSlot] = {nullptr, SlotState::Gone};
    while (m_pChunks) {
        Chunk* next = m_pChunks->next;
        HeapFree(GetProcessHeap(), 0, m_pChunks);
        m_pChunks = next;
    }
}

void* KxStringBlockPool::Allocate()
{
    KxCriticalSectionLock lock(m_lock, 1);
    if (!m_pFreeList) {
        const size_t size = sizeof(Chunk) + static_cast<size_t>(m_nBlockSize) * m_nBlocksPerChunk;
        // HeapBlock throws before any member changes, so a failed allocation leaves the pool as it
        // was.
        Chunk* chunk = static_cast<Chunk*>(HeapBlock(size));
        chunk->next = m_pChunks;
        m_pChunks = chunk;
        ++m_nChunks;
        // Threaded from the last block down, so the first block leads.
        char* blocks = reinterpret_cast<char*>(chunk + 1);
        for (int i = m_nBlocksPerChunk - 1; i >= 0; --i) {
            void* block = blocks + static_cast<size_t>(i) * m_nBlockSize;
            *static_cast<void**>(block) = m_pFreeList;
            m_pFreeList = block;
        }
    }
    void* block = m_pFreeList;
    m_pFreeList = *static_cast<void**>(block);
    return block;
}

void KxStringBlockPool::Free(void* block)
{
    if (!block)
        return;
    KxCriticalSectionLock lock(m_lock, 1);
    *static_cast<void**>(block) = m_pFreeList;
    // The block now leads the list, so the next Allocate hands it out first.
    m_pFreeList = block;
}

int KxStringBlockPool::ChunkCount() const
{
    KxCriticalSectionLock lock(m_lock, 1);
    return m_nChunks;
}

int KxStringBlockPool::FreeCount() const
{
    KxCriticalSectionLock lock(m_lock, 1);
    int count = 0;
    for (void* block = m_pFreeList; block; block = *static_cast<void**>(block))
        ++count;
    return count;
}

KxStringBlockPool* KxStringBlockPool::ForCapacity(int capacity)
{
    const int slot = SlotFor(capacity);
    return slot >= 0 ? slots[slot].pool : nullptr;
}

void* KxStringBlockPool::AllocateBlock(int capacity)
{
    if (KxStringBlockPool* pool = ForCapacity(capacity))
        return pool->Allocate();
    return HeapBlock(static_cast<size_t>(BlockSizeFor(capacity)));
}

void KxStringBlockPool::FreeBlock(void* block, int capacity)
{
    // The capacity must be the one given to AllocateBlock, as the block itself is not inspected to
    // find its pool.
    const int slot = SlotFor(capacity);
    if (!block || slot < 0)
        return;
    switch (slots[slot].state) {
    case SlotState::Live:
        // A heap block taken before the pool existed is adopted here.
        slots[slot].pool->Free(block);
        break;
    case SlotState::NotYet:
        // No pool has registered for this capacity yet, so AllocateBlock can only have taken the
        // block from the heap.
        HeapFree(GetProcessHeap(), 0, block);
        break;
    case SlotState::Gone:
        // Its chunk, or the heap block, may already be released: leave it.
        break;
    }
}

}  // namespace KxOSAL
