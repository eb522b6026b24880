// Debugger output sinks.
#include "platform/debugout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "platform/rundir.h"

namespace plat {

namespace {

enum class Sink { Monitor, Stderr, Syslog, File };

constexpr size_t kMaxLine = 4096;

// Sends to a monitor wait this long for room; after one such wait runs out,
// messages are dropped without waiting until the monitor keeps up again, so
// a stopped monitor cannot stall the protocol thread.
constexpr int kMonitorSendTimeoutMs = 100;

// The monitor's presence word: the first word of <run directory>/debug.listen,
// a page every program maps once. A monitor sets it once its socket is bound
// and clears it when it ends, so that while nobody listens a message costs
// one load: no formatting, no system call. A monitor that dies leaves it
// set, which only costs the sends it saved.
constexpr size_t kListenFileSize = 4096;

// Opens (creating it, and the run directory, when missing) and maps the
// presence file; null when that is not possible.
uint32_t* MapListenWord(bool writable) {
    std::string dir = RunDirectory();
    (void)MakeDirectories(dir, 0755);
    std::string path = dir + "/debug.listen";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && !writable) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {
    }, dirSt{};
    void* page = MAP_FAILED;
    if (fstat(fd, &st) == 0) {
        // Who may bind the monitor's socket in the run directory may announce
        // a monitor, and nobody else: otherwise any user could make every
        // program, root's too, format and send its lines. So the file takes
        // the directory's owner, group and read and write bits.
        if (st.st_uid == geteuid() && stat(dir.c_str(), &dirSt) == 0) {
            if (st.st_uid != dirSt.st_uid || st.st_gid != dirSt.st_gid) (void)!fchown(fd, dirSt.st_uid, dirSt.st_gid);
            const mode_t mode = dirSt.st_mode & 0666;
            if ((st.st_mode & 07777) != mode) (void)fchmod(fd, mode);
        }
        bool sized = st.st_size >= static_cast<off_t>(kListenFileSize) ||
                     ftruncate(fd, static_cast<off_t>(kListenFileSize)) == 0;
        if (sized)
            page = mmap(nullptr, kListenFileSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);
    return page != MAP_FAILED ? static_cast<uint32_t*>(page) : nullptr;
}

struct Output {
    std::mutex lock;  // guards the configuration, not the writes
    std::atomic<bool> configured{false};
    std::atomic<Sink> sink{Sink::Monitor};
    // The presence word of the monitor sink; null when the file could not be
    // mapped (every message is then sent). Mappings are never undone: a
    // thread may be reading the old one while the output is reconfigured.
    std::atomic<const uint32_t*> listening{nullptr};
    std::atomic<bool> hooked{false};
    int fd = -1;  // file sink, or the monitor socket
    sockaddr_un monitor{};
    socklen_t monitorLen = 0;
    bool monitorConnected = false;
    bool monitorStalled = false;

    std::mutex hookLock;
    DebugHook hook = nullptr;
    void* hookContext = nullptr;
};

Output& Out() {
    static Output* out = new Output;  // never destroyed: logging may run at exit
    return *out;
}

// A mistyped setting would silently send everything to a monitor nobody
// runs: said once on standard error.
void ReportUnknownSetting(const std::string& setting) {
    static std::mutex lock;
    static std::string told;
    std::lock_guard guard(lock);
    if (told == setting) return;
    told = setting;
    fprintf(stderr,
            "%s: TWQUAY_DEBUG_OUTPUT=\"%s\" is not one of monitor, stderr, syslog or an absolute file path; the "
            "debug output goes to the monitor (quaymon)\n",
            program_invocation_short_name, setting.c_str());
}

// Writes a message as one line with one system call: a message without a
// line end gets one, so that a file or a terminal shows one message a line.
void WriteLine(int fd, const char* msg, size_t len) {
    char end = '\n';
    iovec parts[2] = {{const_cast<char*>(msg), len}, {&end, 1}};
    int count = len > 0 && msg[len - 1] == '\n' ? 1 : 2;
    (void)!WritevNoSigpipe(fd, parts, count);  // stderr may be a pipe whose reader went
}

void ConfigureLocked(Output& o) {
    if (o.fd >= 0) close(o.fd);
    o.fd = -1;
    o.monitorConnected = o.monitorStalled = false;
    o.listening = nullptr;
    const char* setting = std::getenv("TWQUAY_DEBUG_OUTPUT");
    std::string s = setting != nullptr ? setting : "";
    if (s == "stderr") {
        o.sink = Sink::Stderr;
    } else if (s == "syslog") {
        o.sink = Sink::Syslog;
        openlog(program_invocation_short_name, LOG_PID, LOG_USER);
    } else if (!s.empty() && s[0] == '/') {
        o.sink = Sink::File;
        o.fd = open(s.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } else {
        if (!s.empty() && s != "monitor") ReportUnknownSetting(s);
        o.sink = Sink::Monitor;
        std::string path = MonitorSocketPath();
        o.monitor = sockaddr_un{};
        o.monitor.sun_family = AF_UNIX;
        if (path.size() < sizeof o.monitor.sun_path) {
            memcpy(o.monitor.sun_path, path.c_str(), path.size() + 1);
            o.monitorLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            o.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            timeval tv{0, kMonitorSendTimeoutMs * 1000};
            setsockopt(o.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        o.listening = MapListenWord(false);
    }
    o.configured = true;
}

void SendToMonitor(Output& o, const char* msg, size_t len) {
    std::lock_guard guard(o.lock);
    if (o.fd < 0) return;
    if (!o.monitorConnected) {
        if (connect(o.fd, reinterpret_cast<sockaddr*>(&o.monitor), o.monitorLen) != 0) return;
        o.monitorConnected = true;
    }
    ssize_t n = send(o.fd, msg, len, MSG_NOSIGNAL | (o.monitorStalled ? MSG_DONTWAIT : 0));
    if (n >= 0) {
        o.monitorStalled = false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        o.monitorStalled = true;
    } else {
        // The monitor went away; a new one may bind the path later.
        int fresh = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{0, kMonitorSendTimeoutMs * 1000};
        setsockopt(fresh, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        close(o.fd);
        o.fd = fresh;
        o.monitorConnected = false;
    }
}

Output& Configured() {
    Output& o = Out();
    if (!o.configured.load(std::memory_order_acquire)) {
        std::lock_guard guard(o.lock);
        if (!o.configured) ConfigureLocked(o);
    }
    return o;
}

bool MonitorListens(const Output& o) {
    const uint32_t* word = o.listening.load(std::memory_order_acquire);
    return word == nullptr || __atomic_load_n(word, __ATOMIC_RELAXED) != 0;
}

void Emit(const char* msg, size_t len) {
    Output& o = Configured();
    if (o.hooked.load(std::memory_order_acquire)) {
        std::lock_guard guard(o.hookLock);
        if (o.hook != nullptr) o.hook(o.hookContext, msg, len);
    }
    Sink sink;
    int fd;
    {
        std::lock_guard guard(o.lock);
        sink = o.sink;
        fd = o.fd;
    }
    switch (sink) {
        case Sink::Stderr:
            WriteLine(STDERR_FILENO, msg, len);
            break;
        case Sink::File:
            if (fd >= 0) WriteLine(fd, msg, len);
            break;
        case Sink::Syslog:
            syslog(LOG_DEBUG, "%.*s", static_cast<int>(len), msg);
            break;
        case Sink::Monitor:
            if (MonitorListens(o)) SendToMonitor(o, msg, len);
            break;
    }
}

}  // namespace

void SystemLogError(const char* message) {
    if (message == nullptr) return;
    syslog(LOG_DAEMON | LOG_ERR, "%s", message);
}

std::string MonitorSocketPath() {
    return RunDirectory() + "/debug.sock";
}

bool DebugOutputWanted() {
    const Output& o = Configured();
    return o.hooked.load(std::memory_order_acquire) || o.sink.load(std::memory_order_relaxed) != Sink::Monitor ||
           MonitorListens(o);
}

bool AnnounceMonitor(bool listening) {
    static std::mutex lock;
    static uint32_t* word = nullptr;
    static std::string mapped;  // the run directory `word` belongs to
    std::lock_guard guard(lock);
    std::string dir = RunDirectory();
    if (word == nullptr || mapped != dir) {
        word = MapListenWord(true);
        mapped = dir;
    }
    if (word == nullptr) return false;
    __atomic_store_n(word, listening ? 1u : 0u, __ATOMIC_RELEASE);
    return true;
}

void OutputDebugStringA(const char* message) {
    if (message == nullptr || !DebugOutputWanted()) return;
    Emit(message, strlen(message));
}

size_t FormatLine(char* buf, size_t size, const char* format, va_list args) {
    if (size == 0) return 0;
    int n = vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void DebugVPrintf(size_t bufferSize, const char* format, va_list args) {
    if (!DebugOutputWanted()) return;
    char buf[kMaxLine];
    if (bufferSize > sizeof buf) bufferSize = sizeof buf;
    size_t len = FormatLine(buf, bufferSize, format, args);
    if (bufferSize == 0) return;
    Emit(buf, len);
}

void DebugPrintf(size_t bufferSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DebugVPrintf(bufferSize, format, args);
    va_end(args);
}

void SetDebugOutputHook(DebugHook hook, void* context) {
    Output& o = Out();
    std::lock_guard guard(o.hookLock);
    o.hook = hook;
    o.hookContext = context;
    o.hooked = hook != nullptr;
}

void ReconfigureDebugOutput() {
    Output& o = Out();
    std::lock_guard guard(o.lock);
    ConfigureLocked(o);
}

}  // namespace plat
