// What every program of ours does with its command line besides its own
// options: --help (or -h) prints the help on standard output and ends with
// 0; a mistake on the command line is one line on standard error that names
// it and says "try --help", and ends with kExitUsage, the same in every
// program. Every help text ends with the line that says where to read more.
//
//   int main(int argc, char** argv) {
//       plat::Usage usage{"quaymon", kHelp, "tools.md"};
//       for (...) {
//           if (plat::IsHelpOption(argv[i])) return usage.Help();
//           if (argv[i][0] == '-') return usage.UnknownOption(argv[i]);
//       }
//   }
//
// Programs whose command line is fixed by their own rules (comtap, quayctl,
// twquaysrvc's modes, adaptlist) keep those rules and use only MoreHelp.
#pragma once

#include <string>

namespace plat {

// Exit status of a command line the program cannot use: an unknown option,
// a missing or bad argument (EX_USAGE of sysexits.h).
constexpr int kExitUsage = 64;

// "--help" or "-h".
bool IsHelpOption(const char* argument);

// The last line of a help text: the manual page and the installed notes,
// e.g. "More: man quayterm, and /usr/share/doc/twquay/tools.md".
std::string MoreHelp(const char* program, const char* docFile);

// Where the installed notes and the first-run configuration are.
std::string DocDirectory();
std::string FirstRunConfiguration();

struct Usage {
    const char* program;
    const char* help;     // the help text, ending with a line end
    const char* docFile;  // the page of the installed notes that tells more

    // Prints the help and the MoreHelp line on standard output; returns 0.
    int Help() const;
    // "<program>: unknown option <option> (try --help)"; returns kExitUsage.
    int UnknownOption(const std::string& option) const;
    // "<program>: <what> (try --help)"; returns kExitUsage.
    int Error(const std::string& what) const;
};

}  // namespace plat
