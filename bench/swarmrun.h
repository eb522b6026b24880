// One quayswarm run on the far end of a veth pair, for the benchmarks that
// drive a gateway with it: its --machine results, and two marks taken as
// its "traffic started" and "traffic ended" lines arrive, so that a
// benchmark measures the traffic and not the connecting.
//
//   bench::SwarmRun r = bench::RunSwarm(veth, "--terminals 8 --mode stream", [&](bool end, pid_t) {
//       (end ? cpu1 : cpu0) = bench::ProcessCpuSeconds(gateway);
//   });
//   if (r.ok) printf("%.0f lost in %.1f s\n", r.Value("lost"), r.seconds);
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/wait.h"
#include "support/veth.h"

namespace bench {

inline double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct SwarmRun {
    bool ok = false;  // both marks taken and the results line read
    uint32_t exitCode = 0;
    double seconds = 0;  // between the two marks
    std::map<std::string, std::string> values;
    std::string output;  // everything quayswarm printed
    double Value(const char* key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : atof(it->second.c_str());
    }
};

// Runs quayswarm with `args` (its interface added) in the far namespace and
// waits for its end. `mark(false, swarm)` is called when the traffic
// starts, `mark(true, swarm)` when it ends, on this thread; `swarm` is
// quayswarm's process id.
inline SwarmRun RunSwarm(testsupport::VethPair& veth, const std::string& args,
                         const std::function<void(bool, pid_t)>& mark) {
    SwarmRun run;
    std::string swarm = plat::ExecutableDirectory() + "/quayswarm";
    plat::ChildProcess child;
    if (!veth.SpawnInFar("\"" + swarm + "\" --machine " + args + " " + veth.farName(), &child)) {
        run.output = "cannot start " + swarm;
        return run;
    }
    double t0 = 0, t1 = 0;
    std::string pending;
    char buf[4096];
    size_t got;
    while (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0) {
        run.output.append(buf, got);
        pending.append(buf, got);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.find("traffic started") != std::string::npos) {
                t0 = MonotonicSeconds();
                mark(false, child.process.pid());
            } else if (line.find("traffic ended") != std::string::npos) {
                t1 = MonotonicSeconds();
                mark(true, child.process.pid());
            } else if (line.rfind("SWARM ", 0) == 0) {
                std::istringstream words(line.substr(6));
                std::string w;
                while (words >> w) {
                    size_t eq = w.find('=');
                    if (eq != std::string::npos) run.values[w.substr(0, eq)] = w.substr(eq + 1);
                }
            }
        }
    }
    (void)plat::WaitForSingle(child.process.WaitFd(), 10000);
    run.exitCode = child.process.ExitCode();
    if (t1 > t0 && t0 > 0) {
        run.seconds = t1 - t0;
        run.ok = !run.values.empty();
    }
    return run;
}

}  // namespace bench
