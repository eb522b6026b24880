// MaxSessions: the session table never holds more. A new terminal that finds
// it full ends the session away longest (and its child) and gets its own once
// that child has gone; when every session is connected the new terminal is
// disconnected at once. Each terminal is a quayterm on a link of its own MAC.
#include <atomic>
#include <thread>

#include "bridge.h"

namespace testsupport {
namespace {

// Counts the service's cat children every 10 ms; the most ever seen.
class ChildSampler {
  public:
    explicit ChildSampler(int service)
        : thread_([this, service] {
              while (!stop_) {
                  int n = static_cast<int>(ChildrenOf(service, "cat").size());
                  if (n > most_) most_ = n;
                  plat::Sleep(10);
              }
          }) {}
    ~ChildSampler() { Stop(); }
    int Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return most_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

using SessionCap = BridgeTest;

TEST_F(SessionCap, AFullTableEndsTheSessionAwayLongestAndRefusesWhenEveryOneIsConnected) {
    SetGlobal("MaxSessions", "2");
    SetProfile("Default", {{"Application", "/bin/cat"}, {"AppParameters", ""}, {"IdleTimeout", "0"}});
    const Mac macs[3] = {{0x02, 0x54, 0x57, 0, 0, 1}, {0x02, 0x54, 0x57, 0, 0, 2}, {0x02, 0x54, 0x57, 0, 0, 3}};
    const std::string links[3] = {"twcapa", "twcapb", "twcapc"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddLink(links[i], macs[i])) << links[i];
    const std::string key[3] = {MacText(macs[0], '-'), MacText(macs[1], '-'), MacText(macs[2], '-')};
    ASSERT_TRUE(StartService());
    ChildSampler children(service_.process.pid());

    Terminal a, b;
    ASSERT_TRUE(StartTerminal(&a, nullptr, links[0], &macs[0]));
    ASSERT_TRUE(StartTerminal(&b, nullptr, links[1], &macs[1]));
    ASSERT_TRUE(a.Send("a1"));
    ASSERT_TRUE(b.Send("b1"));
    EXPECT_EQ(a.Read(2, 5000), "a1");
    EXPECT_EQ(b.Read(2, 5000), "b1");

    // Both connected: a third terminal is turned away at once.
    size_t from = log_.Size();
    Terminal refused;
    ASSERT_TRUE(StartTerminal(&refused, nullptr, links[2], &macs[2]));
    EXPECT_GE(log_.WaitFor("HandleConnected(" + key[2] + "): all 2 sessions are connected; disconnecting channel", 5000,
                           from),
              0);
    EXPECT_TRUE(refused.Ended(10000)) << "the refused terminal was not disconnected";
    EXPECT_TRUE(log_.Matching("AllocSession(" + key[2]).empty()) << "a session was made beyond MaxSessions";

    // The first one hangs up and stays away (IdleTimeout 0 would keep it
    // for ever): the third, back again, takes its place.
    from = log_.Size();
    ASSERT_TRUE(a.HangUp(10000));
    ASSERT_GE(log_.WaitFor("PPPOE_CONN_STATUS_IND: MAC=" + key[0] + ", status: DISCONNECTED", 10000, from), 0);
    from = log_.Size();
    Terminal c;
    ASSERT_TRUE(StartTerminal(&c, nullptr, links[2], &macs[2]));
    EXPECT_GE(log_.WaitFor("HandleConnected(" + key[2] + "): session table full (2); ending the session of " + key[0],
                           5000, from),
              0);
    EXPECT_GE(log_.WaitFor("FreeSession(" + key[0] + ")", 5000, from), 0);
    ASSERT_TRUE(c.Send("c1"));
    EXPECT_EQ(c.Read(2, 10000), "c1");
    ASSERT_TRUE(b.Send("b2"));
    EXPECT_EQ(b.Read(2, 5000), "b2") << "the connected session was touched";

    EXPECT_LE(children.Stop(), 2) << "more children than MaxSessions at one time";
    for (const LineLog::Line& line : log_.Matching("sessions count: "))
        EXPECT_EQ(line.text.find("sessions count: 3"), std::string::npos) << line.text;
    EXPECT_EQ(ChildrenOf(service_.process.pid(), "cat").size(), 2u);
}

}  // namespace
}  // namespace testsupport
