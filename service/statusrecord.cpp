// The status record's text form, its file and the check that its writer lives.
#include "statusrecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/rundir.h"

namespace twquay {

namespace {

// The first line must match this exactly, or the parse fails.
constexpr const char* kHeader = "twquay-status 1";
// Only a text that reaches this line counts as a whole record.
constexpr const char* kEnd = "end";

bool NeedsEscape(unsigned char c) {
    // Blanks separate fields, '=' splits a name from its value, '%' starts an escape, and control
    // bytes (newline too) would break a line; bytes from 0x80 up pass through unchanged.
    return c <= 0x20 || c == '%' || c == '=' || c == 0x7F;
}

// Each byte that needs escaping becomes '%' and two upper-case hex digits; "a b=c" becomes
// "a%20b%3Dc".
std::string Escape(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c)) {
            char hex[4];
            // Four bytes hold "%XX" and the NUL.
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as written; "a%20b" gives "a b", while "50%" stays
// "50%".
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size makes sure both digits exist before either is read.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Appends " name=value" with only the value escaped; names come from this code or the counter
// names, which hold no byte that needs an escape.
void Field(std::string* line, const char* name, std::string_view value) {
    *line += ' ';
    *line += name;
    *line += '=';
    *line += Escape(value);
}

void Field(std::string* line, const char* name, uint64_t value) {
    Field(line, name, std::to_string(value));
}

// Signed values keep their sign, so a channel of -1 is written as "-1".
void Field(std::string* line, const char* name, int64_t value) {
    Field(line, name, std::to_string(value));
}

void Counters(std::string* line, const StatusCounters& counters) {
    for (const auto& [name, value] : counters) Field(line, name.c_str(), value);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// "word a=1 b=2" into the word and its fields; false without a word.
bool SplitLine(std::string_view line, std::string* word, Fields* fields) {
    // Runs of blanks yield empty items, which are skipped; an item after the word that has no '='
    // is dropped, so "adapter  name=a x" gives the word "adapter" and one field.
    fields->clear();
    size_t pos = 0;
    bool first = true;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        std::string_view item = line.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        if (first) {
            *word = std::string(item);
            first = false;
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        fields->emplace_back(Unescape(item.substr(0, eq)), Unescape(item.substr(eq + 1)));
    }
    return !first;
}

uint64_t Unsigned(const std::string& text) {
    // Text that is no number reads as 0, and the parse stops at the first byte that is not a
    // digit.
    return strtoull(text.c_str(), nullptr, 10);
}

int64_t Signed(const std::string& text) {
    return strtoll(text.c_str(), nullptr, 10);
}

// Every field except the one named `skip` becomes a counter, in the order written.
StatusCounters NumbersOf(const Fields& fields, const char* skip) {
    StatusCounters out;
    for (const auto& [name, value] : fields) {
        if (skip != nullptr && name == skip) continue;
        out.emplace_back(name, Unsigned(value));
    }
    return out;
}

}  // namespace

std::string StatusRecordPath() {
    return plat::RunDirectory() + "/twquaysrvc.status";
}

// The lines come in this order: header, service, one per session, one per adapter, library, end;
// the library line is written even when it has no counters.
std::string FormatStatusRecord(const StatusRecord& r) {
    std::string out = kHeader;
    out += '\n';
    std::string line = "service";
    Field(&line, "state", r.state);
    Field(&line, "mode", r.mode);
    Field(&line, "pid", static_cast<int64_t>(r.pid));
    Field(&line, "pid_start", r.pidStart);
    Field(&line, "started", r.started);
    Field(&line, "net_device", r.netDevice);
    out += line + '\n';
    for (const StatusSession& s : r.sessions) {
        line = "session";
        Field(&line, "mac", s.mac);
        Field(&line, "channel", static_cast<int64_t>(s.channel));
        Field(&line, "state", s.connected ? "connected" : "away");
        Field(&line, "since", s.since);
        Field(&line, "last_transfer", s.lastTransfer);
        Field(&line, "child_pid", static_cast<int64_t>(s.childPid));
        Field(&line, "program", s.program);
        Field(&line, "bytes_to_terminal", s.bytesToTerminal);
        Field(&line, "bytes_from_terminal", s.bytesFromTerminal);
        Field(&line, "retransmissions", s.retransmissions);
        Field(&line, "rejects", s.rejects);
        out += line + '\n';
    }
    for (const StatusAdapter& a : r.adapters) {
        line = "adapter";
        Field(&line, "name", a.name);
        Counters(&line, a.counters);
        out += line + '\n';
    }
    line = "library";
    Counters(&line, r.library);
    out += line + '\n';
    out += kEnd;
    out += '\n';
    return out;
}

bool ParseStatusRecord(std::string_view text, StatusRecord* r) {
    *r = StatusRecord{};
    bool header = false, end = false;
    std::string word;
    Fields fields;
    size_t pos = 0;
    while (pos < text.size() && !end) {
        size_t nl = text.find('\n', pos);
        // A text cut off before its last newline never reaches kEnd and so fails.
        if (nl == std::string_view::npos) break;  // a line without its end: not whole
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!header) {
            if (line != kHeader) return false;
            header = true;
            continue;
        }
        if (line == kEnd) {
            end = true;
            break;
        }
        // Blank lines are skipped.
        if (!SplitLine(line, &word, &fields)) continue;
        // Unknown field names are ignored, and a name given twice keeps its last value.
        if (word == "service") {
            for (const auto& [name, value] : fields) {
                if (name == "state") r->state = value;
                if (name == "mode") r->mode = value;
                if (name == "pid") r->pid = static_cast<int32_t>(Signed(value));
                if (name == "pid_start") r->pidStart = Unsigned(value);
                if (name == "started") r->started = Signed(value);
                if (name == "net_device") r->netDevice = value;
            }
        } else if (word == "session") {
            StatusSession s;
            for (const auto& [name, value] : fields) {
                if (name == "mac") s.mac = value;
                if (name == "channel") s.channel = static_cast<int32_t>(Signed(value));
                if (name == "state") s.connected = value == "connected";
                if (name == "since") s.since = Signed(value);
                if (name == "last_transfer") s.lastTransfer = Signed(value);
                if (name == "child_pid") s.childPid = static_cast<int32_t>(Signed(value));
                if (name == "program") s.program = value;
                if (name == "bytes_to_terminal") s.bytesToTerminal = Unsigned(value);
                if (name == "bytes_from_terminal") s.bytesFromTerminal = Unsigned(value);
                if (name == "retransmissions") s.retransmissions = Unsigned(value);
                if (name == "rejects") s.rejects = Unsigned(value);
            }
            r->sessions.push_back(std::move(s));
        } else if (word == "adapter") {
            StatusAdapter a;
            for (const auto& [name, value] : fields) {
                if (name == "name") a.name = value;
            }
            // Every field but the name is taken as an adapter counter.
            a.counters = NumbersOf(fields, "name");
            r->adapters.push_back(std::move(a));
        } else if (word == "library") {
            // Lines with an unknown first word are skipped.
            r->library = NumbersOf(fields, nullptr);
        }
    }
    return header && end;
}

// Field 22 of /proc/<pid>/stat is the process start time in clock ticks since boot, so together
// with the pid it tells apart processes that reuse a pid; 0 when there is no such process, it has
// ended, or the line cannot be read.
uint64_t ProcessStartTicks(int pid) {
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The name in parentheses may hold blanks and parentheses: fields count
    // from the last ")". The start time is field 22; state is field 3.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string item;
    // The first token after ")" is field 3, so after the loop `item` holds field 22.
    for (int field = 3; field <= 22; ++field) {
        if (!(rest >> item)) return 0;
        if (field == 3 && (item == "Z" || item == "X")) return 0;  // ended, not yet reaped
    }
    return strtoull(item.c_str(), nullptr, 10);
}

// Missing and Denied come from the open, Malformed from the parse, Stale from the liveness check;
// `why` is set for every result but Ok.
StatusRead ReadStatusRecord(StatusRecord* record, std::string* why) {
    const std::string path = StatusRecordPath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // The record is written with mode 0600, so a user other than its owner gets one of these
        // errors.
        if (err == EACCES || err == EPERM) {
            *why = "cannot read " + path + ": " + strerror(err) + " (the status is the administrator's: run as root)";
            return StatusRead::Denied;
        }
        *why = "no service publishes its state in " + plat::RunDirectory() + " (" + path + ": " + strerror(err) +
               "); is twquaysrvc running, with this TWQUAY_RUNDIR?";
        return StatusRead::Missing;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop; a text cut short then fails to parse.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!ParseStatusRecord(text, record)) {
        *why = path + " is not a status record";
        return StatusRead::Malformed;
    }
    // A record whose writer ended, or whose pid now belongs to another process with other start
    // ticks, is stale.
    if (record->pid <= 0 || ProcessStartTicks(record->pid) != record->pidStart) {
        *why = "no service publishes its state in " + plat::RunDirectory() + ": " + path + " was left by pid " +
               std::to_string(record->pid) + ", which has ended";
        return StatusRead::Stale;
    }
    return StatusRead::Ok;
}

// The text goes to "<path>.new" and is then renamed over the path, so a reader finds either the
// old or the new whole record; returns 0 or the errno of the failing step.
int WriteStatusRecord(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    (void)unlink(temporary.c_str());
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse a file or follow a link at that
    // name.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    int err = 0;
    if (fchmod(fd, 0600) != 0) err = errno;  // whatever the umask left
    size_t done = 0;
    while (err == 0 && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // Errors reported only at close count too.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    // On any error the temporary file is removed and the path keeps the previous record.
    if (err != 0) (void)unlink(temporary.c_str());
    return err;
}

}  // namespace twquay
