// CPU time of another process, for benchmarks that watch a gateway.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

}  // namespace bench
