// quaycpl, the control-panel host, run as an administrator runs it: without
// a display, with a display that cannot be reached, and on a real X server
// (Xvfb) where the applet's window is closed with the Escape key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "misc.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "support/require.h"
#include "support/tempdir.h"

namespace {

struct Outcome {
    uint32_t exitCode = 0;
    std::string out;  // standard output and error together
    bool ended = false;
};

// Reads what the child writes until it ends or `timeoutMs` passes; a child
// still running then is killed. Output still open at the deadline fails the
// test: something the child started holds its standard streams.
Outcome Finish(plat::ChildProcess& child, uint32_t timeoutMs) {
    Outcome r;
    char buf[4096];
    for (;;) {
        if (plat::WaitForSingle(child.stdoutRead.get(), timeoutMs) != plat::WAIT_OBJECT_0) {
            ADD_FAILURE() << "the output did not end within " << timeoutMs << " ms";
            break;
        }
        size_t got = 0;
        if (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) != 0) break;
        r.out.append(buf, got);
    }
    r.ended = plat::WaitForSingle(child.process.WaitFd(), timeoutMs) == plat::WAIT_OBJECT_0;
    if (!r.ended) child.process.Terminate(255);
    r.exitCode = child.process.ExitCode();
    return r;
}

Outcome RunToEnd(const std::string& commandLine, uint32_t timeoutMs = 30000) {
    plat::ChildProcess child;
    EXPECT_EQ(plat::CreateChildWithPipes(commandLine, "", &child), 0u) << commandLine;
    child.stdinWrite.reset();
    return Finish(child, timeoutMs);
}

bool OnPath(const char* program) {
    std::string path;
    return plat::FindProgram(program, "", "", &path) == 0;
}

// Environment changes undone when the test ends.
class ScopedEnv {
  public:
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    void Set(const char* name, const std::string& value) {
        Save(name);
        setenv(name, value.c_str(), 1);
    }
    void Unset(const char* name) {
        Save(name);
        unsetenv(name);
    }

  private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    void Save(const char* name) {
        const char* v = std::getenv(name);
        saved_.push_back({name, v != nullptr ? v : "", v != nullptr});
    }
    std::vector<Saved> saved_;
};

class QuaycplTest : public testing::Test {
  protected:
    void SetUp() override {
        env_.Set("TWQUAY_REGISTRY", dir_ / "registry.db");
        env_.Set("TWQUAY_RUNDIR", dir_.path());
        env_.Set("LSAN_OPTIONS", std::string("suppressions=") + LSAN_SUPPRESSIONS);
        env_.Unset("QT_QPA_PLATFORM");
        env_.Unset("WAYLAND_DISPLAY");
        env_.Unset("DISPLAY");
    }

    testsupport::TempDir dir_;
    ScopedEnv env_;
};

TEST_F(QuaycplTest, WithoutADisplayItSaysSoAndFails) {
    Outcome r = RunToEnd(QUAYCPL_PATH);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("quaycpl: no display to show the applet on (DISPLAY is not set)."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sudo -E quaycpl"), std::string::npos) << r.out;
}

TEST_F(QuaycplTest, ADisplayThatCannotBeReachedIsNamedNotACrash) {
    // A display number no server uses: no socket under /tmp/.X11-unix.
    int number = 90;
    while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) ++number;
    env_.Set("DISPLAY", ":" + std::to_string(number));
    Outcome r = RunToEnd(QUAYCPL_PATH);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 1u) << r.out;  // not 134, an abort
    EXPECT_NE(r.out.find("quaycpl: cannot open the display \":" + std::to_string(number) + "\""), std::string::npos)
        << r.out;
}

TEST_F(QuaycplTest, HelpAndWrongArguments) {
    Outcome help = RunToEnd(std::string(QUAYCPL_PATH) + " --help");
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_EQ(help.out.rfind("usage: quaycpl [MODULE.cpl] [DEVICE-ADDRESS | Default]\n", 0), 0u) << help.out;
    Outcome extra = RunToEnd(std::string(QUAYCPL_PATH) + " 02-5C-19-C0-00-01 Default");
    EXPECT_EQ(extra.exitCode, 64u);
    EXPECT_EQ(extra.out, "quaycpl: one profile at most: 02-5C-19-C0-00-01 and Default (try --help)\n");
}

TEST_F(QuaycplTest, AModuleThatCannotBeLoadedIsNamed) {
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    Outcome r = RunToEnd(std::string(QUAYCPL_PATH) + " " + (dir_ / "Missing.cpl"));
    EXPECT_EQ(r.exitCode, 1u) << r.out;
    EXPECT_NE(r.out.find("quaycpl: cannot load the applet module " + (dir_ / "Missing.cpl") + ": "), std::string::npos)
        << r.out;
}

TEST_F(QuaycplTest, OpensTheAppletOnAnXServerAndClosesWithEscape) {
    QUAY_REQUIRE(OnPath("Xvfb") && OnPath("xdotool"), "Xvfb and xdotool (scripts/install-deps.sh)");
    {
        // An installed service: without its keys the applet opens with an
        // error message instead of its window.
        applet::RegKey service;
        ASSERT_EQ(service.Create(plat::kServiceKey, plat::KEY_ALL_ACCESS), 0u);
        const uint32_t start = 3;
        ASSERT_EQ(plat::RegSetValueEx(service.get(), "Start", plat::REG_DWORD, &start, sizeof start), 0u);
        applet::RegKey params;
        ASSERT_EQ(params.Create(plat::kParametersKey, plat::KEY_ALL_ACCESS), 0u);
        const char version[] = "1.0";
        ASSERT_EQ(plat::RegSetValueEx(params.get(), "Version", plat::REG_SZ, version, sizeof version), 0u);
    }

    // Xvfb picks a free display and writes its number when it is ready.
    plat::ChildProcess xvfb;
    ASSERT_EQ(plat::CreateChildWithPipes("Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24", "", &xvfb), 0u);
    std::string display, text;
    while (display.empty()) {
        ASSERT_EQ(plat::WaitForSingle(xvfb.stdoutRead.get(), 30000), plat::WAIT_OBJECT_0) << text;
        char buf[512];
        size_t got = 0;
        ASSERT_EQ(plat::PipeRead(xvfb.stdoutRead.get(), buf, sizeof buf, &got), 0u) << text;
        text.append(buf, got);
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
        }
    }
    env_.Set("DISPLAY", display);

    plat::ChildProcess applet;
    ASSERT_EQ(plat::CreateChildWithPipes(QUAYCPL_PATH, "", &applet), 0u);
    applet.stdinWrite.reset();
    // Waits for the applet's window, gives it the focus and presses Escape
    // there, as the administrator would.
    Outcome found = RunToEnd(
        "xdotool search --sync --name \"^Tarnwick QUAY Service Configuration V1\\.0$\" "
        "windowfocus --sync",
        60000);
    Outcome key = RunToEnd("xdotool key Escape");
    Outcome r = Finish(applet, 30000);
    xvfb.process.Terminate(0);
    EXPECT_TRUE(found.ended && found.exitCode == 0) << found.out;
    EXPECT_TRUE(key.ended && key.exitCode == 0) << key.out;
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.exitCode, 0u) << r.out;
}

}  // namespace
