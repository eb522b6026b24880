/*
 * Tests for the pool allocator and the structures built on it: message buffers with headroom, a
 * ring of pool pointers and a byte queue of message buffers. Each test allocates from one shared
 * arena and checks what PoolGetStats reports: the top of the used area, the free blocks below it
 * and the blocks held. Each test then releases everything, so the fixture can require the arena to
 * be back at its starting point.
 */
#include "pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "queue.h"

namespace {

using namespace radiolan;

// Every test leaves the pool as it found it: empty, top at the bottom.
class PoolTest : public testing::Test {
  protected:
    // The arena is shared across the process, so a block leaked by one test would show up here in
    // the next one.
    void SetUp() override { ASSERT_EQ(PoolGetStats().blocksHeld, 0u); }
    void TearDown() override {
        PoolStats s = PoolGetStats();
        EXPECT_EQ(s.blocksHeld, 0u) << "a block leaked";
        // A top of zero with no free blocks also shows that freed neighbours merged and fell back
        // into the top.
        EXPECT_EQ(s.top, 0u);
        EXPECT_EQ(s.freeBlocks, 0u);
    }
};

TEST_F(PoolTest, BlockSizesFollowTheRequest) {
    struct Case {
        uint32_t request, usable, blockSize;
    };
    // Requests are rounded up to a multiple of 4, with at least 4 usable bytes, and each block has
    // 4 more bytes than it can hold: 5 becomes 8 usable and a 12-byte block, and 267 becomes 268
    // and 272.
    const Case cases[] = {{0, 4, 8}, {1, 4, 8}, {4, 4, 8}, {5, 8, 12}, {8, 8, 12}, {251 + 16, 268, 272}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Measuring the rise of top works because each case frees its block, which lowers top
        // again before the next case.
        uint32_t topBefore = PoolGetStats().top;
        void* p = PoolAlloc(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PoolSize(p), c.usable);
        EXPECT_EQ(PoolGetStats().top - topBefore, c.blockSize);
        EXPECT_EQ(PoolRelease(p), PoolReleased::Freed);
    }
    EXPECT_EQ(PoolAlloc(kPoolMaxBlock + 1), nullptr);
    EXPECT_EQ(PoolAlloc(kPoolArenaSize), nullptr) << "larger than the arena";
}

TEST_F(PoolTest, ReferencesAreCountedAndForeignPointersRefused) {
    void* p = PoolAlloc(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PoolAddRef(p), p);
    EXPECT_EQ(PoolAddRef(p), p);
    EXPECT_EQ(PoolRefCount(p), 3u);
    EXPECT_EQ(PoolRelease(p), PoolReleased::StillHeld);
    EXPECT_EQ(PoolRelease(p), PoolReleased::StillHeld);
    EXPECT_EQ(PoolRelease(p), PoolReleased::Freed);
    EXPECT_EQ(PoolRelease(p), PoolReleased::NotPoolBlock) << "a second release of a freed block is refused";

    int local = 0;
    EXPECT_EQ(PoolRelease(&local), PoolReleased::NotPoolBlock);
    // A null pointer is reported as Freed, not as a foreign pointer.
    EXPECT_EQ(PoolRelease(nullptr), PoolReleased::Freed);
    EXPECT_EQ(PoolAddRef(&local), nullptr);
    EXPECT_EQ(PoolSize(&local), 0u);

    void* q = PoolAlloc(4);
    // The count starts at 1, so 31 more references reach the limit of 32 holders.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(PoolAddRef(q), q);
    EXPECT_EQ(PoolAddRef(q), nullptr) << "a 33rd holder";
    EXPECT_EQ(PoolRefCount(q), 32u);
    PoolReleaseAll(q);
    // After PoolReleaseAll the pointer no longer counts as a pool block, so its size reads 0.
    EXPECT_EQ(PoolSize(q), 0u);
}

TEST_F(PoolTest, FreeingTheLastBlockLowersTheTopAndNeighboursMerge) {
    // Each block takes 16 + 4 = 20 bytes, so four of them raise top to 80.
    void* a = PoolAlloc(16);  // 20-byte blocks
    void* b = PoolAlloc(16);
    void* c = PoolAlloc(16);
    void* d = PoolAlloc(16);
    ASSERT_EQ(PoolGetStats().top, 80u);

    PoolRelease(d);
    EXPECT_EQ(PoolGetStats().top, 60u) << "the newest block goes back to the top";
    EXPECT_EQ(PoolGetStats().freeBlocks, 0u);

    PoolRelease(a);
    // a covers bytes 0..20 and b covers 20..40, so they merge into one 40-byte free block.
    PoolRelease(b);  // touches a: one free block of 40
    PoolStats s = PoolGetStats();
    EXPECT_EQ(s.freeBlocks, 1u);
    EXPECT_EQ(s.freeBytes, 40u);

    // First fit: a smaller request takes the upper end of the free block.
    void* e = PoolAlloc(4);
    // An 8-byte block taken from the top of the 0..40 hole starts at 32, and its data starts after
    // the 4-byte header, at 36.
    EXPECT_EQ(PoolOffset(e), 32u + 4);
    EXPECT_EQ(PoolGetStats().freeBytes, 32u);
    PoolRelease(e);
    EXPECT_EQ(PoolGetStats().freeBlocks, 1u) << "merged back";

    // c covers 40..60 at the top. Freeing it lowers top to 40, where it meets the free block
    // 0..40, and that block is absorbed as well.
    PoolRelease(c);  // ends at the top: top falls to c, then to the free block below
    s = PoolGetStats();
    EXPECT_EQ(s.top, 0u);
    EXPECT_EQ(s.freeBlocks, 0u);
}

TEST_F(PoolTest, ExhaustionFailsCleanlyAndRecovers) {
    std::vector<void*> blocks;
    while (void* p = PoolAlloc(1020)) blocks.push_back(p);
    EXPECT_EQ(blocks.size(), kPoolArenaSize / 1024);
    EXPECT_EQ(PoolAlloc(1020), nullptr);
    PoolRelease(blocks[10]);
    void* again = PoolAlloc(1000);                             // the upper end of the hole left by block 10
    // The 1004-byte block leaves 20 bytes at the bottom of the 1024-byte hole. Its data starts 24
    // bytes into the hole, which is 20 past the old data pointer.
    EXPECT_EQ(again, static_cast<uint8_t*>(blocks[10]) + 20);  // a 1004-byte block
    EXPECT_EQ(PoolAlloc(1000), nullptr);
    // A 16-byte block would leave 4 bytes, too few to stand alone, so the whole 20 bytes are
    // handed out and the data lands where block 10's data was.
    void* rest = PoolAlloc(12);  // 16 of the 20 bytes below: the whole rest is handed out
    EXPECT_EQ(rest, blocks[10]);
    // The swap means each held block is released exactly once below.
    blocks[10] = again;
    blocks.push_back(rest);
    for (void* p : blocks) EXPECT_EQ(PoolRelease(p), PoolReleased::Freed);
}

TEST_F(PoolTest, MessageBufferHeadroomIsReservedPrependedAndNormalised) {
    MsgBuf* b = MsgBufNew(40);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(PoolGetStats().top, 20u + 40) << "one block of 20 + capacity bytes";
    EXPECT_EQ(MsgBufCapacity(b), 40);
    EXPECT_EQ(b->length, 40);
    EXPECT_EQ(MsgBufData(b), MsgBufArea(b));

    ASSERT_TRUE(MsgBufReserveHead(b, 8));
    b->length = 10;
    uint8_t* front = MsgBufPrepend(b, 3);
    ASSERT_NE(front, nullptr);
    // Reserving 8 bytes and then prepending 3 moves the data start to offset 5.
    EXPECT_EQ(front, MsgBufArea(b) + 5);
    EXPECT_EQ(MsgBufPrepend(b, 6), nullptr) << "only 5 bytes of room in front";
    ASSERT_NE(MsgBufAppend(b, 2), nullptr);
    EXPECT_EQ(b->headroom, 0x32);
    EXPECT_EQ(b->length, 15);

    MsgBufNormalize(b);
    // Normalising drops the 3 prepended and 2 appended bytes and puts the data back at the
    // reserved offset 8.
    EXPECT_EQ(b->length, 10);
    EXPECT_EQ(MsgBufData(b), MsgBufArea(b) + 8);
    EXPECT_EQ(b->headroom, 0);

    MsgBufSetSapi(b, 3);
    MsgBufSetKind(b, 5);
    EXPECT_EQ(MsgBufSapi(b), 3);
    EXPECT_EQ(MsgBufKind(b), 5);
    // The SAPI is stored from bit 2 of mark and the kind from bit 4.
    EXPECT_EQ(b->mark, (3 << 2) | (5 << 4));

    // The data starts at 8, so 32 bytes reach the end of the 40-byte area.
    b->length = 40 - 8;  // full to the end of the area
    EXPECT_EQ(MsgBufAppend(b, 1), nullptr) << "no room behind";
    MsgBuf* second = MsgBufAddRef(b);
    EXPECT_EQ(second, b);
    EXPECT_EQ(PoolRelease(b), PoolReleased::StillHeld);
    EXPECT_EQ(PoolRelease(b), PoolReleased::Freed);
}

TEST_F(PoolTest, PointerRingKeepsOrderAndRefusesWhenFull) {
    PtrRing* ring = PtrRingNew(4);
    ASSERT_NE(ring, nullptr);
    void* items[5];
    for (void*& p : items) p = PoolAlloc(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(PtrRingPut(ring, items[i]));
    EXPECT_FALSE(PtrRingPut(ring, items[4]));
    int local;
    // A peek index counts from the oldest item, and an index at or past the count yields null.
    EXPECT_EQ(PtrRingPeek(ring, 2), items[2]);
    EXPECT_EQ(PtrRingPeek(ring, 4), nullptr);
    EXPECT_EQ(PtrRingGet(ring), items[0]);
    // A pointer outside the pool is refused even though the ring has room.
    EXPECT_FALSE(PtrRingPut(ring, &local)) << "only pool objects";
    ASSERT_TRUE(PtrRingPut(ring, items[4]));  // wraps around
    for (int i = 1; i < 5; ++i) EXPECT_EQ(PtrRingGet(ring), items[i]);
    EXPECT_EQ(PtrRingGet(ring), nullptr);
    for (void* p : items) PoolRelease(p);
    PtrRingFree(ring);
}

TEST_F(PoolTest, ByteQueueSplitsWritesOverBuffersAndReadsAcrossThem) {
    ByteQueue q;
    ByteQueueInit(&q, 48, 251);
    std::vector<uint8_t> in(13000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);

    EXPECT_EQ(ByteQueueWrite(&q, in.data(), 300), 300);
    // The queue allows at most 48 buffers of 251 bytes, 12048 bytes in all. The first 300 bytes
    // fill one buffer and put 49 in a second, which leaves 202 bytes of room.
    EXPECT_EQ(ByteQueueCount(&q), 2);
    EXPECT_EQ(q.head->length, 251);
    EXPECT_EQ(q.tail->length, 49);
    EXPECT_EQ(ByteQueueFreeBytes(&q), 46 * 251 + 202);

    EXPECT_EQ(ByteQueueWrite(&q, in.data() + 300, 12700), 12048 - 300) << "cut to the free space";
    EXPECT_EQ(ByteQueueBytes(&q), 12048);
    EXPECT_EQ(ByteQueueFreeBytes(&q), 0);
    EXPECT_EQ(ByteQueueWrite(&q, in.data(), 1), 0);

    std::vector<uint8_t> out(13000);
    EXPECT_EQ(ByteQueueRead(&q, out.data(), 100), 100);  // part of the head
    EXPECT_EQ(ByteQueueRead(&q, out.data() + 100, 500), 500);
    // Reading 600 bytes empties two buffers and reads 98 bytes of a third, which stays as the
    // head.
    EXPECT_EQ(ByteQueueCount(&q), 46);
    // The partly read head keeps its place; a write goes behind the tail only.
    EXPECT_EQ(ByteQueueWrite(&q, in.data() + 12048, 600), 502);
    EXPECT_EQ(ByteQueueRead(&q, out.data() + 600, 13000), 12048 - 600 + 502);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 12048, in.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 12048, out.begin() + 12550, in.begin() + 12048));
    EXPECT_EQ(ByteQueueCount(&q), 0);
    ByteQueueDestroy(&q);
}

TEST_F(PoolTest, ByteQueueNeverWritesPastAPartlyReadOrSmallBuffer) {
    ByteQueue q;
    ByteQueueInit(&q, 4, 32);
    uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ByteQueueWrite(&q, bytes, 20), 20);
    uint8_t out[64];
    ASSERT_EQ(ByteQueueRead(&q, out, 15), 15);  // head (= tail) moved forward by 15
    // The tail's room is what is left behind its data: 12 bytes, not 32 - 5.
    EXPECT_EQ(ByteQueueFreeBytes(&q), 3 * 32 + 12);

    MsgBuf* small = MsgBufNew(8);  // appended whole, smaller than the queue's size
    ASSERT_NE(small, nullptr);
    small->length = 4;
    ASSERT_TRUE(ByteQueueAppend(&q, small));
    EXPECT_EQ(ByteQueueWrite(&q, bytes, 6), 6);
    // The appended buffer had 4 of its 8 bytes free: those take 4 of the 6 bytes and a new buffer
    // takes the other 2.
    EXPECT_EQ(small->length, 8) << "the small tail took what fits in it";
    EXPECT_EQ(q.tail->length, 2) << "and a new buffer the rest";
    EXPECT_EQ(ByteQueueCount(&q), 3);

    MsgBuf* extra = MsgBufNew(4);
    ASSERT_TRUE(ByteQueueAppend(&q, extra));
    MsgBuf* refused = MsgBufNew(4);
    EXPECT_FALSE(ByteQueueAppend(&q, refused)) << "four buffers at most";  // and freed it
    refused = MsgBufNew(4);
    // Pushing to the front is not limited by the queue's buffer count.
    ByteQueuePushFront(&q, refused);  // no limit
    EXPECT_EQ(ByteQueuePeek(&q), refused);
    EXPECT_EQ(ByteQueuePop(&q), refused);
    MsgBufFree(refused);
    ByteQueueClear(&q);
    EXPECT_EQ(ByteQueueBytes(&q), 0);
    ByteQueueDestroy(&q);
}

}  // namespace
