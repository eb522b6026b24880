// Captures on libpcap; interface addresses from the interface ioctls of the
// calling thread's network namespace; adapter locks as flock()ed files in
// the run directory.
#include "platform/capture.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "platform/fd.h"
#include "platform/rundir.h"

namespace plat {

namespace {

std::mutex g_failureLock;
// Only the latest failure is kept: each NoteFailure overwrites all three fields, from
// Capture::Open or AdapterLock::Acquire on any thread.
CaptureOpenFailure g_failure;

void NoteFailure(CaptureFailure kind, const char* device, const std::string& detail) {
    std::lock_guard guard(g_failureLock);
    g_failure.kind = kind;
    // A null device is stored as an empty name so DescribeCaptureFailure can concatenate it.
    g_failure.device = device != nullptr ? device : "";
    g_failure.detail = detail;
}

}  // namespace

CaptureOpenFailure LastCaptureOpenFailure() {
    std::lock_guard guard(g_failureLock);
    // Returned by value under the lock, so the caller's copy cannot change when another thread
    // notes a failure.
    return g_failure;
}

void ClearCaptureOpenFailure() {
    std::lock_guard guard(g_failureLock);
    g_failure = CaptureOpenFailure{};
}

std::string DescribeCaptureFailure(const CaptureOpenFailure& f) {
    switch (f.kind) {
        case CaptureFailure::None:
            return "";
        case CaptureFailure::NoSuchDevice:
            return "no such interface " + f.device + " (ip link lists the interfaces)";
        case CaptureFailure::PermissionDenied:
            return "permission needed to capture on " + f.device +
                   ": run as root, or with the capabilities CAP_NET_RAW and CAP_NET_ADMIN (" + f.detail + ")";
        case CaptureFailure::InUse:
            // For InUse, detail holds the holder text from AdapterLock::Acquire, such as "process
            // 1234".
            return f.device + " is served by " + f.detail + "; one process serves an adapter";
        case CaptureFailure::Other:
            break;
    }
    return "cannot capture on " + f.device + ": " + f.detail;
}

int CaptureListDevices(std::vector<CaptureDevice>* devices, std::string* error) {
    // Cleared first, so on failure the caller gets an empty list along with -1.
    devices->clear();
    pcap_if_t* list = nullptr;
    char err[PCAP_ERRBUF_SIZE] = "";
    if (pcap_findalldevs(&list, err) != 0) {
        if (error != nullptr) *error = err;
        return -1;
    }
    for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
        CaptureDevice dev;
        dev.name = d->name != nullptr ? d->name : "";
        dev.hasDescription = d->description != nullptr;
        if (dev.hasDescription) dev.description = d->description;
        dev.loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
        devices->push_back(std::move(dev));
    }
    // Each entry's strings were copied into std::string above, so freeing libpcap's list leaves
    // the result intact.
    pcap_freealldevs(list);
    return 0;
}

bool CaptureIsPseudoDevice(const CaptureDevice& device) {
    static const char* const kExact[] = {"any", "lo", "nflog", "nfqueue"};
    static const char* const kPrefix[] = {"usbmon", "bluetooth", "dbus"};
    // libpcap's loopback flag catches loopback interfaces under any name; the name lists cover the
    // rest.
    if (device.loopback) return true;
    for (const char* e : kExact) {
        if (device.name == e) return true;
    }
    for (const char* p : kPrefix) {
        // A prefix match: "usbmon1" matches "usbmon", "xusbmon" does not.
        if (device.name.compare(0, strlen(p), p) == 0) return true;
    }
    return false;
}

bool GetInterfaceMac(const char* interfaceName, uint8_t mac[6]) {
    if (interfaceName == nullptr) return false;
    size_t len = strlen(interfaceName);
    // The name and its terminator must fit ifr_name's IFNAMSIZ bytes.
    if (len == 0 || len >= IFNAMSIZ) return false;
    // Any datagram socket serves as a handle for interface ioctls; UniqueFd closes it on every
    // return.
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    ifreq ifr{};
    memcpy(ifr.ifr_name, interfaceName, len + 1);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) return false;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return true;
}

// The moved-from capture is left with a null handle and -1, so its destructor's Close does
// nothing.
Capture::Capture(Capture&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      waitFd_(std::exchange(other.waitFd_, -1)),
      device_(std::move(other.device_)) {}

Capture& Capture::operator=(Capture&& other) noexcept {
    if (this != &other) {
        // Close first so a handle this object already owns is released rather than overwritten.
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        waitFd_ = std::exchange(other.waitFd_, -1);
        device_ = std::move(other.device_);
    }
    return *this;
}

int Capture::Open(const char* device, const CaptureOptions& options, Capture* out, std::string* error) {
    // On any failure below, out is left closed rather than holding an earlier capture.
    out->Close();
    char err[PCAP_ERRBUF_SIZE] = "";
    int status = 0;
    pcap_t* p = pcap_create(device, err);
    // Setters must precede pcap_activate; the chain short-circuits, so a failing setter leaves
    // status 0 and err empty. A timeoutMs of 0 or less skips the time-out setter.
    bool ok = p != nullptr && pcap_set_snaplen(p, options.snapLength) == 0 &&
              pcap_set_promisc(p, options.promiscuous ? 1 : 0) == 0 &&
              pcap_set_immediate_mode(p, options.immediate ? 1 : 0) == 0 &&
              (options.timeoutMs <= 0 || pcap_set_timeout(p, options.timeoutMs) == 0);
    if (ok) {
        // Negative results are errors and saved in status; positive warnings count as success.
        int rc = pcap_activate(p);
        ok = rc >= 0;
        if (!ok) status = rc;
        if (!ok && err[0] == '\0') {
            // pcap_geterr holds the detail only for some failures.
            const char* detail = pcap_geterr(p);
            snprintf(err, sizeof err, "%s", detail != nullptr && detail[0] != '\0' ? detail : pcap_statustostr(rc));
        }
    }
    // pcap_setnonblock writes its reason into err itself; pcap_setdirection does not, hence the
    // pcap_geterr copy below.
    if (ok && options.nonBlocking && pcap_setnonblock(p, 1, err) != 0) ok = false;
    if (ok && options.incomingOnly && pcap_setdirection(p, PCAP_D_IN) != 0) {
        snprintf(err, sizeof err, "%s", pcap_geterr(p));
        ok = false;
    }
    if (ok && options.incomingOnly) {
        // libpcap drops the frames this host sends only after the kernel
        // copied them into the capture's buffer, where they take the room
        // of incoming ones (a host that sends a flood would fill its own
        // captures). The kernel can leave them out; libpcap's own check
        // stays for kernels that cannot.
        int one = 1;
        (void)setsockopt(pcap_fileno(p), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    }
    if (!ok) {
        // The detail must be copied out before pcap_close frees the handle that holds it.
        if (p != nullptr && err[0] == '\0') snprintf(err, sizeof err, "%s", pcap_geterr(p));
        if (error != nullptr) *error = err;
        if (p != nullptr) pcap_close(p);
        CaptureFailure kind = CaptureFailure::Other;
        // The interface lookup comes first, so a missing device counts as NoSuchDevice even when a
        // setter failed or libpcap reported another code.
        if (device == nullptr || if_nametoindex(device) == 0 || status == PCAP_ERROR_NO_SUCH_DEVICE)
            kind = CaptureFailure::NoSuchDevice;
        else if (status == PCAP_ERROR_PERM_DENIED)
            kind = CaptureFailure::PermissionDenied;
        NoteFailure(kind, device, err);
        return -1;
    }
    out->handle_ = p;
    // -1 when libpcap gives no selectable descriptor.
    out->waitFd_ = pcap_get_selectable_fd(p);
    out->device_ = device;
    return 0;
}

int Capture::SetFilter(const char* expression) {
    if (handle_ == nullptr) return -2;
    bpf_program prog{};
    // Compile failure returns -1 with nothing to free; the netmask is unknown, which only affects
    // broadcast tests.
    if (pcap_compile(handle_, &prog, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) return -1;
    int rc = pcap_setfilter(handle_, &prog);
    pcap_freecode(&prog);
    return rc == 0 ? 0 : -2;
}

int Capture::Next(const uint8_t** frame, int* length) {
    if (handle_ == nullptr) return -1;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &header, &data);
    // Negative libpcap errors pass up; 0 means a time-out or nothing waiting; a frame with no
    // captured bytes counts as none.
    if (rc < 0) return rc;
    if (rc != 1 || header->caplen == 0) return 0;
    *frame = data;
    *length = static_cast<int>(header->caplen);
    return 1;
}

namespace {

// Carries the handler and context through pcap_dispatch's single user pointer.
struct DispatchTarget {
    Capture::FrameHandler handle;
    void* context;
};

void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* data) {
    // Points at the DispatchTarget on Dispatch's stack, valid only while pcap_dispatch runs.
    const auto* target = reinterpret_cast<const DispatchTarget*>(user);
    if (header->caplen > 0) target->handle(target->context, data, static_cast<int>(header->caplen));
}

}  // namespace

int Capture::Dispatch(int max, FrameHandler handle, void* context) {
    if (handle_ == nullptr) return -1;
    // pcap_dispatch takes 0 or -1 as "all in the buffer"; returning early keeps max <= 0 meaning
    // none.
    if (max <= 0) return 0;
    DispatchTarget target{handle, context};
    int rc = pcap_dispatch(handle_, max, OnFrame, reinterpret_cast<u_char*>(&target));
    // A pcap_breakloop ends the call with PCAP_ERROR_BREAK, reported as 0 rather than as a
    // failure.
    return rc == PCAP_ERROR_BREAK ? 0 : rc;
}

int Capture::Send(const uint8_t* frame, int length, std::string* error) {
    if (handle_ == nullptr || frame == nullptr || length <= 0) return -1;
    if (pcap_sendpacket(handle_, frame, length) == 0) return 0;
    if (error != nullptr) *error = pcap_geterr(handle_);
    return -1;
}

int Capture::SendBatch(const uint8_t* const* frames, const int* lengths, int count, std::string* error) {
    if (handle_ == nullptr || count < 0) return -1;
    // At most 64 messages per sendmmsg; a count of 150 goes out as 64, 64 and 22.
    constexpr int kChunk = 64;
    const int fd = pcap_fileno(handle_);
    int sent = 0;
    while (sent < count) {
        mmsghdr messages[kChunk];
        iovec parts[kChunk];
        const int n = count - sent < kChunk ? count - sent : kChunk;
        for (int i = 0; i < n; ++i) {
            // sendmmsg takes the data as non-const; it only reads it.
            parts[i].iov_base = const_cast<uint8_t*>(frames[sent + i]);
            parts[i].iov_len = static_cast<size_t>(lengths[sent + i]);
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may send fewer than n; the loop resumes from the first unsent frame.
        const int rc = sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
        if (rc <= 0) {
            if (error != nullptr) *error = strerror(errno);
            // The caller learns which frame was refused: frames[sent].
            return sent;
        }
        sent += rc;
    }
    return sent;
}

void Capture::Close() {
    if (handle_ != nullptr) pcap_close(handle_);
    handle_ = nullptr;
    waitFd_ = -1;
    device_.clear();
}

// --- Adapter locks ---------------------------------------------------------------------------

namespace {

// <run directory>/adapter-<name>.net<namespace>.lock: interface names are
// per network namespace, so two namespaces may each serve their own eth0.
std::string LockPath(const char* device) {
    // Slashes would split the path; "a/b" becomes "adapter-a_b…".
    std::string name = device;
    for (char& c : name)
        if (c == '/') c = '_';
    struct stat ns {};
    // The inode of the namespace link identifies this process's network namespace; when /proc
    // cannot be read, all such locks share "0".
    std::string space = stat("/proc/self/ns/net", &ns) == 0 ? std::to_string(ns.st_ino) : "0";
    return RunDirectory() + "/adapter-" + name + ".net" + space + ".lock";
}

// "process 1234 (twquaysrvc)" from the lock file's pid.
std::string HolderText(int fd) {
    char text[64] = "";
    // Reads from offset 0 without moving the file position, leaving room for the terminator;
    // strtol stops at the newline Acquire writes.
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    // Acquire treats this text as "pid not yet written" and retries.
    if (pid <= 0) return "another process";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The locks this process holds, by lock file: one process may open an
// adapter more than once (one descriptor, counted), another may not.
struct HeldLock {
    // The one descriptor holding the flock; count is how many AdapterLock objects in this process
    // name the path.
    int fd = -1;
    int count = 0;
};
struct HeldLocks {
    std::mutex lock;
    std::map<std::string, HeldLock> byPath;
};
// Never destroyed: adapters may be closed by other libraries' destructors.
HeldLocks& Held() {
    static HeldLocks* held = new HeldLocks;
    return *held;
}

}  // namespace

AdapterLock::AdapterLock(AdapterLock&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

AdapterLock& AdapterLock::operator=(AdapterLock&& other) noexcept {
    if (this != &other) {
        Release();
        path_ = std::exchange(other.path_, std::string());
    }
    return *this;
}

int AdapterLock::Acquire(const char* device, std::string* holder) {
    // Releasing first makes Acquire on another device move this object's lock.
    Release();
    if (device == nullptr || *device == '\0') return 0;
    (void)MakeDirectories(RunDirectory(), 0755);
    std::string path = LockPath(device);
    HeldLocks& h = Held();
    // Held across open and flock, since a second open of the same file by another thread would
    // conflict with this process's own flock.
    std::lock_guard guard(h.lock);
    // Already held here: only the count grows, and no second descriptor is opened.
    if (auto it = h.byPath.find(path); it != h.byPath.end()) {
        ++it->second.count;
        path_ = path;
        return 0;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;  // a run directory we may not write: no lock to take
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The holder writes its pid right after taking the lock; give it a
        // moment when the file is still empty.
        std::string who = HolderText(fd);
        // Up to 10 retries 10 ms apart, about 100 ms, while the holder's pid is still unreadable.
        for (int i = 0; i < 10 && who == "another process"; ++i) {
            usleep(10000);
            who = HolderText(fd);
        }
        close(fd);
        if (holder != nullptr) *holder = who;
        NoteFailure(CaptureFailure::InUse, device, who);
        return -1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first means a shorter pid leaves no trailing digits from an earlier holder.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only its holder cannot be named.
    }
    h.byPath[path] = HeldLock{fd, 1};
    path_ = path;
    return 0;
}

void AdapterLock::Release() {
    if (path_.empty()) return;
    HeldLocks& h = Held();
    std::lock_guard guard(h.lock);
    // The descriptor closes only when the last object for the path releases.
    if (auto it = h.byPath.find(path_); it != h.byPath.end() && --it->second.count == 0) {
        close(it->second.fd);  // closing the only descriptor releases the lock
        h.byPath.erase(it);
    }
    // Cleared even when no entry was found, so held() turns false.
    path_.clear();
}

}  // namespace plat
