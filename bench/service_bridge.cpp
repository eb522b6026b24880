// The service under load as users see it: twquaysrvc -a on the near end of
// a veth pair, every terminal's child /bin/cat, quayterm processes on the far
// end as terminals (each on a macvlan of its own, so each has its own MAC).
// Needs root.
//
//   bench_service_bridge [idle terminals] [seconds]     (defaults 8, 20)
//
// Reports:
//   - the keystroke round trip, one byte from quayterm's input through the
//     gateway and cat back to quayterm's output (p50, p99);
//   - the throughput of one terminal streaming through cat;
//   - the service's CPU share while N terminals are connected and idle.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catgateway.h"
#include "cpu.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/veth.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

using bench::ProcessCpuSeconds;

// An empty access list (a black list naming nobody) admits every module.
// Everything quayterm prints, read on a thread of its own.
struct Terminal {
    plat::ChildProcess proc;
    std::thread reader;
    std::atomic<long> received{0};
    std::atomic<int64_t> lastByteAt{0};

    void StartReading() {
        reader = std::thread([this] {
            char buf[8192];
            size_t got;
            while (plat::PipeRead(proc.stdoutRead.get(), buf, sizeof buf, &got) == 0) {
                lastByteAt = NowNs();
                received += static_cast<long>(got);
            }
        });
    }
    ~Terminal() {
        proc.process.Terminate(0);
        if (reader.joinable()) reader.join();
    }
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int idleTerminals = argc > 1 ? atoi(argv[1]) : 8;
    int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    std::string bin = plat::ExecutableDirectory();
    bench::ScratchGateway gw;
    if (!gw.Start("quaybridge", bin + "/twquaysrvc")) {
        gw.Stop();
        return 1;
    }
    testsupport::VethPair& veth = gw.veth;
    plat::ChildProcess& service = gw.service;

    const std::string gateway = gw.GatewayMac();
    int total = std::max(1, idleTerminals);
    std::vector<std::unique_ptr<Terminal>> terminals;
    for (int i = 0; i < total; ++i) {
        std::string link = i == 0 ? veth.farName() : "mv" + std::to_string(i);
        if (i > 0 &&
            veth.RunInFar("ip link add link " + veth.farName() + " name " + link + " type macvlan mode bridge") != 0) {
            fprintf(stderr, "cannot add %s\n", link.c_str());
            return 1;
        }
        if (i > 0) veth.RunInFar("ip link set " + link + " up");
        auto t = std::make_unique<Terminal>();
        std::string cmd = "/bin/sh -c \"unset TWQUAY_REGISTRY; exec '" + bin + "/quayterm' " + link + " " + gateway +
                          " 2>/dev/null\"";
        if (!veth.SpawnInFar(cmd, &t->proc)) return 1;
        t->StartReading();
        terminals.push_back(std::move(t));
    }
    // Every terminal connected: its cat echoes a probe.
    for (auto& t : terminals) {
        size_t n;
        for (int tries = 0; tries < 100 && t->received == 0; ++tries) {
            (void)plat::PipeWrite(t->proc.stdinWrite.get(), "?", 1, &n);
            usleep(100000);
        }
        if (t->received == 0) {
            fprintf(stderr, "a terminal did not connect\n");
            return 1;
        }
    }
    usleep(500000);

    // Idle: only keepalive echoes cross.
    double cpu0 = ProcessCpuSeconds(service.process.pid());
    auto start = Clock::now();
    sleep(static_cast<unsigned>(seconds));
    double idleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double idleShare = (ProcessCpuSeconds(service.process.pid()) - cpu0) / idleSeconds;

    // Keystroke round trip on the first terminal.
    Terminal& t = *terminals[0];
    std::vector<double> roundTrip;
    for (int i = 0; i < 500; ++i) {
        long before = t.received;
        size_t n;
        int64_t t0 = NowNs();
        (void)plat::PipeWrite(t.proc.stdinWrite.get(), "k", 1, &n);
        while (t.received == before && NowNs() - t0 < 2000000000LL) std::this_thread::yield();
        if (t.received != before) roundTrip.push_back(static_cast<double>(t.lastByteAt - t0) / 1e3);
        usleep(10000);
    }

    // One terminal streams through cat.
    std::atomic<bool> stop{false};
    std::thread typing([&] {
        std::string chunk(4096, 'u');
        size_t n;
        while (!stop && plat::PipeWrite(t.proc.stdinWrite.get(), chunk.data(), chunk.size(), &n) == 0) {
        }
    });
    sleep(3);  // the queues fill
    long before = t.received;
    double streamCpu0 = ProcessCpuSeconds(service.process.pid());
    start = Clock::now();
    sleep(static_cast<unsigned>(seconds));
    double streamSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = static_cast<double>(t.received - before) / streamSeconds;
    double streamShare = (ProcessCpuSeconds(service.process.pid()) - streamCpu0) / streamSeconds;
    stop = true;
    t.proc.stdinWrite.reset();
    typing.join();

    gw.Stop();
    terminals.clear();

    printf("keystroke round trip quayterm -> gateway -> cat -> quayterm: samples %zu  p50 %.0f us  p99 %.0f us\n",
           roundTrip.size(), Percentile(roundTrip, 0.5), Percentile(roundTrip, 0.99));
    printf("one terminal through cat: %.0f bytes/s back (%.1f %% of the 10000 B/s cap); service CPU %.2f %%\n", rate,
           rate / 100.0, streamShare * 100.0);
    printf("%d terminals connected and idle: service CPU %.3f %% of one core over %.0f s\n", total, idleShare * 100.0,
           idleSeconds);
    return 0;
}
