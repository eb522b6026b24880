// Veth pairs for tests that need frames on a real Ethernet segment.
//
// IsolateNetwork() moves the test process into a network namespace of its
// own (once), so nothing it makes is seen outside and everything vanishes
// with the process. A VethPair then has its near end in that namespace (up,
// for the code under test) and its far end in a second, private namespace,
// where the test sends and receives raw frames. Only the near end and the
// loopback device are visible to the code under test. Needs root.
//
//   QUAY_REQUIRE_ROOT();
//   testsupport::VethPair veth;
//   ASSERT_TRUE(veth.Create(&error)) << error;
//   veth.Send(frame, sizeof frame);          // arrives at veth.nearName()
//   int n = veth.Receive(buf, sizeof buf, 1000);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mac.h"
#include "platform/process.h"

namespace testsupport {

using Mac = std::array<uint8_t, 6>;

// "02-5C-19-00-00-01" (or with ':'), as the system writes MAC addresses.
inline std::string MacText(const Mac& m, char separator = '-') {
    return plat::FormatMac(m.data(), separator).text;
}

bool IsolateNetwork(std::string* error);

// Runs a command line, waits for it; its exit code, or -1 when it could not
// start. Output goes to *output when given.
int RunCommand(const std::string& commandLine, std::string* output = nullptr);

class VethPair {
  public:
    VethPair();
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // Creates (or, after Remove, creates again) the pair with both ends up.
    bool Create(std::string* error);
    // Deletes the link; both ends go.
    bool Remove();
    // Sets the near end administratively up or down.
    bool SetNearUp(bool up);

    const std::string& nearName() const { return near_; }
    const std::string& farName() const { return far_; }
    const Mac& nearMac() const { return nearMac_; }
    const Mac& farMac() const { return farMac_; }

    // Sends a raw frame out of the far end (it arrives at the near end).
    bool Send(const void* frame, size_t length);
    // Receives one frame at the far end; its length, or -1 after timeoutMs.
    int Receive(void* buffer, size_t capacity, int timeoutMs);
    // The far end's packet socket (every frame on the link, those it sent
    // too), for a benchmark that sends and receives many at a time.
    int farSocket() const { return farSocket_; }

    // Runs a command inside the far end's network namespace; its exit code
    // (-1 when it could not start), output to *output when given.
    int RunInFar(const std::string& commandLine, std::string* output = nullptr);

    // Starts a command inside the far end's network namespace with pipes for
    // its standard streams; false when it could not start.
    bool SpawnInFar(const std::string& commandLine, plat::ChildProcess* child);
    // The same with a new pseudo-terminal as its standard streams and
    // controlling terminal (both descriptors of `child` are its master).
    bool SpawnInFarOnTerminal(const std::string& commandLine, plat::ChildProcess* child);

  private:
    std::string near_, far_;
    Mac nearMac_{}, farMac_{};
    int farNs_ = -1;      // keeps the far namespace alive
    int farSocket_ = -1;  // AF_PACKET socket bound to the far end
    bool exists_ = false;
};

}  // namespace testsupport
