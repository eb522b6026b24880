// One terminal channel through the whole stack on a veth pair: the gateway
// (this process) runs the library as access concentrator with all 255
// channels open; quayterm, in another process on the far end, is the radio
// module with its terminal. Needs root.
//
//   bench_channel_throughput [seconds per direction]
//
// Reports each direction's sustained rate (the channel layer caps a channel
// at 10000 bytes a second), the time from one byte entering quayterm's
// standard input to the gateway's DATA_IND callback, and the gateway's CPU
// use while the terminal sends at the cap.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "radiolan.h"
#include "support/veth.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_channel{-1};
std::atomic<int64_t> g_dataAt{0};
std::mutex g_lock;
std::condition_variable g_changed;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int32_t OnEvent(int32_t channel, int32_t, int32_t event, void* p1, void*) {
    if (event == CONN_STATUS_IND && *static_cast<int32_t*>(p1) == 1) g_channel = channel;
    if (event == DATA_IND && channel == g_channel) g_dataAt = NowNs();
    {
        std::lock_guard guard(g_lock);  // a waiter between its check and its wait still hears this
    }
    g_changed.notify_all();
    return 0;
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    unsetenv("TWQUAY_DEBUG_OUTPUT");  // the monitor socket, with no monitor: an unwatched gateway
    char dir[] = "/tmp/quaythroughput.XXXXXX";
    setenv("TWQUAY_REGISTRY", (std::string(mkdtemp(dir)) + "/registry.db").c_str(), 1);
    setenv("TWQUAY_RUNDIR", dir, 1);
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, radiolan::kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0)
        return 1;
    plat::RegCloseKey(key);
    testsupport::VethPair veth;
    std::string error;
    if (!veth.Create(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string near = veth.nearName();
    char* names[] = {near.data()};
    if (DectInit(1, names) != 0) return 1;
    DectRegisterCallback(OnEvent);
    for (int ch = 0; ch < 255; ++ch) DectOpen(ch);

    const auto& m = veth.nearMac();
    char mac[18];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::string quayterm = plat::ExecutableDirectory() + "/quayterm";
    plat::ChildProcess term;
    if (!veth.SpawnInFar("\"" + quayterm + "\" " + veth.farName() + " " + mac, &term)) {
        fprintf(stderr, "cannot start %s\n", quayterm.c_str());
        return 1;
    }
    {
        std::unique_lock guard(g_lock);
        g_changed.wait_for(guard, std::chrono::seconds(10), [] { return g_channel >= 0; });
    }
    int ch = g_channel;
    if (ch < 0) {
        fprintf(stderr, "quayterm did not connect\n");
        return 1;
    }

    // One byte at a time: quayterm's input to the gateway's callback, keys
    // 50 ms apart (20 a second, faster than anyone types). Keying faster
    // fills the link layer's window of four I-frames before the gateway's
    // 100 ms acknowledgement delay sends its RR, and the next key then waits
    // for that RR: the link procedure, not the thread.
    std::vector<double> latency;
    char buf[65536];
    for (int i = 0; i < 200; ++i) {
        g_dataAt = 0;
        int64_t t0 = NowNs();
        size_t n;
        (void)plat::PipeWrite(term.stdinWrite.get(), "k", 1, &n);
        {
            std::unique_lock guard(g_lock);
            g_changed.wait_for(guard, std::chrono::seconds(2), [] { return g_dataAt != 0; });
        }
        if (g_dataAt != 0) latency.push_back(static_cast<double>(g_dataAt - t0) / 1e3);
        while (DectRead(ch, buf, sizeof buf) > 0) {
        }
        usleep(50000);
    }
    std::sort(latency.begin(), latency.end());

    // Terminal to gateway at full speed for `seconds`.
    std::atomic<bool> stop{false};
    std::thread typing([&] {
        std::string chunk(4096, 'u');
        size_t n;
        while (!stop && plat::PipeWrite(term.stdinWrite.get(), chunk.data(), chunk.size(), &n) == 0) {
        }
    });
    usleep(3000000);  // the stream settles (queues fill)
    while (DectRead(ch, buf, sizeof buf) > 0) {
    }
    double cpu0 = CpuSeconds();
    auto start = Clock::now();
    long upBytes = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        int32_t n = DectRead(ch, buf, sizeof buf);
        if (n > 0)
            upBytes += n;
        else
            usleep(5000);
    }
    double upSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpuShare = (CpuSeconds() - cpu0) / upSeconds;
    stop = true;
    term.stdinWrite.reset();  // unblocks the writer
    typing.join();

    // Gateway to terminal at full speed for `seconds`.
    std::atomic<long> downBytes{0};
    std::atomic<bool> counting{false};
    std::thread screen([&] {
        char in[8192];
        size_t got;
        while (plat::PipeRead(term.stdoutRead.get(), in, sizeof in, &got) == 0)
            if (counting) downBytes += static_cast<long>(got);
    });
    std::string chunk(4096, 'd');
    auto fill = [&] {
        while (DectWrite(ch, chunk.data(), static_cast<int32_t>(chunk.size())) > 0) {
        }
    };
    auto settle = Clock::now();
    while (Clock::now() - settle < std::chrono::seconds(3)) fill(), usleep(5000);
    counting = true;
    start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) fill(), usleep(5000);
    double downSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    long down = downBytes;
    term.process.Terminate(0);
    screen.join();
    DectDestroy();

    printf("terminal -> gateway: %.0f bytes/s (%.1f %% of the 10000 B/s cap); gateway CPU %.2f %% of one core\n",
           static_cast<double>(upBytes) / upSeconds, static_cast<double>(upBytes) / upSeconds / 100.0,
           cpuShare * 100.0);
    printf("gateway -> terminal: %.0f bytes/s (%.1f %% of the cap)\n", static_cast<double>(down) / downSeconds,
           static_cast<double>(down) / downSeconds / 100.0);
    if (!latency.empty())
        printf("one byte, quayterm input -> gateway DATA_IND: samples %zu  median %.0f us  p99 %.0f us\n",
               latency.size(), latency[latency.size() / 2],
               latency[static_cast<size_t>(0.99 * static_cast<double>(latency.size() - 1))]);
    return 0;
}
