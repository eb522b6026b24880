// The help and command-line mistake conventions shared by our programs.
#include "platform/usage.h"

#include <cstdio>
#include <cstring>

#ifndef QUAY_DOC_DIR
// The build may define both directories; these are the defaults.
#define QUAY_DOC_DIR "/usr/share/doc/twquay"
#endif
#ifndef QUAY_DATA_DIR
#define QUAY_DATA_DIR "/usr/share/twquay"
#endif

namespace plat {

bool IsHelpOption(const char* argument) {
    return argument != nullptr && (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0);
}

std::string DocDirectory() {
    return QUAY_DOC_DIR;
}

std::string FirstRunConfiguration() {
    return std::string(QUAY_DATA_DIR) + "/defaults.reg";
}

std::string MoreHelp(const char* program, const char* docFile) {
    // With the default directory, program "quaymon" and docFile "tools.md" give "More: man
    // quaymon, and /usr/share/doc/twquay/tools.md" and a line end.
    return std::string("More: man ") + program + ", and " + DocDirectory() + "/" + docFile + "\n";
}

int Usage::Help() const {
    fputs(help, stdout);
    fputs(MoreHelp(program, docFile).c_str(), stdout);
    // Flushed so the help is out before the caller returns from main.
    fflush(stdout);
    return 0;
}

int Usage::UnknownOption(const std::string& option) const {
    return Error("unknown option " + option);
}

int Usage::Error(const std::string& what) const {
    // For example, "quaymon: unknown option -x (try --help)".
    fprintf(stderr, "%s: %s (try --help)\n", program, what.c_str());
    return kExitUsage;
}

}  // namespace plat
