// The copy threads wake only for work: counted from the outside, as the
// voluntary context switches of the service's threads "dect2pipe ch<n>"
// and "pipe2dect ch<n>", with quayterm as the terminal on a veth pair.
#include <signal.h>

#include <string>

#include "bridge.h"
#include "support/procstat.h"

namespace testsupport {
namespace {

class CopyThreads : public BridgeTest {
  protected:
    // Wake-ups of the service's thread named `prefix`... over the next `ms`.
    uint64_t WakeupsOver(const char* prefix, uint32_t ms) {
        Switches before = ThreadSwitches(service_.process.pid(), prefix);
        EXPECT_EQ(before.threads, 1) << "one " << prefix << " thread";
        plat::Sleep(ms);
        return ThreadSwitches(service_.process.pid(), prefix).voluntary - before.voluntary;
    }
};

std::string Sequence(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
    return text;
}

// The terminal stops acknowledging (it is frozen) while the child has far
// more to say than the channel's transmit queue takes: the thread that
// writes to the terminal sleeps on the full queue, and carries on when the
// terminal acknowledges again and the library frees room.
TEST_F(CopyThreads, AWriterOnAFullTransmitQueueSleepsUntilRoomIsFreed) {
    const std::string expected = Sequence(5000);  // 23893 bytes
    SetProfile("Default",
               {{"Application", "/bin/sh"}, {"AppParameters", "-c \"read go; seq 1 5000; exec sleep 600\""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send("go\n"));
    std::string screen;
    ASSERT_TRUE(t.ReadUntil("1\n2\n3\n", 5000, &screen)) << screen;
    ASSERT_TRUE(t.Signal(SIGSTOP));
    plat::Sleep(1000);  // the link's window and the transmit queue fill

    uint64_t wakeups = WakeupsOver("pipe2dect", 1000);
    EXPECT_LE(wakeups, 3u) << "the thread looked for room without being told of any";

    ASSERT_TRUE(t.Signal(SIGCONT));
    EXPECT_TRUE(t.ReadUntil("\n5000\n", 20000, &screen)) << screen.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(screen, expected);
}

// The terminal sends and the child answers nothing: every frame the
// terminal sends acknowledges the gateway's window, which the library
// reports as transmit-ready. The thread that waits for the child's output
// sleeps through all of that.
TEST_F(CopyThreads, TheThreadToTheTerminalSleepsWhileOnlyTheTerminalSends) {
    SetProfile("Default", {{"Application", "/bin/sh"}, {"AppParameters", "-c \"exec cat >/dev/null\""}});
    ASSERT_TRUE(StartService());
    Terminal t;
    ASSERT_TRUE(StartTerminal(&t));
    ASSERT_TRUE(t.Send(std::string(30000, 'k')));  // three seconds at the channel's rate
    plat::Sleep(500);

    uint64_t received = ThreadSwitches(service_.process.pid(), "dect2pipe").voluntary;
    uint64_t wakeups = WakeupsOver("pipe2dect", 1000);
    received = ThreadSwitches(service_.process.pid(), "dect2pipe").voluntary - received;
    EXPECT_GE(received, 10u) << "the terminal's bytes kept the other thread busy";
    EXPECT_LE(wakeups, 1u);
}

}  // namespace
}  // namespace testsupport
