// Loads shared libraries one after another, as a host program (a JVM, a
// control-panel host) would, and prints the process's SIGPIPE disposition
// before the first and after each: "default", "ignored" or "caught". It
// links none of them itself, so each library's static initialisers run
// inside the dlopen.
//
//   sigpipe_probe LIB...   -> "start default\nLIB default\n..."; exit 0,
//                             or 2 when a library does not load
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>

namespace {

const char* Disposition() {
    struct sigaction now {};
    if (sigaction(SIGPIPE, nullptr, &now) != 0) return "unknown";
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) return "default";
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) return "ignored";
    return "caught";
}

}  // namespace

int main(int argc, char** argv) {
    printf("start %s\n", Disposition());
    for (int i = 1; i < argc; ++i) {
        if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
            printf("%s not loaded: %s\n", argv[i], dlerror());
            return 2;
        }
        printf("%s %s\n", argv[i], Disposition());
    }
    return 0;
}
