// Adapters on libpcap.
#include "eth.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "log.h"
#include "platform/adapterinfo.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace radiolan {

namespace {

EthAdapter g_adapters[kMaxAdapters];
int g_count = 0;
uint32_t g_framesRead = 0;

const char* const kFilter = "ether proto 0x8863 or ether proto 0x8864";

// Devices "*" passes over: the generic WAN and dial-up adapters of the
// original platform and Linux's loopback and capture pseudo devices.
bool IsPseudoDevice(const pcap_if_t* d) {
    static const char* const kExact[] = {"\\Device\\NPF_GenericNdisWanAdapter", "\\Device\\NPF_GenericDialupAdapter",
                                         "any", "lo", "nflog", "nfqueue"};
    static const char* const kPrefix[] = {"usbmon", "bluetooth", "dbus"};
    if (d->flags & PCAP_IF_LOOPBACK) return true;
    for (const char* e : kExact) {
        if (strcmp(d->name, e) == 0) return true;
    }
    for (const char* p : kPrefix) {
        if (strncmp(d->name, p, strlen(p)) == 0) return true;
    }
    return false;
}

void CopyName(char* dst, const char* src) {
    snprintf(dst, 255, "%s", src != nullptr ? src : "");
}

bool Valid(int adapter) { return adapter >= 0 && adapter < g_count; }

bool ReadMac(EthAdapter* a, const char* device) {
    LogMessage("Retrieving MAC address of adapter...\n");
    ifreq ifr{};
    size_t len = strlen(device);
    int fd = len < IFNAMSIZ ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) memcpy(ifr.ifr_name, device, len + 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
        LogMessage("Error retrieving the MAC address of the adapter (PacketRequest failed)!\n");
        return false;
    }
    memcpy(a->mac, ifr.ifr_hwaddr.sa_data, 6);
    LogMessage("The MAC address of the adapter is %.2x:%.2x:%.2x:%.2x:%.2x:%.2x.\n", a->mac[0], a->mac[1], a->mac[2],
               a->mac[3], a->mac[4], a->mac[5]);
    return true;
}

// Opens the capture on `device`: immediate, non-blocking, incoming frames
// only, PPPoE filter. Fills the record on success.
int OpenCapture(EthAdapter* a, const char* device) {
    a->captureEvent = -1;
    LogMessage("Opening device (pcap_open_live)...\n");
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_create(device, err);
    bool ok = p != nullptr && pcap_set_snaplen(p, kEthSnapLen) == 0 && pcap_set_promisc(p, 0) == 0 &&
              pcap_set_immediate_mode(p, 1) == 0 && pcap_activate(p) >= 0;
    if (ok && (pcap_setnonblock(p, 1, err) != 0 || pcap_setdirection(p, PCAP_D_IN) != 0)) ok = false;
    if (!ok) {
        if (p != nullptr && err[0] == '\0') snprintf(err, sizeof err, "%s", pcap_geterr(p));
        LogMessage("<ERROR> Couldn't open device '%s' with winpcap: %s\n", device, err);
        if (p != nullptr) pcap_close(p);
        return -1;
    }
    if (!ReadMac(a, device)) {
        pcap_close(p);
        return -1;
    }
    bpf_program prog{};
    if (pcap_compile(p, &prog, kFilter, 1, 0xFFFFFF) != 0) {
        LogMessage("<ERROR> Couldn't compile capture filter for device: '%s'\n", device);
        pcap_close(p);
        return -1;
    }
    int rc = pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
    if (rc != 0) {
        LogMessage("<ERROR> Couldn't set capture filter for device: '%s'\n", device);
        pcap_close(p);
        return -1;
    }
    a->capture = p;
    a->captureEvent = pcap_get_selectable_fd(p);
    CopyName(a->openedName, device);
    return 0;
}

void CloseAfterFailure(EthAdapter* a) {
    LogMessage("<WARN>  Closing device due to removal/failure: %s\n", a->openedName);
    pcap_close(a->capture);
    a->capture = nullptr;
    a->captureEvent = -1;
    a->lastFailedOpen = 0;
}

// The re-open rule: true when the adapter is open (again).
bool EnsureOpen(EthAdapter* a) {
    if (a->capture != nullptr || a->virtualSend != nullptr) return true;
    if (a->lastFailedOpen != 0 && plat::TickElapsed(plat::GetTickCount(), a->lastFailedOpen) < kEthReopenIntervalMs) {
        plat::Sleep(1);
        return false;
    }
    if (OpenDeviceAuto(a) == 0) return true;
    uint32_t now = plat::GetTickCount();
    a->lastFailedOpen = now != 0 ? now : 1;
    return false;
}

// Number after "$": leading blanks and a sign allowed, stops at the first
// non-digit, no digits gives 0.
unsigned long WantedType(const char* text) { return strtoul(text, nullptr, 10); }

}  // namespace

int OpenDeviceAuto(EthAdapter* a) {
    const char* name = a->configuredName;
    char device[255];
    CopyName(device, name);
    if (strchr(name, '*') != nullptr || name[0] == '$') {
        LogMessage("OpenDeviceAuto(): Retrieving adapter list (pcap_findalldevs)...\n");
        pcap_if_t* list = nullptr;
        char err[PCAP_ERRBUF_SIZE] = "";
        if (pcap_findalldevs(&list, err) != 0) {
            LogMessage("<ERROR> OpenDeviceAuto(): couldn't retrieve device list: %s\n", err);
            return -1;
        }
        LogMessage("OpenDeviceAuto(): Selecting device...\n");
        const pcap_if_t* chosen = nullptr;
        for (const pcap_if_t* d = list; d != nullptr && chosen == nullptr; d = d->next) {
            if (strcmp(name, "*") == 0) {
                if (!IsPseudoDevice(d)) chosen = d;
            } else if (name[0] == '*') {
                if (d->description != nullptr && strstr(d->description, name + 1) != nullptr) chosen = d;
            } else if (name[0] == '$') {
                unsigned long wanted = WantedType(name + 1);
                const char* npf = strstr(d->name, "NPF_");
                const char* shortName = npf != nullptr ? npf + 4 : d->name;
                LogMessage("OpenDeviceAuto(): Adapter name='%s', desired IF type=%lu.\n", shortName, wanted);
                uint32_t index = 0, type = 0;
                if (plat::GetAdapterIndexA(shortName, &index) == 0) continue;
                LogMessage("OpenDeviceAuto():   Adapter index=%lu.", static_cast<unsigned long>(index));
                if (plat::GetAdapterType(index, &type) == 0) continue;
                LogMessage("OpenDeviceAuto():   Adapter type=%lu\n", static_cast<unsigned long>(type));
                if (type == wanted) chosen = d;
            }
            // Any other name with a "*" in it matches nothing.
        }
        if (chosen == nullptr) {
            LogMessage("<WARN>  OpenDeviceAuto(): couldn't find device matching '%s'\n", name);
            pcap_freealldevs(list);
            return -1;
        }
        LogMessage("OpenDeviceAuto(): Selected device '%s' (%s)\n", chosen->name,
                   chosen->description != nullptr ? chosen->description : "no description");
        CopyName(device, chosen->name);
        pcap_freealldevs(list);
    }
    if (OpenCapture(a, device) != 0) {
        LogMessage("OpenDeviceAuto(): Failed to open device: '%s'\n", device);
        return -1;
    }
    LogMessage("OpenDeviceAuto(): successfully opened device: '%s'\n", device);
    return 0;
}

EthAdapter* EthOpen(const char* name) {
    if (g_count >= kMaxAdapters) {
        LogMessage("<ERROR> EthOpen(): all %d adapter records in use - cannot open '%s'\n", kMaxAdapters,
                   name != nullptr ? name : "");
        return nullptr;
    }
    EthAdapter* a = &g_adapters[g_count];
    memset(a, 0, sizeof *a);
    a->captureEvent = -1;
    CopyName(a->configuredName, name);
    LogMessage("EthOpen(): Device name: '%s'\n", a->configuredName);
    if (OpenDeviceAuto(a) == 0) {
        ++g_count;
        return a;
    }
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
    EthAdapter* a = &g_adapters[g_count++];
    memset(a, 0, sizeof *a);
    a->captureEvent = -1;
    CopyName(a->configuredName, name);
    CopyName(a->openedName, name);
    memcpy(a->mac, mac, 6);
    a->virtualSend = send;
    a->virtualContext = context;
    return a;
}

int EthRead(int adapter, const uint8_t** frame) {
    if (!Valid(adapter)) return -1;
    EthAdapter* a = &g_adapters[adapter];
    if (!EnsureOpen(a) || a->capture == nullptr) return -1;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(a->capture, &header, &data);
    if (rc < 0) {
        LogMessage("pcap_next_ex() failed with result %d\n", rc);
        CloseAfterFailure(a);
        return -1;
    }
    if (rc != 1 || header->caplen == 0) return -1;
    ++g_framesRead;
    *frame = data;
    return static_cast<int>(header->caplen);
}

int EthSend(int adapter, const uint8_t* frame, int length) {
    if (!Valid(adapter) || frame == nullptr || length <= 0) return -1;
    EthAdapter* a = &g_adapters[adapter];
    if (!EnsureOpen(a)) return -1;
    if (a->virtualSend != nullptr) return a->virtualSend(a->virtualContext, frame, length);
    return pcap_sendpacket(a->capture, frame, length) == 0 ? length : -1;
}

int EthEventWait(int adapter, uint32_t ms) {
    if (!Valid(adapter)) return -1;
    int fd = g_adapters[adapter].captureEvent;
    if (fd < 0) return -1;
    switch (plat::WaitForSingle(fd, ms)) {
        case plat::WAIT_OBJECT_0:
            return 1;
        case plat::WAIT_TIMEOUT:
            return 0;
        default:
            return -1;
    }
}

uint32_t EthFramesRead() { return g_framesRead; }

int32_t EthReopenHorizon(uint32_t mask) {
    int32_t horizon = -1;
    for (int i = 0; i < g_count && i < 32; ++i) {
        const EthAdapter& a = g_adapters[i];
        if ((mask & (1u << i)) == 0 || a.capture != nullptr || a.virtualSend != nullptr) continue;
        uint32_t since = plat::TickElapsed(plat::GetTickCount(), a.lastFailedOpen);
        int32_t due = a.lastFailedOpen == 0 || since >= kEthReopenIntervalMs
                          ? 0
                          : static_cast<int32_t>(kEthReopenIntervalMs - since);
        if (horizon < 0 || due < horizon) horizon = due;
    }
    return horizon;
}

const uint8_t* EthGetMac(int adapter) { return Valid(adapter) ? g_adapters[adapter].mac : nullptr; }

int EthCount() { return g_count; }

const EthAdapter* EthGet(int adapter) { return Valid(adapter) ? &g_adapters[adapter] : nullptr; }

int EthCloseAll() {
    for (int i = g_count - 1; i >= 0; --i) {
        EthAdapter* a = &g_adapters[i];
        if (a->capture != nullptr) pcap_close(a->capture);
        a->capture = nullptr;
        a->captureEvent = -1;
    }
    g_count = 0;
    return 0;
}

}  // namespace radiolan
