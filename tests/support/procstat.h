// Context switches of another process's threads, read from /proc: how often
// they woke from a wait (voluntary) and how often they were preempted. For
// tests and benchmarks that check that threads sleep until there is work.
//
//   testsupport::Switches before = testsupport::ThreadSwitches(pid, "pipe2dect");
//   ... one second ...
//   uint64_t wakeups = testsupport::ThreadSwitches(pid, "pipe2dect").voluntary - before.voluntary;
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {

struct Switches {
    uint64_t voluntary = 0, involuntary = 0;
    int threads = 0;  // threads counted
};

// Summed over the living threads of process `pid` whose name (their /proc
// comm) begins with `prefix`, or over all of them when `prefix` is null.
inline Switches ThreadSwitches(pid_t pid, const char* prefix = nullptr) {
    Switches total;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return total;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = dir + "/" + e->d_name;
        if (prefix != nullptr) {
            FILE* comm = fopen((task + "/comm").c_str(), "r");
            if (comm == nullptr) continue;
            char text[32] = "";
            bool read = fgets(text, sizeof text, comm) != nullptr;
            fclose(comm);
            text[strcspn(text, "\n")] = '\0';
            if (!read || strncmp(text, prefix, strlen(prefix)) != 0) continue;
        }
        FILE* f = fopen((task + "/status").c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        unsigned long long n = 0;
        while (fgets(line, sizeof line, f) != nullptr) {
            if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) total.voluntary += n;
            if (sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1) total.involuntary += n;
        }
        fclose(f);
        ++total.threads;
    }
    closedir(d);
    return total;
}

}  // namespace testsupport
