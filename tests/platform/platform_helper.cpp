// A child program for the platform tests: each sub-command shows one thing
// the parent wants to check from inside a child process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/daemon.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/wait.h"

namespace {

// One line on the terminal this process has: whether it leads a session and
// a group of its own, its standard input's terminal, whether /dev/tty opens,
// and, on a terminal, its size, its foreground group, the line discipline's
// flags that matter and TERM.
int ReportTerminal() {
    std::string line = getsid(0) == getpid() ? "session=own" : "session=inherited";
    line += getpgrp() == getpid() ? " group=own" : " group=other";
    const char* name = ttyname(0);
    line += std::string(" tty=") + (name != nullptr ? name : "none");
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    line += tty >= 0 ? " devtty=opens" : " devtty=fails";
    if (tty >= 0) close(tty);
    winsize size{};
    if (ioctl(0, TIOCGWINSZ, &size) == 0)
        line += " size=" + std::to_string(size.ws_row) + "x" + std::to_string(size.ws_col);
    if (name != nullptr) {
        line += tcgetpgrp(0) == getpgrp() ? " foreground=yes" : " foreground=no";
        termios t{};
        tcgetattr(0, &t);
        line += (t.c_lflag & ECHO) ? " echo" : " -echo";
        line += (t.c_iflag & ICRNL) ? " icrnl" : " -icrnl";
        line += (t.c_oflag & ONLCR) ? " onlcr" : " -onlcr";
        line += (t.c_lflag & ISIG) ? " isig" : " -isig";
        line += (t.c_lflag & ICANON) ? " icanon" : " -icanon";
    }
    const char* term = getenv("TERM");
    line += std::string(" TERM=") + (term != nullptr ? term : "");
    printf("%s\n", line.c_str());
    return 0;
}

// Runs this helper with `args` through CreateChildWithPipes from a process
// that has a terminal of its own (a new pseudo-terminal, its controlling
// terminal, in a session of its own), and passes on what it printed.
int FromTerminal(const std::string& args) {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        setsid();
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || unlockpt(master) != 0) _exit(4);
        int slave = open(ptsname(master), O_RDWR);  // becomes our controlling terminal
        if (slave < 0) _exit(5);
        int tty = open("/dev/tty", O_RDWR);
        if (tty < 0) _exit(6);  // no terminal: nothing to leak
        plat::ChildProcess child;
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0) _exit(7);
        self[len] = '\0';
        if (plat::CreateChildWithPipes("\"" + std::string(self) + "\" " + args, "", &child) != 0) _exit(8);
        child.stdinWrite.reset();
        char buf[512];
        size_t got = 0;
        while (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0) (void)!write(1, buf, got);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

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
    if (cmd == "terminal") return ReportTerminal();
    if (cmd == "signals") {  // the actions of the signals a terminal sends, and SIGPIPE's
        for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE}) {
            struct sigaction sa {};
            sigaction(sig, nullptr, &sa);
            printf("%s%s", sig == SIGINT ? "" : " ", sa.sa_handler == SIG_IGN ? "ignored" : "default");
        }
        printf("\n");
        return 0;
    }
    if (cmd == "from-terminal" && argc > 2) {
        std::string args;
        for (int i = 2; i < argc; ++i) args += std::string(i > 2 ? " " : "") + argv[i];
        return FromTerminal(args);
    }
    if (cmd == "write-and-exit" && argc > 2) {  // that many bytes, then the end at once
        std::string block(static_cast<size_t>(atoi(argv[2])), 'w');
        (void)!write(1, block.data(), block.size());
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
