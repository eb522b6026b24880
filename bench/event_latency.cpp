// Time from setting an event to the waiter running, in one process (unnamed
// event, waiter thread) and across processes (named event, waiter child).
//
//   bench_event_latency [rounds]
//
// Each round: the waiter blocks in WaitForMultiple; the setter notes the
// monotonic time and sets the event; the waiter notes the time it woke and
// reports it back; the setter resets the event before the next round.
// Prints the median and the 99th percentile in microseconds.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Report(const char* label, std::vector<int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0;
    };
    printf("%-28s rounds %5zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", label, ns.size(), at(0.5), at(0.99),
           at(1.0));
}

// Waiter side of the cross-process run: wakes on `go`, writes its wake time
// to stdout, waits for `ack` (set once the parent has reset `go`).
int ChildMain(const char* goName, const char* ackName, int rounds) {
    plat::Event go, ack;
    if (plat::Event::OpenNamed(goName, &go) != 0 || plat::Event::OpenNamed(ackName, &ack) != 0) return 2;
    for (int i = 0; i < rounds; ++i) {
        if (plat::WaitForSingle(go.WaitFd(), 10000) != plat::WAIT_OBJECT_0) return 1;
        int64_t woke = NowNs();
        if (write(1, &woke, sizeof woke) != sizeof woke) return 1;
        if (plat::WaitForSingle(ack.WaitFd(), 10000) != plat::WAIT_OBJECT_0) return 1;
        ack.Reset();
    }
    return 0;
}

std::vector<int64_t> InProcess(int rounds) {
    plat::Event go, woke;
    (void)plat::Event::Create(false, &go);
    (void)plat::Event::Create(false, &woke);
    std::vector<int64_t> wakeTimes(static_cast<size_t>(rounds)), setTimes(static_cast<size_t>(rounds));
    plat::Thread waiter;
    (void)plat::Thread::Start(
        [&] {
            for (int i = 0; i < rounds; ++i) {
                (void)plat::WaitForMultiple({go.WaitFd()}, plat::INFINITE);
                wakeTimes[static_cast<size_t>(i)] = NowNs();
                go.Reset();
                woke.Set();
            }
            return 0u;
        },
        0, &waiter);
    for (int i = 0; i < rounds; ++i) {
        usleep(200);  // let the waiter block again
        setTimes[static_cast<size_t>(i)] = NowNs();
        go.Set();
        (void)plat::WaitForSingle(woke.WaitFd(), plat::INFINITE);
        woke.Reset();
    }
    waiter.Join();
    std::vector<int64_t> out;
    for (size_t i = 0; i < setTimes.size(); ++i) out.push_back(wakeTimes[i] - setTimes[i]);
    return out;
}

std::vector<int64_t> AcrossProcesses(const char* self, int rounds) {
    std::string goName = "BenchGo_" + std::to_string(getpid());
    std::string ackName = "BenchAck_" + std::to_string(getpid());
    plat::Event go, ack;
    (void)plat::Event::CreateNamed(goName.c_str(), false, &go);
    (void)plat::Event::CreateNamed(ackName.c_str(), false, &ack);
    plat::ChildProcess child;
    std::string cmd = "\"" + std::string(self) + "\" --child " + goName + " " + ackName + " " + std::to_string(rounds);
    if (plat::CreateChildWithPipes(cmd, "", &child) != 0) {
        fprintf(stderr, "cannot start the waiter child\n");
        exit(1);
    }
    std::vector<int64_t> out;
    for (int i = 0; i < rounds; ++i) {
        usleep(200);
        int64_t set = NowNs();
        go.Set();
        int64_t woke = 0;
        size_t got = 0;
        if (plat::PipeRead(child.stdoutRead.get(), &woke, sizeof woke, &got) != 0 || got != sizeof woke) break;
        out.push_back(woke - set);
        go.Reset();
        ack.Set();
    }
    (void)plat::WaitForSingle(child.process.WaitFd(), 10000);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--child") == 0) return ChildMain(argv[2], argv[3], atoi(argv[4]));
    int rounds = argc > 1 ? atoi(argv[1]) : 5000;
    if (rounds < 10) rounds = 10;
    if (getenv("TWQUAY_RUNDIR") == nullptr) {
        static char dir[] = "/tmp/quaybench.XXXXXX";
        setenv("TWQUAY_RUNDIR", mkdtemp(dir), 1);
    }
    Report("set -> waiter (threads)", InProcess(rounds));
    Report("set -> waiter (processes)", AcrossProcesses(argv[0], rounds));
    return 0;
}
