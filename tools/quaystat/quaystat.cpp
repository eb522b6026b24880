// quaystat: shows the gateway at work, from the status record the service
// keeps in the run directory (service/statusrecord.h): one row per terminal
// session, the gateway's counters, the service's state; or the same as one
// JSON document or in the Prometheus text format.
//
//   quaystat                 the table
//   quaystat --json          one JSON document
//   quaystat --prometheus    the Prometheus text format (every metric twquay_...)
//   quaystat --watch [S]     the table, refreshed in place every S seconds (1)
//
// Exit status: 0; 1 when no service publishes its state (or the record
// cannot be read); 2 for bad arguments. It only reads a file: it never
// talks to the service and cannot slow it down.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "misc.h"
#include "statusrecord.h"

namespace {

// The exit statuses the usage text promises.
constexpr int kExitOk = 0;
constexpr int kExitNoService = 1;
constexpr int kExitUsage = 2;

// Only one output can be chosen, and --watch always shows the Table.
enum class Output { Table, Json, Prometheus };

// Filled by ParseArguments; interval is in seconds and is used only when watch is set.
struct Options {
    Output output = Output::Table;
    // Set by --watch; it makes a later --json or --prometheus an error.
    bool watch = false;
    double interval = 1.0;
};

// Called with stdout for --help. The text describes the same options ParseArguments accepts.
void Usage(FILE* to) {
    fprintf(to,
            "Usage: quaystat [--json | --prometheus | --watch [S]]\n"
            "\n"
            "Shows the QUAY gateway at work: the terminals connected through the service\n"
            "twquaysrvc (MAC, DECT number, channel, state, since, idle seconds, child pid\n"
            "and program, bytes to and from the terminal, link repairs), the gateway's\n"
            "counters, and the service's state and uptime.\n"
            "\n"
            "  (no option)     a table\n"
            "  --json          one JSON document\n"
            "  --prometheus    the Prometheus text format; every metric is named twquay_...\n"
            "  --watch [S]     the table, refreshed in place every S seconds (default 1)\n"
            "                  until Ctrl-C\n"
            "  --help          this text\n"
            "\n"
            "It reads the status record the service keeps in its run directory\n"
            "($TWQUAY_RUNDIR, else /run/twquay for root), which only root may read.\n"
            "Exit status: 0; 1 when no service publishes its state; 2 for bad arguments.\n"
            "Documentation: docs/quaystat.md (installed in /usr/share/doc/twquay/).\n");
}

// --- Arguments ------------------------------------------------------------------------

bool ParseInterval(const char* text, double* seconds) {
    // Accepts only a whole, finite number above 0 and at most 86400: "0.5" passes, while "0",
    // "2s", "inf" and "" fail. errno is cleared first because strtod sets it only on a range
    // error.
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 86400) return false;
    *seconds = v;
    return true;
}

// 0 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Options* o) {
    // chosen records that --json or --prometheus was seen. Together with o->watch, it makes any
    // second output option an error, whatever the order.
    bool chosen = false;
    auto choose = [&](Output output, const char* arg) {
        if (chosen || o->watch) {
            fprintf(stderr, "quaystat: %s cannot be combined with another output; see quaystat --help\n", arg);
            return false;
        }
        chosen = true;
        o->output = output;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Returns -1, which main turns into exit status 0 after the text is printed.
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            Usage(stdout);
            return -1;
        }
        if (strcmp(arg, "--json") == 0) {
            if (!choose(Output::Json, arg)) return kExitUsage;
        } else if (strcmp(arg, "--prometheus") == 0) {
            if (!choose(Output::Prometheus, arg)) return kExitUsage;
        } else if (strcmp(arg, "--watch") == 0 || strncmp(arg, "--watch=", 8) == 0) {
            if (chosen || o->watch) {
                fprintf(stderr, "quaystat: --watch shows the table only; see quaystat --help\n");
                return kExitUsage;
            }
            o->watch = true;
            // arg[7] is '=' only in the "--watch=S" form; a plain "--watch" has its terminator
            // there.
            const char* value = arg[7] == '=' ? arg + 8 : nullptr;
            // Without '=', the next argument is taken as S unless it starts with '-'. So "--watch
            // 2" waits 2 seconds, "--watch --json" fails on the combination, and "--watch -1"
            // fails as an unknown option.
            if (value == nullptr && i + 1 < argc && argv[i + 1][0] != '-') value = argv[++i];
            if (value != nullptr && !ParseInterval(value, &o->interval)) {
                fprintf(stderr, "quaystat: --watch wants a number of seconds above 0, not '%s'\n", value);
                return kExitUsage;
            }
        } else if (arg[0] == '-') {
            fprintf(stderr, "quaystat: unknown option '%s'; see quaystat --help\n", arg);
            return kExitUsage;
        } else {
            fprintf(stderr, "quaystat: unexpected argument '%s'; see quaystat --help\n", arg);
            return kExitUsage;
        }
    }
    return 0;
}

// --- What the record says ---------------------------------------------------------------

// The gateway's counters: every adapter's summed, then the library's.
twquay::StatusCounters GatewayCounters(const twquay::StatusRecord& r) {
    // Counters with the same name are summed across adapters and kept in the order each name first
    // appears; at maps a name to its place in sum. Library counters are appended afterwards
    // without merging. A name present in both therefore appears twice, and Count finds the adapter
    // sum first.
    twquay::StatusCounters sum;
    std::map<std::string, size_t> at;
    for (const twquay::StatusAdapter& a : r.adapters) {
        for (const auto& [name, value] : a.counters) {
            auto it = at.find(name);
            if (it == at.end()) {
                at[name] = sum.size();
                sum.emplace_back(name, value);
            } else {
                sum[it->second].second += value;
            }
        }
    }
    for (const auto& c : r.library) sum.push_back(c);
    return sum;
}

// Linear search. A name the record does not carry counts as 0, so the table still prints every
// row.
uint64_t Count(const twquay::StatusCounters& counters, const char* name) {
    for (const auto& [n, v] : counters) {
        if (n == name) return v;
    }
    return 0;
}

// The DECT number as the applet computes it from the device address; false
// for an address outside the radio modules' block.
bool DectNumber(const std::string& mac, uint32_t* emc, uint32_t* dect) {
    // MacToDectNo is given the address with dashes in place of colons.
    std::string dashed = mac;
    for (char& c : dashed) {
        if (c == ':') c = '-';
    }
    return applet::MacToDectNo(dashed, emc, dect);
}

int64_t IdleSeconds(const twquay::StatusSession& s, int64_t now) {
    // Idle time is measured from the last transfer, or from the session's start when nothing has
    // passed yet. An unknown time (0), or a now that is not after it, gives 0.
    int64_t from = s.lastTransfer != 0 ? s.lastTransfer : s.since;
    return from != 0 && now > from ? now - from : 0;
}

// A time as text: ISO 8601 in UTC for JSON, local time for people; `none`
// for a time that is not known (0).
std::string FormatTime(int64_t t, bool utc, const char* none) {
    // With a four-digit year, both formats need at most 20 characters plus the terminator, within
    // the 32-byte buffer.
    if (t == 0) return none;
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    if (utc)
        gmtime_r(&tt, &parts);
    else
        localtime_r(&tt, &parts);
    char buf[32];
    strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &parts);
    return buf;
}

// An unknown time becomes the empty string, which Json writes as "".
std::string Iso8601(int64_t t) {
    return FormatTime(t, true, "");
}

// An unknown start time shows as "-" in the SINCE column.
std::string LocalTime(int64_t t) {
    return FormatTime(t, false, "-");
}

// A negative span shows as zero. 90061 seconds gives "1d 01:01:01" and 3725 gives "1:02:05"; hours
// are not zero-padded when there is no day part.
std::string Duration(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char buf[48];
    int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    if (d > 0)
        snprintf(buf, sizeof buf, "%" PRId64 "d %02" PRId64 ":%02" PRId64 ":%02" PRId64, d, h, m, s);
    else
        snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
    return buf;
}

// --- The table ------------------------------------------------------------------------

std::string Table(const twquay::StatusRecord& r, int64_t now) {
    std::string out;
    char line[1024];
    if (r.sessions.empty()) {
        out += "No terminal has a session.\n";
    } else {
        // The header widths match the row format below. IDLE is six wide to hold a five-digit
        // number plus its 's'. FROM TERMINAL has 13 characters and outgrows its %12s, and the rows
        // give that column 13 so they line up.
        snprintf(line, sizeof line, "%-17s  %-7s  %3s  %-9s  %-19s  %6s  %7s  %-20s  %12s  %12s  %7s\n", "TERMINAL",
                 "DECT NO", "CH", "STATE", "SINCE", "IDLE", "PID", "PROGRAM", "TO TERMINAL", "FROM TERMINAL",
                 "REPAIRS");
        out += line;
        for (const twquay::StatusSession& s : r.sessions) {
            uint32_t emc = 0, dect = 0;
            // A MAC outside the radio block shows "-" in place of a DECT number.
            std::string dectText = DectNumber(s.mac, &emc, &dect) ? std::to_string(dect) : "-";
            std::string pid = s.childPid != 0 ? std::to_string(s.childPid) : "-";
            std::string program = s.program.empty() ? "-" : s.program;
            snprintf(line, sizeof line,
                     "%-17s  %-7s  %3d  %-9s  %-19s  %5" PRId64 "s  %7s  %-20s  %12" PRIu64 "  %13" PRIu64 "  %7" PRIu64
                     "\n",
                     s.mac.c_str(), dectText.c_str(), s.channel, s.connected ? "connected" : "away",
                     LocalTime(s.since).c_str(), IdleSeconds(s, now), pid.c_str(), program.c_str(), s.bytesToTerminal,
                     s.bytesFromTerminal, s.retransmissions);
            out += line;
        }
    }
    out += "\n";
    const twquay::StatusCounters c = GatewayCounters(r);
    std::string adapters;
    // Adapter names are joined with ", " for the heading.
    for (const twquay::StatusAdapter& a : r.adapters) adapters += (adapters.empty() ? "" : ", ") + a.name;
    snprintf(line, sizeof line, "Gateway counters (%s):\n", adapters.empty() ? "no adapter open" : adapters.c_str());
    out += line;
    // Each name is looked up with Count and passed in order, so every format must have exactly one
    // PRIu64 conversion per name it is given.
    auto row = [&](const char* format, auto... names) {
        snprintf(line, sizeof line, format, Count(c, names)...);
        out += line;
    };
    row("  PADI      %" PRIu64 " received, %" PRIu64 " answered, %" PRIu64 " refused, %" PRIu64 " held back\n",
        "padi_received", "padi_answered", "padi_refused", "padi_limited");
    row("  PADR      %" PRIu64 " received, %" PRIu64 " answered, %" PRIu64 " refused, %" PRIu64 " held back\n",
        "padr_received", "padr_answered", "padr_refused", "padr_limited");
    row("  PADT      %" PRIu64 " sent, %" PRIu64 " received\n", "padt_sent", "padt_received");
    row("  sessions  %" PRIu64 " up, %" PRIu64 " down, %" PRIu64 " ended by the keepalive\n", "sessions_up",
        "sessions_down", "keepalive_drops");
    row("  frames    %" PRIu64 " received, %" PRIu64 " sent\n", "frames_received", "frames_sent");
    row("  dropped   %" PRIu64 " unknown session, %" PRIu64 " unparseable, %" PRIu64 " bad N(R), %" PRIu64
        " out of sequence, %" PRIu64 " too short, %" PRIu64 " invalid\n",
        "dropped_unknown_session", "dropped_unparseable", "dropped_bad_nr", "dropped_out_of_sequence",
        "dropped_too_short", "dropped_invalid");
    row("  pool      %" PRIu64 " bytes in use, peak %" PRIu64 ", of %" PRIu64 "\n", "pool_bytes_in_use",
        "pool_bytes_peak", "pool_bytes_size");
    row("  peers     %" PRIu64 " recorded in the access list\n", "peers_recorded");
    out += "\n";
    // Duration shows a start time that lies ahead of now as 0:00:00.
    snprintf(line, sizeof line, "Service: %s (%s mode), pid %d, up %s\n", r.state.c_str(), r.mode.c_str(), r.pid,
             Duration(now - r.started).c_str());
    out += line;
    return out;
}

// --- JSON -----------------------------------------------------------------------------

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;  // UTF-8 passes as it is
                }
        }
    }
    return out + "\"";
}

// Writes an object with one member per line, indented by indent plus two spaces, with keys in the
// vector's order; an empty list gives "{}". A name that occurs twice is written twice.
std::string JsonCounters(const twquay::StatusCounters& counters, const char* indent) {
    std::string out = "{";
    for (size_t i = 0; i < counters.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += std::string(indent) + "  " + JsonString(counters[i].first) + ": " + std::to_string(counters[i].second);
    }
    return out + (counters.empty() ? "}" : "\n" + std::string(indent) + "}");
}

// Builds the document by hand in a fixed order: the service, the sessions, the summed counters
// from GatewayCounters, then each adapter with its own counters. Times are ISO 8601 UTC strings,
// "" when unknown. Uptime is 0 when the start lies ahead of now.
std::string Json(const twquay::StatusRecord& r, int64_t now) {
    std::string out = "{\n  \"service\": {";
    out += "\"state\": " + JsonString(r.state) + ", \"mode\": " + JsonString(r.mode) +
           ", \"pid\": " + std::to_string(r.pid) + ", \"started\": " + JsonString(Iso8601(r.started)) +
           ", \"uptime_s\": " + std::to_string(now > r.started ? now - r.started : 0) +
           ", \"net_device\": " + JsonString(r.netDevice) + "},\n";
    out += "  \"sessions\": [";
    for (size_t i = 0; i < r.sessions.size(); ++i) {
        const twquay::StatusSession& s = r.sessions[i];
        uint32_t emc = 0, dect = 0;
        // dect and emc are both null when the address is not a radio module's.
        bool radio = DectNumber(s.mac, &emc, &dect);
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"mac\": " + JsonString(s.mac) + ", \"dect\": " + (radio ? std::to_string(dect) : "null") +
               ", \"emc\": " + (radio ? std::to_string(emc) : "null") + ", \"channel\": " + std::to_string(s.channel) +
               ", \"state\": " + JsonString(s.connected ? "connected" : "away") +
               ", \"since\": " + JsonString(Iso8601(s.since)) + ", \"idle_s\": " + std::to_string(IdleSeconds(s, now)) +
               ", \"child_pid\": " + (s.childPid != 0 ? std::to_string(s.childPid) : "null") +
               ", \"program\": " + (s.program.empty() ? "null" : JsonString(s.program)) +
               ", \"bytes_to_terminal\": " + std::to_string(s.bytesToTerminal) +
               ", \"bytes_from_terminal\": " + std::to_string(s.bytesFromTerminal) +
               ", \"retransmissions\": " + std::to_string(s.retransmissions) +
               ", \"rejects\": " + std::to_string(s.rejects) + "}";
    }
    // An empty array closes on the line it opened, as "[]"; otherwise the closing bracket gets its
    // own indented line.
    out += r.sessions.empty() ? "],\n" : "\n  ],\n";
    out += "  \"counters\": " + JsonCounters(GatewayCounters(r), "  ") + ",\n";
    out += "  \"adapters\": [";
    for (size_t i = 0; i < r.adapters.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": " + JsonString(r.adapters[i].name) +
               ", \"counters\": " + JsonCounters(r.adapters[i].counters, "    ") + "}";
    }
    out += r.adapters.empty() ? "]\n" : "\n  ]\n";
    return out + "}\n";
}

// --- Prometheus -----------------------------------------------------------------------

std::string LabelValue(const std::string& text) {
    // Escapes backslash, double quote and newline, the three characters the Prometheus text format
    // escapes in a label value; every other character is copied.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Metric families in the order they first appear, each with its samples.
class Metrics {
  public:
    // The first Add for a family fixes its type, its help and its place in the output. Later Adds
    // only append a sample, such as twquay_sessions{state="connected"} 2, whatever type and help
    // they pass.
    void Add(const std::string& family, const char* type, const char* help, const std::string& labels,
             const std::string& value) {
        auto it = index_.find(family);
        if (it == index_.end()) {
            index_[family] = families_.size();
            families_.push_back({family, type, help, {}});
            // The lookup is repeated after the insert to get an iterator to the new entry.
            it = index_.find(family);
        }
        families_[it->second].samples.push_back(family + (labels.empty() ? "" : "{" + labels + "}") + " " + value);
    }
    // Each family's HELP and TYPE lines come once, right before all its samples, even when those
    // samples were added far apart.
    std::string Text() const {
        std::string out;
        for (const Family& f : families_) {
            out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
            for (const std::string& s : f.samples) out += s + "\n";
        }
        return out;
    }

  private:
    // type and help are kept as pointers; every caller in this file passes string literals.
    struct Family {
        std::string name;
        const char* type;
        const char* help;
        std::vector<std::string> samples;
    };
    std::vector<Family> families_;
    // Maps a family name to its index in families_, so the output keeps the order in which
    // families first appear.
    std::map<std::string, size_t> index_;
};

std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

// Where each counter of the record goes: a family and, when the family has
// several, the label that tells them apart.
struct CounterMetric {
    // The record's counter name this entry matches.
    const char* counter;
    const char* family;
    const char* type;
    const char* help;
    // When label is null, the family has one sample and value is unused; otherwise label="value"
    // tells the family's samples apart.
    const char* label;
    const char* value;
};

// Each help text is shared by every entry of one family, since Metrics keeps only the help of the
// first Add.
constexpr const char* kFramesHelp = "Frames the adapter received and sent.";
constexpr const char* kPadiHelp = "PADI frames received, and what became of them.";
constexpr const char* kPadrHelp = "PADR frames received, and what became of them.";
constexpr const char* kPadtHelp = "PADT frames sent and received.";
constexpr const char* kSessionHelp = "PPPoE sessions that came up and went down.";
constexpr const char* kDroppedHelp = "Frames dropped, by reason.";
constexpr const char* kPoolHelp = "Bytes of the protocol library's memory pool: in use, the peak, the whole.";

// Several record counters share one family with different label values: padi_received and
// padi_answered both go to twquay_padi_total, as result="received" and result="answered".
const CounterMetric kCounterMetrics[] = {
    {"frames_received", "twquay_frames_total", "counter", kFramesHelp, "direction", "received"},
    {"frames_sent", "twquay_frames_total", "counter", kFramesHelp, "direction", "sent"},
    {"padi_received", "twquay_padi_total", "counter", kPadiHelp, "result", "received"},
    {"padi_answered", "twquay_padi_total", "counter", kPadiHelp, "result", "answered"},
    {"padi_refused", "twquay_padi_total", "counter", kPadiHelp, "result", "refused"},
    {"padi_limited", "twquay_padi_total", "counter", kPadiHelp, "result", "limited"},
    {"padr_received", "twquay_padr_total", "counter", kPadrHelp, "result", "received"},
    {"padr_answered", "twquay_padr_total", "counter", kPadrHelp, "result", "answered"},
    {"padr_refused", "twquay_padr_total", "counter", kPadrHelp, "result", "refused"},
    {"padr_limited", "twquay_padr_total", "counter", kPadrHelp, "result", "limited"},
    {"padt_sent", "twquay_padt_total", "counter", kPadtHelp, "direction", "sent"},
    {"padt_received", "twquay_padt_total", "counter", kPadtHelp, "direction", "received"},
    {"sessions_up", "twquay_session_events_total", "counter", kSessionHelp, "event", "up"},
    {"sessions_down", "twquay_session_events_total", "counter", kSessionHelp, "event", "down"},
    {"keepalive_drops", "twquay_keepalive_drops_total", "counter",
     "Sessions ended because the module stopped answering the keepalive.", nullptr, nullptr},
    {"dropped_unknown_session", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "unknown_session"},
    {"dropped_unparseable", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "unparseable"},
    {"dropped_bad_nr", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "bad_nr"},
    {"dropped_out_of_sequence", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "out_of_sequence"},
    {"dropped_too_short", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "too_short"},
    {"dropped_invalid", "twquay_frames_dropped_total", "counter", kDroppedHelp, "reason", "invalid"},
    {"pool_bytes_in_use", "twquay_pool_bytes", "gauge", kPoolHelp, "kind", "in_use"},
    {"pool_bytes_peak", "twquay_pool_bytes", "gauge", kPoolHelp, "kind", "peak"},
    {"pool_bytes_size", "twquay_pool_bytes", "gauge", kPoolHelp, "kind", "size"},
    {"peers_recorded", "twquay_peers_recorded_total", "counter", "Peers recorded in the access list as seen.", nullptr,
     nullptr},
};

// A counter of the record as a sample; one this program does not know yet
// becomes an untyped twquay_<name>.
void AddCounter(Metrics* m, const std::string& name, uint64_t value, const std::string& extraLabel) {
    // The first entry whose counter name matches wins. An adapter label, when given, goes before
    // the table's own label, giving adapter="eth0",result="refused".
    for (const CounterMetric& c : kCounterMetrics) {
        if (name != c.counter) continue;
        std::string labels = extraLabel;
        if (c.label != nullptr) labels += (labels.empty() ? "" : ",") + Label(c.label, c.value);
        m->Add(c.family, c.type, c.help, labels, std::to_string(value));
        return;
    }
    // Every character other than a letter, a digit or '_' becomes '_', so "rx-errors" becomes
    // twquay_rx_errors.
    std::string family = "twquay_";
    for (char ch : name) family += (isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_') ? ch : '_';
    m->Add(family, "untyped", "A counter of the gateway.", extraLabel, std::to_string(value));
}

std::string Prometheus(const twquay::StatusRecord& r, int64_t now) {
    Metrics m;
    m.Add("twquay_service_info", "gauge", "The service that publishes its state: 1, labelled with its state and mode.",
          Label("state", r.state) + "," + Label("mode", r.mode), "1");
    m.Add("twquay_uptime_seconds", "gauge", "Seconds since the service started.", "",
          std::to_string(now > r.started ? now - r.started : 0));
    // connected and away count the sessions by state; both samples are written even when they are
    // zero.
    uint64_t connected = 0, away = 0;
    for (const twquay::StatusSession& s : r.sessions) (s.connected ? connected : away) += 1;
    const char* sessionsHelp = "Terminal sessions: connected, or away while they wait for their IdleTimeout.";
    m.Add("twquay_sessions", "gauge", sessionsHelp, Label("state", "connected"), std::to_string(connected));
    m.Add("twquay_sessions", "gauge", sessionsHelp, Label("state", "away"), std::to_string(away));
    // Per-session samples are keyed by the mac label; the connected gauge also carries the
    // channel.
    for (const twquay::StatusSession& s : r.sessions) {
        std::string mac = Label("mac", s.mac);
        m.Add("twquay_terminal_connected", "gauge", "1 while the terminal is connected, 0 while it is away.",
              mac + "," + Label("channel", std::to_string(s.channel)), s.connected ? "1" : "0");
        m.Add("twquay_terminal_idle_seconds", "gauge", "Seconds since the last byte either way.", mac,
              std::to_string(IdleSeconds(s, now)));
        const char* bytesHelp = "Bytes passed between the terminal and its program.";
        m.Add("twquay_terminal_bytes_total", "counter", bytesHelp, mac + "," + Label("direction", "to_terminal"),
              std::to_string(s.bytesToTerminal));
        m.Add("twquay_terminal_bytes_total", "counter", bytesHelp, mac + "," + Label("direction", "from_terminal"),
              std::to_string(s.bytesFromTerminal));
        m.Add("twquay_terminal_retransmissions_total", "counter",
              "I-frames the gateway sent to the terminal again (link repairs).", mac,
              std::to_string(s.retransmissions));
        m.Add("twquay_terminal_rejects_total", "counter", "REJ frames on the terminal's link, either way.", mac,
              std::to_string(s.rejects));
    }
    for (const twquay::StatusAdapter& a : r.adapters) {
        // Adapter counters are not summed here. Each is written per adapter with an adapter label,
        // and library counters follow with no extra label, so one family can hold both kinds of
        // sample.
        for (const auto& [name, value] : a.counters) AddCounter(&m, name, value, Label("adapter", a.name));
    }
    for (const auto& [name, value] : r.library) AddCounter(&m, name, value, "");
    return m.Text();
}

// --- Running --------------------------------------------------------------------------

int64_t Now() {
    // Whole seconds since the epoch, the unit in which the record's times are compared with now.
    return static_cast<int64_t>(time(nullptr));
}

// Reads the record, its sessions in the order of their channels.
twquay::StatusRead Load(twquay::StatusRecord* r, std::string* why) {
    // The sort runs whatever the read returned. Sessions on one channel are ordered by MAC, and
    // stable_sort keeps the record's order for sessions equal in both.
    twquay::StatusRead result = twquay::ReadStatusRecord(r, why);
    std::stable_sort(r->sessions.begin(), r->sessions.end(),
                     [](const twquay::StatusSession& a, const twquay::StatusSession& b) {
                         return a.channel != b.channel ? a.channel < b.channel : a.mac < b.mac;
                     });
    return result;
}

int ShowOnce(const Options& o) {
    twquay::StatusRecord r;
    std::string why;
    // Any result other than Ok prints the reason and exits with 1.
    if (Load(&r, &why) != twquay::StatusRead::Ok) {
        fprintf(stderr, "quaystat: %s\n", why.c_str());
        return kExitNoService;
    }
    // Now() is read once, when the chosen output is built.
    std::string text = o.output == Output::Json         ? Json(r, Now())
                       : o.output == Output::Prometheus ? Prometheus(r, Now())
                                                        : Table(r, Now());
    fputs(text.c_str(), stdout);
    // A failed write to stdout also exits with 1.
    return fflush(stdout) == 0 ? kExitOk : kExitNoService;
}

// The table in place until SIGINT or SIGTERM, which end it with 0.
int Watch(const Options& o) {
    // SIGINT and SIGTERM are blocked, so they stay pending instead of ending the process, and
    // sigtimedwait below collects them. The loop can then end with status 0 and a final newline.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // The interval splits into whole seconds and nanoseconds: 2.5 gives 2 s and 500000000 ns.
    const timespec wait{static_cast<time_t>(o.interval),
                        static_cast<long>((o.interval - std::floor(o.interval)) * 1e9)};
    for (;;) {
        twquay::StatusRecord r;
        std::string why;
        // A failed read shows its reason in place of the table and the loop goes on, so the table
        // returns once a read succeeds.
        std::string text = Load(&r, &why) == twquay::StatusRead::Ok ? Table(r, Now()) : "quaystat: " + why + "\n";
        char every[64];
        // %g prints the interval in its shortest form, such as "Every 0.5s".
        snprintf(every, sizeof every, "Every %gs; Ctrl-C ends.\n\n", o.interval);
        // Home, the new text, and the rest of the screen cleared.
        printf("\x1b[H%s%s\x1b[J", every, text.c_str());
        fflush(stdout);
        // Waits for the interval unless one of the blocked signals arrives first. Any other
        // return, such as a timeout, leads to another redraw.
        int sig = sigtimedwait(&stop, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    printf("\n");
    return kExitOk;
}

}  // namespace

// Parses the arguments, then either redraws the table until a signal arrives or prints one output
// and exits.
int main(int argc, char** argv) {
    Options o;
    int rc = ParseArguments(argc, argv, &o);
    // ParseArguments returns -1 only after it has printed the help text.
    if (rc < 0) return kExitOk;  // --help
    if (rc != 0) return rc;
    if (o.watch) {
        // Clears the whole screen once. The redraws in Watch only move the cursor home and clear
        // below the text, so they start on a blank screen.
        printf("\x1b[H\x1b[2J");
        return Watch(o);
    }
    return ShowOnce(o);
}
