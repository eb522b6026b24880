// A child program for the service tests that honours the quit event as a
// relay does: `quit_child -quitevent NAME` opens the named event, says
// "READY <pid>" and copies standard input to standard output until the
// event is set; then it writes "QUIT" to the file QUIT_CHILD_MARK (if the
// variable names one) and exits 0.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/event.h"

int main(int argc, char** argv) {
    plat::Event quit;
    if (argc < 3 || strcmp(argv[1], "-quitevent") != 0 || plat::Event::OpenNamed(argv[2], &quit) != 0) {
        fprintf(stderr, "quit_child: no quit event\n");
        return 2;
    }
    printf("READY %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    pollfd fds[2] = {{quit.WaitFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) return 1;
            if (write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) return 1;
        }
    }
    if (const char* mark = getenv("QUIT_CHILD_MARK")) {
        if (FILE* f = fopen(mark, "w")) {
            fputs("QUIT", f);
            fclose(f);
        }
    }
    return 0;
}
