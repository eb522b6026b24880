// Pointer rings and byte queues on the memory pool.
//
// PtrRing: a fixed ring of pool pointers (the link layer's window of 4),
// itself one pool block. Used by the protocol thread only.
//
// ByteQueue: a list of message buffers holding a byte stream, with a lock of
// its own so that a client thread and the protocol thread can share it
// without the protocol lock. A channel has one per direction (48 buffers of
// 251 bytes).
//
//   ByteQueue q;
//   ByteQueueInit(&q, 48, 251);
//   int taken = ByteQueueWrite(&q, bytes, n);   // may take fewer than n
//   int got = ByteQueueRead(&q, out, sizeof out);
//   ByteQueueDestroy(&q);
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "pool.h"

namespace radiolan {

// --- PtrRing -----------------------------------------------------------------

struct PtrRing {
    uint16_t capacity;
    uint16_t freePlaces;
    uint16_t readPos;
    uint16_t writePos;
    uint32_t slots[1];  // `capacity` arena offsets of the stored pool objects
};

// A ring of `capacity` places in one pool block; null when the pool is out.
[[nodiscard]] PtrRing* PtrRingNew(uint16_t capacity);
void PtrRingFree(PtrRing* ring);
// Stores p (a pool object; the ring takes no reference of its own):
// false when the ring is full or p is not in the pool.
[[nodiscard]] bool PtrRingPut(PtrRing* ring, void* p);
[[nodiscard]] void* PtrRingGet(PtrRing* ring);       // oldest, removed; null when empty
void* PtrRingPeek(const PtrRing* ring, uint16_t i);  // i-th oldest; null past the end
uint16_t PtrRingCount(const PtrRing* ring);

// --- ByteQueue ---------------------------------------------------------------

struct ByteQueue {
    MsgBuf* head = nullptr;
    MsgBuf* tail = nullptr;
    std::atomic<int32_t> count{0};  // buffers held; read without the lock only as a hint
    int32_t bytes = 0;              // bytes held
    int32_t maxBuffers = 0;
    int32_t bufferSize = 0;
    int32_t maxBytes = 0;  // maxBuffers * bufferSize
    int32_t headroom = 0;  // bytes left free in front of each new buffer's data
    plat::CriticalSection lock;
};

// `headroom` bytes are kept free in front of the data of every buffer the
// queue makes, so that a buffer can later be handed down the layers as it is.
void ByteQueueInit(ByteQueue* q, int32_t maxBuffers, int32_t bufferSize, int32_t headroom = 0);
void ByteQueueDestroy(ByteQueue* q);  // frees every buffer; later writes take nothing

// Copies up to n bytes in (cut to the free space); returns the count taken.
int32_t ByteQueueWrite(ByteQueue* q, const void* bytes, int32_t n);
// Copies up to n bytes out, oldest first; returns the count read.
int32_t ByteQueueRead(ByteQueue* q, void* out, int32_t n);

// Consumes the caller's reference to b on every path: true queued, false
// when the queue holds its maximum of buffers (b is freed).
[[nodiscard]] bool ByteQueueAppend(ByteQueue* q, MsgBuf* b);
// Consumes the caller's reference; no limit (puts back what was taken).
void ByteQueuePushFront(ByteQueue* q, MsgBuf* b);
// The oldest buffer, whose reference passes to the caller; null when empty.
[[nodiscard]] MsgBuf* ByteQueuePop(ByteQueue* q);
// The oldest buffer, borrowed: valid while the queue keeps it.
MsgBuf* ByteQueuePeek(ByteQueue* q);
void ByteQueueClear(ByteQueue* q);

int32_t ByteQueueFreeBuffers(ByteQueue* q);
int32_t ByteQueueFreeBytes(ByteQueue* q);
int32_t ByteQueueBytes(ByteQueue* q);
int32_t ByteQueueCount(ByteQueue* q);
// True when the queue held no buffer a moment ago, without taking its lock:
// for a loop over many queues that acts only on the non-empty ones, where a
// writer wakes the loop after writing.
inline bool ByteQueueLooksEmpty(const ByteQueue* q) {
    return q->count.load(std::memory_order_relaxed) == 0;
}

}  // namespace radiolan
