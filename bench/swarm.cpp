// The gateway under a swarm of terminals: the library as an echoing gateway
// in this process on the near end of a veth pair, quayswarm on the far end
// as the radio modules. Needs root.
//
//   bench_swarm [seconds per run]     (default 20)
//
// Reports the gateway's CPU (this process: the protocol thread and the echo
// in its callback) while 1, 8, 32, 128 and 255 terminals stream at the
// channel cap of 10000 B/s each, with the rate each achieved; and while 255
// terminals are connected and idle with keepalive running. The CPU is taken
// between quayswarm's "traffic started" and "traffic ended" lines, so the
// connecting is not counted. quayswarm's own CPU is shown beside it: on a
// small machine the swarm competes with the gateway for the cores.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cpu.h"
#include "support/echogateway.h"
#include "support/veth.h"
#include "swarmrun.h"

namespace {

double OwnCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run : bench::SwarmRun {
    double gatewayCpu = 0, swarmCpu = 0;  // share of one core during the traffic
};

Run RunSwarm(testsupport::VethPair& veth, const std::string& args) {
    Run run;
    double own[2] = {}, swarm[2] = {};
    static_cast<bench::SwarmRun&>(run) = bench::RunSwarm(veth, args, [&](bool end, pid_t swarmPid) {
        own[end] = OwnCpuSeconds();
        swarm[end] = bench::ProcessCpuSeconds(swarmPid);
    });
    if (run.ok) {
        run.gatewayCpu = 100.0 * (own[1] - own[0]) / run.seconds;
        run.swarmCpu = 100.0 * (swarm[1] - swarm[0]) / run.seconds;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    if (seconds <= 0) seconds = 20;
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    setenv("TWQUAY_DEBUG_OUTPUT", "/dev/null", 1);
    char dir[] = "/tmp/quayswarm.XXXXXX";
    std::string store = mkdtemp(dir);
    testsupport::VethPair veth;
    std::string error;
    if (!veth.Create(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto gateway = std::make_unique<testsupport::EchoGateway>();
    if (!gateway->Start(veth.nearName(), store, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    usleep(200000);

    printf("%d s per run; gateway = this process (protocol thread and echo), swarm = quayswarm\n", seconds);
    printf("%-28s %9s %13s %13s %12s %10s %12s %s\n", "run", "connected", "sent % cap", "echoed % cap", "gateway CPU",
           "swarm CPU", "p50/p99 ms", "lost/corrupt");
    fflush(stdout);
    const int counts[] = {1, 8, 32, 128, 255};
    int run = 0;
    auto print = [&](const std::string& label, const Run& r, bool traffic) {
        if (!r.ok) {
            printf("%-28s failed (exit %u):\n%s\n", label.c_str(), r.exitCode, r.output.c_str());
            fflush(stdout);
            return;
        }
        char sent[32] = "-", echoed[32] = "-", lat[32] = "-", errors[32] = "-";
        if (traffic) {
            snprintf(sent, sizeof sent, "%.1f/%.1f", r.Value("sent_pct_min"), r.Value("sent_pct_avg"));
            snprintf(echoed, sizeof echoed, "%.1f/%.1f", r.Value("echo_pct_min"), r.Value("echo_pct_avg"));
            snprintf(lat, sizeof lat, "%.1f/%.1f", r.Value("p50_us") / 1e3, r.Value("p99_us") / 1e3);
            snprintf(errors, sizeof errors, "%.0f/%.0f", r.Value("lost"), r.Value("corrupt"));
        }
        printf(
            "%-28s %5.0f/%-3.0f %13s %13s %10.2f %% %8.1f %% %12s %s  (ended %.0f, keepalives "
            "%.0f)\n",
            label.c_str(), r.Value("connected"), r.Value("terminals"), sent, echoed, r.gatewayCpu, r.swarmCpu, lat,
            errors, r.Value("ended"), r.Value("keepalives"));
        fflush(stdout);
    };
    for (int n : counts) {
        // Each run's modules have addresses (and so terminal identities) of their own.
        char args[160];
        snprintf(args, sizeof args,
                 "--terminals %d --mode stream --rate 10000 --duration %d --mac-base "
                 "02:51:57:%02X:00:00",
                 n, seconds, ++run);
        print("stream " + std::to_string(n) + " x 10000 B/s", RunSwarm(veth, args), true);
        sleep(1);
    }
    char idle[160];
    snprintf(idle, sizeof idle, "--terminals 255 --mode idle --duration %d --mac-base 02:51:57:%02X:00:00", seconds,
             ++run);
    print("idle 255, keepalive", RunSwarm(veth, idle), false);
    gateway->Stop();
    std::string rm = "rm -rf " + store;
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", store.c_str());
    return 0;
}
