// twquaysrvc -a as an administrator first meets it in a console: a problem
// that stops the service, a second gateway on an adapter that one already
// serves, and a terminal's program that cannot start are said on standard
// error in plain words, besides the debug output.
#include <algorithm>

#include "bridge.h"
#include "support/streams.h"

namespace testsupport {
namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class Console : public BridgeTest {
  protected:
    // twquaysrvc -a run to its end through the shell, standard output and
    // error together; `prefix` is put before the program: variables and a
    // wrapper that runs it ("X=1 exec setpriv ...").
    RunResult RunConsole(const std::string& prefix) {
        return RunToEnd("/bin/sh -c \"" + prefix + " '" + TWQUAYSRVC_PATH + "' -a\"", 15000);
    }
    // What the running service wrote on its standard output and error
    // within ms.
    std::string ServiceSaid(int ms) {
        StreamReader out(service_.stdoutRead.get());
        uint32_t start = plat::GetTickCount();
        for (;;) {
            uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
            if (elapsed >= static_cast<uint32_t>(ms)) break;
            out.ReadFor(static_cast<int>(static_cast<uint32_t>(ms) - elapsed));
        }
        return out.data;
    }
};

TEST_F(Console, AProblemThatStopsTheServiceIsSaidOnStandardErrorWithItsCause) {
    struct Case {
        const char* what;
        const char* netDevice;
        std::string prefix;
        std::vector<std::string> said;
    };
    const std::string noStore = dir_ / "nothing-here/registry.db";
    const Case cases[] = {
        {"a mistyped adapter",
         "nwtypo0",
         "",
         {"twquaysrvc: cannot start: ", "NetDevice 'nwtypo0'", "no such interface"}},
        {"no permission to capture",
         nullptr,
         // root without the capabilities that capturing needs
         "exec setpriv --bounding-set=-net_raw,-net_admin",
         {"twquaysrvc: cannot start: ", "permission needed", "Operation not permitted"}},
        {"no store",
         nullptr,
         "TWQUAY_REGISTRY=" + noStore + " exec",
         {"twquaysrvc: cannot start: ", "no configuration store " + noStore, "quayreg import ", "defaults.reg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetGlobal("NetDevice", c.netDevice != nullptr ? c.netDevice : veth_.nearName());
        RunResult r = RunConsole(c.prefix);
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.code, 1u) << r.out;
        EXPECT_EQ(r.out.rfind("Tarnwick QUAY Service\n\nApplication mode.\n", 0), 0u) << r.out;
        for (const std::string& part : c.said) EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
        EXPECT_EQ(r.out.find("invalid NetDevice"), std::string::npos) << "the debug output's line stays there";
    }
}

TEST_F(Console, ASecondGatewayOnTheSameAdapterIsRefusedAndNamesTheFirst) {
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}});
    ASSERT_TRUE(StartService());
    RunResult second = RunConsole("exec");
    ASSERT_FALSE(second.timedOut) << "the second gateway ran: " << second.out;
    EXPECT_EQ(second.code, 1u) << second.out;
    const std::string first = "process " + std::to_string(service_.process.pid()) + " (twquaysrvc)";
    EXPECT_NE(second.out.find("twquaysrvc: cannot start: cannot open the adapter NetDevice '" + veth_.nearName() +
                              "': " + veth_.nearName() + " is served by " + first),
              std::string::npos)
        << second.out;
    EXPECT_GE(log_.WaitFor("it is served by " + first, 2000), 0) << "the library says so in the debug output too";

    // The first gateway serves on, alone.
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("still here\n"));
    EXPECT_TRUE(t.ReadUntil("still here\n", 5000));
}

TEST_F(Console, AProgramThatCannotStartIsSaidOnceInPlainWordsWithProgramAndFolder) {
    struct Case {
        std::string application;
        std::string directory;
        std::string cause;
    };
    const Case cases[] = {
        {"/nonexistent/program", dir_.path(), "there is no such program"},
        {"/bin/cat", dir_ / "no-such-folder",
         "its folder " + (dir_ / "no-such-folder") + " (AppDirectory) does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.application + " in " + c.directory);
        SetProfile("Default", {{"Application", c.application}, {"AppParameters", ""}, {"AppDirectory", c.directory}});
        size_t mark = log_.Size();
        ASSERT_EQ(plat::CreateChildWithPipes(std::string("\"") + TWQUAYSRVC_PATH + "\" -a", dir_.path(), &service_),
                  0u);
        ASSERT_GE(log_.WaitFor("DECT DLL initialized!", 15000, mark), 0);
        Terminal t;
        ASSERT_TRUE(StartTerminal(&t));
        // Three starts at least (a pause of 2 s after each), one line.
        std::string said = ServiceSaid(5000);
        const std::string line = "twquaysrvc: terminal " + TerminalKey() + ": cannot start the program '" +
                                 c.application + "' in the folder " + c.directory + ": " + c.cause +
                                 "; trying again every 2 seconds\n";
        EXPECT_EQ(Count(said, line), 1u) << said;
        EXPECT_GE(log_.WaitFor("Could not create child process, Error:", 2000, mark), 0)
            << "the debug output keeps its lines";
        EXPECT_EQ(StopService(10000), 0);
        service_.process.Close();
    }
}

}  // namespace
}  // namespace testsupport
