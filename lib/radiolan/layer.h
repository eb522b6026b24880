// Protocol layer stacks: a connection is a small stack of layer instances
// (connection layer on top, link layer below), each starting with the same
// header and reached through the same nine operations.
//
// Ownership: every operation that takes a MsgBuf consumes it (frees it on
// every path) unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locks.h"
#include "pool.h"

namespace radiolan {

struct LayerInstance;

// Where a connection's frames go: the slot of its PPPoE session and the
// connection's offset in it. Every layer of a stack is given it when the
// stack is built.
struct LayerAddress {
    uint32_t port;
    uint8_t local;
};

// What a layer did with data from above (dataReq). The buffer is consumed
// whatever the result.
enum class RADIOLAN_NODISCARD TxResult : uint8_t {
    Sent,         // on its way (the link layer keeps it until it is acknowledged)
    Refused,      // not now: no link established, the window full, or no room for the header
    NoReference,  // the buffer has all the references it can have: none for the window
};

// What a layer did with a frame from below (dataInd, deliverUp). The buffer
// is consumed whatever the result; the last three are drops the adapter's
// counters count (CountLinkResult).
enum class RADIOLAN_NODISCARD RxResult : uint8_t {
    Accepted,       // taken, its information passed on if it had any
    Ignored,        // unnumbered, or not the answer a pending resume waits for
    Refused,        // the layer above had no room for its data
    NotParseable,   // too short for a link header
    BadNr,          // its N(R) acknowledges what was never sent
    OutOfSequence,  // an I-frame that is not the next one
};

struct LayerOps {
    LayerInstance* (*create)(uint32_t parameter, const LayerAddress& address);
    void (*destroy)(LayerInstance* self);
    TxResult (*dataReq)(LayerInstance* self, MsgBuf* b);    // data from above
    void (*sendDown)(LayerInstance* self, MsgBuf* b);       // a complete frame to the layer below
    RxResult (*dataInd)(LayerInstance* self, MsgBuf* b);    // a frame from below
    RxResult (*deliverUp)(LayerInstance* self, MsgBuf* b);  // data to the layer above
    void (*controlReq)(LayerInstance* self, uint16_t code, void* arg);
    void (*controlInd)(LayerInstance* self, uint16_t code, void* arg);
    // The receive buffers the layer has free for data from below: what
    // the link layer below asks before it takes an I-frame.
    int (*freeReceiveBuffers)(LayerInstance* self);
};

// Records in the pool are 4-byte aligned (a 4-byte header precedes every
// block), so records of the pool that hold pointers are packed to 4.
#pragma pack(push, 4)

// The header every layer instance starts with.
struct LayerInstance {
    LayerInstance* upper;  // null at the top
    LayerInstance* lower;  // null at the bottom
    const LayerOps* ops;
};

#pragma pack(pop)

// The layer record whose header is `self`: every layer record (ConCtx,
// LapLink) starts with its LayerInstance, which the assertion checks.
template <class T>
T* InstanceOf(LayerInstance* self) {
    static_assert(offsetof(T, layer) == 0, "a layer record starts with its LayerInstance");
    return reinterpret_cast<T*>(self);
}

struct LayerDescriptor {
    const LayerOps* ops;
    uint32_t parameter;
};

// Builds a stack from a list of descriptors, top first, ended by one with
// null ops: the instances are created bottom up, each with `address`, and
// linked. Null when any creation fails (what was built is destroyed again).
LayerInstance* LayerStackBuild(const LayerDescriptor* description, const LayerAddress& address);
// Destroys the lower instances first, then this one.
void LayerStackDestroy(LayerInstance* top);

// Control codes between the connection layer and the link layer.
constexpr uint16_t LAP_ESTABLISH_REQ = 0xE002;
constexpr uint16_t CONNECT_IND = 0xE003;
constexpr uint16_t DISCONNECT_IND = 0xE008;
constexpr uint16_t LAP_RX_READY_REQ = 0xE00A;
constexpr uint16_t LAP_TX_WINDOW_IND = 0xE00A;
constexpr uint16_t LAP_STATE_SET_REQ = 0xE00B;

}  // namespace radiolan
