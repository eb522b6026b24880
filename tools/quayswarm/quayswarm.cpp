// quayswarm: a swarm of radio modules and terminals from one process, as a
// load test of a gateway.
//
// It reads its options, runs the swarm (swarm.h) on one interface and prints
// what it measured: how many terminals connected, the rate each achieved
// against its target, the bytes sent and echoed back, errors, and the echo
// latency; with --machine also one line of key=value pairs for scripts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <string>

#include "platform/capture.h"
#include "platform/mac.h"
#include "platform/usage.h"
#include "swarm.h"

namespace {

const char* const kUsage =
    "Usage: quayswarm [OPTIONS] INTERFACE\n"
    "\n"
    "Simulates radio modules, each with one terminal behind it, on INTERFACE:\n"
    "every module has a MAC of its own, finds a gateway by PPPoE discovery,\n"
    "opens a session, answers the gateway's link establishment and keepalive\n"
    "echoes, and its terminal then types or streams a known byte sequence and\n"
    "checks that the gateway sends it back unchanged (the gateway must echo:\n"
    "a terminal profile running /bin/cat, or a test gateway). Needs root.\n"
    "\n"
    "Options:\n"
    "  --terminals N        modules with a terminal each, 1 to 255 (default 1)\n"
    "  --mode MODE          idle    connect and answer keepalives only\n"
    "                       type    every terminal types keystrokes, one byte each\n"
    "                               (default)\n"
    "                       stream  every terminal sends blocks at the rate\n"
    "  --rate R             bytes a second per terminal, 1 to 100000 (type: 10,\n"
    "                       stream: 10000; a gateway sends a terminal at most\n"
    "                       10000 bytes a second)\n"
    "  --duration S         seconds of traffic once all terminals are connected\n"
    "                       (default 10)\n"
    "  --connect-timeout S  seconds for all terminals to connect (default 20);\n"
    "                       the traffic starts without those still missing\n"
    "  --service NAME       service name asked for (default QUAY_SERVICE)\n"
    "  --mac-base MAC       MAC of the first module (default 02:51:57:00:00:00);\n"
    "                       module i has this address plus i\n"
    "  --gateway MAC        take offers from this gateway only\n"
    "  --frame BYTES        block size of a streaming terminal, 1 to 251 (default 250)\n"
    "  --churn S            every terminal ends its session with a PADT at random\n"
    "                       times, S seconds apart on average, and connects again,\n"
    "                       its stream going on where it stopped (it waits for its\n"
    "                       last echoes before the PADT)\n"
    "  --flood R            while the traffic runs, also send R PADIs a second from\n"
    "                       random MACs (a host flooding the gateway) and count\n"
    "                       the gateway's answers to them\n"
    "  --reconnect          a terminal whose session the gateway ends finds a\n"
    "                       gateway again instead of failing; the interface is\n"
    "                       opened again when it went away and comes back\n"
    "  --machine            also print one line of key=value results\n"
    "  --quiet              no progress lines on standard error\n"
    "  --help               this text\n"
    "\n"
    "Ctrl-C ends the traffic early and prints the results; a second Ctrl-C\n"
    "ends at once.\n"
    "\n"
    "Exit status: 0 every terminal connected and every byte came back intact;\n"
    "1 the interface cannot be opened; 2 not every terminal connected, or after\n"
    "--churn not every terminal was back at the end; 3 bytes lost, corrupted or\n"
    "unexpected, or the gateway ended a session (with --reconnect: one that was\n"
    "not found again); 64 a command line quayswarm cannot use.\n";

const plat::Usage kCommandLine{"quayswarm", kUsage, "quayswarm.md"};

// The options that take a value.
bool TakesValue(const std::string& option) {
    for (const char* name : {"--terminals", "--mode", "--rate", "--duration", "--connect-timeout", "--service",
                             "--mac-base", "--gateway", "--frame", "--flood", "--churn"})
        if (option == name) return true;
    return false;
}

bool ParseInt(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

int Bad(const std::string& message) {
    return kCommandLine.Error(message);
}

const char* ModeName(quayswarm::Mode m) {
    return m == quayswarm::Mode::Idle ? "idle" : m == quayswarm::Mode::Type ? "type" : "stream";
}

double Ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

void PrintSummary(const quayswarm::Options& o, const quayswarm::Report& r) {
    printf("quayswarm: %d terminal%s on %s, %s", r.terminals, r.terminals == 1 ? "" : "s", o.interface.c_str(),
           ModeName(o.mode));
    if (o.mode != quayswarm::Mode::Idle) printf(" at %d B/s each", o.rate);
    printf(", %.1f s of traffic%s\n", r.trafficSeconds, r.interrupted ? " (interrupted)" : "");
    printf("  connected   %d of %d (the last after %.2f s); sessions ended by the gateway: %d\n", r.connected,
           r.terminals, r.connectSeconds, r.endedByGateway);
    if (o.mode != quayswarm::Mode::Idle) {
        printf(
            "  rate        sent min %.1f %% avg %.1f %%, echoed min %.1f %% avg %.1f %% of the "
            "target\n",
            r.sentPctMin, r.sentPctAvg, r.echoPctMin, r.echoPctAvg);
        printf("  bytes       sent %llu, echoed %llu, lost %llu, corrupt %llu, unexpected %llu\n",
               static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.echoed),
               static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.corrupt),
               static_cast<unsigned long long>(r.extra));
        printf("  latency     p50 %.2f ms, p99 %.2f ms, max %.2f ms (echo round trip of %zu %s)\n",
               Ms(quayswarm::Percentile(r.latencyNs, 0.5)), Ms(quayswarm::Percentile(r.latencyNs, 0.99)),
               Ms(quayswarm::Percentile(r.latencyNs, 1.0)), r.latencyNs.size(),
               o.mode == quayswarm::Mode::Type ? "keystrokes" : "blocks");
    }
    printf(
        "  link        retransmissions %llu, polls %llu, rejects sent %llu, out of sequence %llu, "
        "bad N(R) %llu\n",
        static_cast<unsigned long long>(r.retransmissions), static_cast<unsigned long long>(r.polls),
        static_cast<unsigned long long>(r.rejects), static_cast<unsigned long long>(r.outOfSequence),
        static_cast<unsigned long long>(r.badNr));
    printf("  keepalive   %llu gateway echoes answered; stray session frames %llu; send errors %llu\n",
           static_cast<unsigned long long>(r.keepalives), static_cast<unsigned long long>(r.strayFrames),
           static_cast<unsigned long long>(r.sendErrors));
    if (o.churn > 0)
        printf(
            "  churn       %llu sessions ended and begun again (every %.1f s per terminal on average); "
            "reconnect avg %.1f ms, max %.1f ms; not back at the end %d; bytes given up before a PADT %llu\n",
            static_cast<unsigned long long>(r.churns), o.churn, r.reconnectAvgSeconds * 1e3,
            r.reconnectMaxSeconds * 1e3, r.notBack, static_cast<unsigned long long>(r.churnLost));
    if (o.floodRate > 0)
        printf("  flood       %llu PADIs from random MACs in %.1f s (%.0f a second), %llu answered by the gateway\n",
               static_cast<unsigned long long>(r.floodSent), r.floodSeconds,
               r.floodSeconds > 0 ? static_cast<double>(r.floodSent) / r.floodSeconds : 0.0,
               static_cast<unsigned long long>(r.floodAnswered));
    if (o.reconnect)
        printf("  reconnect   %d sessions ended by the gateway and found again; %llu bytes in flight written off\n",
               r.reconnects, static_cast<unsigned long long>(r.writtenOff));
}

void PrintMachine(const quayswarm::Options& o, const quayswarm::Report& r) {
    printf(
        "SWARM terminals=%d connected=%d ended=%d mode=%s rate=%d seconds=%.3f connect_s=%.3f "
        "sent=%llu "
        "echoed=%llu lost=%llu corrupt=%llu unexpected=%llu sent_pct_min=%.2f sent_pct_avg=%.2f "
        "echo_pct_min=%.2f echo_pct_avg=%.2f samples=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f "
        "keepalives=%llu "
        "retransmissions=%llu polls=%llu rejects=%llu out_of_sequence=%llu flood_sent=%llu flood_per_s=%.0f "
        "flood_answered=%llu reconnects=%d written_off=%llu churns=%llu not_back=%d reconnect_max_us=%.0f\n",
        r.terminals, r.connected, r.endedByGateway, ModeName(o.mode), o.mode == quayswarm::Mode::Idle ? 0 : o.rate,
        r.trafficSeconds, r.connectSeconds, static_cast<unsigned long long>(r.sent),
        static_cast<unsigned long long>(r.echoed), static_cast<unsigned long long>(r.lost),
        static_cast<unsigned long long>(r.corrupt), static_cast<unsigned long long>(r.extra), r.sentPctMin,
        r.sentPctAvg, r.echoPctMin, r.echoPctAvg, r.latencyNs.size(),
        static_cast<double>(quayswarm::Percentile(r.latencyNs, 0.5)) / 1e3,
        static_cast<double>(quayswarm::Percentile(r.latencyNs, 0.99)) / 1e3,
        static_cast<double>(quayswarm::Percentile(r.latencyNs, 1.0)) / 1e3,
        static_cast<unsigned long long>(r.keepalives), static_cast<unsigned long long>(r.retransmissions),
        static_cast<unsigned long long>(r.polls), static_cast<unsigned long long>(r.rejects),
        static_cast<unsigned long long>(r.outOfSequence), static_cast<unsigned long long>(r.floodSent),
        r.floodSeconds > 0 ? static_cast<double>(r.floodSent) / r.floodSeconds : 0.0,
        static_cast<unsigned long long>(r.floodAnswered), r.reconnects, static_cast<unsigned long long>(r.writtenOff),
        static_cast<unsigned long long>(r.churns), r.notBack, r.reconnectMaxSeconds * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    quayswarm::Options o;
    bool machine = false, rateGiven = false;
    std::string interface;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (plat::IsHelpOption(a.c_str())) return kCommandLine.Help();
        if (a == "--machine") {
            machine = true;
            continue;
        }
        if (a == "--quiet") {
            o.verbose = false;
            continue;
        }
        if (a == "--reconnect") {
            o.reconnect = true;
            continue;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            std::string value;
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                if (!TakesValue(a)) return kCommandLine.UnknownOption(a);
            } else if (!TakesValue(a)) {
                return kCommandLine.UnknownOption(a);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return Bad("option " + a + " needs a value");
            }
            const char* v = value.c_str();
            long n;
            if (a == "--terminals") {
                if (!ParseInt(v, 1, quayswarm::kMaxTerminals, &n))
                    return Bad("--terminals must be a number from 1 to 255, not '" + value + "'");
                o.terminals = static_cast<int>(n);
            } else if (a == "--mode") {
                if (value == "idle")
                    o.mode = quayswarm::Mode::Idle;
                else if (value == "type")
                    o.mode = quayswarm::Mode::Type;
                else if (value == "stream")
                    o.mode = quayswarm::Mode::Stream;
                else
                    return Bad("--mode must be idle, type or stream, not '" + value + "'");
            } else if (a == "--rate") {
                if (!ParseInt(v, 1, 100000, &n))
                    return Bad("--rate must be bytes a second from 1 to 100000, not '" + value + "'");
                o.rate = static_cast<int>(n);
                rateGiven = true;
            } else if (a == "--duration") {
                if (!ParseSeconds(v, 0, 86400, &o.duration))
                    return Bad("--duration must be seconds from 0 to 86400, not '" + value + "'");
            } else if (a == "--connect-timeout") {
                if (!ParseSeconds(v, 0.1, 3600, &o.connectTimeout))
                    return Bad("--connect-timeout must be seconds from 0.1 to 3600, not '" + value + "'");
            } else if (a == "--service") {
                if (value.empty() || value.size() > 49) return Bad("--service must be a name of 1 to 49 characters");
                o.service = value;
            } else if (a == "--mac-base") {
                if (!plat::ParseMacText(v, o.macBase)) return Bad("--mac-base is not a MAC address: '" + value + "'");
                if (o.macBase[0] & 1) return Bad("--mac-base must be a unicast address (first byte even)");
            } else if (a == "--gateway") {
                if (!plat::ParseMacText(v, o.gateway)) return Bad("--gateway is not a MAC address: '" + value + "'");
                o.hasGateway = true;
            } else if (a == "--churn") {
                if (!ParseSeconds(v, 0.01, 86400, &o.churn))
                    return Bad("--churn must be seconds from 0.01 to 86400, not '" + value + "'");
            } else if (a == "--flood") {
                if (!ParseInt(v, 1, 10000000, &n))
                    return Bad("--flood must be PADIs a second from 1 to 10000000, not '" + value + "'");
                o.floodRate = static_cast<double>(n);
            } else if (a == "--frame") {
                if (!ParseInt(v, 1, quayswarm::kMaxFrameBytes, &n))
                    return Bad("--frame must be a block size from 1 to 251, not '" + value + "'");
                o.frameBytes = static_cast<int>(n);
            } else {
                return Bad("unknown option " + a);
            }
            continue;
        }
        if (a[0] == '-') return kCommandLine.UnknownOption(a);
        if (!interface.empty()) return Bad("one interface only ('" + interface + "' and '" + a + "')");
        interface = a;
    }
    if (interface.empty()) return Bad("no interface given");
    o.interface = interface;
    if (!rateGiven) o.rate = o.mode == quayswarm::Mode::Stream ? quayswarm::kChannelCap : 10;
    // MACs past the end of the 48-bit space would wrap onto others.
    uint64_t base = 0;
    for (uint8_t b : o.macBase) base = base << 8 | b;
    if (base + static_cast<uint64_t>(o.terminals) > (1ull << 48))
        return Bad("--mac-base leaves no room for the terminals");

    quayswarm::Report r;
    std::string error;
    if (quayswarm::RunSwarm(o, &r, &error) != 0) {
        plat::CaptureOpenFailure why = plat::LastCaptureOpenFailure();
        fprintf(stderr, "quayswarm: cannot open %s: %s\n", o.interface.c_str(),
                why.kind != plat::CaptureFailure::None && why.device == o.interface ? plat::DescribeCaptureFailure(why)
                                                                                          .c_str()
                                                                                    : error.c_str());
        return 1;
    }
    if (!error.empty()) fprintf(stderr, "quayswarm: %s\n", error.c_str());
    PrintSummary(o, r);
    if (machine) PrintMachine(o, r);
    fflush(stdout);
    if (r.connected < r.terminals || r.notBack > 0) return 2;
    if (r.lost > 0 || r.corrupt > 0 || r.extra > 0 || r.endedByGateway > 0) return 3;
    return 0;
}
