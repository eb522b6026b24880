// Two link-layer instances, one in each role, joined by a simulated link
// without loss: frames per second and CPU time per frame through the whole
// send path (link layer, connection transmit, PPPoE frame building, a
// virtual adapter) and receive path (link layer, delivery up).
//
//   bench_lap_link [data frames] [payload bytes]
//
// Virtual time drives the timers; when both sides wait for the delayed
// acknowledgement the clock jumps, so the figures count work, not waiting.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "eth.h"
#include "lap.h"
#include "pppoe.h"
#include "timer.h"

namespace {

using namespace radiolan;

struct Wire {
    std::deque<std::vector<uint8_t>> frames;
    long count = 0;
    static int Send(void* ctx, const uint8_t* frame, int length) {
        auto* w = static_cast<Wire*>(ctx);
        w->frames.emplace_back(frame + kPppoeHeader, frame + length);
        ++w->count;
        return length;
    }
};

struct Upper {
    LayerInstance layer{};
    long bytes = 0, frames = 0;
    static RxResult DataInd(LayerInstance* self, MsgBuf* b) {
        auto* u = reinterpret_cast<Upper*>(self);
        u->bytes += b->length;
        ++u->frames;
        MsgBufFree(b);
        return RxResult::Accepted;
    }
    static void ControlInd(LayerInstance*, uint16_t, void*) {}
    static int FreeReceiveBuffers(LayerInstance*) { return 48; }
    static constexpr LayerOps kOps = {nullptr, nullptr, nullptr,    nullptr,           DataInd,
                                      nullptr, nullptr, ControlInd, FreeReceiveBuffers};
    Upper() { layer.ops = &kOps; }
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Carry(Wire& wire, LapLink* to, uint32_t session) {
    while (!wire.frames.empty()) {
        std::vector<uint8_t>& f = wire.frames.front();
        MsgBuf* b = MsgBufNew(static_cast<uint16_t>(f.size() - 1));
        memcpy(MsgBufData(b), f.data() + 1, f.size() - 1);
        b->session = session;
        (void)LapReceive(to, b);  // the figure counts what arrives, not why a frame was dropped
        wire.frames.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    long want = argc > 1 ? atol(argv[1]) : 200000;
    int payload = argc > 2 ? atoi(argv[2]) : 200;
    const uint8_t macA[6] = {2, 0, 0, 0, 0, 0xA}, macB[6] = {2, 0, 0, 0, 0, 0xB};
    Wire toB, toA;
    if (!PppoeInit(0)) return 1;
    EthOpenVirtual("simA", macA, Wire::Send, &toB);
    EthOpenVirtual("simB", macB, Wire::Send, &toA);
    PppoeSessionCreate(macB, 1)->adapter = 0;
    PppoeSessionCreate(macA, 2)->adapter = 1;
    Upper upA, upB;
    LapLink* a = LapCreate(0);
    LapLink* b = LapCreate(1);
    a->layer.upper = &upA.layer;
    b->layer.upper = &upB.layer;
    a->port = 0;
    b->port = 1;
    SchedulerAdvance(0);
    LapControl(a, LAP_ESTABLISH_REQ, nullptr);
    Carry(toB, b, 1);
    Carry(toA, a, 0);

    std::vector<uint8_t> data(static_cast<size_t>(payload), 0x5A);
    long virtualMs = 0;
    double cpu0 = CpuSeconds();
    long wire0 = toA.count + toB.count;
    while (upB.frames < want) {
        bool sent = false;
        for (;;) {
            MsgBuf* m = MsgBufNew(static_cast<uint16_t>(kLapHeadroom + payload));
            (void)MsgBufReserveHead(m, kLapHeadroom);
            memcpy(MsgBufData(m), data.data(), data.size());
            if (LapSendData(a, m) != TxResult::Sent) break;
            sent = true;
        }
        Carry(toB, b, 1);
        Carry(toA, a, 0);
        if (!sent) {  // window full: let the acknowledgement delay run out
            SchedulerAdvance(kLapAckDelayMs);
            virtualMs += kLapAckDelayMs;
            Carry(toA, a, 0);
        }
    }
    double cpu = CpuSeconds() - cpu0;
    long frames = toA.count + toB.count - wire0;
    printf("data frames %ld of %d bytes, frames on the wire %ld (acknowledgements included)\n", upB.frames, payload,
           frames);
    printf("CPU %.3f s: %.0f frames/s, %.2f us of CPU per frame, %.1f MB/s of payload\n", cpu,
           static_cast<double>(frames) / cpu, cpu * 1e6 / static_cast<double>(frames),
           static_cast<double>(upB.bytes) / cpu / 1e6);
    LapDestroy(a);
    LapDestroy(b);
    return 0;
}
