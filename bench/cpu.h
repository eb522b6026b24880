// CPU time and context switches of another process and CPU time of its
// children, for benchmarks that watch a gateway.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/procstat.h"

namespace bench {

// CPU seconds the process has used (user + system); 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[1024] = "";
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* p = ok ? strrchr(line, ')') : nullptr;
    if (p == nullptr) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether /proc/<pid>/stat names `parent` as the parent of `pid`.
inline bool ParentIs(pid_t pid, pid_t parent) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return false;
    char line[1024] = "";
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* p = ok ? strrchr(line, ')') : nullptr;
    int ppid = 0;
    return p != nullptr && sscanf(p + 2, "%*c %d", &ppid) == 1 && ppid == parent;
}

// CPU seconds used by the living children of `parent` (its child programs);
// those that ended are not counted.
inline double ChildrenCpuSeconds(pid_t parent) {
    double total = 0;
    DIR* d = opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (ParentIs(static_cast<pid_t>(pid), parent)) total += ProcessCpuSeconds(static_cast<pid_t>(pid));
    }
    closedir(d);
    return total;
}

// Context switches of all the living threads of a process: voluntary ones
// are its wake-ups after a wait, involuntary ones preemptions.
using testsupport::Switches;
inline Switches ProcessSwitches(pid_t pid) {
    return testsupport::ThreadSwitches(pid);
}

}  // namespace bench
