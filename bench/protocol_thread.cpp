// The protocol thread on a veth pair: idle CPU use, the time from a frame
// entering the far end to the protocol thread handling it, and heap
// allocations on the receive path. Needs root.
//
// The frames are session frames for a session that does not exist: the
// thread reads and checks each one and answers it with a PADT, so the time
// measured is from the frame entering the far end to the answer leaving it
// again, and the path runs through the receive, session lookup and send
// code without touching the registry.
//
//   bench_protocol_thread [frames] [--spin]
//
// Heap calls are counted by wrapping malloc and friends in this program;
// every call made while frames flow is counted, on any thread.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/wait.h"
#include "radiolan.h"
#include "support/veth.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<long> g_heapCalls{0};
std::atomic<bool> g_counting{false};
}  // namespace

extern "C" void* malloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (g_counting.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t CpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 2000;
    bool spin = argc > 2 && strcmp(argv[2], "--spin") == 0;  // the sender busy-waits for the answer
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    setenv("TWQUAY_DEBUG_OUTPUT", "/dev/null", 1);
    testsupport::VethPair veth;
    std::string error;
    if (!veth.Create(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string name = veth.nearName();
    char* names[] = {name.data()};
    if (DectInit(1, names) != 0) {
        fprintf(stderr, "DectInit failed\n");
        return 1;
    }

    // Idle: nothing on the wire for 5 seconds.
    usleep(500000);
    int64_t cpu0 = CpuNs(), wall0 = NowNs();
    sleep(5);
    double idle = 100.0 * static_cast<double>(CpuNs() - cpu0) / static_cast<double>(NowNs() - wall0);
    printf("protocol thread idle, one adapter: %.2f %% of one core\n", idle);

    // One frame at a time, from the far end to the protocol thread's handling:
    // first isolated frames, then a stream with gaps shorter than the
    // thread's 1 ms waits.
    uint8_t frame[60] = {};
    memcpy(frame, veth.nearMac().data(), 6);
    memcpy(frame + 6, veth.farMac().data(), 6);
    frame[12] = 0x88;
    frame[13] = 0x64;
    frame[14] = 0x11;
    frame[17] = 7;  // session id 7: unknown
    frame[19] = 2;
    struct Run {
        const char* label;
        int count;
        int minGapUs, spreadUs;
        std::vector<int64_t> ns;
    };
    Run runs[] = {{"isolated frames (5 ms apart)", frames / 4, 5000, 1, {}},
                  {"stream (0.2 to 1.1 ms apart)", frames, 200, 900, {}}};
    for (Run& r : runs) r.ns.reserve(static_cast<size_t>(r.count));
    g_counting = true;
    for (Run& r : runs) {
        for (int i = 0; i < r.count; ++i) {
            int64_t sent = NowNs();
            veth.Send(frame, sizeof frame);
            uint8_t answer[128];
            for (;;) {
                int n = veth.Receive(answer, sizeof answer, spin ? 0 : 1000);
                if (n >= 16 && answer[12] == 0x88 && answer[13] == 0x63 && answer[15] == 0xA7) {
                    r.ns.push_back(NowNs() - sent);
                    break;
                }
                if (n < 0 && (!spin || NowNs() - sent > 1000000000)) break;
            }
            usleep(static_cast<useconds_t>(r.minGapUs + (i * 37) % r.spreadUs));
        }
    }
    g_counting = false;
    long heap = g_heapCalls.load();
    DectDestroy();

    for (Run& r : runs) {
        if (r.ns.empty()) {
            fprintf(stderr, "no frame was handled\n");
            return 1;
        }
        std::sort(r.ns.begin(), r.ns.end());
        auto at = [&](double q) {
            return static_cast<double>(r.ns[static_cast<size_t>(q * static_cast<double>(r.ns.size() - 1))]) / 1000.0;
        };
        printf("far end -> thread -> far end, %-30s frames %zu/%d  median %.1f us  p99 %.1f us  max %.1f us\n", r.label,
               r.ns.size(), r.count, at(0.5), at(0.99), at(1.0));
    }
    printf("heap calls while frames flowed: %ld (%.3f per frame)\n", heap,
           static_cast<double>(heap) / (runs[0].count + runs[1].count));
    return 0;
}
