// Pointer rings and byte queues.
#include "queue.h"

#include <cstring>
#include <mutex>

namespace radiolan {

// --- PtrRing -------------------------------------------------------------------

PtrRing* PtrRingNew(uint16_t capacity) {
    // A zero capacity is refused here, which also keeps the modulo in put, get and peek from
    // dividing by zero.
    if (capacity == 0) return nullptr;
    // The ring is one pool block: the header up to `slots`, then one 32-bit pool offset per place.
    // It stores offsets rather than pointers.
    auto* ring =
        static_cast<PtrRing*>(PoolAlloc(static_cast<uint32_t>(offsetof(PtrRing, slots) + capacity * sizeof(uint32_t))));
    if (ring == nullptr) return nullptr;
    ring->capacity = ring->freePlaces = capacity;
    ring->readPos = ring->writePos = 0;
    return ring;
}

void PtrRingFree(PtrRing* ring) {
    PoolRelease(ring);
}

bool PtrRingPut(PtrRing* ring, void* p) {
    // Only pool-owned pointers can be stored, because each is kept as its pool offset and turned
    // back by PoolPointer on the way out.
    if (ring->freePlaces == 0 || !PoolOwns(p)) return false;
    ring->slots[ring->writePos] = PoolOffset(p);
    ring->writePos = static_cast<uint16_t>((ring->writePos + 1) % ring->capacity);
    --ring->freePlaces;
    return true;
}

void* PtrRingGet(PtrRing* ring) {
    // The ring is empty when every place is free. Empty and full are told apart by freePlaces, not
    // by comparing readPos with writePos.
    if (ring->freePlaces == ring->capacity) return nullptr;
    void* p = PoolPointer(ring->slots[ring->readPos]);
    ring->readPos = static_cast<uint16_t>((ring->readPos + 1) % ring->capacity);
    ++ring->freePlaces;
    return p;
}

void* PtrRingPeek(const PtrRing* ring, uint16_t i) {
    // Index 0 is the oldest entry, the one PtrRingGet would return next.
    if (i >= PtrRingCount(ring)) return nullptr;
    return PoolPointer(ring->slots[(ring->readPos + i) % ring->capacity]);
}

uint16_t PtrRingCount(const PtrRing* ring) {
    return static_cast<uint16_t>(ring->capacity - ring->freePlaces);
}

// --- ByteQueue -------------------------------------------------------------------

namespace {

MsgBuf* Next(const MsgBuf* b) {
    return static_cast<MsgBuf*>(PoolPointer(b->link));
}

// Bytes that still fit behind the valid data of a queue buffer of `size`
// bytes. Its data pointer may have moved forward after a partial read, and a
// buffer appended whole may be smaller than `size`: the room is bounded by
// both, never by size - length alone.
int32_t RoomBehind(const MsgBuf* b, int32_t size) {
    int32_t capacity = MsgBufCapacity(b);
    // Used bytes are counted from the start of the buffer's area. For example, with capacity 120,
    // a size of 100, data moved 30 bytes forward by a partial read and length 50, used is 80 and
    // the room is 20.
    int32_t used = static_cast<int32_t>(b->data - PoolOffset(MsgBufArea(b))) + b->length;
    return (size < capacity ? size : capacity) - used;
}

void LinkTail(ByteQueue* q, MsgBuf* b) {
    // A link of 0 ends the chain; Next then yields null.
    b->link = 0;
    if (q->tail != nullptr)
        q->tail->link = PoolOffset(b);
    else
        q->head = b;
    q->tail = b;
    ++q->count;
    q->bytes += b->length;
}

MsgBuf* UnlinkHead(ByteQueue* q) {
    MsgBuf* b = q->head;
    if (b == nullptr) return nullptr;
    q->head = Next(b);
    // Taking the last buffer also clears the tail, so the next LinkTail sets head again.
    if (q->head == nullptr) q->tail = nullptr;
    b->link = 0;
    --q->count;
    q->bytes -= b->length;
    return b;
}

}  // namespace

void ByteQueueInit(ByteQueue* q, int32_t maxBuffers, int32_t bufferSize, int32_t headroom) {
    std::lock_guard guard(q->lock);
    q->head = q->tail = nullptr;
    q->count = q->bytes = 0;
    q->maxBuffers = maxBuffers;
    q->bufferSize = bufferSize;
    q->maxBytes = maxBuffers * bufferSize;
    q->headroom = headroom;
}

void ByteQueueDestroy(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    while (MsgBuf* b = UnlinkHead(q)) MsgBufFree(b);
    // A write racing the destruction takes nothing.
    q->maxBuffers = q->maxBytes = 0;
}

int32_t ByteQueueWrite(ByteQueue* q, const void* bytes, int32_t n) {
    std::lock_guard guard(q->lock);
    // The write is cut to what the byte budget still allows, so a full queue returns 0.
    if (n > q->maxBytes - q->bytes) n = q->maxBytes - q->bytes;
    const auto* src = static_cast<const uint8_t*>(bytes);
    int32_t done = 0;
    while (done < n) {
        MsgBuf* t = q->tail;
        // With no tail, the room is 0, which forces a first buffer to be made.
        int32_t room = t != nullptr ? RoomBehind(t, q->bufferSize + q->headroom) : 0;
        if (room <= 0) {
            // When the buffer limit or the pool runs out, the write stops early and returns the
            // bytes it actually took.
            if (q->count >= q->maxBuffers) break;
            MsgBuf* b = MsgBufNew(static_cast<uint16_t>(q->headroom + q->bufferSize));
            if (b == nullptr) break;
            (void)MsgBufReserveHead(b, static_cast<uint16_t>(q->headroom));  // made with room for it
            b->length = 0;
            LinkTail(q, b);
            // This loops back to measure the room in the new tail.
            continue;
        }
        int32_t k = n - done < room ? n - done : room;
        memcpy(MsgBufData(t) + t->length, src + done, static_cast<size_t>(k));
        t->length = static_cast<uint16_t>(t->length + k);
        q->bytes += k;
        done += k;
    }
    return done;
}

int32_t ByteQueueRead(ByteQueue* q, void* out, int32_t n) {
    std::lock_guard guard(q->lock);
    auto* dst = static_cast<uint8_t*>(out);
    int32_t done = 0;
    while (done < n && q->head != nullptr) {
        MsgBuf* h = q->head;
        // A buffer read to its end is freed. A partial read instead moves its data pointer
        // forward, which RoomBehind accounts for.
        if (n - done >= h->length) {
            memcpy(dst + done, MsgBufData(h), h->length);
            done += h->length;
            MsgBufFree(UnlinkHead(q));
        } else {
            int32_t k = n - done;
            memcpy(dst + done, MsgBufData(h), static_cast<size_t>(k));
            h->data += static_cast<uint32_t>(k);
            h->length = static_cast<uint16_t>(h->length - k);
            q->bytes -= k;
            done += k;
        }
    }
    return done;
}

bool ByteQueueAppend(ByteQueue* q, MsgBuf* b) {
    {
        plat::Guard guard(q->lock);
        if (q->count < q->maxBuffers) {
            LinkTail(q, b);
            return true;
        }
    }
    // A refused buffer is freed all the same, so the queue always takes ownership of b.
    MsgBufFree(b);  // refused: freed outside the queue's lock
    return false;
}

void ByteQueuePushFront(ByteQueue* q, MsgBuf* b) {
    std::lock_guard guard(q->lock);
    // This adds to the front without checking maxBuffers, so count can go above it.
    b->link = PoolOffset(q->head);
    q->head = b;
    if (q->tail == nullptr) q->tail = b;
    ++q->count;
    q->bytes += b->length;
}

MsgBuf* ByteQueuePop(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    return UnlinkHead(q);
}

MsgBuf* ByteQueuePeek(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    return q->head;
}

void ByteQueueClear(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    while (MsgBuf* b = UnlinkHead(q)) MsgBufFree(b);
}

int32_t ByteQueueFreeBuffers(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    return q->maxBuffers - q->count;
}

int32_t ByteQueueFreeBytes(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    // A negative room is clamped to 0. The free figure is the unmade buffers times bufferSize,
    // plus the room left in the tail.
    int32_t tailRoom = q->tail != nullptr ? RoomBehind(q->tail, q->bufferSize + q->headroom) : 0;
    if (tailRoom < 0) tailRoom = 0;
    return (q->maxBuffers - q->count) * q->bufferSize + tailRoom;
}

int32_t ByteQueueBytes(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    return q->bytes;
}

int32_t ByteQueueCount(ByteQueue* q) {
    std::lock_guard guard(q->lock);
    return q->count;
}

}  // namespace radiolan
