// PADIs from many radio modules at once: the library as access concentrator
// on a veth pair, against pppoe-server from Debian's pppoe package on the
// same pair. Needs root.
//
//   bench_pppoe_flood [padis] [outstanding]
//
// Every PADI comes from a MAC of its own and carries a 4-byte Host-Uniq;
// up to `outstanding` (default 16; 256 gives the capacity when frames
// queue up) are unanswered at a time. The library's limit on PADIs answered
// a second is turned off: this is its capacity. The access list admits them all: once
// with every MAC already recorded in the store, once with MACs never seen,
// which the library records (at most 20 a second, on a thread of their own).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access.h"
#include "platform/registry.h"
#include "radiolan.h"
#include "support/veth.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 64;  // PADIs sent to each answerer before its measured floods

struct Result {
    double perSecond = 0;
    double medianUs = 0, p99Us = 0;
    double cpuUsPerPado = 0;  // the answering process's time on a CPU, all its threads
    int answered = 0, sent = 0;
};

// Nanoseconds the process's threads have run on a CPU (the scheduler's own
// account, finer than the clock ticks of /proc/<pid>/stat); 0 if unreadable.
double CpuNanoseconds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (stat >> ns) total += ns;
    }
    closedir(d);
    return total;
}

void Mac(uint8_t* m, uint32_t n, uint8_t tag) {
    m[0] = 0x02;
    m[1] = tag;
    m[2] = static_cast<uint8_t>(n >> 24);
    m[3] = static_cast<uint8_t>(n >> 16);
    m[4] = static_cast<uint8_t>(n >> 8);
    m[5] = static_cast<uint8_t>(n);
}

std::vector<uint8_t> Padi(uint32_t n, uint8_t tag) {
    std::vector<uint8_t> f(14 + 6);
    memset(f.data(), 0xFF, 6);
    Mac(f.data() + 6, n, tag);
    f[12] = 0x88, f[13] = 0x63, f[14] = 0x11, f[15] = 0x09;
    const char* service = "QUAY_SERVICE";
    auto put = [&](uint16_t type, const void* v, uint16_t len) {
        f.push_back(static_cast<uint8_t>(type >> 8));
        f.push_back(static_cast<uint8_t>(type));
        f.push_back(static_cast<uint8_t>(len >> 8));
        f.push_back(static_cast<uint8_t>(len));
        f.insert(f.end(), static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + len);
    };
    put(0x0101, service, 12);
    put(0x0103, &n, 4);
    uint16_t len = static_cast<uint16_t>(f.size() - 20);
    f[18] = static_cast<uint8_t>(len >> 8), f[19] = static_cast<uint8_t>(len);
    return f;
}

// The Host-Uniq of a PADO, or -1.
int64_t HostUniq(const uint8_t* f, int n) {
    if (n < 20 || f[12] != 0x88 || f[13] != 0x63 || f[15] != 0x07) return -1;
    int end = 20 + (f[18] << 8 | f[19]);
    if (end > n) end = n;
    for (int pos = 20; pos + 4 <= end;) {
        int type = f[pos] << 8 | f[pos + 1], len = f[pos + 2] << 8 | f[pos + 3];
        if (pos + 4 + len > end) break;
        if (type == 0x0103 && len == 4) {
            uint32_t v;
            memcpy(&v, f + pos + 4, 4);
            return v;
        }
        pos += 4 + len;
    }
    return -1;
}

// Keeps at most `window` PADIs unanswered, from one thread: it sends as many
// as the window has room for with one call, sleeps until answers come, takes
// all that came with one call, and so on. A PADI unanswered after 50 ms is
// given up (far beyond the slowest answer seen; now and then one is lost on
// the way at 256 outstanding). The answerer, not this client, should be what
// limits the rate: the client's system calls and wake-ups are few per PADI.
Result Flood(testsupport::VethPair& veth, int count, int window, uint8_t tag, pid_t answerer) {
    constexpr int kBatch = 64;
    constexpr auto kGiveUp = std::chrono::milliseconds(50);
    const int fd = veth.farSocket();
    std::vector<std::vector<uint8_t>> padis;
    padis.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) padis.push_back(Padi(static_cast<uint32_t>(i), tag));
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
    enum : uint8_t { kPending, kAnswered, kGivenUp };
    std::vector<uint8_t> state(static_cast<size_t>(count), kPending);
    std::vector<double> latency;
    latency.reserve(static_cast<size_t>(count));
    int sent = 0, answered = 0, resolved = 0, oldest = 0;
    Clock::time_point lastAnswer{};
    static uint8_t buffers[kBatch][1600];
    const double cpuBefore = CpuNanoseconds(answerer);
    const auto start = Clock::now();
    while (resolved < count) {
        const int room = std::min(window - (sent - resolved), count - sent);
        for (int left = room; left > 0;) {
            mmsghdr messages[kBatch] = {};
            iovec parts[kBatch];
            const int n = std::min(left, kBatch);
            for (int k = 0; k < n; ++k) {
                auto& f = padis[static_cast<size_t>(sent + k)];
                parts[k] = iovec{f.data(), f.size()};
                messages[k].msg_hdr.msg_iov = &parts[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            const auto now = Clock::now();
            const int went = sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
            if (went <= 0) break;
            for (int k = 0; k < went; ++k) sentAt[static_cast<size_t>(sent + k)] = now;
            sent += went;
            left -= went;
        }
        // Sleep until answers come or the oldest unanswered one is due to be
        // given up.
        auto now = Clock::now();
        while (oldest < sent && state[static_cast<size_t>(oldest)] != kPending) ++oldest;
        int wait = 1000;
        if (oldest < sent) {
            auto due = sentAt[static_cast<size_t>(oldest)] + kGiveUp;
            wait = due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
            mmsghdr messages[kBatch] = {};
            iovec parts[kBatch];
            for (int k = 0; k < kBatch; ++k) {
                parts[k] = iovec{buffers[k], sizeof buffers[k]};
                messages[k].msg_hdr.msg_iov = &parts[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
            now = Clock::now();
            for (int k = 0; k < got; ++k) {
                const int64_t id = HostUniq(buffers[k], static_cast<int>(messages[k].msg_len));
                if (id < 0 || id >= sent || state[static_cast<size_t>(id)] == kAnswered) continue;
                if (state[static_cast<size_t>(id)] == kPending) ++resolved;
                state[static_cast<size_t>(id)] = kAnswered;
                latency.push_back(
                    std::chrono::duration<double, std::micro>(now - sentAt[static_cast<size_t>(id)]).count());
                ++answered;
                lastAnswer = now;
            }
        }
        now = Clock::now();
        for (int i = oldest; i < sent && now - sentAt[static_cast<size_t>(i)] >= kGiveUp; ++i) {
            if (state[static_cast<size_t>(i)] != kPending) continue;
            state[static_cast<size_t>(i)] = kGivenUp;
            ++resolved;
        }
    }
    // Up to the last answer: the time waited for PADIs lost on the way is
    // no time spent answering.
    const double seconds = std::chrono::duration<double>((answered > 0 ? lastAnswer : Clock::now()) - start).count();
    const double cpu = CpuNanoseconds(answerer) - cpuBefore;
    Result r;
    r.sent = count;
    r.answered = answered;
    r.perSecond = seconds > 0 ? answered / seconds : 0;
    r.cpuUsPerPado = r.answered > 0 ? cpu / 1000.0 / r.answered : 0;
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        r.medianUs = latency[latency.size() / 2];
        r.p99Us = latency[static_cast<size_t>(0.99 * static_cast<double>(latency.size() - 1))];
    }
    return r;
}

void Print(const char* label, const Result& r) {
    printf("%-44s answered %5d/%5d  %8.0f PADO/s  median %8.1f us  p99 %9.1f us  CPU %5.2f us/PADO\n", label,
           r.answered, r.sent, r.perSecond, r.medianUs, r.p99Us, r.cpuUsPerPado);
}

}  // namespace

// The library as access concentrator in a process and session of its own,
// as pppoe-server runs as a daemon: each peer gets its own share of the CPU
// (the scheduler groups tasks by session), not one shared with this
// program's sender and receiver. It runs until its standard input closes.
int RunGateway(const char* interface) {
    std::string name = interface;
    char* names[] = {name.data()};
    if (DectInit(1, names) != 0) {
        fprintf(stderr, "DectInit failed\n");
        return 1;
    }
    char c;
    while (read(STDIN_FILENO, &c, 1) != 0 && errno == EINTR) {
    }
    DectDestroy();
    return 0;
}

pid_t StartGateway(const char* self, const std::string& interface, int* stop) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(fds[0], STDIN_FILENO);
        execl("/proc/self/exe", self, "--gateway", interface.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    *stop = fds[1];
    return pid;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--gateway") == 0) return RunGateway(argv[2]);
    int count = argc > 1 ? atoi(argv[1]) : 3000;
    int window = argc > 2 ? atoi(argv[2]) : 16;
    if (count <= 0 || window <= 0) {
        fprintf(stderr, "usage: bench_pppoe_flood [padis] [outstanding]\n");
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (veth pairs)\n");
        return 1;
    }
    // The default sink, the monitor socket, with no monitor listening (a run
    // directory of its own): what a gateway nobody watches pays for its lines.
    unsetenv("TWQUAY_DEBUG_OUTPUT");
    char dir[] = "/var/tmp/quayflood.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "cannot make a working folder in /var/tmp: %s\n", strerror(errno));
        return 1;
    }
    // The store, its log and the pid file go with the folder on every way
    // out of here.
    struct RemovedAtEnd {
        const char* path;
        ~RemovedAtEnd() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } workFolder{dir};
    std::string store = std::string(dir) + "/registry.db";
    setenv("TWQUAY_RUNDIR", dir, 1);
    setenv("TWQUAY_REGISTRY", store.c_str(), 1);
    testsupport::VethPair veth;
    std::string error;
    if (!veth.Create(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // A black list with entries consulted: known MACs (value 0) are admitted
    // without a write; unknown ones are admitted and recorded.
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, radiolan::kAccessListKey, plat::KEY_ALL_ACCESS, &key) != 0) {
        fprintf(stderr, "cannot create the access list in %s\n", store.c_str());
        return 1;
    }
    uint32_t one = 1, zero = 0;
    (void)plat::RegSetValueEx(key, "ActiveEntries", plat::REG_DWORD, &one, 4);
    {
        plat::RegTransaction tx;
        (void)tx.Begin();
        for (int i = 0; i < count; ++i) {
            uint8_t m[6];
            Mac(m, static_cast<uint32_t>(i), 0xAA);
            char name[18];
            snprintf(name, sizeof name, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
            (void)plat::RegSetValueEx(key, name, plat::REG_DWORD, &zero, 4);
        }
        (void)tx.Commit();
    }
    plat::RegCloseKey(key);

    // This measures how fast discovery can go: the gateway-wide limit on
    // answered PADIs (1000 a second by default) is turned off.
    plat::HKEY params = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, plat::kParametersKey, plat::KEY_ALL_ACCESS, &params) != 0 ||
        plat::RegSetValueEx(params, "PadiPerSecond", plat::REG_DWORD, &zero, 4) != 0) {
        fprintf(stderr, "cannot write the limits in %s\n", store.c_str());
        return 1;
    }
    plat::RegCloseKey(params);

    std::string name = veth.nearName();
    int stopGateway = -1;
    pid_t gateway = StartGateway(argv[0], name, &stopGateway);
    usleep(300000);
    if (gateway < 0 || waitpid(gateway, nullptr, WNOHANG) != 0) {
        fprintf(stderr, "the library did not start on %s\n", name.c_str());
        return 1;
    }
    // A few PADIs first, not measured: the first check reads the whole
    // access list into memory, a cost of starting up, not of answering.
    (void)Flood(veth, kWarmUp, window, 0xDD, gateway);
    Result known = Flood(veth, count, window, 0xAA, gateway);
    Result fresh = Flood(veth, count / 4, window, 0xBB, gateway);
    close(stopGateway);
    waitpid(gateway, nullptr, 0);
    Print("library, MACs already in the access list", known);
    Print("library, MACs never seen (recorded)", fresh);

    // The same flood against pppoe-server on the same near end.
    std::string pidfile = std::string(dir) + "/pppoe-server.pid";
    std::string cmd = "pppoe-server -I " + name + " -C Tarnwick_AC -S QUAY_SERVICE -N 255 -X " + pidfile;
    if (testsupport::RunCommand(cmd) != 0) {
        fprintf(stderr, "pppoe-server did not start\n");
        return 1;
    }
    usleep(300000);
    std::ifstream pid(pidfile);
    int serverPid = 0;
    pid >> serverPid;
    (void)Flood(veth, kWarmUp, window, 0xDE, serverPid);
    Result server = Flood(veth, count, window, 0xCC, serverPid);
    if (serverPid > 0) kill(serverPid, SIGTERM);
    Print("pppoe-server", server);
    printf("%d outstanding\n", window);
    if (server.perSecond > 0)
        printf("library / pppoe-server: %.2f x the PADOs per second, %.2f x the median time, %.2f x the CPU a PADO\n",
               known.perSecond / server.perSecond, known.medianUs / server.medianUs,
               server.cpuUsPerPado > 0 ? known.cpuUsPerPado / server.cpuUsPerPado : 0);
    return 0;
}
