// The terminal swarm: many radio modules, each with one handheld terminal
// behind it, simulated from one process on one Ethernet interface.
//
// Every module has a MAC of its own (the base address plus its index) and
// goes through what a real module does with a gateway: PPPoE discovery
// (PADI, PADO, PADR, PADS), the link layer in the client role inside the
// session (it answers the gateway's establishment, acknowledges, polls and
// retransmits), and the answers to the gateway's keepalive echoes. Its
// terminal then types or streams a known byte sequence at a chosen rate and
// checks what the gateway sends back, which must be that sequence again
// (a gateway that echoes). The whole swarm is one event loop over one
// promiscuous capture and one timer descriptor; it does not use the
// protocol library, one instance of which is one module.
//
//   quayswarm::Options opts;
//   opts.interface = "eth1";
//   opts.terminals = 32;
//   opts.mode = quayswarm::Mode::Stream;
//   quayswarm::Report report;
//   std::string error;
//   if (quayswarm::RunSwarm(opts, &report, &error) != 0) ...;
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quayswarm {

enum class Mode { Idle, Type, Stream };

constexpr int kMaxTerminals = 255;
constexpr int kChannelCap = 10000;   // bytes a second a gateway sends to one terminal
constexpr int kMaxFrameBytes = 251;  // information bytes of one link-layer frame

struct Options {
    std::string interface;
    int terminals = 1;
    Mode mode = Mode::Type;
    int rate = 10;               // bytes a second per terminal (a keystroke is one byte)
    double duration = 10;        // seconds of traffic once the terminals are connected
    double connectTimeout = 20;  // seconds for every terminal to connect
    double drain = 3;            // seconds to wait for the last echoes
    std::string service = "QUAY_SERVICE";
    uint8_t macBase[6] = {0x02, 0x51, 0x57, 0x00, 0x00, 0x00};
    bool hasGateway = false;  // only this gateway's offers are taken
    uint8_t gateway[6] = {};
    int frameBytes = 250;  // largest information field a streaming terminal sends
    bool verbose = true;   // progress lines on standard error
    // Mean seconds between a terminal's own ends of its session during the
    // traffic (0: never). At random times, exponentially spaced, a terminal
    // stops sending, waits for its last echoes, ends the session with a PADT
    // and connects again, going on with its stream where it left off; so
    // its bytes are checked in every session.
    double churn = 0;
    // PADIs a second from random MACs while the traffic runs (0: none).
    double floodRate = 0;
    // A terminal whose session the gateway ended finds a gateway again, and
    // the swarm opens its interface again when it went away and came back.
    bool reconnect = false;
};

struct TerminalReport {
    bool connected = false;
    bool endedByGateway = false;
    double connectSeconds = 0;
    uint64_t sent = 0, echoed = 0;                    // over the whole run
    uint64_t sentInTraffic = 0, echoedInTraffic = 0;  // until the traffic ended
    uint64_t corrupt = 0, extra = 0;
};

struct Report {
    int terminals = 0;
    int connected = 0;
    int endedByGateway = 0;
    double connectSeconds = 0;  // until the last terminal connected
    double trafficSeconds = 0;
    uint64_t sent = 0, echoed = 0, lost = 0, corrupt = 0, extra = 0;
    double sentPctMin = 0, sentPctAvg = 0, echoPctMin = 0, echoPctAvg = 0;
    std::vector<int64_t> latencyNs;  // sorted, one per frame echoed complete
    uint64_t keepalives = 0;         // gateway echoes answered
    uint64_t retransmissions = 0, polls = 0, rejects = 0, outOfSequence = 0, badNr = 0;
    uint64_t strayFrames = 0;  // session frames for no session of ours
    uint64_t sendErrors = 0;
    uint64_t churns = 0;             // sessions the terminals ended and began again
    uint64_t churnLost = 0;          // bytes not echoed when a terminal gave up waiting before its PADT
    int notBack = 0;                 // terminals that had not connected again by the end
    double reconnectMaxSeconds = 0;  // longest time from a PADT to the link up again
    double reconnectAvgSeconds = 0;
    // The flood: PADIs sent, the gateway's PADOs to them, its length.
    uint64_t floodSent = 0, floodAnswered = 0;
    double floodSeconds = 0;
    // With reconnect: sessions ended by the gateway and found again, and
    // the bytes in flight at those ends that never came back (not lost:
    // a session that ends takes its window with it).
    int reconnects = 0;
    uint64_t writtenOff = 0;
    bool interrupted = false;
    std::vector<TerminalReport> perTerminal;
};

// Runs the swarm to the end: connect, traffic for the duration, drain,
// disconnect. 0 with the report filled; -1 with *error when the interface
// cannot be opened. SIGINT and SIGTERM end the traffic early (the report is
// still made); a second one ends the run at once.
int RunSwarm(const Options& options, Report* report, std::string* error);

// The byte the terminal sends at position `offset` of its stream: printable
// ASCII, different for every terminal, so that a byte echoed to the wrong
// terminal or out of order shows.
uint8_t PatternByte(int terminal, uint64_t offset);

// Value of a percentile (0..1) of sorted samples; 0 when there are none.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

}  // namespace quayswarm
