// Raw frame capture and sending on a network interface (libpcap), and the
// interface facts that go with it: the capture device list and an
// interface's MAC address.
//
// Every program that touches the wire goes through here: the protocol
// library's adapters, the adapter lister, the configuration applet's adapter
// list and the Java packet bridge. A capture is opened with pcap_create so
// that immediate mode can be set before activation: each frame is delivered
// as soon as it arrives instead of being held back in a kernel buffer.
//
//   plat::CaptureOptions opts;             // 1500 bytes, immediate, no promisc
//   opts.nonBlocking = true;
//   opts.incomingOnly = true;
//   plat::Capture cap;
//   std::string err;
//   if (plat::Capture::Open("eth1", opts, &cap, &err) != 0) Log(err);
//   cap.SetFilter("ether proto 0x8863 or ether proto 0x8864");
//   poll on cap.WaitFd(); then
//   const uint8_t* frame; int len;
//   while (cap.Next(&frame, &len) == 1) Handle(frame, len);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pcap;  // libpcap's handle; only capture.cpp sees inside

namespace plat {

// One capture device, as libpcap enumerates it (its order is kept).
struct CaptureDevice {
    std::string name;
    std::string description;  // empty when the system gives none
    bool hasDescription = false;
    bool loopback = false;
};

// Lists the capture devices. 0 on success; otherwise -1 with the reason in
// *error. An empty list is a success.
[[nodiscard]] int CaptureListDevices(std::vector<CaptureDevice>* devices, std::string* error);

// True for devices that are no real Ethernet adapter: loopback and Linux's
// capture pseudo devices (any, nflog, nfqueue, usbmon*, bluetooth*, dbus*).
bool CaptureIsPseudoDevice(const CaptureDevice& device);

// The interface's hardware address (SIOCGIFHWADDR in the calling thread's
// network namespace). False when the interface is unknown.
[[nodiscard]] bool GetInterfaceMac(const char* interfaceName, uint8_t mac[6]);

struct CaptureOptions {
    int snapLength = 1500;
    bool promiscuous = false;
    bool immediate = true;
    int timeoutMs = 0;  // read time-out of a blocking read (0: none)
    bool nonBlocking = false;
    bool incomingOnly = false;  // frames this host sends are not captured (the kernel leaves them out)
};

class Capture {
  public:
    Capture() = default;
    Capture(Capture&& other) noexcept;
    Capture& operator=(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { Close(); }

    // Opens and activates a capture on `device`. 0 on success; otherwise -1
    // with libpcap's reason in *error and nothing left open.
    [[nodiscard]] static int Open(const char* device, const CaptureOptions& options, Capture* out, std::string* error);

    // Compiles and installs a filter: 0, -1 when it does not compile, -2
    // when the device refuses it.
    [[nodiscard]] int SetFilter(const char* expression);

    // The next frame: 1 with *frame valid until the next call, 0 when none
    // is waiting (or the read time-out passed), libpcap's negative result
    // when the capture failed (the interface went away).
    [[nodiscard]] int Next(const uint8_t** frame, int* length);

    // Hands up to `max` waiting frames to `handle`, each valid only during
    // its call, without a system call for any frame after the first (a
    // capture found empty costs one): the number handed over, 0 when none
    // was waiting, libpcap's negative result when the capture failed.
    using FrameHandler = void (*)(void* context, const uint8_t* frame, int length);
    [[nodiscard]] int Dispatch(int max, FrameHandler handle, void* context);

    // Sends one whole frame: 0, or -1 with the reason in *error if given.
    [[nodiscard]] int Send(const uint8_t* frame, int length, std::string* error = nullptr);
    // Sends `count` whole frames with as few system calls as the kernel
    // allows (sendmmsg): the number sent, which is fewer than `count` when
    // the interface refused one (the reason in *error if given), -1 when
    // closed.
    [[nodiscard]] int SendBatch(const uint8_t* const* frames, const int* lengths, int count,
                                std::string* error = nullptr);

    // Descriptor that polls readable when frames may be waiting (a readable
    // descriptor may still give no frame); -1 when closed.
    int WaitFd() const { return waitFd_; }
    bool valid() const { return handle_ != nullptr; }
    const std::string& device() const { return device_; }

    void Close();

  private:
    pcap* handle_ = nullptr;
    int waitFd_ = -1;
    std::string device_;
};

// Why the last capture open of this process failed, kept for a program
// that tells its user in plain words (the protocol library opens its
// adapters itself and logs only to the debug output). Any thread.
enum class CaptureFailure { None, NoSuchDevice, PermissionDenied, InUse, Other };
struct CaptureOpenFailure {
    CaptureFailure kind = CaptureFailure::None;
    std::string device;
    std::string detail;  // libpcap's text, or who holds the adapter
};
CaptureOpenFailure LastCaptureOpenFailure();
void ClearCaptureOpenFailure();
// Plain words for a failure: "no such interface eth9", "permission needed
// to capture on eth0 (run as root, ...)", "eth1 is served by process ...".
std::string DescribeCaptureFailure(const CaptureOpenFailure& failure);

// One process serves an adapter: a lock file per interface (and network
// namespace) in the run directory, held while the adapter is open and
// released by the system when the process ends. The file names the holder.
// Within one process the lock is counted: the same adapter may be opened
// more than once.
class AdapterLock {
  public:
    AdapterLock() = default;
    AdapterLock(AdapterLock&& other) noexcept;
    AdapterLock& operator=(AdapterLock&& other) noexcept;
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;
    ~AdapterLock() { Release(); }

    // 0 when this process now holds `device` (also when it held it already,
    // and when the run directory
    // cannot take a lock file: nothing is refused then); -1 when another
    // process holds it, with *holder = "process 1234 (twquaysrvc)" and the
    // failure recorded as CaptureFailure::InUse.
    [[nodiscard]] int Acquire(const char* device, std::string* holder);
    void Release();
    bool held() const { return !path_.empty(); }

  private:
    std::string path_;  // the lock file, empty when none is held
};

}  // namespace plat
