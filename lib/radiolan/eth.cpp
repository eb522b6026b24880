// Adapters on the platform capture module.
#include "eth.h"

#include <string.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "counters.h"
#include "log.h"
#include "platform/adapterinfo.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace radiolan {

namespace {

// Records fill from index 0 upward, and g_count says how many are in use; Valid bounds indices by
// g_count. Records are released only all at once, by EthCloseAll.
EthAdapter g_adapters[kMaxAdapters];
int g_count = 0;
// Counts frames from every adapter on both the read path and the dispatch path. It is a plain
// 32-bit value and wraps.
uint32_t g_framesRead = 0;

// Together the two filters pass exactly the PPPoE frames; PADI (code 0x09)
// and PADR (0x19) go to the discovery capture.
const char* const kSessionsFilter =
    "ether proto 0x8864 or (ether proto 0x8863 and ether[15] != 0x09 and ether[15] != 0x19)";
// Because discovery has its own capture, EthQueue lets callers read discovery separately from
// session traffic.
const char* const kDiscoveryFilter = "ether proto 0x8863 and (ether[15] == 0x09 or ether[15] == 0x19)";

// Devices "*" passes over: the generic WAN and dial-up adapters of the
// original platform and Linux's loopback and capture pseudo devices.
bool IsPseudoDevice(const plat::CaptureDevice& d) {
    // Only the bare name "*" consults this test.
    return d.name == "\\Device\\NPF_GenericNdisWanAdapter" || d.name == "\\Device\\NPF_GenericDialupAdapter" ||
           plat::CaptureIsPseudoDevice(d);
}

void CopyName(char* dst, const char* src) {
    // Truncates to at most 254 characters plus the NUL. A null source gives an empty name.
    snprintf(dst, 255, "%s", src != nullptr ? src : "");
}

bool Valid(int adapter) {
    // Bounded by g_count, so a record past the used ones counts as invalid even though it is below
    // kMaxAdapters.
    return adapter >= 0 && adapter < g_count;
}

bool ReadMac(EthAdapter* a, const char* device) {
    LogMessage("Retrieving MAC address of adapter...\n");
    if (!plat::GetInterfaceMac(device, a->mac)) {
        LogMessage("Error retrieving the MAC address of the adapter (PacketRequest failed)!\n");
        return false;
    }
    LogMessage("The MAC address of the adapter is %.2x:%.2x:%.2x:%.2x:%.2x:%.2x.\n", a->mac[0], a->mac[1], a->mac[2],
               a->mac[3], a->mac[4], a->mac[5]);
    return true;
}

bool SetFilter(plat::Capture& capture, const char* device, const char* filter) {
    // -1 from SetFilter means the filter did not compile; any other nonzero value means it
    // compiled but could not be applied.
    int rc = capture.SetFilter(filter);
    if (rc == -1) {
        LogMessage("<ERROR> Couldn't compile capture filter for device: '%s'\n", device);
        return false;
    }
    if (rc != 0) {
        LogMessage("<ERROR> Couldn't set capture filter for device: '%s'\n", device);
        return false;
    }
    return true;
}

// Opens both captures on `device`: immediate, non-blocking, incoming frames
// only, each with its filter. Fills the record on success (true); leaves it
// closed otherwise.
bool OpenCapture(EthAdapter* a, const char* device) {
    LogMessage("Opening device (pcap_open_live)...\n");
    plat::CaptureOptions options;
    options.snapLength = kEthSnapLen;
    options.nonBlocking = true;
    options.incomingOnly = true;
    plat::Capture sessions, discovery;
    std::string err;
    if (plat::Capture::Open(device, options, &sessions, &err) != 0 ||
        plat::Capture::Open(device, options, &discovery, &err) != 0) {
        LogMessage("<ERROR> Couldn't open device '%s' with winpcap: %s\n", device, err.c_str());
        return false;
    }
    // A second gateway on the same segment would answer every module too:
    // the adapter is refused while another process serves it.
    plat::AdapterLock lock;
    std::string holder;
    // On failure, holder names the process that serves the adapter.
    if (lock.Acquire(device, &holder) != 0) {
        LogMessage("<ERROR> Couldn't open device '%s': it is served by %s\n", device, holder.c_str());
        return false;
    }
    // ReadMac writes a->mac directly, but the captures, lock and name are moved into the record
    // only after every step has succeeded.
    if (!ReadMac(a, device)) return false;
    if (!SetFilter(sessions, device, kSessionsFilter) || !SetFilter(discovery, device, kDiscoveryFilter)) return false;
    a->capture = std::move(sessions);
    a->discovery = std::move(discovery);
    a->lock = std::move(lock);
    CopyName(a->openedName, device);
    return true;
}

void CloseAfterFailure(EthAdapter* a) {
    LogMessage("<WARN>  Closing device due to removal/failure: %s\n", a->openedName);
    a->capture.Close();
    a->discovery.Close();
    a->lock.Release();
    // Zero means "no failed open", so the next EnsureOpen tries to reopen at once instead of
    // waiting out kEthReopenIntervalMs.
    a->lastFailedOpen = 0;
}

// The re-open rule: true when the adapter is open (again).
bool EnsureOpen(EthAdapter* a) PLAT_REQUIRES(protocolLock) {
    // A virtual adapter always counts as open.
    if (a->capture.valid() || a->virtualSend != nullptr) return true;
    // Not yet due: the protocol thread waits for the re-open time
    // (EthReopenHorizon) instead of pausing here under protocolLock.
    if (a->lastFailedOpen != 0 && plat::TickElapsed(plat::GetTickCount(), a->lastFailedOpen) < kEthReopenIntervalMs)
        return false;
    if (OpenDeviceAuto(a)) return true;
    uint32_t now = plat::GetTickCount();
    // Zero is reserved for "never failed", so a failure at tick 0 is stored as 1.
    a->lastFailedOpen = now != 0 ? now : 1;
    return false;
}

// Number after "$": leading blanks and a sign allowed, stops at the first
// non-digit, no digits gives 0.
unsigned long WantedType(const char* text) {
    // Parses in base 10, so "$6" wants type 6 and "$x" wants type 0.
    return strtoul(text, nullptr, 10);
}

}  // namespace

bool OpenDeviceAuto(EthAdapter* a) {
    const char* name = a->configuredName;
    char device[255];
    CopyName(device, name);
    // A name containing '*' or starting with '$' is resolved against the device list. Any other
    // name is opened as written.
    if (strchr(name, '*') != nullptr || name[0] == '$') {
        LogMessage("OpenDeviceAuto(): Retrieving adapter list (pcap_findalldevs)...\n");
        std::vector<plat::CaptureDevice> list;
        std::string err;
        if (plat::CaptureListDevices(&list, &err) != 0) {
            LogMessage("<ERROR> OpenDeviceAuto(): couldn't retrieve device list: %s\n", err.c_str());
            return false;
        }
        LogMessage("OpenDeviceAuto(): Selecting device...\n");
        const plat::CaptureDevice* chosen = nullptr;
        for (const plat::CaptureDevice& d : list) {
            if (strcmp(name, "*") == 0) {
                // A bare "*" picks the first device in list order that is not a pseudo device.
                if (!IsPseudoDevice(d)) chosen = &d;
            } else if (name[0] == '*') {
                // "*text" picks the first device whose description contains text anywhere in it.
                if (d.hasDescription && strstr(d.description.c_str(), name + 1) != nullptr) chosen = &d;
            } else if (name[0] == '$') {
                unsigned long wanted = WantedType(name + 1);
                const char* npf = strstr(d.name.c_str(), "NPF_");
                // "$n" matches on adapter type. The part of the device name after "NPF_" is what
                // the index lookup gets, or the whole name when "NPF_" is absent.
                const char* shortName = npf != nullptr ? npf + 4 : d.name.c_str();
                LogMessage("OpenDeviceAuto(): Adapter name='%s', desired IF type=%lu.\n", shortName, wanted);
                uint32_t index = 0, type = 0;
                // A device whose index or type cannot be looked up is skipped, and the search goes
                // on.
                if (plat::GetAdapterIndexA(shortName, &index) == 0) continue;
                LogMessage("OpenDeviceAuto():   Adapter index=%lu.", static_cast<unsigned long>(index));
                if (plat::GetAdapterType(index, &type) == 0) continue;
                LogMessage("OpenDeviceAuto():   Adapter type=%lu\n", static_cast<unsigned long>(type));
                if (type == wanted) chosen = &d;
            }
            // Any other name with a "*" in it matches nothing.
            if (chosen != nullptr) break;
        }
        // With no match the open fails. For a '*' name, EnsureOpen later retries after the reopen
        // interval.
        if (chosen == nullptr) {
            LogMessage("<WARN>  OpenDeviceAuto(): couldn't find device matching '%s'\n", name);
            return false;
        }
        LogMessage("OpenDeviceAuto(): Selected device '%s' (%s)\n", chosen->name.c_str(),
                   chosen->hasDescription ? chosen->description.c_str() : "no description");
        CopyName(device, chosen->name.c_str());
    }
    if (!OpenCapture(a, device)) {
        LogMessage("OpenDeviceAuto(): Failed to open device: '%s'\n", device);
        return false;
    }
    LogMessage("OpenDeviceAuto(): successfully opened device: '%s'\n", device);
    return true;
}

EthAdapter* EthOpen(const char* name) {
    if (g_count >= kMaxAdapters) {
        LogMessage("<ERROR> EthOpen(): all %d adapter records in use - cannot open '%s'\n", kMaxAdapters,
                   name != nullptr ? name : "");
        return nullptr;
    }
    // The record at g_count is reset and filled, but g_count grows only if the record is kept, so
    // a record that is given up is reused by the next open.
    EthAdapter* a = &g_adapters[g_count];
    *a = EthAdapter{};
    CopyName(a->configuredName, name);
    LogMessage("EthOpen(): Device name: '%s'\n", a->configuredName);
    if (OpenDeviceAuto(a)) {
        ++g_count;
        return a;
    }
    // Names starting with '*' are kept while closed, so EnsureOpen retries them. lastFailedOpen is
    // still 0 after the reset, so the first retry comes at once. Names starting with '$' and plain
    // names are given up.
    if (a->configuredName[0] == '*') {
        LogMessage("<WARN>  EthOpen(): couldn't open device - will retry to open with wildcard name: %s\n",
                   a->configuredName);
        ++g_count;
        return a;
    }
    LogMessage("<ERROR> EthOpen(): couldn't open device - giving up!\n");
    return nullptr;
}

EthAdapter* EthOpenVirtual(const char* name, const uint8_t* mac, EthSendFn send, void* context) {
    if (g_count >= kMaxAdapters || send == nullptr) return nullptr;
    // Here the slot is taken at once; there is no capture to open.
    EthAdapter* a = &g_adapters[g_count++];
    *a = EthAdapter{};
    CopyName(a->configuredName, name);
    // A virtual adapter has no device, so its configured name also serves as the opened name,
    // which DectGetAdapterCounters reports.
    CopyName(a->openedName, name);
    // Copies 6 bytes from mac, so mac must not be null.
    memcpy(a->mac, mac, 6);
    a->virtualSend = send;
    a->virtualContext = context;
    return a;
}

int EthReadFrom(int adapter, EthQueue queue, const uint8_t** frame) {
    if (!Valid(adapter)) return -1;
    EthAdapter* a = &g_adapters[adapter];
    // A virtual adapter has no capture, so reading from it returns -1.
    if (!EnsureOpen(a) || !a->capture.valid()) return -1;
    int length = 0;
    int rc = (queue == EthQueue::Sessions ? a->capture : a->discovery).Next(frame, &length);
    // A negative result is a capture error: the adapter is closed and reopened by a later
    // EnsureOpen.
    if (rc < 0) {
        LogMessage("pcap_next_ex() failed with result %d\n", rc);
        CloseAfterFailure(a);
        return -1;
    }
    // When no frame is waiting, the result is also -1.
    if (rc == 0) return -1;
    ++g_framesRead;
    CountAdapter(adapter, kFramesReceived);
    return length;
}

namespace {

// Passed as the context of the capture's Dispatch, so OnFrame knows the adapter index. It lives on
// EthDispatch's stack and is used only during that call.
struct DispatchTarget {
    int adapter;
    EthFrameFn handle;
    void* context;
};

// Counts each frame exactly as EthReadFrom does, then hands it to the caller's handler.
void OnFrame(void* context, const uint8_t* frame, int length) {
    const auto* target = static_cast<const DispatchTarget*>(context);
    ++g_framesRead;
    CountAdapter(target->adapter, kFramesReceived);
    target->handle(target->context, target->adapter, frame, length);
}

}  // namespace

int EthDispatch(int adapter, EthQueue queue, int max, EthFrameFn handle, void* context) {
    if (!Valid(adapter)) return -1;
    EthAdapter* a = &g_adapters[adapter];
    if (!EnsureOpen(a)) return -1;
    if (!a->capture.valid()) return 0;  // virtual: its frames are fed in directly
    DispatchTarget target{adapter, handle, context};
    // A non-negative Dispatch result is passed back unchanged.
    int rc = (queue == EthQueue::Sessions ? a->capture : a->discovery).Dispatch(max, OnFrame, &target);
    if (rc < 0) {
        LogMessage("pcap_next_ex() failed with result %d\n", rc);
        CloseAfterFailure(a);
        return -1;
    }
    return rc;
}

int EthRead(int adapter, const uint8_t** frame) {
    int length = EthReadFrom(adapter, EthQueue::Sessions, frame);
    // The sessions queue is read first; discovery is read only when no session frame came back.
    return length > 0 ? length : EthReadFrom(adapter, EthQueue::Discovery, frame);
}

int EthSend(int adapter, const uint8_t* frame, int length) {
    if (!Valid(adapter) || frame == nullptr || length <= 0) return -1;
    EthAdapter* a = &g_adapters[adapter];
    if (!EnsureOpen(a)) return -1;
    // The virtual callback's result is returned as is.
    if (a->virtualSend != nullptr) return a->virtualSend(a->virtualContext, frame, length);
    // A capture Send result of 0 means the frame went out, and the length is returned.
    return a->capture.Send(frame, length) == 0 ? length : -1;
}

int EthSendBatch(int adapter, const uint8_t* const* frames, const int* lengths, int count) {
    if (!Valid(adapter) || count < 0) return -1;
    EthAdapter* a = &g_adapters[adapter];
    if (!EnsureOpen(a)) return -1;
    // A real adapter passes the whole batch to the capture. A virtual one sends frames one by one
    // and stops at the first send that returns <= 0. For example, with count 5 and the third send
    // failing, 2 is returned.
    if (a->virtualSend == nullptr) return a->capture.SendBatch(frames, lengths, count);
    int sent = 0;
    while (sent < count && a->virtualSend(a->virtualContext, frames[sent], lengths[sent]) > 0) ++sent;
    return sent;
}

EthWait EthEventWait(int adapter, uint32_t ms) {
    int fds[2];
    int n = EthWaitFds(adapter, fds);
    // An invalid adapter, or one with no wait descriptor, fails at once without waiting.
    if (n == 0) return EthWait::Failed;
    uint32_t rc = plat::WaitForMultiple(std::span<const int>(fds, static_cast<size_t>(n)), ms);
    if (rc == plat::WAIT_TIMEOUT) return EthWait::TimedOut;
    // A result below WAIT_OBJECT_0 + n means one of the n descriptors is ready.
    return rc < plat::WAIT_OBJECT_0 + static_cast<uint32_t>(n) ? EthWait::Signalled : EthWait::Failed;
}

uint32_t EthFramesRead() {
    return g_framesRead;
}

int32_t EthReopenHorizon(uint32_t mask) {
    // Gives the milliseconds until the earliest closed adapter in mask is due to reopen; bit i
    // selects adapter i, and only the first 32 adapters are looked at. Due adapters and
    // never-failed ones give 0; -1 means none is closed. For example, a failure 300 ms ago gives
    // kEthReopenIntervalMs - 300.
    int32_t horizon = -1;
    for (int i = 0; i < g_count && i < 32; ++i) {
        const EthAdapter& a = g_adapters[i];
        if ((mask & (1u << i)) == 0 || a.capture.valid() || a.virtualSend != nullptr) continue;
        uint32_t since = plat::TickElapsed(plat::GetTickCount(), a.lastFailedOpen);
        int32_t due = a.lastFailedOpen == 0 || since >= kEthReopenIntervalMs
                          ? 0
                          : static_cast<int32_t>(kEthReopenIntervalMs - since);
        if (horizon < 0 || due < horizon) horizon = due;
    }
    return horizon;
}

int EthWaitFds(int adapter, int fds[2]) {
    if (!Valid(adapter)) return 0;
    const EthAdapter& a = g_adapters[adapter];
    int n = 0;
    // Only captures with a wait descriptor >= 0 are listed, so the result is 0, 1 or 2. A virtual
    // adapter gives 0.
    for (const plat::Capture* c : {&a.capture, &a.discovery}) {
        if (c->WaitFd() >= 0) fds[n++] = c->WaitFd();
    }
    return n;
}

const uint8_t* EthGetMac(int adapter) {
    return Valid(adapter) ? g_adapters[adapter].mac : nullptr;
}

int EthCount() {
    return g_count;
}

const EthAdapter* EthGet(int adapter) {
    return Valid(adapter) ? &g_adapters[adapter] : nullptr;
}

void EthCloseAll() {
    // Once g_count is 0, the next EthOpen reuses records from index 0 and resets each one before
    // use.
    for (int i = g_count - 1; i >= 0; --i) {
        g_adapters[i].capture.Close();
        g_adapters[i].discovery.Close();
        g_adapters[i].lock.Release();
    }
    g_count = 0;
}

}  // namespace radiolan
