// The status publisher's thread: it gathers the sessions and the library's
// counters into a status record and writes it when it has changed.
#include "status.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "config.h"
#include "log.h"
#include "platform/event.h"
#include "platform/mac.h"
#include "platform/rundir.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "radiolan.h"
#include "session.h"
#include "statusrecord.h"
#include "switcher.h"

namespace twquay {

namespace {

// The publisher's thread gathers and compares the record once per this many milliseconds, so the
// file lags a change by at most about a second.
constexpr uint32_t kRefreshMs = 1000;

// A session as copied under sessionLock.
struct SessionCopy {
    // What the record shows for the session; the three stamps below stay monotonic until Gather
    // turns them into wall-clock seconds.
    StatusSession shown;
    uint32_t connectTime;
    uint32_t disconnectTime;
    uint32_t lastTransfer;
};

// A terminal's link repairs over all its connections: the library counts a
// channel's since its session came up, so what the connections before the
// current one counted is kept here.
struct LinkTally {
    // A tally whose connectTime differs from the session's current one belongs to an earlier
    // connection, and its `current` counts move into `before`.
    uint32_t connectTime = 0;  // of the connection `current` belongs to
    uint64_t before[2] = {};   // retransmissions, rejects of earlier connections
    uint64_t current[2] = {};
};

struct Publisher {
    plat::Event stop;
    plat::Thread thread;
    std::string mode;
    std::string path;
    int64_t started = 0;
    // For example, a wall clock of 5000 at a monotonic 120 gives 4880, so a stamp of 130 is shown
    // as 5010.
    int64_t wallOffset = 0;  // wall-clock seconds minus plat::MonotonicSeconds()
    uint64_t pidStart = 0;
    // Rebuilt on every Gather from the sessions present, so it holds only MACs the table still
    // has.
    std::map<std::string, LinkTally> links;  // by MAC text; the publisher's thread only
    // The text last written with success; an identical gather writes nothing.
    std::string written;
    bool failureLogged = false;
};
Publisher* g_publisher = nullptr;

int64_t Wall(const Publisher& p, uint32_t monotonic) {
    // A monotonic 0 means "never" (no disconnect, no transfer), and it stays 0 rather than
    // becoming the start of the clock.
    return monotonic == 0 ? 0 : static_cast<int64_t>(monotonic) + p.wallOffset;
}

void CopySession(void* context, const Session& s) {
    auto* out = static_cast<std::vector<SessionCopy>*>(context);
    SessionCopy c{};
    const uint8_t* m = s.mac;
    char mac[18];
    snprintf(mac, sizeof mac, "%s", plat::FormatMac(m, ':').text);
    c.shown.mac = mac;
    c.shown.channel = s.channel;
    // The event is tested only when valid, so a session whose event is not created shows as away.
    c.shown.connected = s.hEventConnected.valid() && s.hEventConnected.IsSet();
    c.shown.childPid = s.childPid;
    // The program is only shown while a child runs (pid not 0), so a stopped child's last program
    // does not linger in the record.
    c.shown.program = c.shown.childPid != 0 ? s.program : "";
    c.shown.bytesToTerminal = s.bytesToTerminal;
    c.shown.bytesFromTerminal = s.bytesFromTerminal;
    c.connectTime = s.connectTime;
    c.disconnectTime = s.disconnectTime;
    c.lastTransfer = s.lastTransfer;
    out->push_back(std::move(c));
}

const char* const kAdapterCounterNames[] = {
    "frames_received",
    "frames_sent",
    "padi_received",
    "padi_answered",
    "padi_refused",
    "padi_limited",
    "padr_received",
    "padr_answered",
    "padr_refused",
    "padr_limited",
    "padt_sent",
    "padt_received",
    "sessions_up",
    "sessions_down",
    "keepalive_drops",
    "dropped_unknown_session",
    "dropped_unparseable",
    "dropped_bad_nr",
    "dropped_out_of_sequence",
    "dropped_too_short",
    "dropped_invalid",
};
// The adapter counters from framesReceived to the end of the struct must be uint64_t fields with
// one name each here; the memcpy in Gather copies them as an array of exactly this length.
static_assert(sizeof kAdapterCounterNames / sizeof kAdapterCounterNames[0] ==
                  (sizeof(DECT_ADAPTER_COUNTERS) - offsetof(DECT_ADAPTER_COUNTERS, framesReceived)) / sizeof(uint64_t),
              "a name for every adapter counter");

StatusRecord Gather(Publisher& p) {
    StatusRecord r;
    DECT_COUNTERS library{};
    // The library answers with counters only once it runs; a service quit that has been signalled
    // outranks both other states.
    const bool running = DectGetCounters(&library, sizeof library) > 0;
    r.state = hServiceQuit.valid() && plat::IsSignalled(hServiceQuit.WaitFd()) ? "stopping"
              : running                                                        ? "running"
                                                                               : "starting";
    r.mode = p.mode;
    r.pid = static_cast<int32_t>(getpid());
    r.pidStart = p.pidStart;
    r.started = p.started;
    r.netDevice = globalConfig.NetDevice;

    std::vector<SessionCopy> sessions;
    VisitSessions(CopySession, &sessions);
    std::map<std::string, LinkTally> links;
    for (SessionCopy& c : sessions) {
        StatusSession& s = c.shown;
        // A connected session shows when it connected; one that is away shows when it left.
        s.since = Wall(p, s.connected ? c.connectTime : c.disconnectTime);
        s.lastTransfer = Wall(p, c.lastTransfer);
        // operator[] yields an empty tally for a MAC seen for the first time.
        LinkTally tally = p.links[s.mac];
        DECT_CHANNEL_COUNTERS channel{};
        if (s.connected && DectGetChannelCounters(s.channel, &channel, sizeof channel) > 0) {
            // For example, 5 retransmissions on the connection at 100 and then 2 on a new one at
            // 200: the 5 move to `before` and 7 is shown.
            if (tally.connectTime != c.connectTime) {
                for (int i = 0; i < 2; ++i) tally.before[i] += tally.current[i];
                tally.connectTime = c.connectTime;
            }
            tally.current[0] = channel.retransmissions;
            tally.current[1] = channel.rejectsSent + channel.rejectsReceived;
        }
        s.retransmissions = tally.before[0] + tally.current[0];
        s.rejects = tally.before[1] + tally.current[1];
        links[s.mac] = tally;
        r.sessions.push_back(std::move(s));
    }
    // A terminal that comes back after its session was removed starts counting from zero.
    p.links = std::move(links);  // sessions that are gone are forgotten

    // Without the library, no adapter or library line gets counters; the library line is still
    // written, empty.
    if (running) {
        for (int32_t a = 0; a < library.adapters; ++a) {
            DECT_ADAPTER_COUNTERS counters{};
            if (DectGetAdapterCounters(a, &counters, sizeof counters) <= 0) continue;
            StatusAdapter adapter;
            adapter.name = counters.name;
            uint64_t values[sizeof kAdapterCounterNames / sizeof kAdapterCounterNames[0]];
            memcpy(values, &counters.framesReceived, sizeof values);
            for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
                adapter.counters.emplace_back(kAdapterCounterNames[i], values[i]);
            r.adapters.push_back(std::move(adapter));
        }
        r.library = {{"pool_bytes_in_use", library.poolBytesInUse},
                     {"pool_bytes_peak", library.poolBytesPeak},
                     {"pool_bytes_size", library.poolBytesSize},
                     {"peers_recorded", library.peersRecorded}};
    }
    return r;
}

void PublishStatus(Publisher& p) {
    std::string text = FormatStatusRecord(Gather(p));
    // Unchanged text costs no write, so the file is rewritten only when something shown moved.
    if (text == p.written) return;
    int err = WriteStatusRecord(p.path, text);
    if (err != 0) {
        // Only the first failure of a run is logged; a success re-arms the message.
        if (!p.failureLogged)
            LogMessage("PublishStatus(): cannot write the status record %s: %s\n", p.path.c_str(), strerror(err));
        p.failureLogged = true;
        return;
    }
    p.failureLogged = false;
    p.written = std::move(text);
}

uint32_t ThreadStatus(void* arg) {
    auto& p = *static_cast<Publisher*>(arg);
    plat::SetThreadName("quay-status");
    for (;;) {
        PublishStatus(p);
        // Anything but a timeout (the stop event, or a failing wait) ends the thread.
        if (plat::WaitForSingle(p.stop.WaitFd(), kRefreshMs) != plat::WAIT_TIMEOUT) return 0;
    }
}

}  // namespace

void StartStatusPublisher(const char* mode) {
    // A second start while one runs is ignored.
    if (g_publisher != nullptr) return;
    auto* p = new Publisher;
    p->mode = mode;
    p->path = StatusRecordPath();
    p->started = static_cast<int64_t>(time(nullptr));
    p->wallOffset = p->started - static_cast<int64_t>(plat::MonotonicSeconds());
    // Kept in the record so that a reader can tell this process from a later one given the same
    // pid.
    p->pidStart = ProcessStartTicks(static_cast<int>(getpid()));
    (void)plat::MakeDirectories(plat::RunDirectory(), 0755);
    if (plat::Event::Create(false, &p->stop) != 0 || plat::Thread::Start(ThreadStatus, p, 0, &p->thread) != 0) {
        LogMessage("StartStatusPublisher(): cannot start the status publisher; quaystat will not see this service.\n");
        delete p;
        return;
    }
    g_publisher = p;
}

void StopStatusPublisher() {
    Publisher* p = g_publisher;
    if (p == nullptr) return;
    // Cleared first, so a second stop finds nothing to do.
    g_publisher = nullptr;
    p->stop.Set();
    p->thread.Join();
    (void)unlink(p->path.c_str());
    delete p;
}

}  // namespace twquay
