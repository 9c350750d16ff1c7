#pragma once
// Fixed-size blocks for the short KxString buffers. One pool per capacity
// class (64, 128, 256, 512 code units); the library defines the four pools
// among its process-wide objects, and each registers itself for its class.
#include "KxOSAL/KxCriticalSection.h"

namespace KxOSAL {

class KxStringBlockPool {
public:
    enum { BlocksPerChunk = 64 };

    // The pool that serves KxString buffers of its class registers itself
    // for it; a standalone pool is only ever used directly.
    enum Role { ServesStrings, Standalone };

    explicit KxStringBlockPool(int capacity, Role role = ServesStrings);
    ~KxStringBlockPool();
    KxStringBlockPool(const KxStringBlockPool&) = delete;
    KxStringBlockPool& operator=(const KxStringBlockPool&) = delete;

    // Throws appframe::MemoryException when no chunk can be had.
    void* Allocate();
    // A null block is ignored.
    void Free(void* block);

    int BlockSize() const { return m_nBlockSize; }
    int ChunkCount() const;
    int FreeCount() const;

    // 12-byte header plus capacity + 1 code units, rounded up to 4.
    static int BlockSizeFor(int capacity);

    // Buffers of a pooled capacity come from here and go back here.
    // Before the pool exists and after it is gone the heap stands in; a
    // block that outlives its pool is not touched again.
    static void* AllocateBlock(int capacity);
    static void FreeBlock(void* block, int capacity);

    // The live pool of a capacity class, or null.
    static KxStringBlockPool* ForCapacity(int capacity);

private:
    struct Chunk {
        Chunk* next;
        int pad;
    };

    int m_nBlockSize;
    int m_nBlocksPerChunk;
    int m_nChunks;
    Chunk* m_pChunks;
    void* m_pFreeList;
    int m_nSlot;
    mutable KxCriticalSection m_lock;
};

}  // namespace KxOSAL
