// A child program for the platform tests: each sub-command shows one thing
// the parent wants to check from inside a child process.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/daemon.h"
#include "platform/event.h"
#include "platform/wait.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "fds") {  // open descriptors, the listing's own excluded
        DIR* d = opendir("/proc/self/fd");
        int self = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
            printf("%s ", e->d_name);
        }
        closedir(d);
        printf("\n");
        return 0;
    }
    if (cmd == "cwd") {
        char buf[4096];
        printf("%s\n", getcwd(buf, sizeof buf));
        return 0;
    }
    if (cmd == "args") {
        for (int i = 2; i < argc; ++i) printf("[%s]", argv[i]);
        printf("\n");
        return 0;
    }
    if (cmd == "stderr" && argc > 2) {
        fprintf(stderr, "%s", argv[2]);
        return 0;
    }
    if (cmd == "cat") {
        char buf[4096];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) (void)!write(1, buf, static_cast<size_t>(n));
        return 0;
    }
    if (cmd == "sleep" && argc > 2) {
        usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
        return 0;
    }
    if (cmd == "exit" && argc > 2) return atoi(argv[2]);
    if (cmd == "wait-event" && argc > 3) {  // 0 set, 1 timed out, 2 could not open
        plat::Event ev;
        uint32_t err = plat::Event::OpenNamed(argv[2], &ev);
        if (err != 0) {
            printf("open error %u\n", err);
            return 2;
        }
        printf("opened\n");
        fflush(stdout);
        uint32_t r = plat::WaitForSingle(ev.WaitFd(), static_cast<uint32_t>(atoi(argv[3])));
        return r == plat::WAIT_OBJECT_0 ? 0 : 1;
    }
    if (cmd == "spawn-daemon" && argc > 3) {
        // A starter with standard input closed and nothing open from 3 on
        // hands two descriptors (/dev/null and the file argv[2]) to the
        // daemon argv[3...]: the lowest free descriptors, where the daemon's
        // report pipe lands, are then 0, 3 and 4. Prints the result.
        close_range(3, ~0U, 0);
        int channel = fcntl(open("/dev/null", O_RDWR | O_CLOEXEC), F_DUPFD_CLOEXEC, 20);
        int lock = fcntl(open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600), F_DUPFD_CLOEXEC, 21);
        close(3);
        close(4);
        close(0);
        const int handed[] = {channel, lock};
        std::vector<std::string> daemonArgv(argv + 3, argv + argc);
        pid_t pid = 0;
        printf("%u\n", plat::SpawnDaemon(daemonArgv, {"PATH=/usr/bin:/bin"}, handed, &pid));
        return 0;
    }
    if (cmd == "set-event" && argc > 2) {
        plat::Event ev;
        if (plat::Event::OpenNamed(argv[2], &ev) != 0) return 2;
        return ev.Set() ? 0 : 1;
    }
    return 100;
}
