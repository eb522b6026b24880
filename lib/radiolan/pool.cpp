// The fixed memory pool and message buffers.
#include "pool.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/lock.h"

namespace radiolan {

namespace {

// The header word splits into the mark in the top seven bits, the count of extra references in the
// next five and the size field in the low twenty; these masks and the shift pick the parts apart.
constexpr uint32_t kMarkMask = 0xFE000000u;
constexpr uint32_t kMark = 0xE6000000u;  // 0x73 << 25
constexpr uint32_t kRefShift = 20;
constexpr uint32_t kRefMask = 0x01F00000u;
constexpr uint32_t kSizeMask = 0x000FFFFFu;
// Five bits hold 0 to 31 extra references, so PoolAddRef refuses once the field has reached this.
constexpr uint32_t kMaxExtraRefs = 31;
// Ends the free list and is what BlockOf returns for a pointer that is not a held block; real
// offsets are always below the arena size, so the two cannot be confused.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Zero at load, never reset: blocks may be held across DectInit/DectDestroy.
alignas(16) uint8_t g_arena[kPoolArenaSize];
uint32_t g_freeHead = kNone;  // offset of the first free block
uint32_t g_top = 0;           // offset of the never-used space
// Blocks handed out and not yet freed, reported by PoolGetStats as blocksHeld.
uint32_t g_held = 0;
// Bytes of the arena held, and the most held at once: changed under g_lock,
// read by any thread without it.
std::atomic<uint32_t> g_heldBytes{0};
std::atomic<uint32_t> g_peakBytes{0};
plat::CriticalSection g_lock;

// A free block: offset of the next free block, then its own size.
struct FreeBlock {
    uint32_t next;
    uint32_t size;
};

FreeBlock* FreeAt(uint32_t off) {
    return reinterpret_cast<FreeBlock*>(g_arena + off);
}
uint32_t* HeaderAt(uint32_t off) {
    return reinterpret_cast<uint32_t*>(g_arena + off);
}

// A request of n bytes takes a 4-byte header plus n rounded up to a multiple of 4, and never less
// than 8 so that a freed block can hold a FreeBlock. For n = 10: (13 & ~3) + 4 = 16; for n = 3: 8.
// The formula matches PoolBlockBytes.
uint32_t BlockSizeFor(uint32_t n) {
    return n <= 4 ? 8 : ((n + 3) & ~3u) + 4;
}

// The inverse of the size field that Hand writes: a field of 2 gives 2 * 4 + 8 = 16 bytes.
uint32_t BlockSizeOf(uint32_t header) {
    return (header & kSizeMask) * 4 + 8;
}

// Offset of the block whose user address is p, or kNone when p is not one.
uint32_t BlockOf(const void* p) {
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(g_arena);
    // The user address must lie inside the arena, be 4-aligned and sit at least 4 bytes past the
    // start, because the header is just in front of it.
    if (addr < base + 4 || addr >= base + kPoolArenaSize || (addr - base) % 4 != 0) return kNone;
    uint32_t off = static_cast<uint32_t>(addr - base - 4);
    // A released block's header is overwritten, either zeroed or replaced by a free-list offset,
    // and neither carries the mark; offsets at or above g_top were never handed out. A double
    // release or a foreign pointer therefore yields kNone here.
    if (off >= g_top || (*HeaderAt(off) & kMarkMask) != kMark) return kNone;
    if (off + BlockSizeOf(*HeaderAt(off)) > g_top) return kNone;
    return off;
}

// Stamps the header with no extra references, counts the block and its bytes, raises the peak when
// needed and returns the address just past the header. It runs under g_lock, and every writer of
// the two atomics holds that lock, so the relaxed load-then-store loses no update.
void* Hand(uint32_t off, uint32_t size) {
    *HeaderAt(off) = kMark | ((size - 8) / 4);
    ++g_held;
    const uint32_t held = g_heldBytes.load(std::memory_order_relaxed) + size;
    g_heldBytes.store(held, std::memory_order_relaxed);
    if (held > g_peakBytes.load(std::memory_order_relaxed)) g_peakBytes.store(held, std::memory_order_relaxed);
    return g_arena + off + 4;
}

}  // namespace

void* PoolAlloc(uint32_t n) {
    // Checked before BlockSizeFor, so a huge n cannot wrap the rounding arithmetic.
    if (n > kPoolMaxBlock) return nullptr;
    uint32_t size = BlockSizeFor(n);
    if (size > kPoolMaxBlock) return nullptr;
    std::lock_guard guard(g_lock);

    // First fit over the address-ordered list. link points at the field that holds the current
    // offset, so a block can be unlinked in place.
    uint32_t* link = &g_freeHead;
    while (*link != kNone) {
        uint32_t off = *link;
        // An offset outside the arena or misaligned means the list is damaged; the request fails
        // rather than following it.
        if (off > kPoolArenaSize - sizeof(FreeBlock) || off % 4 != 0) return nullptr;  // corrupt list
        FreeBlock* fb = FreeAt(off);
        if (fb->size < 8 || off + fb->size > kPoolArenaSize) return nullptr;
        if (fb->size >= size) {
            uint32_t remain = fb->size - size;
            // A remainder under 8 bytes could not hold a FreeBlock, so the whole block is handed
            // out. Hand records its full size, so the caller may get a few bytes more than it
            // asked for.
            if (remain < 8) {
                *link = fb->next;
                return Hand(off, fb->size);
            }
            fb->size = remain;  // keep the lower part free, hand out the upper end
            // Example: a 64-byte free block at offset 100 and a 16-byte request leave 48 bytes
            // free at 100 and hand out offset 148. The list needs no relinking, because the free
            // part stays where it was.
            return Hand(off + remain, size);
        }
        link = &fb->next;
    }
    // Nothing in the free list fit, so the block comes from the never-used space at g_top; the
    // result is null when that space is too small.
    if (g_top > kPoolArenaSize || kPoolArenaSize - g_top < size) return nullptr;
    uint32_t off = g_top;
    g_top += size;
    return Hand(off, size);
}

PoolReleased PoolRelease(void* p) {
    // Null is accepted and reported as freed, with nothing done.
    if (p == nullptr) return PoolReleased::Freed;
    std::lock_guard guard(g_lock);
    uint32_t off = BlockOf(p);
    if (off == kNone) return PoolReleased::NotPoolBlock;
    uint32_t header = *HeaderAt(off);
    // While extra references remain, only one of them is dropped and the block stays held.
    if ((header & kRefMask) != 0) {
        *HeaderAt(off) = header - (1u << kRefShift);
        return PoolReleased::StillHeld;
    }
    uint32_t size = BlockSizeOf(header);
    *HeaderAt(off) = 0;  // a second release of this block is refused
    --g_held;
    g_heldBytes.store(g_heldBytes.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);

    // A block that ends exactly at g_top goes back to the never-used space and does not enter the
    // free list.
    if (off + size == g_top) {
        g_top = off;
        // The free block just below may now touch the top as well.
        uint32_t* link = &g_freeHead;
        while (*link != kNone && FreeAt(*link)->next != kNone) link = &FreeAt(*link)->next;
        // The list is in address order, so the walk above ends on the highest free block. If that
        // block ends at the new top, it is unlinked and the top drops again. Only this one block
        // is checked.
        if (*link != kNone && *link + FreeAt(*link)->size == g_top) {
            g_top = *link;
            *link = kNone;
        }
        return PoolReleased::Freed;
    }

    // Insert in address order, merging with the neighbours it touches.
    uint32_t* link = &g_freeHead;
    uint32_t prev = kNone;
    // Stops at the first free block above off. prev is then the free block just below, or kNone.
    while (*link != kNone && *link < off) {
        prev = *link;
        link = &FreeAt(*link)->next;
    }
    uint32_t next = *link;
    FreeBlock* fb = FreeAt(off);
    fb->size = size;
    fb->next = next;
    // The next free block starts where this one ends, so it is absorbed.
    if (next != kNone && off + size == next) {
        fb->size += FreeAt(next)->size;
        fb->next = FreeAt(next)->next;
    }
    // The free block below ends at off, so it takes in this block, which may already include its
    // upper neighbour, and off is never linked in. Example: free 0–16 and 32–48, releasing 16–32
    // gives one free block 0–48.
    if (prev != kNone && prev + FreeAt(prev)->size == off) {
        FreeAt(prev)->size += fb->size;
        FreeAt(prev)->next = fb->next;
    } else {
        *link = off;
    }
    return PoolReleased::Freed;
}

void PoolReleaseAll(void* p) {
    // Drops each extra reference and then the last one. The loop also stops on NotPoolBlock.
    while (PoolRelease(p) == PoolReleased::StillHeld) {
    }
}

void* PoolAddRef(void* p) {
    std::lock_guard guard(g_lock);
    uint32_t off = BlockOf(p);
    if (off == kNone) return nullptr;
    uint32_t header = *HeaderAt(off);
    if (((header & kRefMask) >> kRefShift) >= kMaxExtraRefs) return nullptr;
    *HeaderAt(off) = header + (1u << kRefShift);
    return p;
}

uint32_t PoolSize(const void* p) {
    std::lock_guard guard(g_lock);
    uint32_t off = BlockOf(p);
    // Returns the usable bytes, which are the block size minus the 4-byte header: 12 for the
    // 16-byte block of a 10-byte request.
    return off == kNone ? 0 : (*HeaderAt(off) & kSizeMask) * 4 + 4;
}

uint32_t PoolRefCount(const void* p) {
    std::lock_guard guard(g_lock);
    uint32_t off = BlockOf(p);
    // Holders are the first owner plus the extra references, so 1 to 32; the result is 0 for
    // anything that is not held.
    return off == kNone ? 0 : 1 + ((*HeaderAt(off) & kRefMask) >> kRefShift);
}

bool PoolOwns(const void* p) {
    std::lock_guard guard(g_lock);
    return BlockOf(p) != kNone;
}

uint32_t PoolOffset(const void* p) {
    // No user address can be at offset 0, since the first header sits there; that is why 0 can
    // mean none. The pointer is not checked against the arena.
    return p == nullptr ? 0 : static_cast<uint32_t>(static_cast<const uint8_t*>(p) - g_arena);
}

void* PoolPointer(uint32_t offset) {
    return offset == 0 ? nullptr : g_arena + offset;
}

PoolStats PoolGetStats() {
    std::lock_guard guard(g_lock);
    PoolStats s{g_held, g_top, 0, 0};
    // Free space above g_top is not part of freeBytes.
    for (uint32_t off = g_freeHead; off != kNone; off = FreeAt(off)->next) {
        ++s.freeBlocks;
        s.freeBytes += FreeAt(off)->size;
    }
    return s;
}

uint32_t PoolBytesInUse() {
    return g_heldBytes.load(std::memory_order_relaxed);
}

uint32_t PoolBytesPeak() {
    return g_peakBytes.load(std::memory_order_relaxed);
}

void PoolResetPeak() {
    std::lock_guard guard(g_lock);
    g_peakBytes.store(g_heldBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// --- Message buffers -----------------------------------------------------------

MsgBuf* MsgBufNew(uint16_t capacity) {
    // The 16-byte record and its data area share one pool block.
    auto* b = static_cast<MsgBuf*>(PoolAlloc(sizeof(MsgBuf) + capacity));
    if (b == nullptr) return nullptr;
    memset(b, 0, sizeof *b);
    // Data starts right after the record, so a new buffer has no room in front until
    // MsgBufReserveHead moves data forward.
    b->data = PoolOffset(b + 1);
    b->length = capacity;
    return b;
}

MsgBuf* MsgBufAddRef(MsgBuf* b) {
    return static_cast<MsgBuf*>(PoolAddRef(b));
}

uint8_t* MsgBufData(const MsgBuf* b) {
    return static_cast<uint8_t*>(PoolPointer(b->data));
}

uint8_t* MsgBufArea(const MsgBuf* b) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(b + 1));
}

uint16_t MsgBufCapacity(const MsgBuf* b) {
    // Capacity is derived from the block, so PoolAlloc's rounding shows here. MsgBufNew(10) asks
    // for 26 bytes and gets a 32-byte block, so the capacity is 28 - 16 = 12.
    return static_cast<uint16_t>(PoolSize(b) - sizeof(MsgBuf));
}

void MsgBufSetSapi(MsgBuf* b, uint8_t sapi) {
    // Only bits 2-3 of mark change; the kind bits and the rest are kept.
    b->mark = static_cast<uint8_t>((b->mark & ~0x0C) | ((sapi & 3) << 2));
}

uint8_t MsgBufSapi(const MsgBuf* b) {
    return (b->mark >> 2) & 3;
}

void MsgBufSetKind(MsgBuf* b, uint8_t kind) {
    b->mark = static_cast<uint8_t>((b->mark & ~0x70) | ((kind & 7) << 4));
}

uint8_t MsgBufKind(const MsgBuf* b) {
    return (b->mark >> 4) & 7;
}

// The n bytes passed over become the room that MsgBufPrepend later uses.
bool MsgBufReserveHead(MsgBuf* b, uint16_t n) {
    if (n > b->length) return false;
    b->data += n;
    b->length = static_cast<uint16_t>(b->length - n);
    return true;
}

uint8_t* MsgBufPrepend(MsgBuf* b, uint8_t n) {
    // front is how far data sits past the start of the area, which is the room left in front.
    uint32_t front = b->data - PoolOffset(MsgBufArea(b));
    uint32_t high = b->headroom >> 4;
    // The high nibble caps the bytes added in front at 15, so MsgBufNormalize can strip them
    // again.
    if (n > front || high + n > 15 || b->length + n > 0xFFFF) return nullptr;
    b->data -= n;
    b->length = static_cast<uint16_t>(b->length + n);
    b->headroom = static_cast<uint8_t>(((high + n) << 4) | (b->headroom & 0x0F));
    return MsgBufData(b);
}

uint8_t* MsgBufAppend(MsgBuf* b, uint8_t n) {
    // used covers everything from the start of the area to the end of the valid bytes.
    uint32_t used = b->data - PoolOffset(MsgBufArea(b)) + b->length;
    uint32_t low = b->headroom & 0x0F;
    if (used + n > MsgBufCapacity(b) || low + n > 15) return nullptr;
    uint8_t* tail = MsgBufData(b) + b->length;
    b->length = static_cast<uint16_t>(b->length + n);
    b->headroom = static_cast<uint8_t>((b->headroom & 0xF0) | (low + n));
    return tail;
}

void MsgBufNormalize(MsgBuf* b) {
    uint32_t high = b->headroom >> 4, low = b->headroom & 0x0F;
    b->data += high;
    // Length is clamped at zero. Example: 4 bytes added in front, 2 behind and length 30 give data
    // + 4 and length 24.
    b->length = static_cast<uint16_t>(b->length > high + low ? b->length - high - low : 0);
    b->headroom = 0;
}

}  // namespace radiolan
