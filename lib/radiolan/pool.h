// The protocol library's memory: one fixed arena with
// reference-counted blocks, and the message buffers built on it.
//
// Every block starts with a header word: mark 0x73 in bits 25-31, the number
// of extra references (0 to 31) in bits 20-24 and (block size - 8) / 4 in
// bits 0-19. Free blocks form one list in address order (first fit); a top
// offset marks the never-used space behind the last block. Nothing here
// touches the general heap, so memory use is bounded and no frame costs a
// malloc.
//
// Ownership: a block's reference count always equals the number of holders;
// each holder releases once (PoolRelease / MsgBufFree). A function that takes
// a MsgBuf says whether it consumes the caller's reference or borrows it.
//
//   MsgBuf* b = MsgBufNew(64);                 // one reference, ours
//   if (b == nullptr) { LogMessage("<ERROR> ...Out of memory!\n"); return; }
//   (void)MsgBufReserveHead(b, 20);            // room for lower headers (a new buffer has it)
//   MsgBuf* kept = MsgBufAddRef(b);            // a second holder (a window)
//   SendDown(b);                               // consumes one reference
#pragma once

#include <cstddef>
#include <cstdint>

namespace radiolan {

// Sized for the worst case the library's queues allow: every one of the 255
// channels with both byte queues full, its link layer's window, its events
// and its connection, plus the receive path; chan.cpp works the figure out
// from those limits and checks that it fits with a quarter to spare.
constexpr uint32_t kPoolArenaSize = 10u << 20;  // 10 MiB
constexpr uint32_t kPoolMaxBlock = 0x400000;

// Bytes of the arena that a request of n bytes takes (header and rounding).
constexpr uint32_t PoolBlockBytes(uint32_t n) {
    return n <= 4 ? 8 : ((n + 3) & ~3u) + 4;
}

[[nodiscard]] void* PoolAlloc(uint32_t n);
// What PoolRelease did. A holder releases for the effect and rarely looks;
// the one that must know whether its reference was the last does.
enum class PoolReleased : uint8_t {
    Freed,         // the block is free again (also for null)
    StillHeld,     // one extra reference dropped; other holders remain
    NotPoolBlock,  // not a held block of the pool (released twice, or foreign): nothing done
};
PoolReleased PoolRelease(void* p);
void PoolReleaseAll(void* p);
// p, or null when p is not a pool block or already has 31 extra references.
[[nodiscard]] void* PoolAddRef(void* p);
uint32_t PoolSize(const void* p);
uint32_t PoolRefCount(const void* p);

// True when p is the address of a held block.
bool PoolOwns(const void* p);

// Arena offsets stand in for pointers inside pool records (0 = none).
uint32_t PoolOffset(const void* p);
void* PoolPointer(uint32_t offset);

// For tests and statistics: blocks held now, the top offset, free-list length.
struct PoolStats {
    uint32_t blocksHeld;
    uint32_t top;
    uint32_t freeBlocks;
    uint32_t freeBytes;
};
PoolStats PoolGetStats();

// Bytes of the arena held now and the most held at once (blocks with their
// headers); read without the pool's lock, for the counters. PoolResetPeak
// lowers the peak to what is held now (start-up).
uint32_t PoolBytesInUse();
uint32_t PoolBytesPeak();
void PoolResetPeak();

// --- Message buffers ---------------------------------------------------------

// The unit every layer passes on. Lives in one pool block of 20 + capacity
// bytes (this record is 16 of them); the data area follows it.
struct MsgBuf {
    uint32_t link;     // arena offset of the next buffer in a byte queue, 0 = none
    uint32_t data;     // arena offset of the first valid byte
    uint32_t session;  // PPPoE session slot the buffer belongs to
    uint16_t length;   // valid bytes from data
    uint8_t mark;      // bits 2-3 link-layer SAPI, bits 4-6 kind for the frame dispatcher
    uint8_t headroom;  // high nibble: bytes a lower layer put in front; low: behind
};
static_assert(sizeof(MsgBuf) == 16);

// A buffer of `capacity` bytes: data at the start of the area, length =
// capacity, other fields 0. Null when the pool is exhausted.
[[nodiscard]] MsgBuf* MsgBufNew(uint16_t capacity);
[[nodiscard]] MsgBuf* MsgBufAddRef(MsgBuf* b);
// Releases the caller's reference (PoolRelease).
inline void MsgBufFree(MsgBuf* b) {
    PoolRelease(b);
}

uint8_t* MsgBufData(const MsgBuf* b);
uint8_t* MsgBufArea(const MsgBuf* b);  // start of the data area
uint16_t MsgBufCapacity(const MsgBuf* b);

void MsgBufSetSapi(MsgBuf* b, uint8_t sapi);
uint8_t MsgBufSapi(const MsgBuf* b);
void MsgBufSetKind(MsgBuf* b, uint8_t kind);
uint8_t MsgBufKind(const MsgBuf* b);

// Moves data forward by n, leaving room in front for lower layers; false
// (nothing changed) when fewer than n bytes are valid.
[[nodiscard]] bool MsgBufReserveHead(MsgBuf* b, uint16_t n);
// A lower layer puts n bytes in front (returns the new first byte) or
// behind (returns the first appended byte); null, and nothing changed, when
// the room is not there or the nibble would pass 15.
uint8_t* MsgBufPrepend(MsgBuf* b, uint8_t n);
uint8_t* MsgBufAppend(MsgBuf* b, uint8_t n);
// Removes what lower layers added: data forward by the high nibble, length
// down by both nibbles, headroom cleared.
void MsgBufNormalize(MsgBuf* b);

}  // namespace radiolan
