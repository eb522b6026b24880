// Processes seen through /proc, for tests and benchmarks: whether one still
// runs, waiting for one to go, the pid a child writes first, and the
// context switches of another process's threads (how often they woke from a
// wait, voluntary, and how often they were preempted), for checks that
// threads sleep until there is work.
//
//   testsupport::Switches before = testsupport::ThreadSwitches(pid, "pipe2dect");
//   ... one second ...
//   uint64_t wakeups = testsupport::ThreadSwitches(pid, "pipe2dect").voluntary - before.voluntary;
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/wait.h"
#include "support/waituntil.h"

namespace testsupport {

// Whether process `pid` still exists (a zombie counts as gone).
inline bool ProcessAlive(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return false;
    char line[512] = "";
    bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* close = read ? strrchr(line, ')') : nullptr;  // the name may hold blanks
    return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// Whether process `pid` is gone within `ms`.
inline bool GoneWithin(int pid, int ms) {
    return WaitUntil([pid] { return !ProcessAlive(pid); }, static_cast<uint32_t>(ms));
}

// The first line a child writes on `fd`, as a pid (0 when none came within
// 5 s a character).
inline int ReadPid(int fd) {
    std::string line;
    char c;
    size_t got = 0;
    while (plat::WaitForSingle(fd, 5000) == plat::WAIT_OBJECT_0 && plat::PipeRead(fd, &c, 1, &got) == 0 && c != '\n')
        line += c;
    return atoi(line.c_str());
}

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
