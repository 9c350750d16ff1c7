// The KxString block pools, seen from inside: their sizes, growth by whole
// chunks, reuse, and the free lists after many threads used them.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "KxOSAL/KxString.h"
#include "sys/ModuleResources.h"
#include "osal/KxStringBlockPool.h"
#include "appframe/Exceptions.h"
#include "support/Thread.h"

using namespace KxOSAL;

namespace {

// The order matters: the tests pair these by index with the expected block sizes and with the live
// counts taken before the threads start.
const int kCapacities[] = {64, 128, 256, 512};

// Blocks handed out and not yet returned.
int Live(const KxStringBlockPool& pool)
{
    // Counting this way stays correct when a pool grows: 65 blocks taken from an empty pool give 2
    // * 64 - 63 = 65.
    return pool.ChunkCount() * KxStringBlockPool::BlocksPerChunk - pool.FreeCount();
}

TEST(StringPools, TheLibraryCreatesOnePoolPerClass)
{
    (void)sys::ResourcesLock();  // the library's objects are linked in
    // Each size is the capacity in two-byte wchar_t units plus 16 bytes, so 64 gives 64 * 2 + 16 =
    // 144.
    const int sizes[] = {144, 272, 528, 1040};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kCapacities[i]);
        KxStringBlockPool* pool = KxStringBlockPool::ForCapacity(kCapacities[i]);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->BlockSize(), sizes[i]);
        EXPECT_EQ(KxStringBlockPool::BlockSizeFor(kCapacities[i]), sizes[i]);
    }
    EXPECT_EQ(KxStringBlockPool::ForCapacity(1000), nullptr);
}

TEST(StringPools, GrowsByWholeChunksFirstBlockFirst)
{
    // A pool of the test's own starts with no chunks, so exact counts can be checked here; the
    // shared pools allow only differences.
    KxStringBlockPool pool(64, KxStringBlockPool::Standalone);
    EXPECT_EQ(pool.ChunkCount(), 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i)
        blocks.push_back(pool.Allocate());
    EXPECT_EQ(pool.ChunkCount(), 1);
    EXPECT_EQ(pool.FreeCount(), 0);
    // Within a fresh chunk the blocks come out in ascending address order, one block size apart.
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(static_cast<char*>(blocks[i]) - static_cast<char*>(blocks[i - 1]), 144) << i;
    blocks.push_back(pool.Allocate());
    EXPECT_EQ(pool.ChunkCount(), 2);
    EXPECT_EQ(pool.FreeCount(), 63);
    for (void* block : blocks)
        pool.Free(block);
    pool.Free(nullptr);
    EXPECT_EQ(pool.FreeCount(), 128);
    // A steady allocate/free cycle does not grow the pool.
    for (int i = 0; i < 10000; ++i)
        pool.Free(pool.Allocate());
    EXPECT_EQ(pool.ChunkCount(), 2);
    EXPECT_EQ(pool.FreeCount(), 128);
}

TEST(StringPools, StringsReturnTheirBlocks)
{
    (void)sys::ResourcesLock();
    for (int capacity : kCapacities) {
        SCOPED_TRACE(capacity);
        KxStringBlockPool& pool = *KxStringBlockPool::ForCapacity(capacity);
        // Other strings may already hold blocks of this shared pool, so the checks compare against
        // this baseline.
        const int before = Live(pool);
        const int chunks = pool.ChunkCount();
        {
            // The inner scope destroys all 100 strings before the live count is read again.
            std::vector<KxString> texts;
            for (int i = 0; i < 100; ++i)
                texts.emplace_back(L'x', capacity);
            EXPECT_EQ(Live(pool), before + 100);
        }
        EXPECT_EQ(Live(pool), before);
        // Taken once the 100 blocks are back on the free list, so the loop below, which holds one
        // string at a time, has no reason to add a chunk.
        const int grown = pool.ChunkCount();
        EXPECT_GE(grown, chunks);
        for (int i = 0; i < 1000; ++i) {
            KxString s(L'y', capacity);
            s += L"!";  // moves into the next class and back to the heap
        }
        EXPECT_EQ(pool.ChunkCount(), grown);
        EXPECT_EQ(Live(pool), before);
    }
}

TEST(StringPools, ThreadsHammeringEveryPoolLeaveEveryBlockFree)
{
    (void)sys::ResourcesLock();
    int before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = Live(*KxStringBlockPool::ForCapacity(kCapacities[i]));

    constexpr int kThreads = 8;
    // Each thread writes only its own element, and the totals are read after the joins, so no lock
    // is needed.
    int failures[kThreads] = {};
    std::vector<testsupport::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<KxString> kept;
            for (int i = 0; i < 4000; ++i) {
                // Lengths run from 1 to 600, covering every class and the sizes beyond 512. For t
                // = 1 and i = 20, 751 % 600 + 1 gives 152, which needs the 256 class.
                const int length = 1 + (i * 37 + t * 11) % 600;
                KxString s(static_cast<wchar_t>(L'a' + t), length);
                // Appending to the copy must leave the source alone; the length and last-character
                // checks below would show a change.
                KxString copy(s);
                copy += L'.';
                if (i % 7 == 0)
                    kept.push_back(copy);
                // Keeping the latest 40 copies makes blocks return long after they were taken,
                // interleaved with newer ones.
                if (kept.size() > 40)
                    kept.erase(kept.begin());
                if (s.GetLength() != length || copy.GetLength() != length + 1 || s[length - 1] != L'a' + t)
                    ++failures[t];
            }
            // Each thread writes its own letter, so a block handed to two threads at once could
            // show up here as a foreign character.
            for (const KxString& k : kept) {
                if (k[0] != L'a' + t || k[k.GetLength() - 1] != L'.')
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    for (int i = 0; i < 4; ++i) {
        KxStringBlockPool& pool = *KxStringBlockPool::ForCapacity(kCapacities[i]);
        // Live blocks are compared, not free ones, because the threads may have added chunks.
        EXPECT_EQ(Live(pool), before[i]) << kCapacities[i];
    }
}

TEST(StringPools, FailingSystemFormatterRaisesTheMemoryException)
{
    KxString s(L"kept");
    // A format ending in a lone "%" is rejected by the system formatter.
    EXPECT_THROW(s.FormatMessageW(L"abc%"), appframe::MemoryException);
    // The failed call must leave the string's earlier text in place.
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(s)), L"kept");
}

}  // namespace
