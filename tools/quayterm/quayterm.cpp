// quayterm: a virtual radio module with one handheld terminal behind it.
//
// It runs the protocol library in its client role on an Ethernet interface:
// it lists the gateways that answer a discovery, or connects to one and then
// copies its standard input to the terminal channel and the channel to its
// standard output, like nc, until the input ends or the gateway ends the
// session. With a terminal on standard input it works in raw mode, so every
// keystroke goes through at once and Enter sends CR, as a handheld terminal
// does; Ctrl-] quits. With a terminal on standard output a lone LF from the
// gateway is shown as CR LF, so that lines start at the left. --raw passes
// bytes unchanged both ways; on pipes they always are.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/event.h"
#include "platform/mac.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/usage.h"
#include "platform/wait.h"
#include "radiolan.h"

namespace {

const char* const kUsage =
    "Usage:\n"
    "  quayterm [--service NAME] [--wait MS] INTERFACE\n"
    "      lists the gateways that answer a discovery on INTERFACE\n"
    "  quayterm [--keepalive SEC] [--raw] INTERFACE GATEWAY-MAC\n"
    "      connects to the gateway (MAC as 00:11:22:33:44:55 or 00-11-22-33-44-55)\n"
    "      and copies standard input to the terminal and the terminal to\n"
    "      standard output until the input ends or the gateway ends the session\n"
    "  quayterm --config COMMAND INTERFACE MODULE-MAC\n"
    "      connects to a radio module, sends it one configuration command and\n"
    "      prints its reply\n"
    "  quayterm --firmware IMAGE INTERFACE MODULE-MAC\n"
    "      connects to a radio module and downloads a firmware image to it,\n"
    "      printing the progress in percent until the module ends or fails\n"
    "\n"
    "quayterm acts as a radio module with one terminal behind it. It answers the\n"
    "gateway's keepalive echoes; with --keepalive it also watches the gateway\n"
    "(0, the default, watches nothing). On a terminal it works in raw mode: keys\n"
    "go through one by one, Enter sends CR (as a handheld terminal does) and\n"
    "Ctrl-] quits; a lone LF from the gateway is shown as CR LF. --raw shows and\n"
    "sends every byte unchanged. On pipes bytes always pass unchanged.\n"
    "\n"
    "Exit status: 0 done, 1 the interface cannot be opened, 2 no gateway answered\n"
    "or the gateway did not answer the connection (or no reply to a command),\n"
    "3 the connection was lost (or the download failed), 64 a command line\n"
    "quayterm cannot use.\n";

const plat::Usage kCommandLine{"quayterm", kUsage, "tools.md"};

constexpr int kKeyQuit = 0x1D;  // Ctrl-]

std::atomic<int> g_session{-1};
std::atomic<bool> g_linkUp{false};
std::atomic<bool> g_lost{false};
std::atomic<int> g_offers{0};
std::atomic<int> g_handle{-1};  // the control handle of --config / --firmware
std::atomic<int> g_dlStatus{2};
std::atomic<int> g_dlProgress{-1};
plat::Event g_wake;  // data arrived or the connection changed

int32_t OnEvent(int32_t channel, int32_t, int32_t event, void* p1, void* p2) {
    switch (event) {
        case PPPOE_OFFER_IND: {
            const auto* offer = static_cast<const DECT_PPPOE_OFFER*>(p1);
            const uint8_t* m = offer->mac;
            printf("gateway %s  AC-Name %s  service %s\n", plat::FormatMac(m, ':').text, offer->acName,
                   offer->serviceName);
            fflush(stdout);
            ++g_offers;
            break;
        }
        case CONN_STATUS_IND:
            g_wake.Set();  // Connect also looks at the channel itself
            if (channel == g_session) {
                bool up = *static_cast<const int32_t*>(p1) != 0;
                if (up) g_linkUp = true;
                if (!up && g_linkUp) g_lost = true;
                g_wake.Set();
            }
            break;
        case PPPOE_CONN_STATUS_IND:
            if (channel == g_session && static_cast<const DECT_PPPOE_CONN_STATUS*>(p1)->up == 0) {
                g_lost = true;
                g_wake.Set();
            }
            break;
        case DATA_IND:
            g_wake.Set();
            break;
        case DOWNLOAD_STATUS_IND:
            if (channel == g_handle) {
                int status = *static_cast<const int32_t*>(p1), progress = *static_cast<const int32_t*>(p2);
                // Status and progress are read when the event is delivered, so
                // quick bursts may show only their last value.
                if (status >= 0 && progress != g_dlProgress) printf("download: %d %%\n", progress), fflush(stdout);
                g_dlProgress = progress;
                g_dlStatus = status;
                g_wake.Set();
            }
            break;
        default:
            break;
    }
    (void)p2;
    return 0;
}

// Private stores are /tmp/quayterm.<pid>.XXXXXX. One whose quayterm was
// killed stays behind; the next quayterm removes those of ours whose owner
// is gone (directories of this account only; a pid that was reused keeps
// its folder until that process ends).
void RemoveStaleStores() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/tmp", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("quayterm.", 0) != 0) continue;
        char* rest = nullptr;
        const long pid = strtol(name.c_str() + strlen("quayterm."), &rest, 10);
        if (pid <= 0 || rest == nullptr || *rest != '.') continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its owner lives
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        std::error_code removed;
        std::filesystem::remove_all(it->path(), removed);
    }
}

// A private store with an empty access list, so the gateway's keepalive
// echoes are answered, unless TWQUAY_REGISTRY names one.
std::string PrepareStore() {
    if (getenv("TWQUAY_REGISTRY") != nullptr) return "";
    RemoveStaleStores();
    std::string pattern = "/tmp/quayterm." + std::to_string(getpid()) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    char* dir = mkdtemp(name.data());
    if (dir == nullptr) return "";
    setenv("TWQUAY_REGISTRY", (std::string(dir) + "/registry.db").c_str(), 1);
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE,
                             "SYSTEM\\CurrentControlSet\\Services\\TwQuaySrvc\\Parameters\\AccessList",
                             plat::KEY_ALL_ACCESS, &key) == 0)
        plat::RegCloseKey(key);
    return dir;
}

struct RawTerminal {
    termios saved{};
    bool active = false;
    void Enter() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios raw = saved;
        cfmakeraw(&raw);
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

// Copies standard input to the channel until it ends (or Ctrl-] on a terminal).
void CopyInput(int session, bool raw, std::atomic<bool>* inputDone) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (raw && memchr(buf, kKeyQuit, static_cast<size_t>(n)) != nullptr) break;
        for (ssize_t done = 0; done < n && !g_lost;) {
            int32_t taken = DectWrite(session, buf + done, static_cast<int32_t>(n - done));
            if (taken < 0) return;
            if (taken == 0) plat::Sleep(5);
            done += taken;
        }
        if (g_lost) break;
    }
    *inputDone = true;
    g_wake.Set();
}

int Query(const char* service, int waitMs) {
    DectPppoeQueryEndpoints(service, waitMs, nullptr, 0);
    plat::Sleep(50);  // offers queued at the end of the wait
    if (g_offers == 0) {
        fprintf(stderr, "quayterm: no gateway answered\n");
        return 2;
    }
    return 0;
}

// Writes all of `data` to standard output; false when nobody reads it.
bool WriteOut(const char* data, size_t len) {
    for (size_t done = 0; done < len;) {
        ssize_t w = write(STDOUT_FILENO, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// What the gateway sends, shown on standard output. On a screen a LF that
// does not follow a CR (also one at the end of the previous block) gets one.
struct ScreenOutput {
    bool crBeforeLf;
    bool lastWasCr = false;

    bool Write(const char* data, size_t len) {
        if (!crBeforeLf) return WriteOut(data, len);
        char out[2 * 4096];
        size_t n = 0;
        for (size_t i = 0; i < len; ++i) {
            if (n + 2 > sizeof out) {
                if (!WriteOut(out, n)) return false;
                n = 0;
            }
            if (data[i] == '\n' && !lastWasCr) out[n++] = '\r';
            out[n++] = data[i];
            lastWasCr = data[i] == '\r';
        }
        return WriteOut(out, n);
    }
};

int Connect(const uint8_t* mac, int keepaliveSec, bool rawBytes) {
    int session = DectPppoeConnect(mac);
    if (session < 0) {
        fprintf(stderr,
                "quayterm: no answer from the gateway %s (is a gateway with this MAC on the "
                "segment?)\n",
                plat::FormatMac(mac, ':').text);
        return 2;
    }
    g_session = session;
    DectSetKeepaliveTimeout(session, keepaliveSec * 1000);
    // The link may have come up before DectPppoeConnect returned, while its
    // event could not yet name our session: ask the channel too.
    uint32_t start = plat::GetTickCount();
    while (!g_linkUp && !g_lost && plat::TickElapsed(plat::GetTickCount(), start) < 5000) {
        if (DectGetConnStatus(session) == 1) g_linkUp = true;
        if (!g_linkUp) (void)plat::WaitForSingle(g_wake.WaitFd(), 100);
        g_wake.Reset();
    }
    if (!g_linkUp) {
        fprintf(stderr, "quayterm: connected, but the gateway never started the terminal link\n");
        return 2;
    }
    fprintf(stderr, "quayterm: connected (session %d)%s\n", session, isatty(STDIN_FILENO) ? "; Ctrl-] quits\r" : "");

    RawTerminal terminal;
    terminal.Enter();
    std::atomic<bool> inputDone{false};
    std::thread input(CopyInput, session, terminal.active, &inputDone);
    input.detach();  // a read from a terminal cannot be interrupted; the process ends it

    ScreenOutput screen{!rawBytes && isatty(STDOUT_FILENO) != 0};
    char buf[4096];
    for (;;) {
        (void)plat::WaitForSingle(g_wake.WaitFd(), 100);
        g_wake.Reset();
        for (;;) {
            int32_t n = DectRead(session, buf, sizeof buf);
            if (n <= 0) break;
            if (!screen.Write(buf, static_cast<size_t>(n))) return 0;  // nobody reads our output any more
        }
        if (g_lost) {
            fprintf(stderr, "%squayterm: the connection was lost\n", terminal.active ? "\r\n" : "");
            return 3;
        }
        if (inputDone && DectGetTxPending(session) == 0) break;
    }
    DectDisconnectReq(session, 0);
    return 0;
}

// Connects to a module for a management task; its session, or -1.
int ConnectModule(const uint8_t* mac) {
    int session = DectPppoeConnect(mac);
    if (session < 0)
        fprintf(stderr, "quayterm: the module %s did not accept the connection\n", plat::FormatMac(mac, ':').text);
    return session;
}

int SendConfig(const uint8_t* mac, const std::string& command) {
    int session = ConnectModule(mac);
    if (session < 0) return 2;
    int handle = DectOpenControl(std::to_string(session).c_str(), 0, 0);
    g_handle = handle;
    if (handle < 0 || DectWrite(handle, command.data(), static_cast<int32_t>(command.size())) < 0) {
        fprintf(stderr, "quayterm: the command could not be sent (at most 255 characters)\n");
        return 2;
    }
    char reply[4096];
    uint32_t start = plat::GetTickCount();
    while (plat::TickElapsed(plat::GetTickCount(), start) < 5000) {
        (void)plat::WaitForSingle(g_wake.WaitFd(), 100);
        g_wake.Reset();
        int32_t n = DectRead(handle, reply, sizeof reply - 1);
        if (n > 0) {
            reply[n] = '\0';
            printf("%s\n", reply);  // the reply is text, ended by a NUL
            DectCloseControl(handle);
            DectPppoeDisconnect(session);
            return 0;
        }
    }
    fprintf(stderr, "quayterm: no reply from the module\n");
    DectPppoeDisconnect(session);
    return 2;
}

int DownloadFirmware(const uint8_t* mac, const char* image) {
    int session = ConnectModule(mac);
    if (session < 0) return 2;
    int handle = DectOpenControl(std::to_string(session).c_str(), 2, 0);
    g_handle = handle;
    if (handle < 0 || DectLoadFirmwareReq(handle, 0, image) != 0) {
        fprintf(stderr, "quayterm: cannot start the download of %s\n", image);
        DectPppoeDisconnect(session);
        return 3;
    }
    uint32_t last = plat::GetTickCount();
    int progress = g_dlProgress;
    while (plat::TickElapsed(plat::GetTickCount(), last) < 30000) {
        (void)plat::WaitForSingle(g_wake.WaitFd(), 100);
        g_wake.Reset();
        if (g_dlProgress != progress) progress = g_dlProgress, last = plat::GetTickCount();
        if (g_dlStatus == 0) {
            printf("download complete\n");
            DectCloseControl(handle);
            DectPppoeDisconnect(session);
            return 0;
        }
        if (g_dlStatus == -1) break;
    }
    fprintf(stderr, "quayterm: the download failed (%s)\n",
            g_dlStatus == -1 ? "the module reported an error" : "no progress for 30 s");
    DectCloseControl(handle);
    DectPppoeDisconnect(session);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const char* service = "QUAY_SERVICE";
    const char* config = nullptr;
    const char* firmware = nullptr;
    int waitMs = 2000, keepaliveSec = 0;
    bool rawBytes = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string a = argv[i];
        if (a == "--service" || a == "--wait" || a == "--keepalive" || a == "--config" || a == "--firmware") {
            if (i + 1 >= argc) return kCommandLine.Error("option " + a + " needs a value");
            const char* v = argv[++i];
            if (a == "--config") config = v;
            if (a == "--firmware") firmware = v;
            if (a == "--service") service = v;
            if (a == "--wait") waitMs = atoi(v);
            if (a == "--keepalive") keepaliveSec = atoi(v);
        } else if (a == "--raw") {
            rawBytes = true;
        } else if (plat::IsHelpOption(a.c_str())) {
            return kCommandLine.Help();
        } else {
            return kCommandLine.UnknownOption(a);
        }
    }
    int rest = argc - i;
    uint8_t mac[6];
    if (rest < 1) return kCommandLine.Error("no interface given");
    if (rest > 2) return kCommandLine.Error(std::string("too many arguments from ") + argv[i + 2]);
    if (rest == 2 && !plat::ParseMacText(argv[i + 1], mac))
        return kCommandLine.Error(std::string("not a MAC address: ") + argv[i + 1]);
    if ((config || firmware) && rest != 2)
        return kCommandLine.Error(std::string(config ? "--config" : "--firmware") + " needs INTERFACE and MODULE-MAC");
    signal(SIGPIPE, SIG_IGN);
    std::string store = PrepareStore();
    (void)plat::Event::Create(false, &g_wake);

    char* names[] = {argv[i]};
    plat::ClearCaptureOpenFailure();
    DectDllInit();
    int rc;
    if (DectInit(1, names) != 0) {
        plat::CaptureOpenFailure why = plat::LastCaptureOpenFailure();
        if (why.kind == plat::CaptureFailure::None)
            why = {plat::CaptureFailure::Other, argv[i], "see the debug output"};
        fprintf(stderr, "quayterm: cannot open the interface %s: %s\n", argv[i],
                plat::DescribeCaptureFailure(why).c_str());
        rc = 1;
    } else {
        DectRegisterCallback(OnEvent);
        for (int ch = 0; ch < 255; ++ch) DectOpen(ch);
        if (config != nullptr)
            rc = SendConfig(mac, config);
        else if (firmware != nullptr)
            rc = DownloadFirmware(mac, firmware);
        else
            rc = rest == 1 ? Query(service, waitMs) : Connect(mac, keepaliveSec, rawBytes);
        DectDestroy();
    }
    DectDllExit();
    if (!store.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(store, ec);
    }
    return rc;
}
