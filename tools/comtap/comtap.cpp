// comtap: joins a serial port to standard input and output.
//
// Bytes arriving on the port go to standard output; bytes read from standard
// input go to the port. The service starts it as a terminal's child program
// with the profile's port list; the first port that opens is used, the
// others are fallbacks. It runs until standard input ends (exit 0) or the
// port fails (exit 1).
//
// Two copy loops share the port: FILE_TO_STDOUT on the main thread and
// STDIN_TO_FILE on a thread of its own. Every port read and write happens
// under one lock, and no loop ever waits while holding it: reads take what
// is queued once the port polls readable, writes take what fits and wait for
// room outside the lock, giving up after 1 ms per byte plus one second.
// Diagnostics go to the debug output, selected by the log zones of "-d".
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"

namespace {

constexpr size_t kCopyBufferSize = 4096;
constexpr size_t kPortNameSize = 256;
constexpr size_t kLogLineSize = 512;
constexpr int kStdin = 0;
constexpr int kStdout = 1;

// Log zones.
constexpr uint32_t kZoneStatus = 1;
constexpr uint32_t kZoneRxTx = 2;
constexpr uint32_t kZoneHexDump = 4;

// Write time-out: 1 ms per byte plus this.
constexpr uint32_t kWriteTimeoutConstantMs = 1000;

uint32_t g_zones = 0;
plat::SerialPort g_port;
plat::CriticalSection g_portLock;  // every port read and write
std::atomic<int> g_dumpNumber{0};
plat::Event g_stop;  // set when the program ends before its input did

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plat::DebugVPrintf(kLogLineSize, format, args);
    va_end(args);
}

// An error line to the debug output and standard output: the message, then
// " - Error <code>". The code always fits; a long message is cut.
void ReportError(uint32_t error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportError(uint32_t error, const char* format, ...) {
    char suffix[32];
    int suffixLen = snprintf(suffix, sizeof suffix, " - Error %lu\n", static_cast<unsigned long>(error));
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    size_t len = plat::FormatLine(line, sizeof line - static_cast<size_t>(suffixLen), format, args);
    va_end(args);
    memcpy(line + len, suffix, static_cast<size_t>(suffixLen) + 1);
    len += static_cast<size_t>(suffixLen);
    plat::OutputDebugStringA(line);
    size_t written = 0;
    (void)plat::PipeWrite(kStdout, line, len, &written);
}

// "#00001 [BEGIN label] (n Bytes)", 16 bytes a line, "#00001 [END label] (n Bytes)".
void LogHexDump(const char* label, const uint8_t* data, size_t len) {
    int number = ++g_dumpNumber;
    LogMessage("#%05d [BEGIN %s] (%d Bytes)", number, label, static_cast<int>(len));
    for (size_t at = 0; at < len; at += 16) {
        char hex[256];
        char text[256];
        size_t h = 0, t = 0;
        hex[h++] = ' ';
        hex[h++] = ' ';
        hex[h++] = ' ';
        for (size_t i = 0; i < 16; ++i) {
            if (at + i < len) {
                h += static_cast<size_t>(snprintf(hex + h, sizeof hex - h, "%02X ", data[at + i]));
                uint8_t c = data[at + i];
                text[t++] = c < 0x20 || c >= 0x80 ? '.' : static_cast<char>(c);
            } else {
                hex[h++] = ' ';
                hex[h++] = ' ';
                hex[h++] = ' ';
            }
        }
        text[t] = '\0';
        snprintf(hex + h, sizeof hex - h, "  %s", text);
        plat::OutputDebugStringA(hex);
    }
    LogMessage("#%05d [END %s] (%d Bytes)", number, label, static_cast<int>(len));
}

void PrintUsage(const char* program) {
    std::string text = "WinComtap 0.7 (" __DATE__ " " __TIME__ ")\n\n";
    char line[kLogLineSize];
    snprintf(line, sizeof line, "usage: %s [-d[<z>]] <COM port> [<COM port2> ...]\n", program);
    text += line;
    text +=
        "\n"
        "Options:\n"
        "  -d[<z>]   Enable output of debug messages via OutputDebugString(),\n"
        "            where <z> is a combination of the following log zone bits:\n"
        "               1   Status and errors\n"
        "               2   RX/TX status\n"
        "               4   RX/TX data hex dump\n"
        "            (if <z> is not specified the default is 3; 7 enables all zones)\n"
        "\n";
    size_t written = 0;
    (void)plat::PipeWrite(kStdout, text.data(), text.size(), &written);
}

// Options: "-d" (zones 3) or "-d<number>"; false for anything else.
bool ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') continue;
        if (a[1] != 'd' || (a[2] != '\0' && (a[2] < '0' || a[2] > '9'))) return false;
        g_zones = a[2] == '\0' ? 3u : static_cast<uint32_t>(strtoul(a + 2, nullptr, 10));
    }
    return true;
}

// Opens the first port of the list that can be had. On failure *lastError
// holds the error of the last port tried (0 when none was named).
bool OpenFirstPort(int argc, char** argv, uint32_t* lastError) {
    *lastError = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        std::string path;
        uint32_t err = plat::SerialDevicePath(argv[i], kPortNameSize, &path);
        if (err == plat::ERROR_SUCCESS && plat::IsReservedConsole(path)) {
            // The kernel's console: not ours unless the serial map names it.
            LogMessage("Port %s is an active kernel console; only a serial map entry of its own makes it available.",
                       path.c_str());
            err = plat::ERROR_ACCESS_DENIED;
        } else if (err == plat::ERROR_SUCCESS) {
            err = plat::SerialPort::Open(path, &g_port);
        }
        if (err != plat::ERROR_SUCCESS) {
            LogMessage("Could not open port '%s' (error %u)!", path.empty() ? argv[i] : path.c_str(), err);
            *lastError = err;
            continue;
        }
        // As on every serial port: the settings are wished for, not required
        // (a pseudo terminal has no modem lines).
        (void)g_port.Configure(plat::SerialSettings{});
        (void)g_port.SetDtr(true);
        (void)g_port.SetRts(true);
        LogMessage("Successfully opened port %s.", path.c_str());
        return true;
    }
    return false;
}

// Bytes queued on the port once it polls readable within `timeoutMs`; 0 when
// none came (or the input thread ended meanwhile); -1 when the port can no
// longer be queried, with the reason in *error.
int WaitRxData(uint32_t timeoutMs, int inputEndedFd, uint32_t* error) {
    uint32_t waitError = 0;
    uint32_t w = plat::WaitForMultiple({g_port.WaitFd(), inputEndedFd}, timeoutMs, &waitError);
    if (w == plat::WAIT_FAILED) {
        *error = waitError;
        return -1;
    }
    if (w != plat::WAIT_OBJECT_0) return 0;
    uint32_t queued = 0;
    if (uint32_t err = g_port.BytesQueued(&queued); err != plat::ERROR_SUCCESS) {
        *error = err;
        return -1;
    }
    return static_cast<int>(queued);
}

// Writes all of `data` to the port unless the write time-out passes first
// (then *written is short) or the program is ending. The lock is held only
// around each write attempt, never while waiting for room.
uint32_t WritePort(const uint8_t* data, size_t len, size_t* written, bool* stopped) {
    *written = 0;
    *stopped = false;
    const uint32_t start = plat::GetTickCount();
    const uint32_t limit = static_cast<uint32_t>(len) + kWriteTimeoutConstantMs;
    const int stopFd = g_stop.WaitFd();
    while (*written < len) {
        size_t n = 0;
        uint32_t err;
        {
            std::lock_guard guard(g_portLock);
            err = g_port.Write(data + *written, len - *written, &n);
        }
        if (err != plat::ERROR_SUCCESS) return err;
        *written += n;
        if (*written == len) break;
        uint32_t elapsed = plat::TickElapsed(plat::GetTickCount(), start);
        if (elapsed >= limit) break;
        uint32_t w = g_port.WaitWritable(limit - elapsed, std::span<const int>(&stopFd, 1));
        if (w == plat::WAIT_OBJECT_0 + 1) {
            *stopped = true;
            break;
        }
        if (w == plat::WAIT_FAILED) return plat::ERROR_INVALID_HANDLE;
    }
    return plat::ERROR_SUCCESS;
}

// Standard input to the port, until the input ends, fails, or the port
// refuses a write.
uint32_t StdinToFile(void*) {
    if (g_zones & kZoneStatus) LogMessage("STDIN_TO_FILE(): Started.\n");
    uint8_t buf[kCopyBufferSize];
    const int stopFd = g_stop.WaitFd();
    for (;;) {
        uint32_t waitError = 0;
        uint32_t w = plat::WaitForMultiple({kStdin, stopFd}, plat::INFINITE, &waitError);
        if (w == plat::WAIT_OBJECT_0 + 1) break;
        if (w == plat::WAIT_FAILED) {
            if (g_zones & kZoneStatus) LogMessage("STDIN_TO_FILE(): ReadFile; error:%u\n", waitError);
            break;
        }
        size_t got = 0;
        // The end of the input (a zero-byte read) is ERROR_BROKEN_PIPE.
        uint32_t err = plat::PipeRead(kStdin, buf, sizeof buf, &got);
        if (err != plat::ERROR_SUCCESS) {
            if (err != plat::ERROR_BROKEN_PIPE && (g_zones & kZoneStatus))
                LogMessage("STDIN_TO_FILE(): ReadFile; error:%u\n", err);
            break;
        }
        if (g_zones & kZoneHexDump)
            LogHexDump("DECT -> PC", buf, got);
        else if (g_zones & kZoneRxTx)
            LogMessage("STDIN_TO_FILE(): Read %d bytes from STDIN.\n", static_cast<int>(got));
        size_t wrote = 0;
        bool stopped = false;
        err = WritePort(buf, got, &wrote, &stopped);
        if (stopped) break;
        if (err != plat::ERROR_SUCCESS) {
            if (g_zones & kZoneStatus) LogMessage("STDIN_TO_FILE(): WriteFile(); error:%u\n", err);
            break;
        }
        if ((g_zones & kZoneStatus) && wrote < got)
            LogMessage("STDIN_TO_FILE(): MISMATCH: Read %u, Wrote %u\n", static_cast<unsigned>(got),
                       static_cast<unsigned>(wrote));
        if (g_zones & kZoneRxTx)
            LogMessage("STDIN_TO_FILE(): Wrote %u bytes to file/device.\n", static_cast<unsigned>(wrote));
    }
    if (g_zones & kZoneStatus) LogMessage("STDIN_TO_FILE(): Terminating.\n");
    return 0;
}

// The port to standard output while the input thread runs: 0 when it ended,
// 1 when the port or standard output failed.
int FileToStdout(const plat::Thread& input) {
    uint8_t buf[kCopyBufferSize];
    while (!plat::IsSignalled(input.WaitFd())) {
        uint32_t err = 0;
        int queued = WaitRxData(100, input.WaitFd(), &err);
        if (queued < 0) {
            // Unplugged or hung up: the service starts the bridge again.
            ReportError(err, "FILE_TO_STDOUT(): WaitRxData() failed!");
            return 1;
        }
        if (queued < 1) continue;
        size_t got = 0;
        {
            std::lock_guard guard(g_portLock);
            err = g_port.Read(buf, sizeof buf, &got);
        }
        if (err != plat::ERROR_SUCCESS) {
            ReportError(err, "FILE_TO_STDOUT(): ReadFile() failed!");
            return 1;
        }
        if (got == 0) continue;
        if (g_zones & kZoneHexDump)
            LogHexDump("PC -> DECT", buf, got);
        else if (g_zones & kZoneRxTx)
            LogMessage("FILE_TO_STDOUT(): Read %u bytes from file.\n", static_cast<unsigned>(got));
        size_t wrote = 0;
        err = plat::PipeWrite(kStdout, buf, got, &wrote);
        if (err != plat::ERROR_SUCCESS) {
            ReportError(err, "FILE_TO_STDOUT(): WriteFile() failed!");
            return 1;
        }
        if ((g_zones & kZoneStatus) && wrote < got)
            LogMessage("FILE_TO_STDOUT(): MISMATCH: Read %u, Wrote %u\n", static_cast<unsigned>(got),
                       static_cast<unsigned>(wrote));
        if (g_zones & kZoneRxTx)
            LogMessage("FILE_TO_STDOUT(): Wrote %u bytes to STDOUT.\n", static_cast<unsigned>(wrote));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) {
        PrintUsage(argv[0]);
        return 1;
    }
    plat::RawConsoleInput console(true);

    uint32_t lastError = 0;
    if (!OpenFirstPort(argc, argv, &lastError)) {
        ReportError(lastError, "No port available - delaying 2s and aborting!");
        plat::Sleep(2000);
        return 1;
    }
    plat::Thread input;
    uint32_t err = plat::Event::Create(false, &g_stop);
    if (err == plat::ERROR_SUCCESS) err = plat::Thread::Start(&StdinToFile, nullptr, 1024, &input);
    if (err != plat::ERROR_SUCCESS) {
        ReportError(err, "STDIN_TO_FILE(): Could not start thread!");
        return 1;
    }
    int code = FileToStdout(input);
    g_stop.Set();
    input.Join();
    g_port.Close();
    return code;
}
