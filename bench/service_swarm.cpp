// The service under a swarm of streaming terminals: twquaysrvc -a with
// /bin/cat as every terminal's child on the near end of a veth pair,
// quayswarm on the far end as the radio modules. Needs root.
//
//   bench_service_swarm [seconds per run] [terminal counts ...]
//                       (defaults: 15 s; 1 8 32 128 255 terminals)
//
// For every count the terminals stream at the channel cap of 10000 B/s each
// twice: once against the protocol library alone, echoing in its callback
// (as bench_swarm runs it, here in a process of its own), and once against
// the service. Each row gives, over the traffic only (quayswarm's "traffic
// started" to "traffic ended"):
//   - the gateway process's CPU, % of one core; for the service also its
//     children's CPU in total and the service / library ratio of the pair;
//   - the gateway's wake-ups per second: voluntary context switches summed
//     over its threads;
//   - the echo round trip p50 / p99 that quayswarm measured;
//   - whether every byte came back intact.
// Both gateways run in a session of their own, as a daemon does, so each has
// its own share of the CPU against quayswarm and this program. The machine
// is what it is: on a shared one compare the ratio of a pair, measured
// minutes apart, rather than figures from different runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catgateway.h"
#include "cpu.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/echogateway.h"
#include "support/veth.h"
#include "swarmrun.h"

namespace {

constexpr int kDefaultSeconds = 15;
constexpr int kDefaultCounts[] = {1, 8, 32, 128, 255};

// The library alone as the echoing gateway, until standard input closes.
int RunLibraryGateway(const char* interface, const char* store) {
    testsupport::EchoGateway gateway;
    std::string error;
    if (!gateway.Start(interface, store, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    char c;
    while (read(STDIN_FILENO, &c, 1) != 0 && errno == EINTR) {
    }
    gateway.Stop();
    return 0;
}

// A gateway process in a session of its own. Its standard input is a pipe
// whose write end *stop receives; its output goes to /dev/null.
pid_t StartInSession(const std::vector<std::string>& args, const std::string& dir, int* stop) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(fds[0], STDIN_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return -1;
    }
    *stop = fds[1];
    return pid;
}

// Ends a gateway: its input closes (the library alone ends then), SIGTERM
// (the service stops in order), and after 15 s SIGKILL to its session.
void Stop(pid_t pid, int stop, bool terminate) {
    close(stop);
    if (terminate) kill(pid, SIGTERM);
    for (int i = 0; i < 1500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    fprintf(stderr, "gateway %d did not end; killed\n", static_cast<int>(pid));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// An empty access list (a black list naming nobody) admits every module.
struct Measured {
    bench::SwarmRun swarm;
    double cpu = 0, childrenCpu = 0, swarmCpu = 0;  // % of one core
    double wakeups = 0, preemptions = 0;            // per second
    bool intact = false;
};

// One swarm run against the gateway process `pid`.
Measured Measure(testsupport::VethPair& veth, pid_t pid, int terminals, int seconds, int runIndex) {
    Measured m;
    double cpu[2] = {}, children[2] = {}, swarm[2] = {};
    bench::Switches sw[2];
    char args[192];
    // Each run's modules have addresses (and so terminal identities) of their own.
    snprintf(args, sizeof args,
             "--terminals %d --mode stream --rate 10000 --duration %d --mac-base 02:51:58:%02X:00:00", terminals,
             seconds, runIndex & 0xFF);
    m.swarm = bench::RunSwarm(veth, args, [&](bool end, pid_t swarmPid) {
        cpu[end] = bench::ProcessCpuSeconds(pid);
        sw[end] = bench::ProcessSwitches(pid);
        children[end] = bench::ChildrenCpuSeconds(pid);
        swarm[end] = bench::ProcessCpuSeconds(swarmPid);
    });
    if (!m.swarm.ok) return m;
    double t = m.swarm.seconds;
    m.cpu = 100.0 * (cpu[1] - cpu[0]) / t;
    m.childrenCpu = 100.0 * (children[1] - children[0]) / t;
    m.swarmCpu = 100.0 * (swarm[1] - swarm[0]) / t;
    m.wakeups = static_cast<double>(sw[1].voluntary - sw[0].voluntary) / t;
    m.preemptions = static_cast<double>(sw[1].involuntary - sw[0].involuntary) / t;
    m.intact = m.swarm.exitCode == 0 && m.swarm.Value("connected") == terminals && m.swarm.Value("lost") == 0 &&
               m.swarm.Value("corrupt") == 0 && m.swarm.Value("unexpected") == 0 && m.swarm.Value("ended") == 0 &&
               m.swarm.Value("sent") == m.swarm.Value("echoed");
    return m;
}

// A row; `ratio` (service / library) only for the service, 0 when the
// library's run of the pair failed.
void Print(int terminals, bool service, const Measured& m, double ratio) {
    const char* gateway = service ? "service" : "library";
    if (!m.swarm.ok) {
        printf("%5d %-8s failed (quayswarm exit %u):\n%s\n", terminals, gateway, m.swarm.exitCode,
               m.swarm.output.c_str());
        fflush(stdout);
        return;
    }
    char children[16] = "-", ratioText[16] = "-";
    if (service) snprintf(children, sizeof children, "%.1f", m.childrenCpu);
    if (ratio > 0) snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
    char bytes[96];
    if (m.intact)
        snprintf(bytes, sizeof bytes, "intact (%.0f B)", m.swarm.Value("echoed"));
    else
        snprintf(bytes, sizeof bytes, "NOT INTACT: sent %.0f echoed %.0f lost %.0f corrupt %.0f ended %.0f",
                 m.swarm.Value("sent"), m.swarm.Value("echoed"), m.swarm.Value("lost"), m.swarm.Value("corrupt"),
                 m.swarm.Value("ended"));
    printf("%5d %-8s %8.1f %9s %7s %10.0f %9.0f %6.2f/%-6.2f %7.1f %5.1f  %s\n", terminals, gateway, m.cpu, children,
           ratioText, m.wakeups, m.preemptions, m.swarm.Value("p50_us") / 1e3, m.swarm.Value("p99_us") / 1e3,
           m.swarm.Value("echo_pct_min"), m.swarmCpu, bytes);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--gateway") == 0) return RunLibraryGateway(argv[2], argv[3]);
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf(
            "usage: bench_service_swarm [seconds per run] [terminal counts ...]\n"
            "  defaults: %d s; 1 8 32 128 255 terminals. Needs root. See the comment at the top of\n"
            "  bench/service_swarm.cpp for what each column means.\n",
            kDefaultSeconds);
        return 0;
    }
    int seconds = argc > 1 ? atoi(argv[1]) : kDefaultSeconds;
    if (seconds <= 0) {
        fprintf(stderr, "bench_service_swarm: seconds must be a positive number, not '%s'\n", argv[1]);
        return 1;
    }
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        int n = atoi(argv[i]);
        if (n < 1 || n > 255) {
            fprintf(stderr, "bench_service_swarm: a terminal count is 1 to 255, not '%s'\n", argv[i]);
            return 1;
        }
        counts.push_back(n);
    }
    if (counts.empty()) counts.assign(std::begin(kDefaultCounts), std::end(kDefaultCounts));
    if (geteuid() != 0) {
        fprintf(stderr, "bench_service_swarm: needs root (veth pairs)\n");
        return 1;
    }

    char dir[] = "/var/tmp/quaysvcswarm.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "bench_service_swarm: cannot make a directory under /var/tmp\n");
        return 1;
    }
    const std::string work = dir;
    setenv("TWQUAY_REGISTRY", (work + "/registry.db").c_str(), 1);
    setenv("TWQUAY_RUNDIR", (work + "/run").c_str(), 1);
    unsetenv("TWQUAY_DEBUG_OUTPUT");  // the monitor socket, with no monitor: an unwatched gateway
    int status = 0;
    {
        testsupport::VethPair veth;
        std::string error;
        if (!veth.Create(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        if (!bench::WriteCatGatewayConfig(work, veth.nearName())) {
            fprintf(stderr, "bench_service_swarm: cannot write the store %s/registry.db\n", work.c_str());
            return 1;
        }
        const std::string bin = plat::ExecutableDirectory();

        printf("%d s of traffic per run, every terminal streaming 10000 B/s; CPU in %% of one core\n", seconds);
        printf("%5s %-8s %8s %9s %7s %10s %9s %13s %7s %5s  %s\n", "terms", "gateway", "CPU %", "children", "svc/lib",
               "wakeups/s", "preempt/s", "p50/p99 ms", "echo %", "swarm", "bytes");
        fflush(stdout);
        int runIndex = 0;
        for (int n : counts) {
            int stop = -1;
            pid_t lib = StartInSession({bin + "/bench_service_swarm", "--gateway", veth.nearName(), work}, work, &stop);
            if (lib < 0) {
                fprintf(stderr, "bench_service_swarm: cannot start the library gateway\n");
                status = 1;
                break;
            }
            usleep(300000);
            Measured alone = Measure(veth, lib, n, seconds, ++runIndex);
            Stop(lib, stop, false);
            Print(n, false, alone, 0);

            pid_t svc = StartInSession({bin + "/twquaysrvc", "-a"}, work, &stop);
            if (svc < 0) {
                fprintf(stderr, "bench_service_swarm: cannot start %s/twquaysrvc\n", bin.c_str());
                status = 1;
                break;
            }
            usleep(500000);
            Measured service = Measure(veth, svc, n, seconds, ++runIndex);
            Stop(svc, stop, true);
            Print(n, true, service, alone.swarm.ok && alone.cpu > 0 ? service.cpu / alone.cpu : 0);
            if (!alone.intact || !service.intact) status = 3;
        }
    }
    std::string rm = "rm -rf " + work;
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work.c_str());
    return status;
}
