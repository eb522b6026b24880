// A terminal's bytes end to end: the gateway (this process) runs the library
// as access concentrator with all 255 channels open, as the service does;
// quayterm, in another process on the far end of a veth pair, is the radio
// module with its terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "library_state.h"
#include "platform/process.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "pool.h"
#include "radiolan.h"
#include "support/logcapture.h"
#include "support/require.h"
#include "support/veth.h"
#include "wire.h"

namespace {

// What the gateway's callback saw.
struct Gateway {
    // Guards pppoe and links, which Callback fills on whatever thread delivers events while the
    // test reads them; every reader takes it too.
    std::mutex lock;
    // Notified after every callback, whatever the event, so a waiter rechecks its condition on
    // each event.
    std::condition_variable changed;
    // One PPPOE_CONN_STATUS_IND: up and session are the first two int32 values behind p1, mac the
    // six bytes behind p2.
    struct Status {
        int channel;
        int up;
        int session;
        wire::Mac mac;
    };
    std::vector<Status> pppoe;
    // Kept in arrival order, so a waiter can look only at entries past a size it saved before
    // starting a terminal.
    std::vector<std::pair<int, int>> links;  // channel, status
    std::atomic<int> dataEvents{0};
    // Monotonic nanoseconds of the first DATA_IND; 0 while none has come.
    std::atomic<int64_t> firstDataAt{0};

    // The callback has no user pointer, so it reaches the one Gateway through this; SetUp sets it
    // before registering the callback.
    static Gateway* self;
    static int32_t Callback(int32_t channel, int32_t, int32_t event, void* p1, void* p2) {
        Gateway& g = *self;
        std::lock_guard guard(g.lock);
        if (event == PPPOE_CONN_STATUS_IND) {
            Status s{channel, static_cast<const int32_t*>(p1)[0], static_cast<const int32_t*>(p1)[1], {}};
            memcpy(s.mac.data(), p2, 6);
            g.pppoe.push_back(s);
        } else if (event == CONN_STATUS_IND) {
            g.links.emplace_back(channel, *static_cast<const int32_t*>(p1));
        } else if (event == DATA_IND) {
            ++g.dataEvents;
            // Only the first DATA_IND sets the time, since later ones find it non-zero; tv_sec 3
            // and tv_nsec 5 give 3000000005.
            if (g.firstDataAt == 0) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                g.firstDataAt = ts.tv_sec * 1000000000LL + ts.tv_nsec;
            }
        }
        g.changed.notify_all();
        return 0;
    }
    // The channel whose link came up last, waiting up to ms; -1 if none.
    int WaitLinkUp(size_t already, int ms) {
        std::unique_lock guard(lock);
        // With a predicate, wait_for returns at once if an up entry is already there and gives up
        // after ms; the scan below returns the first up entry past already either way.
        changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (size_t i = already; i < links.size(); ++i)
                if (links[i].second == 1) return true;
            return false;
        });
        for (size_t i = already; i < links.size(); ++i)
            if (links[i].second == 1) return links[i].first;
        return -1;
    }
};
Gateway* Gateway::self = nullptr;

class EndToEnd : public testsupport::SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Set before DectRegisterCallback so that no delivered event finds self null.
        Gateway::self = &gw_;
        std::string near = veth_.nearName();
        // DectInit takes mutable char pointers; near keeps the name alive through the call.
        char* names[] = {near.data()};
        ASSERT_EQ(DectInit(1, names), 0);
        DectRegisterCallback(Gateway::Callback);
        // Channels 0 to 254, each with a 7000 ms keepalive timeout, the value the silent-terminal
        // test measures against.
        for (int ch = 0; ch < 255; ++ch) {
            ASSERT_EQ(DectOpen(ch), 0);
            ASSERT_EQ(DectSetKeepaliveTimeout(ch, 7000), 0);
        }
    }
    void TearDown() override {
        // A started terminal is ended and waited for, up to 5 s, before the segment is taken down.
        if (term_.process.valid()) {
            term_.process.Terminate(0);
            (void)plat::WaitForSingle(term_.process.WaitFd(), 5000);
        }
        SegmentTest::TearDown();
        // Only a test that ran checks the pool: a block still held after teardown fails it.
        if (!IsSkipped()) {
            EXPECT_EQ(radiolan::PoolGetStats().blocksHeld, 0u) << "a pool block leaked";
        }
    }

    // quayterm connected to us; the channel its terminal got.
    int StartTerminal() {
        // Taken under the lock before the spawn, so only link events caused by this terminal
        // count.
        size_t before;
        {
            std::lock_guard guard(gw_.lock);
            before = gw_.links.size();
        }
        // The quoted quayterm path, then the far interface name and the near MAC with colons.
        std::string cmd = std::string("\"") + QUAYTERM_PATH + "\" " + veth_.farName() + " " +
                          testsupport::MacText(veth_.nearMac(), ':');
        // -1 when the spawn fails; otherwise the link that comes up within 10 s, or -1.
        if (!veth_.SpawnInFar(cmd, &term_)) return -1;
        return gw_.WaitLinkUp(before, 10000);
    }

    testsupport::LogCapture log_;
    Gateway gw_;
    plat::ChildProcess term_;
};

TEST_F(EndToEnd, QueryListsTheGateway) {
    plat::ChildProcess query;
    // With --wait 500 quayterm only queries and lists what answers.
    ASSERT_TRUE(veth_.SpawnInFar(std::string("\"") + QUAYTERM_PATH + "\" --wait 500 " + veth_.farName(), &query));
    std::string out;
    char buf[4096];
    size_t got;
    while (plat::PipeRead(query.stdoutRead.get(), buf, sizeof buf, &got) == 0) out.append(buf, got);
    ASSERT_EQ(plat::WaitForSingle(query.process.WaitFd(), 10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(query.process.ExitCode(), 0u) << out;
    EXPECT_NE(out.find("gateway " + testsupport::MacText(veth_.nearMac(), ':') +
                       "  AC-Name Tarnwick_AC  service QUAY_SERVICE"),
              std::string::npos)
        << out;
}

TEST_F(EndToEnd, BytesCrossBothWaysExactlyOnceAndInOrder) {
    int channel = StartTerminal();
    ASSERT_GE(channel, 0) << log_.All();
    {
        std::lock_guard guard(gw_.lock);
        // The last PPPoE status must report the session up, with the session number equal to the
        // channel.
        ASSERT_FALSE(gw_.pppoe.empty());
        EXPECT_EQ(gw_.pppoe.back().up, 1);
        EXPECT_EQ(gw_.pppoe.back().session, channel);
        EXPECT_EQ(gw_.pppoe.back().mac, veth_.farMac()) << "the status event names the module";
    }
    // Varied bytes, every value included, 1 MB each way at the 10000 B/s cap.
    const size_t kBytes = 1 << 20;
    // The first 256 bytes hold every value once, up ascending and down descending (at i 0, up 0
    // and down 255); later bytes come from different bits of one 32-bit generator.
    std::string up(kBytes, '\0'), down(kBytes, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < kBytes; ++i) {
        x = x * 1103515245u + 12345u;
        up[i] = static_cast<char>(i < 256 ? i : x >> 16);
        down[i] = static_cast<char>(i < 256 ? 255 - i : x >> 8);
    }
    std::string atGateway, atTerminal;
    // Counts only bytes past the greeting, so the loop below does not stop early for it.
    std::atomic<size_t> terminalGot{0};  // what the screen thread has, for the loop below
    // Writes up in chunks of at most 4096 bytes until all are taken or a write fails.
    std::thread typing([&] {             // the terminal's keyboard
        size_t done = 0, n = 0;
        while (done < kBytes && plat::PipeWrite(term_.stdinWrite.get(), up.data() + done,
                                                std::min<size_t>(4096, kBytes - done), &n) == 0)
            done += n;
    });
    std::thread screen([&] {  // the terminal's display (its messages share the pipe)
        // quayterm prints this greeting on the same stdout before the data.
        const std::string hello = "quayterm: connected (session " + std::to_string(channel) + ")\n";
        char buf[8192];
        size_t got;
        while (atTerminal.size() < kBytes + hello.size() &&
               plat::PipeRead(term_.stdoutRead.get(), buf, sizeof buf, &got) == 0) {
            atTerminal.append(buf, got);
            // Zero until the greeting is complete, then the data bytes so far.
            terminalGot = atTerminal.size() > hello.size() ? atTerminal.size() - hello.size() : 0;
        }
        // The greeting is stripped only if it begins the output exactly; otherwise it stays and
        // the comparison fails.
        if (atTerminal.compare(0, hello.size(), hello) == 0) atTerminal.erase(0, hello.size());
    });
    size_t sent = 0;
    // The loop gives up after 15 s without progress in either direction, not after 15 s in all.
    uint32_t lastProgress = plat::GetTickCount();
    while ((atGateway.size() < kBytes || sent < kBytes || terminalGot < kBytes) &&
           plat::TickElapsed(plat::GetTickCount(), lastProgress) < 15000) {
        if (sent < kBytes) {
            // DectWrite can take fewer bytes than offered; only n > 0 advances sent.
            int32_t n =
                DectWrite(channel, down.data() + sent, static_cast<int32_t>(std::min<size_t>(4096, kBytes - sent)));
            if (n > 0) sent += static_cast<size_t>(n), lastProgress = plat::GetTickCount();
        }
        char buf[4096];
        int32_t n = DectRead(channel, buf, sizeof buf);
        if (n > 0) atGateway.append(buf, static_cast<size_t>(n)), lastProgress = plat::GetTickCount();
        // Sleeps only when nothing was read, so a busy transfer is not slowed.
        if (n <= 0) plat::Sleep(2);
    }
    typing.join();
    screen.join();
    // Closing the terminal's stdin after both threads end lets quayterm see its input end.
    term_.stdinWrite.reset();
    EXPECT_EQ(atGateway.size(), kBytes);
    EXPECT_TRUE(atGateway == up) << "terminal to gateway";
    EXPECT_EQ(atTerminal.size(), kBytes);
    EXPECT_TRUE(atTerminal == down) << "gateway to terminal";
}

TEST_F(EndToEnd, RestartedTerminalIsTheSameTerminalOnANewChannel) {
    int first = StartTerminal();
    ASSERT_GE(first, 0);
    // Killed without disconnecting, so the gateway still holds its first link.
    term_.process.Terminate(0);  // gone without a word
    ASSERT_EQ(plat::WaitForSingle(term_.process.WaitFd(), 5000), plat::WAIT_OBJECT_0);
    // Emptied so that TearDown does not terminate the dead process again.
    term_ = plat::ChildProcess{};
    {
        // On a loaded machine quayterm may have asked again (a second PADR)
        // before its first link came up: the terminal then ended on the
        // channel of its last link. What it sent before it was killed is
        // taken and its events delivered within the protocol thread's next
        // passes.
        for (int pass = 0; pass < 3; ++pass) (void)radiolan::WaitForProtocolPass(radiolan::ProtocolPassMark(), 1000);
        // first becomes the last channel reported up, which covers a second PADR having moved the
        // terminal.
        std::lock_guard guard(gw_.lock);
        for (const auto& [channel, up] : gw_.links)
            if (up == 1) first = channel;
    }
    int second = StartTerminal();
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    // Timeout 0: the log must already say the first channel was disconnected when the same
    // terminal was recognised.
    EXPECT_NE(log_.WaitFor("<DEBUG> IPUI found, DisconnectInd handle=" + std::to_string(first) + "\n", 0), -1);
    std::lock_guard guard(gw_.lock);
    EXPECT_EQ(gw_.pppoe.back().mac, veth_.farMac());
}

TEST_F(EndToEnd, SilentTerminalIsDroppedAfterTheKeepaliveTimeout) {
    int channel = StartTerminal();
    ASSERT_GE(channel, 0);
    // Taken before the stop, so after covers the whole silence.
    uint32_t stopped = plat::GetTickCount();
    kill(term_.process.pid(), SIGSTOP);  // stops answering the echoes
    std::string line =
        "<ERROR> CheckKeepalive(): Disconnecting channel " + std::to_string(channel) + " due to keepalive-timeout!\n";
    int at = log_.WaitFor(line, 15000);
    ASSERT_NE(at, -1) << log_.All();
    // Time from the stop to the tick of the first matching line; with the 7000 ms timeout it must
    // fall between 5000 and 10000 ms.
    uint32_t after = plat::TickElapsed(log_.Matching(line)[0].tick, stopped);
    EXPECT_GE(after, 5000u);
    EXPECT_LE(after, 10000u);
    EXPECT_EQ(DectGetConnStatus(channel), 0);
    // SIGKILL ends even a stopped process, where other signals would wait for SIGCONT.
    kill(term_.process.pid(), SIGKILL);
}

}  // namespace
