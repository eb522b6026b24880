// A soak of the service: twquaysrvc -a on the near end of a veth pair with
// /bin/cat as every terminal's child, quayswarm on the far end with 255
// terminals that type and churn (each ends its session and connects again
// at random times, every `churn` seconds on average). Needs root.
//
//   bench_soak [seconds] [churn seconds]     (defaults 1800, 20)
//
// Prints the service's resources once every terminal is connected (start),
// every minute while the swarm runs (on standard error) and when the
// traffic ends (end): its open descriptors, threads, resident memory and
// children (cat children, and all), the library's pool use (bytes in use and
// the peak, from the service's status record) and the number of peers
// recorded in the access list. Nothing may grow but what is bounded. Then
// quayswarm's own summary: every byte of every session is checked.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "catgateway.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "support/veth.h"

namespace {

// Values of the access list: one per peer the library recorded.
int RecordedPeers() {
    plat::HKEY k;
    std::string key = std::string(plat::kParametersKey) + "\\AccessList";
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ, &k) != 0) return -1;
    int n = 0;
    for (;; ++n) {
        char name[256];
        uint32_t size = sizeof name;
        if (plat::RegEnumValue(k, static_cast<uint32_t>(n), name, &size, nullptr, nullptr, nullptr) != 0) break;
    }
    plat::RegCloseKey(k);
    return n;
}

std::string ReadText(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

long StatusField(const std::string& status, const char* name) {
    size_t at = status.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name) + 2);
}

// A name=value field of the status record's "library" line; -1 when absent.
long long LibraryField(const std::string& record, const std::string& name) {
    size_t line = record.find("\nlibrary ");
    if (line == std::string::npos) return -1;
    size_t end = record.find('\n', line + 1);
    std::string text = record.substr(line, end == std::string::npos ? std::string::npos : end - line);
    size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + name.size() + 2);
}

struct Sample {
    long long poolInUse = -1, poolPeak = -1;
    int fds = 0;
    long threads = 0;
    long rssKb = 0;
    int cats = 0, children = 0;
    int peers = 0;
};

Sample Measure(pid_t service, const std::string& statusPath) {
    Sample s;
    std::string record = ReadText(statusPath);
    s.poolInUse = LibraryField(record, "pool_bytes_in_use");
    s.poolPeak = LibraryField(record, "pool_bytes_peak");
    std::string proc = "/proc/" + std::to_string(service);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        closedir(d);
        --s.fds;  // the listing's own
    }
    std::string status = ReadText(proc + "/status");
    s.threads = StatusField(status, "Threads");
    s.rssKb = StatusField(status, "VmRSS");
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string stat = ReadText(std::string("/proc/") + e->d_name + "/stat");
            size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
            if (stat[close + 2] == 'Z' || atoi(stat.c_str() + close + 4) != service) continue;
            ++s.children;
            if (stat.compare(open + 1, close - open - 1, "cat") == 0) ++s.cats;
        }
        closedir(d);
    }
    s.peers = RecordedPeers();
    return s;
}

void Print(FILE* out, const char* when, double seconds, const Sample& s) {
    fprintf(out,
            "SOAK %-5s t=%6.0fs  fds=%d threads=%ld rss=%ldkB children=%d (cat %d) pool=%lldB (peak %lldB) "
            "peers=%d\n",
            when, seconds, s.fds, s.threads, s.rssKb, s.children, s.cats, s.poolInUse, s.poolPeak, s.peers);
    fflush(out);
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 1800;
    double churn = argc > 2 ? atof(argv[2]) : 20;
    if (seconds <= 0 || churn <= 0) {
        fprintf(stderr, "usage: bench_soak [seconds] [churn seconds]\n");
        return 1;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    std::string bin = plat::ExecutableDirectory();
    bench::ScratchGateway gw;
    if (!gw.Start("quaysoak", bin + "/twquaysrvc", "1800", 1000000)) {
        gw.Stop();
        return 1;
    }
    testsupport::VethPair& veth = gw.veth;
    plat::ChildProcess& service = gw.service;
    const pid_t pid = service.process.pid();
    const std::string status = gw.work + "/run/twquaysrvc.status";

    const std::string gateway = gw.GatewayMac();
    char args[256];
    snprintf(args, sizeof args,
             "--terminals 255 --mode type --rate 10 --duration %d --connect-timeout 120 --churn %g --gateway %s "
             "--machine",
             seconds, churn, gateway.c_str());
    plat::ChildProcess swarm;
    if (!veth.SpawnInFar("\"" + bin + "/quayswarm\" " + args + " " + veth.farName(), &swarm)) {
        fprintf(stderr, "cannot start quayswarm\n");
        return 1;
    }
    swarm.stdinWrite.reset();

    // quayswarm's lines: its progress tells when the traffic starts and ends.
    std::mutex lock;
    std::string output;
    std::atomic<int> phase{0};  // 1 traffic started, 2 traffic ended
    std::thread reader([&] {
        char buf[4096];
        size_t got;
        std::string line;
        while (plat::PipeRead(swarm.stdoutRead.get(), buf, sizeof buf, &got) == 0) {
            std::lock_guard guard(lock);
            output.append(buf, got);
            if (phase == 0 && output.find("traffic started") != std::string::npos) phase = 1;
            if (phase == 1 && output.find("traffic ended") != std::string::npos) phase = 2;
        }
    });

    const double begun = Now();
    while (phase == 0 && plat::WaitForSingle(swarm.process.WaitFd(), 200) == plat::WAIT_TIMEOUT) {
    }
    Sample first{}, last{};
    // The service has made every session and child once the swarm is in.
    for (int waited = 0; phase == 1 && waited < 120 && Measure(pid, status).cats < 255; ++waited) plat::Sleep(1000);
    const double trafficAt = Now();
    if (phase >= 1) {
        first = Measure(pid, status);
        Print(stdout, "start", 0, first);
        double nextMinute = trafficAt + 60;
        while (phase == 1 && plat::WaitForSingle(swarm.process.WaitFd(), 1000) == plat::WAIT_TIMEOUT) {
            if (Now() >= nextMinute) {
                Print(stderr, "now", Now() - trafficAt, Measure(pid, status));
                nextMinute += 60;
            }
        }
        last = Measure(pid, status);
        Print(stdout, "end", Now() - trafficAt, last);
    }
    (void)plat::WaitForSingle(swarm.process.WaitFd(), 60000);
    swarm.process.Terminate(0);
    reader.join();
    uint32_t swarmExit = swarm.process.ExitCode();

    bool stopped = gw.Stop(60000);

    {
        std::lock_guard guard(lock);
        // Only the summary: the progress lines went by already.
        size_t at = output.find("quayswarm: 255 terminals");
        printf("%s", at == std::string::npos ? output.c_str() : output.c_str() + at);
    }
    printf("quayswarm exit %u; service %s; connecting took %.0f s\n", swarmExit,
           stopped ? "stopped in order" : "did not stop within 60 s", trafficAt - begun);
    return phase >= 2 && swarmExit == 0 && stopped ? 0 : 1;
}
