/*
 * Tests the library's counted start and stop, its failed start when the pool is exhausted, the
 * version string and log line limits, and the shared library's exports and load banner. DectInit
 * and DectDestroy are counted: the protocol thread runs from the first init until the last
 * destroy, which ProtocolThreadRunning shows, and each test that starts the library stops it
 * again. LogCapture collects the log lines, which the tests match by substring or wait for as
 * whole lines.
 */
#include "frame.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "platform/debugout.h"
#include "pool.h"
#include "pppoe.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace {

using namespace radiolan;

TEST(Frame, InitIsCountedAndTheLastDestroyStops) {
    testsupport::LogCapture log;
    ASSERT_EQ(DectInit(0, nullptr), 0);
    ASSERT_TRUE(ProtocolThreadRunning());
    ASSERT_EQ(DectInit(0, nullptr), 0);  // only counts
    // Only the first DectInit logs its device count; the second only raises the count.
    EXPECT_EQ(log.Matching("ChanInit(): NumDevices").size(), 1u);

    EXPECT_EQ(DectDestroy(), 0);
    EXPECT_TRUE(ProtocolThreadRunning()) << "one user is left";
    EXPECT_EQ(DectDestroy(), 0);
    EXPECT_FALSE(ProtocolThreadRunning());
    // The devices are closed once, by the destroy that ends the last user.
    EXPECT_EQ(log.Matching("<DEBUG> ChanDestroy(): Closing devices!\n").size(), 1u);

    // A destroy with no user left logs nothing, which the unchanged line count shows.
    size_t lines = log.Size();
    EXPECT_EQ(DectDestroy(), 0) << "a third destroy does nothing";
    EXPECT_EQ(log.Size(), lines);

    EXPECT_EQ(DectDllInit(), 0);
    EXPECT_EQ(DectDllExit(), 0);
    // The DLL counter stops at zero, so a second exit still returns 0.
    EXPECT_EQ(DectDllExit(), 0) << "never below zero";
    EXPECT_EQ(DectCheckModule(7), 1);
}

TEST(Frame, InitSkipsNullNamesAndStartsTheThreadWithoutAdapters) {
    testsupport::LogCapture log;
    char* names[2] = {nullptr, nullptr};
    ASSERT_EQ(DectInit(2, names), 0);
    // The count includes the null names, yet no device is opened for them.
    EXPECT_NE(log.WaitFor("<DEBUG> ChanInit(): NumDevices 2\n", 1000), -1);
    EXPECT_TRUE(log.Matching("Opening device").empty());
    EXPECT_NE(log.WaitFor("<DEBUG> PppoeInit(): max sessions: 255\n", 1000), -1);
    EXPECT_TRUE(ProtocolThreadRunning());
    EXPECT_EQ(DectDestroy(), 0);
}

// A library without its session table would answer PADIs and refuse every
// PADR: its start fails instead, and leaves nothing running behind it.
TEST(Frame, InitFailsWhenTheSessionTableCannotBeHad) {
    testsupport::LogCapture log;
    {
        // The release runs under protocolLock, as the table belongs to the protocol thread.
        plat::Guard guard(protocolLock);
        PppoeRelease();  // a table left by an earlier test would be reused
    }
    std::vector<void*> held;  // the whole pool, largest blocks first
    // n runs from kPoolMaxBlock by halves down to 4, each size allocated until the pool refuses
    // it.
    for (uint32_t n = kPoolMaxBlock; n >= 4; n /= 2) {
        while (void* p = PoolAlloc(n)) held.push_back(p);
    }
    EXPECT_EQ(DectInit(0, nullptr), -1);
    EXPECT_FALSE(ProtocolThreadRunning());
    EXPECT_NE(log.WaitFor("<ERROR> PppoeSMgrInit(): could not allocate session slots\n", 0), -1);
    for (void* p : held) PoolRelease(p);
    while (ProtocolThreadRunning()) DectDestroy();

    ASSERT_EQ(DectInit(0, nullptr), 0) << "with the pool back a start succeeds";
    EXPECT_EQ(DectDestroy(), 0);
}

TEST(Frame, VersionIsCutAndPaddedToTheBuffer) {
    const std::string banner = "RADIOLAN.DLL v2.44 (QUAY) #42919, Jul 28 2009 20:00:23";
    struct Case {
        int32_t size;
        std::string expected;  // the whole buffer afterwards
    };
    // Size 10 keeps 9 characters and a NUL; a size equal to the banner drops its last character; 5
    // more pads with 5 NULs; size 1 gives only the NUL.
    const Case cases[] = {
        {10, banner.substr(0, 9) + std::string(1, '\0')},
        {static_cast<int32_t>(banner.size()), banner.substr(0, banner.size() - 1) + std::string(1, '\0')},
        {static_cast<int32_t>(banner.size()) + 5, banner + std::string(5, '\0')},
        {1, std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Four 'x' bytes past the size show any write beyond the buffer.
        std::string buf(static_cast<size_t>(c.size) + 4, 'x');
        int32_t version = 0;
        EXPECT_EQ(DectGetDllVersion(&version, buf.data(), c.size), 0);
        EXPECT_EQ(version, 1);
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.size)), c.expected);
        EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), "xxxx") << "nothing past the buffer";
    }
    char untouched[4] = {'a', 'b', 'c', 'd'};
    int32_t version = 0;
    // Size 0 leaves the buffer untouched.
    EXPECT_EQ(DectGetDllVersion(&version, untouched, 0), 0);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
}

TEST(Frame, LogLinesAreCutAt255Characters) {
    testsupport::LogCapture log;
    std::string longText(400, 'z');
    LogMessage("<WARN>  %s\n", longText.c_str());
    auto lines = log.Matching("<WARN>  zzz");
    ASSERT_EQ(lines.size(), 1u);
    // The 8-character prefix plus 247 z's make 255; the line end is cut as well.
    EXPECT_EQ(lines[0].text.size(), 255u);
    EXPECT_EQ(lines[0].text, "<WARN>  " + std::string(247, 'z'));
}

TEST(Frame, SharedLibraryExportsOnlyWhatIsBuiltAndGreetsOnLoad) {
    testsupport::TempDir dir;
    std::string file = dir / "debug.log";
    setenv("TWQUAY_DEBUG_OUTPUT", file.c_str(), 1);
    // The library shares this process's platform layer (one copy per
    // process), whose output setting was read at its first message.
    plat::ReconfigureDebugOutput();
    // RTLD_NOW resolves every symbol on load, so a missing dependency fails here.
    void* lib = dlopen(RADIOLAN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* const api[] = {"DectDllInit",
                               "DectDllExit",
                               "DectInit",
                               "DectDestroy",
                               "DectGetDllVersion",
                               "DectCheckModule",
                               "DectRegisterCallback",
                               "DectOpen",
                               "DectClose",
                               "DectRead",
                               "DectWrite",
                               "DectReadTo",
                               "DectWriteTo",
                               "DectGetBytesAvail",
                               "DectGetTxFree",
                               "DectGetTxPending",
                               "DectGetConnStatus",
                               "DectGetLineStatus",
                               "DectSetKeepaliveTimeout",
                               "DectConnectReq",
                               "DectDisconnectReq",
                               "DectGetIpui",
                               "DectBuildIpuiTypeN",
                               "DectLapStateGetLen",
                               "DectLapStateGetIpui",
                               "DectLapStateGetCallNr",
                               "DectLapStateCfm",
                               "DectLocationRes",
                               "DectSwitchRoaming",
                               "DectSwitchLocation",
                               "DectOpenControl",
                               "DectCloseControl",
                               "DectLoadFirmwareReq",
                               "DectLoadFirmware",
                               "DectPppoeQueryEndpoints",
                               "DectPppoeConnect",
                               "DectPppoeDisconnect",
                               "DectGetLinkDevices"};
    // Every function of the public header is exported.
    const std::set<std::string> notBuilt = {};
    for (const char* name : api) {
        EXPECT_EQ(dlsym(lib, name) != nullptr, notBuilt.count(name) == 0) << name;
    }
    // dlsym also searches the library's dependencies (the platform library
    // exports the platform layer): what counts is where a symbol is defined.
    char radiolanPath[PATH_MAX];
    ASSERT_NE(realpath(RADIOLAN_SO_PATH, radiolanPath), nullptr);
    // Internal C and mangled C++ names; each must be defined in some file other than the library,
    // or not found.
    for (const char* name : {"LogMessage", "PoolAlloc", "_ZN8radiolan9PoolAllocEj", "_ZN4plat12GetTickCountEv"}) {
        void* symbol = dlsym(lib, name);
        Dl_info info{};
        // Stays empty when the symbol is absent, which passes.
        char definedIn[PATH_MAX] = "";
        if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr)
            (void)!realpath(info.dli_fname, definedIn);
        EXPECT_STRNE(definedIn, radiolanPath) << "internal symbol exported: " << name;
    }
    // Left loaded: its process-lifetime objects stay reachable for the leak check.
    unsetenv("TWQUAY_DEBUG_OUTPUT");
    plat::ReconfigureDebugOutput();

    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // The banner's three messages have no line end; a file shows one a line.
    EXPECT_EQ(ss.str().rfind("+=*( DLL_PROCESS_ATTACH )*=+++++++++++++++++++++++++++++++++++++\n"
                             "RADIOLAN.DLL v2.44 (QUAY) #42919, Jul 28 2009 20:00:23\n"
                             "+=*( YOU ARE WELCOME! THANKS FOR USING OUR PRODUCTS )*=++++++++++\n",
                             0),
              0u)
        << ss.str();
}

}  // namespace
