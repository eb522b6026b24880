// Serial ports on termios; port names through the serial device map.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "platform/winerror.h"

namespace plat {

namespace {

// Only ASCII letters are folded to upper case before comparing, so "com3" and "Com3" both start
// with "COM"; every other byte must match exactly.
bool IStartsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// The device the serial device map lists for COM<number>; empty when none.
// An entry the system made for a port that is an active console counts as
// none: such a port needs an administrator's entry.
std::string MappedDevice(uint32_t number) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, KEY_READ, &key) != ERROR_SUCCESS) return {};
    std::string found;
    std::vector<char> name(kRegMaxValueName + 1);
    char data[256];
    // The first value whose data parses to `number` and whose name yields a non-empty path wins; a
    // skipped system entry lets the search go on to an administrator's entry for the same COM
    // number.
    for (uint32_t i = 0;; ++i) {
        // Both sizes are in-out, so they are reset to the buffer capacity before each call rather
        // than keeping the lengths the previous call returned.
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        uint32_t type = 0;
        // One byte is held back so the NUL written at data[dataSize] always fits, even when the
        // data fills the buffer.
        uint32_t dataSize = sizeof data - 1;
        uint32_t err = RegEnumValue(key, i, name.data(), &nameSize, &type, data, &dataSize);
        if (err == ERROR_NO_MORE_ITEMS) break;
        // The index still advances, so one unreadable value does not end the search.
        if (err != ERROR_SUCCESS) continue;  // a value too big for a port name
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        data[dataSize] = '\0';
        // The match is on the parsed number, so data "com3" and "COM03" both select port 3.
        if (ComPortNumber(std::string_view(data, strlen(data))) != number) continue;
        const std::string_view valueName(name.data(), nameSize);
        std::string path = SerialMapDevicePath(valueName);
        if (IsSystemSerialMapName(valueName) && IsActiveConsole(path)) continue;
        if (!path.empty()) {
            found = path;
            break;
        }
    }
    RegCloseKey(key);
    return found;
}

// Whether an administrator's entry of the serial device map names `path`.
bool NamedByAdministrator(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, KEY_READ, &key) != ERROR_SUCCESS) return false;
    bool named = false;
    std::vector<char> name(kRegMaxValueName + 1);
    for (uint32_t i = 0; !named; ++i) {
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        uint32_t err = RegEnumValue(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr);
        if (err == ERROR_NO_MORE_ITEMS) break;
        if (err != ERROR_SUCCESS) continue;
        const std::string_view valueName(name.data(), nameSize);
        // This compares strings exactly, with no links followed: `path` must be spelled as the
        // value name spells it.
        named = !IsSystemSerialMapName(valueName) && SerialMapDevicePath(valueName) == path;
    }
    RegCloseKey(key);
    return named;
}

// `path` with its symbolic links followed; unchanged when that fails.
std::string Resolved(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// These three are folded into ERROR_GEN_FAILURE, the code the header gives for a hung-up or
// vanished device; everything else goes through the general mapping.
uint32_t ErrorFromIo(int err) {
    switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
            return ERROR_GEN_FAILURE;
        default:
            return Win32ErrorFromErrno(err);
    }
}

// Only the listed rates are accepted; any other value, e.g. 14400 or 0, yields B0, which Configure
// rejects as an invalid parameter.
speed_t SpeedFor(uint32_t baud) {
    struct Entry {
        uint32_t baud;
        speed_t speed;
    };
    static constexpr Entry kSpeeds[] = {
        {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const Entry& e : kSpeeds) {
        if (e.baud == baud) return e.speed;
    }
    return B0;
}

}  // namespace

uint32_t ComPortNumber(std::string_view name) {
    // "COM" alone, "COM3a", "COM0" and anything above 65535 all give 0, so 0 always means "not a
    // COM name"; leading zeros are accepted, so "COM007" is 7.
    if (!IStartsWith(name, "COM") || name.size() == 3) return 0;
    uint32_t n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit bounds n at 65535 * 10 + 9 before it is rejected, so a long
        // digit string cannot overflow.
        if (n > 0xFFFF) return 0;
    }
    return n;
}

std::string SysfsRoot() {
    const char* root = std::getenv("TWQUAY_SYSFS");
    // An empty TWQUAY_SYSFS counts as unset.
    return root != nullptr && *root != '\0' ? root : "/sys";
}

bool IsSystemSerialMapName(std::string_view valueName) {
    constexpr std::string_view prefix = "/dev/ttyS";
    // Any non-digit after "/dev/ttyS" disqualifies the name, including the blank before a suffix:
    // "/dev/ttyS0 console" counts as an administrator's entry.
    if (valueName.substr(0, prefix.size()) != prefix || valueName.size() == prefix.size()) return false;
    for (char c : valueName.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool IsActiveConsole(std::string_view devicePath) {
    // One line of tty names: "tty0 ttyS0\n".
    std::ifstream active(SysfsRoot() + "/class/tty/console/active");
    if (!active) return false;
    // Both sides are resolved so that a symbolic link to the console device and its plain /dev
    // name compare equal.
    const std::string path = Resolved(std::string(devicePath));
    std::string name;
    while (active >> name) {
        // The plain comparison comes first, so a listed name still matches when realpath fails for
        // it.
        if (path == "/dev/" + name || Resolved("/dev/" + name) == path) return true;
    }
    return false;
}

bool IsReservedConsole(std::string_view devicePath) {
    // The administrator check compares the path as given, not resolved.
    return IsActiveConsole(devicePath) && !NamedByAdministrator(std::string(devicePath));
}

std::string SerialMapDevicePath(std::string_view valueName) {
    // With no blank, find returns npos and the whole name is kept: "/dev/ttyV7 VSerial" gives
    // "/dev/ttyV7", "/dev/ttyUSB0" stays as is.
    size_t blank = valueName.find(' ');
    return std::string(valueName.substr(0, blank));
}

uint32_t SerialDevicePath(std::string_view name, size_t maxPath, std::string* path) {
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix) name.remove_prefix(kDevicePrefix.size());
    if (name.empty()) return ERROR_INVALID_NAME;
    // Checked before the map is consulted, and again for the path it gives.
    if (name.size() + 1 > maxPath) return ERROR_FILENAME_EXCED_RANGE;
    std::string result;
    // A leading '/' marks a device path, used verbatim without checking that it exists.
    if (name.front() == '/') {
        result = std::string(name);
    } else if (uint32_t n = ComPortNumber(name); n != 0) {
        result = MappedDevice(n);
        // With no usable map entry COMn falls back to UART n-1: COM3 gives /dev/ttyS2. Here n is
        // at least 1, so n-1 cannot wrap.
        if (result.empty()) result = "/dev/ttyS" + std::to_string(n - 1);
    } else {
        result = "/dev/" + std::string(name);
    }
    // The map or the "/dev/" prefix can lengthen the name: "ttyACM0" passes with maxPath 8, but
    // "/dev/ttyACM0" needs 13 bytes.
    if (result.size() + 1 > maxPath) return ERROR_FILENAME_EXCED_RANGE;
    *path = std::move(result);
    return ERROR_SUCCESS;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    // Self-move does nothing; otherwise the held port is closed first, dropping its exclusive mode
    // and lock before the other descriptor is taken.
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

uint32_t SerialPort::Open(const std::string& path, SerialPort* out) {
    // O_NONBLOCK: a port whose carrier is down would otherwise hold the open.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // EBUSY: another holder set the terminal's exclusive mode.
        if (errno == EBUSY) return ERROR_ACCESS_DENIED;
        // No device behind the node is reported as not found.
        if (errno == ENXIO || errno == ENODEV) return ERROR_FILE_NOT_FOUND;
        return Win32ErrorFromErrno(errno);
    }
    if (!isatty(fd.get())) return ERROR_NOT_SUPPORTED;
    // The flock is what keeps a second bridge (root or not) off the port.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    }
    (void)ioctl(fd.get(), TIOCEXCL);
    termios t{};
    if (tcgetattr(fd.get(), &t) == 0) {
        // CLOCAL is set right away so that I/O does not depend on the carrier even before
        // Configure; CREAD enables the receiver.
        t.c_cflag |= CLOCAL | CREAD;
        (void)tcsetattr(fd.get(), TCSANOW, &t);
    }
    // The port is built locally and moved into *out only on success, so *out is untouched on every
    // failure path.
    SerialPort port;
    port.fd_ = std::move(fd);
    port.path_ = path;
    *out = std::move(port);
    return ERROR_SUCCESS;
}

uint32_t SerialPort::Configure(const SerialSettings& s) {
    if (!fd_.valid()) return ERROR_INVALID_HANDLE;
    termios t{};
    if (tcgetattr(fd_.get(), &t) != 0) return ErrorFromIo(errno);
    // Raw mode first, then software flow control and the size, parity, stop and hardware-flow bits
    // are cleared, so only the requested ones end up set.
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (s.dataBits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        // Any dataBits other than 5, 6 or 7, e.g. 0 or 9, gives 8.
        default:
            t.c_cflag |= CS8;
            break;
    }
    // PARODD stays cleared, so parity means even parity; any stopBits other than 2 means one.
    if (s.parity) t.c_cflag |= PARENB;
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    if (s.rtsCtsFlowControl) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t speed = SpeedFor(s.baudRate);
    // The rate is checked before tcsetattr, so an unsupported rate leaves the device unchanged.
    if (speed == B0) return ERROR_INVALID_PARAMETER;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd_.get(), TCSANOW, &t) != 0) return ErrorFromIo(errno);
    return ERROR_SUCCESS;
}

uint32_t SerialPort::SetDtr(bool on) {
    int bits = TIOCM_DTR;
    // TIOCMBIS and TIOCMBIC touch only the given bit, leaving the other modem lines alone.
    return ioctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? ERROR_SUCCESS : ErrorFromIo(errno);
}

uint32_t SerialPort::SetRts(bool on) {
    int bits = TIOCM_RTS;
    return ioctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? ERROR_SUCCESS : ErrorFromIo(errno);
}

uint32_t SerialPort::BytesQueued(uint32_t* count) const {
    *count = 0;
    if (!fd_.valid()) return ERROR_INVALID_HANDLE;
    // The zero-timeout poll catches an error or hang-up condition that the byte count alone would
    // not show.
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return Win32ErrorFromErrno(errno);
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return ERROR_GEN_FAILURE;
    int n = 0;
    if (ioctl(fd_.get(), TIOCINQ, &n) != 0) return ErrorFromIo(errno);
    *count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return ERROR_SUCCESS;
}

uint32_t SerialPort::Read(void* data, size_t len, size_t* got) {
    *got = 0;
    if (!fd_.valid()) return ERROR_INVALID_HANDLE;
    for (;;) {
        ssize_t n = read(fd_.get(), data, len);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return ERROR_SUCCESS;
        }
        // A zero return for a non-empty read is end of file, taken as a hang-up.
        if (n == 0) return len == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;  // hung up
        // EAGAIN means nothing is queued: success with *got 0. EINTR retries the read.
        if (errno == EAGAIN) return ERROR_SUCCESS;
        if (errno != EINTR) return ErrorFromIo(errno);
    }
}

uint32_t SerialPort::Write(const void* data, size_t len, size_t* written) {
    *written = 0;
    if (!fd_.valid()) return ERROR_INVALID_HANDLE;
    for (;;) {
        ssize_t n = WriteNoSigpipe(fd_.get(), data, len);  // a port path may name a FIFO
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return ERROR_SUCCESS;
        }
        // EAGAIN means the output is full or held by flow control: success with *written 0.
        if (errno == EAGAIN) return ERROR_SUCCESS;
        if (errno != EINTR) return ErrorFromIo(errno);
    }
}

uint32_t SerialPort::WaitWritable(uint32_t timeoutMs, std::span<const int> others) const {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{fd_.get(), POLLOUT, 0});
    for (int fd : others) fds.push_back(pollfd{fd, POLLIN, 0});
    // INFINITE becomes poll's -1; other values are capped at 0x7FFFFFFF so the int cannot go
    // negative, e.g. 0x80000000 gives 0x7FFFFFFF.
    int timeout = timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs);
    for (;;) {
        // An interrupted poll restarts with the full timeout.
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc == 0) return WAIT_TIMEOUT;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WAIT_FAILED;
        }
        // The port sits in slot 0, so it wins when both it and others[0] are ready, and others[i]
        // maps to WAIT_OBJECT_0 + 1 + i; any revents on the port, including POLLERR or POLLHUP,
        // counts as writable.
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLNVAL) != 0) return WAIT_FAILED;
            if (fds[i].revents != 0) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
    }
}

void SerialPort::Close() {
    // The exclusive mode is cleared before the descriptor is closed, and the flock goes with the
    // descriptor.
    if (fd_.valid()) (void)ioctl(fd_.get(), TIOCNXCL);
    fd_.reset();
    path_.clear();
}

}  // namespace plat
