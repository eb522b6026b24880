// Serial ports: COM port names and the terminal devices behind them.
//
// A port name is what an administrator writes into a profile ("COM3") or a
// device path. SerialDevicePath turns it into the device to open:
//   "/dev/ttyUSB0"        a device path, used as given
//   "COM3" (any case)     the device the serial device map
//                         (HARDWARE\DEVICEMAP\SERIALCOMM) lists as COM3,
//                         else /dev/ttyS2
//   "\\.\COM3"            the same: the device prefix is accepted and dropped
//   "ttyACM0", "\\.\ttyACM0"   /dev/ttyACM0
// In the serial device map a value's name is the device path, its data the
// COM name. The name of a virtual port carries the word "VSerial" after the
// path and a blank ("/dev/ttyV7 VSerial"); SerialMapDevicePath strips it.
//
// A port that is an active kernel console (listed in
// /sys/class/tty/console/active, e.g. ttyS0) carries the kernel's messages
// and maybe a login: it is never offered nor opened unless an administrator's
// entry of the serial device map names that device (a value name other than
// the "/dev/ttyS<k>" the system lists by itself, e.g. "/dev/ttyS0 console").
// IsReservedConsole says so for a device path.
//
// A SerialPort is opened exclusively: besides the terminal's own exclusive
// mode (which root may override) every holder takes an flock on the device,
// which holds against root too, so two bridges never share a port. The open
// never waits for a carrier. The port stays non-blocking: reads take what
// is queued, writes what fits, and every wait is a poll with a time-out.
//
//   plat::SerialPort port;
//   std::string path;
//   if (plat::SerialDevicePath("COM3", 256, &path) == 0 &&
//       plat::SerialPort::Open(path, &port) == 0) {
//       (void)port.Configure(plat::SerialSettings{});
//       (void)port.SetDtr(true);
//       int fds[] = {port.WaitFd(), stop.WaitFd()};
//       if (plat::WaitForMultiple(fds, 100) == plat::WAIT_OBJECT_0) port.Read(...);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace plat {

// The Windows device prefix, "\\.\".
inline constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Marker in the serial device map's value name of a virtual port.
inline constexpr std::string_view kVirtualPortMarker = "VSerial";

// Resolves a port name to the device path to open (see above). Fails with
// ERROR_INVALID_NAME for an empty name and ERROR_FILENAME_EXCED_RANGE when
// the path with its terminating NUL would not fit in `maxPath` bytes.
[[nodiscard]] uint32_t SerialDevicePath(std::string_view name, size_t maxPath, std::string* path);

// The device path a serial device map value name stands for: the name up to
// its first blank.
std::string SerialMapDevicePath(std::string_view valueName);

// "COMn" with n >= 1 (any case): n; otherwise 0.
uint32_t ComPortNumber(std::string_view name);

// Where the system's device information is read: TWQUAY_SYSFS when set (a
// stand-in tree for tests: class/tty/<name>/type, class/tty/console/active),
// else /sys.
std::string SysfsRoot();

// Whether a serial device map value name is one the system lists by itself
// for a UART it found ("/dev/ttyS<k>"), rather than one an administrator
// added.
bool IsSystemSerialMapName(std::string_view valueName);

// Whether `devicePath` (symbolic links followed) is a console the kernel
// uses now.
bool IsActiveConsole(std::string_view devicePath);

// Whether `devicePath` is an active console that no administrator's entry
// of the serial device map names: such a port is left alone.
bool IsReservedConsole(std::string_view devicePath);

// Line settings; the defaults are the ones every part of the system uses.
struct SerialSettings {
    uint32_t baudRate = 115200;
    int dataBits = 8;
    bool parity = false;
    int stopBits = 1;
    bool rtsCtsFlowControl = true;  // output waits for CTS; RTS follows our input
};

class SerialPort {
  public:
    SerialPort() = default;
    SerialPort(SerialPort&& other) noexcept = default;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() { Close(); }

    // Opens a terminal device for reading and writing, for us alone, without
    // waiting for a carrier (CLOCAL is set right away). Errors:
    // ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (not permitted, or another
    // holder has it), ERROR_NOT_SUPPORTED (not a terminal device), or what
    // the system reports.
    [[nodiscard]] static uint32_t Open(const std::string& path, SerialPort* out);

    // Raw mode with the given line settings; an error when the device
    // refused them (a pseudo terminal takes them without effect).
    [[nodiscard]] uint32_t Configure(const SerialSettings& settings);

    // Raise or drop the modem lines; fails on devices without them.
    [[nodiscard]] uint32_t SetDtr(bool on);
    [[nodiscard]] uint32_t SetRts(bool on);

    // Bytes received and not yet read. Fails (ERROR_GEN_FAILURE) when the
    // device can no longer be queried: it was hung up or unplugged.
    [[nodiscard]] uint32_t BytesQueued(uint32_t* count) const;

    // Reads what is queued, up to `len` bytes, without waiting: *got may be
    // 0. A hung-up or vanished device is ERROR_GEN_FAILURE.
    [[nodiscard]] uint32_t Read(void* data, size_t len, size_t* got);

    // Writes what fits now, without waiting: *written may be less than `len`,
    // also 0 while flow control holds the output.
    [[nodiscard]] uint32_t Write(const void* data, size_t len, size_t* written);

    // Descriptor that polls readable while bytes are queued or the device
    // has failed (for plat::WaitForMultiple).
    int WaitFd() const { return fd_.get(); }

    // Waits until the port takes output, or one of `others` polls readable,
    // or `timeoutMs` passes: WAIT_OBJECT_0 (the port), WAIT_OBJECT_0 + 1 + i
    // (others[i]), WAIT_TIMEOUT, WAIT_FAILED. A failed device counts as
    // writable: the next Write reports the failure.
    [[nodiscard]] uint32_t WaitWritable(uint32_t timeoutMs, std::span<const int> others) const;

    bool valid() const { return fd_.valid(); }
    const std::string& path() const { return path_; }

    // Drops the lock and closes the device.
    void Close();

  private:
    UniqueFd fd_;
    std::string path_;
};

}  // namespace plat
