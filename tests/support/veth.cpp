// Veth pair fixture.
#include "veth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "platform/wait.h"

namespace testsupport {

namespace {

// A sequence number per process, atomic so that pairs made on several threads get distinct names
// and MAC addresses.
std::atomic<int> g_pairSeq{0};

// Runs fn on a thread that has joined the network namespace `nsFd`.
bool InNamespace(int nsFd, const std::function<bool()>& fn) {
    bool ok = false;
    // setns moves only the calling thread, so a throwaway thread enters the namespace and the
    // caller's thread stays where it was; the join keeps the captured references valid until fn
    // has finished.
    std::thread t([&] { ok = setns(nsFd, CLONE_NEWNET) == 0 && fn(); });
    t.join();
    return ok;
}

}  // namespace

bool IsolateNetwork(std::string* error) {
    // Once per process: later calls return true without making another namespace.
    static bool done = false;
    if (done) return true;
    if (unshare(CLONE_NEWNET) != 0) {
        *error = "cannot make a network namespace (needs root)";
        return false;
    }
    // A new network namespace has only its loopback device, and it is down; its result is not
    // checked.
    RunCommand("ip link set lo up");
    done = true;
    return true;
}

int RunCommand(const std::string& commandLine, std::string* output) {
    plat::ChildProcess child;
    if (plat::CreateChildWithPipes(commandLine, "", &child) != 0) return -1;
    child.stdinWrite.reset();
    // The output is read to its end before the wait, so a child that fills the pipe is not left
    // blocked while the wait runs.
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (plat::PipeRead(child.stdoutRead.get(), buf, sizeof buf, &got) == 0) out.append(buf, got);
    (void)plat::WaitForSingle(child.process.WaitFd(), plat::INFINITE);
    if (output != nullptr) *output = out;
    return static_cast<int>(child.process.ExitCode());
}

VethPair::VethPair() {
    int seq = g_pairSeq++;
    // tag keeps names unique across processes and seq keeps them unique within one; for example,
    // pid 1234567 gives tag 34567, so pair 0 is named "qv34567n0" and "qv34567f0".
    int tag = static_cast<int>(getpid() % 100000);
    near_ = "qv" + std::to_string(tag) + "n" + std::to_string(seq);
    far_ = "qv" + std::to_string(tag) + "f" + std::to_string(seq);
    // Bytes 3 and 4 carry tag's high and low byte (34567 gives 0x87, 0x07) and byte 5 carries
    // 2*seq for the near end.
    nearMac_ = {
        0x02, 0x51, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), static_cast<uint8_t>(2 * seq)};
    farMac_ = nearMac_;
    // The far end differs only in the last byte, 2*seq+1, so pair 0 gets ...:00 and ...:01.
    farMac_[5] = static_cast<uint8_t>(2 * seq + 1);
}

VethPair::~VethPair() {
    Remove();
    // The namespace descriptor outlives Remove and goes last, since it keeps the far namespace
    // alive.
    if (farNs_ >= 0) close(farNs_);
}

int VethPair::RunInFar(const std::string& commandLine, std::string* output) {
    int rc = -1;
    InNamespace(farNs_, [&] {
        rc = RunCommand(commandLine, output);
        return true;
    });
    return rc;
}

bool VethPair::SpawnInFar(const std::string& commandLine, plat::ChildProcess* child) {
    // The child is created from the thread that joined the far namespace, so the child starts in
    // that namespace.
    return InNamespace(farNs_, [&] { return plat::CreateChildWithPipes(commandLine, "", child) == 0; });
}

bool VethPair::SpawnInFarOnTerminal(const std::string& commandLine, plat::ChildProcess* child) {
    return InNamespace(farNs_, [&] { return plat::CreateChildWithTerminal(commandLine, "", "vt100", child) == 0; });
}

bool VethPair::Create(std::string* error) {
    if (!IsolateNetwork(error)) return false;
    // Kept across Remove, so a second Create reuses the same far namespace.
    if (farNs_ < 0) {
        // A thread of its own gets a fresh namespace; the descriptor keeps it.
        std::thread t([this] {
            // unshare on this thread moves only the thread; the descriptor opened from
            // /proc/thread-self keeps the namespace alive after the thread has ended.
            if (unshare(CLONE_NEWNET) == 0) farNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        });
        t.join();
        if (farNs_ < 0) {
            *error = "cannot make the far end's network namespace";
            return false;
        }
    }
    std::string out;
    std::string add = "ip link add " + near_ + " address " + MacText(nearMac_, ':') + " type veth peer name " + far_ +
                      " address " + MacText(farMac_, ':');
    if (RunCommand(add, &out) != 0) {
        *error = add + ": " + out;
        return false;
    }
    // Set right after the add, so that Remove deletes the link even when a later step fails.
    exists_ = true;
    // The far namespace has no name and no process of its own, so it is named through this
    // process's descriptor for it.
    std::string move =
        "ip link set " + far_ + " netns /proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(farNs_);
    if (RunCommand(move, &out) != 0) {
        *error = move + ": " + out;
        return false;
    }
    // The far end is now visible only inside its namespace, so it is raised from there.
    if (RunInFar("ip link set " + far_ + " up") != 0 || RunCommand("ip link set " + near_ + " up", &out) != 0) {
        *error = "cannot set the pair up: " + out;
        return false;
    }
    // A socket left from an earlier Create is closed before a new one is opened.
    if (farSocket_ >= 0) close(farSocket_);
    farSocket_ = -1;
    InNamespace(farNs_, [this] {
        // Created and bound inside the far namespace, where far_ has an interface index; the
        // descriptor stays usable on any thread afterwards.
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(if_nametoindex(far_.c_str()));
        if (s < 0 || addr.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (s >= 0) close(s);
            return false;
        }
        farSocket_ = s;
        return true;
    });
    if (farSocket_ < 0) {
        *error = "cannot open a raw socket on the far end";
        return false;
    }
    return true;
}

bool VethPair::Remove() {
    if (farSocket_ >= 0) close(farSocket_);
    farSocket_ = -1;
    if (!exists_) return true;
    exists_ = false;
    // Deleting one end of a veth pair deletes both.
    return RunCommand("ip link del " + near_) == 0;
}

bool VethPair::SetNearUp(bool up) {
    return RunCommand("ip link set " + near_ + (up ? " up" : " down")) == 0;
}

bool VethPair::Send(const void* frame, size_t length) {
    return farSocket_ >= 0 && send(farSocket_, frame, length, 0) == static_cast<ssize_t>(length);
}

int VethPair::Receive(void* buffer, size_t capacity, int timeoutMs) {
    if (farSocket_ < 0) return -1;
    for (;;) {
        pollfd p{farSocket_, POLLIN, 0};
        // Each pass polls with the full timeoutMs again, so skipped frames restart the wait; a
        // time-out or a poll error gives -1.
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(farSocket_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return -1;
        // A packet socket also sees the frames sent out of it, marked PACKET_OUTGOING; skipping
        // them leaves only the frames that arrive at the far end.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what the far end sent itself
        return static_cast<int>(n);
    }
}

}  // namespace testsupport
