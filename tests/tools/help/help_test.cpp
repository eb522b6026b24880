// Every program of ours answers --help (and -h) on standard output with 0
// and ends its help with where to read more; an unknown option is one line
// on standard error that names it and says "try --help", with the same exit
// status everywhere. The tools that open an interface say why they cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "support/require.h"
#include "support/streams.h"
#include "support/tempdir.h"

namespace testsupport {
namespace {

constexpr uint32_t kExitUsage = 64;  // the same in every program, as documented

// Runs `program args` through the shell with one of its streams kept.
RunResult RunProgram(const char* program, const std::string& args, bool keepStderr) {
    std::string redirect = keepStderr ? " 2>&1 >/dev/null" : " 2>/dev/null";
    return RunToEnd("/bin/sh -c \"exec '" + std::string(program) + "' " + args + redirect + "\"", 15000);
}

std::string LastLine(const std::string& text) {
    if (text.empty() || text.back() != '\n') return "";
    size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Program {
    const char* name;
    const char* path;
    const char* docFile;      // the page of the notes its help names
    const char* helpBegins;   // the help's first words
    bool takesUnknownOption;  // false: its command line has rules of its own
};

const Program kPrograms[] = {
    {"quayterm", QUAYTERM_PATH, "tools.md", "Usage:\n  quayterm ", true},
    {"quayswarm", QUAYSWARM_PATH, "quayswarm.md", "Usage: quayswarm ", true},
    {"quaymon", QUAYMON_PATH, "tools.md", "Usage: quaymon ", true},
    {"quayreg", QUAYREG_PATH, "registry.md", "Usage:\n  quayreg query ", true},
    {"plink", PLINK_PATH, "tools.md", "Usage: plink ", true},
    {"quayboot", QUAYBOOT_PATH, "service-control.md", "Usage: quayboot ", true},
    {"quaycpl", QUAYCPL_PATH, "applet.md", "usage: quaycpl ", true},
    // Any other first argument than -a selects its service mode.
    {"twquaysrvc", TWQUAYSRVC_PATH, "service.md", "Usage:\n  twquaysrvc -a ", false},
};

TEST(CommandLine, HelpAndUnknownOptionsAreAlikeInEveryProgram) {
    TempDir dir;
    ScopedRunDir run;
    setenv("TWQUAY_REGISTRY", (dir / "registry.db").c_str(), 1);
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(help);
            RunResult out = RunProgram(p.path, help, false);
            EXPECT_EQ(out.code, 0u) << out.out;
            EXPECT_EQ(out.out.rfind(p.helpBegins, 0), 0u) << out.out;
            const std::string more = LastLine(out.out);
            const std::string want = std::string("More: man ") + p.name + ", and ";
            EXPECT_EQ(more.rfind(want, 0), 0u) << "the help ends with where to read more:\n" << out.out;
            const std::string page = std::string("/") + p.docFile + "\n";
            EXPECT_TRUE(more.size() > page.size() && more.compare(more.size() - page.size(), page.size(), page) == 0)
                << more;
            EXPECT_TRUE(IsFile(std::string(DOCS_DIR) + "/" + p.docFile)) << p.docFile << " is no page of the notes";
            EXPECT_TRUE(IsFile(std::string(DOCS_DIR) + "/man/" + p.name + ".1.md")) << "no manual page";
            RunResult err = RunProgram(p.path, help, true);
            EXPECT_EQ(err.out, "") << "help goes to standard output only";
        }
        if (!p.takesUnknownOption) continue;
        RunResult bad = RunProgram(p.path, "--no-such-option", true);
        EXPECT_EQ(bad.code, kExitUsage) << bad.out;
        EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << "one line: " << bad.out;
        EXPECT_EQ(bad.out.rfind(std::string(p.name) + ": ", 0), 0u) << bad.out;
        EXPECT_NE(bad.out.find("unknown option --no-such-option"), std::string::npos) << bad.out;
        EXPECT_NE(bad.out.find("(try --help)\n"), std::string::npos) << bad.out;
        RunResult quiet = RunProgram(p.path, "--no-such-option", false);
        EXPECT_EQ(quiet.out, "") << "nothing on standard output";
    }
    unsetenv("TWQUAY_REGISTRY");
}

TEST(CommandLine, ToolsOnTheWireSayWhyAnInterfaceCannotBeOpened) {
    QUAY_REQUIRE_ROOT();
    ScopedRunDir run;
    // root without the capabilities that capturing needs
    const std::string noCapture = "setpriv --bounding-set=-net_raw,-net_admin ";
    struct Case {
        std::string command;
        const char* said;
        const char* notSaid;
    };
    const Case cases[] = {
        {std::string("'") + QUAYTERM_PATH + "' nwtypo0",
         "quayterm: cannot open the interface nwtypo0: no such interface", "root"},
        {std::string("'") + QUAYSWARM_PATH + "' nwtypo0", "quayswarm: cannot open nwtypo0: no such interface", "root"},
        {noCapture + "'" + QUAYTERM_PATH + "' lo", "quayterm: cannot open the interface lo: permission needed",
         "no such"},
        {noCapture + "'" + QUAYSWARM_PATH + "' lo", "quayswarm: cannot open lo: permission needed", "no such"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RunResult r = RunToEnd("/bin/sh -c \"TWQUAY_DEBUG_OUTPUT=/dev/null exec " + c.command + " 2>&1\"", 15000);
        EXPECT_EQ(r.code, 1u) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace testsupport
