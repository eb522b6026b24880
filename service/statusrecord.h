// The service's status record: what twquaysrvc publishes about itself, its
// sessions and the protocol library's counters, for quaystat and the applet
// on the same PC.
//
// The record is a text file in the run directory (StatusRecordPath), mode
// 0600 (the administrator's alone), replaced whole by a rename: a reader
// sees one complete record, never part of one, and never talks to the
// service. One item a line, a word naming the item, then name=value fields:
//
//   twquay-status 1
//   service state=running mode=application pid=812 pid_start=52311 started=1765612345 net_device=eth1
//   session mac=02:5C:19:C0:00:01 channel=3 state=connected since=1765612350 last_transfer=1765612351
//           child_pid=830 program=/bin/cat bytes_to_terminal=12 bytes_from_terminal=3 retransmissions=0 rejects=0
//   adapter name=eth1 frames_received=12 frames_sent=9 padi_received=1 ...
//   library pool_bytes_in_use=5120 pool_bytes_peak=8192 pool_bytes_size=10485760 peers_recorded=1
//   end
//
// (a session is one line). Values are percent-escaped: "%", "=", blanks,
// control bytes and DEL as %XX. Times are wall-clock seconds since 1970, 0
// for none. A reader skips items and fields it does not know, so the record
// may grow. pid and pid_start (the process's start in clock ticks since boot)
// tell a record whose service has died from a live one.
//
//   twquay::StatusRecord r;
//   std::string why;
//   if (twquay::ReadStatusRecord(&r, &why) != twquay::StatusRead::Ok) ... why
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twquay {

struct StatusSession {
    std::string mac;  // "02:5C:19:C0:00:01"
    int32_t channel = -1;
    bool connected = false;    // else away: waiting for its IdleTimeout
    int64_t since = 0;         // of the connect, or of the disconnect while away
    int64_t lastTransfer = 0;  // the last byte either way; 0: none yet
    int32_t childPid = 0;      // 0: no child runs
    std::string program;
    uint64_t bytesToTerminal = 0;
    uint64_t bytesFromTerminal = 0;
    uint64_t retransmissions = 0;  // I-frames the gateway sent again: link repairs
    uint64_t rejects = 0;          // REJ frames either way
};

// Counters by name, in the order of the record.
using StatusCounters = std::vector<std::pair<std::string, uint64_t>>;

struct StatusAdapter {
    std::string name;
    StatusCounters counters;
};

struct StatusRecord {
    std::string state;  // "starting", "running" or "stopping"
    std::string mode;   // "service" or "application"
    int32_t pid = 0;
    uint64_t pidStart = 0;
    int64_t started = 0;
    std::string netDevice;
    std::vector<StatusSession> sessions;
    std::vector<StatusAdapter> adapters;
    StatusCounters library;
};

// <run directory>/twquaysrvc.status
std::string StatusRecordPath();

std::string FormatStatusRecord(const StatusRecord& record);
// False when the text is not a whole record (no header or no end line).
bool ParseStatusRecord(std::string_view text, StatusRecord* record);

// Start of process `pid` in clock ticks since boot; 0 when there is none.
uint64_t ProcessStartTicks(int pid);

enum class StatusRead {
    Ok,
    Missing,    // no record: no service publishes
    Stale,      // a record whose service is gone
    Denied,     // not readable by this user
    Malformed,  // not a record
};

// Reads and checks the record; *why says what went wrong, with the path.
StatusRead ReadStatusRecord(StatusRecord* record, std::string* why);

// Writes the record under `path` through a temporary file beside it (mode
// 0600) and a rename. 0, or the errno of the step that failed.
int WriteStatusRecord(const std::string& path, const std::string& text);

}  // namespace twquay
