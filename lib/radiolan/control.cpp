// Control handles, firmware download and the client-role PPPoE calls.
//
// For session s, handle s + 128 carries configuration commands (DectWrite)
// and their replies (DectRead); handle s + 192 carries a firmware download
// that the module drives: it asks for the version, then for bursts of blocks
// (DL_DATA), and ends with DL_END or DL_ERROR.

#include "control.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "chan.h"
#include "conn.h"
#include "frame.h"
#include "log.h"
#include "platform/capture.h"
#include "platform/debugout.h"
#include "platform/tick.h"
#include "pppoe.h"
#include "radiolan.h"

using namespace radiolan;

namespace {
constexpr int kConnectAttempts = 3;
constexpr uint32_t kConnectWaitMs = 1000;
}  // namespace

extern "C" RADIOLAN_EXPORT int32_t DectPppoeQueryEndpoints(const char* serviceName, int32_t waitMs, void* buffer,
                                                           int32_t size) {
    const char* service = serviceName != nullptr && *serviceName != '\0' ? serviceName : "QUAY_SERVICE";
    {
        plat::Guard guard(protocolLock);
        (void)PppoeSendPADI(0, nullptr, service, nullptr, 0);  // no offers come of a PADI not sent (logged)
    }
    if (waitMs > 0) plat::Sleep(static_cast<uint32_t>(waitMs));
    if (buffer == nullptr) return 0;
    // Offers reach the client as PPPOE_OFFER_IND on channel 254; none are
    // collected here, so nothing is copied.
    (void)size;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectPppoeConnect(const uint8_t* mac) {
    if (mac == nullptr) return -1;
    std::lock_guard guard(LibraryLockForClients());
    char line[80];
    snprintf(line, sizeof line, "PppoeConnect(): Addr=%X:%X:%X:%X:%X:%X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    plat::OutputDebugStringA(line);
    ChanSetLastConnectedSession(-1);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        bool sent;
        {
            plat::Guard lock(protocolLock);
            sent = PppoeSendPADR(0, mac, "QUAY_SERVICE");
        }
        if (!sent) return -1;
        // The session is set by the protocol thread's pass that takes the PADS.
        const uint32_t start = plat::GetTickCount();
        for (uint32_t waited = 0; waited < kConnectWaitMs; waited = plat::TickElapsed(plat::GetTickCount(), start)) {
            const uint64_t mark = ProtocolPassMark();
            int session = ChanLastConnectedSession();
            if (session != -1) return session;
            (void)WaitForProtocolPass(mark, kConnectWaitMs - waited);
        }
        if (int session = ChanLastConnectedSession(); session != -1) return session;
    }
    return -1;
}

// --- Control handles --------------------------------------------------------------------------

namespace {

constexpr uint8_t kClassConfig = 0x11;
constexpr uint8_t kClassDownload = 0x31;
constexpr uint8_t kFraming = 0x03;
constexpr int kDlHeader = 10;
constexpr uint16_t kDlMaxData = 1034;

constexpr uint8_t DL_VERSION = 2, DL_DATA = 3, DL_END = 4, DL_ERROR = 5;
constexpr uint8_t kBlockStart = 1, kBlockVersion = 2, kBlockData = 3;

constexpr int32_t kStatusIdle = 0, kStatusRequested = 2, kStatusData = 3, kStatusError = -1;

// The download state of a handle (only download handles use theirs).
// A download handle's firmware image; its status and progress live in the
// handle's channel record, where the delivery of DOWNLOAD_STATUS_IND reads
// them.
struct Download {
    FILE* firmware;  // the image being served, or null
};
Download g_downloads[kChannels];

Download* DownloadOf(int handle) {
    return handle >= 0 && handle < kChannels ? &g_downloads[handle] : nullptr;
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sends `length` bytes of `payload` behind the two framing bytes of a class;
// false when no buffer can be had. A frame the session does not send is
// logged and counts as sent: the module's missing answer shows it.
[[nodiscard]] bool SendUpperClass(int session, uint8_t cls, const uint8_t* payload, size_t length)
    PLAT_REQUIRES(protocolLock) {
    MsgBuf* b = MsgBufNew(static_cast<uint16_t>(2 + length));
    if (b == nullptr) return false;
    (void)MsgBufReserveHead(b, 2);  // a new buffer has its length
    memcpy(MsgBufData(b), payload, length);
    uint8_t* head = MsgBufPrepend(b, 2);
    head[0] = cls;
    head[1] = kFraming;
    b->session = static_cast<uint32_t>(session);
    (void)PppoeSendSessionPacketOwnBuf(b);
    MsgBufFree(b);
    return true;
}

[[nodiscard]] bool AppDlDataReq(int session, const uint8_t* block, size_t length) PLAT_REQUIRES(protocolLock) {
    LogMessage("<DEBUG> AppDlDataReq\n");
    return SendUpperClass(session, kClassDownload, block, length);
}

// A download block for the module; a block not sent is asked for again by
// the module (DL_DATA), the start block by DectLoadFirmware's next attempt.
void AppDlSendDownloadBlock(int session, const uint8_t* block, size_t length) PLAT_REQUIRES(protocolLock) {
    LogMessage("<DEBUG> AppDlSendDownloadBlock\n");
    (void)AppDlDataReq(session, block, length);
}

void RaiseDownloadStatus(int handle) {
    AddEvent(handle, DOWNLOAD_STATUS_IND, 0, nullptr);
}

// Serves one DL_DATA: up to `count` blocks of at most `len` bytes (never more
// than a block holds) from `offset` on.
void ServeData(int session, int handle, Download* d, uint8_t count, uint16_t len, uint32_t offset)
    PLAT_REQUIRES(protocolLock) {
    FILE* f = d->firmware;
    if (f == nullptr) {
        LogMessage("<WARN>  ChanDownloadInd(): DL_DATA without an open firmware image - ignored\n");
        return;
    }
    if (fseek(f, 0, SEEK_END) != 0) return;
    long size = ftell(f);
    if (size < 0 || offset > static_cast<uint32_t>(size)) {
        LogMessage("<WARN>  ChanDownloadInd(): DL_DATA offset %u beyond the image (%ld bytes) - ignored\n",
                   static_cast<unsigned>(offset), size);
        return;
    }
    ChanGet(handle)->downloadStatus = kStatusData;
    if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return;
    uint16_t per = len > kDlMaxData ? kDlMaxData : len;
    uint8_t block[kDlHeader + kDlMaxData];
    for (int i = 0; i < count; ++i) {
        size_t got = per > 0 ? fread(block + kDlHeader, 1, per, f) : 0;
        memset(block, 0, kDlHeader);
        block[0] = kBlockData;
        PutLe16(block + 2, static_cast<uint16_t>(got));
        PutLe32(block + 6, offset);
        AppDlSendDownloadBlock(session, block, kDlHeader + got);
        offset += per;
        if (got == 0) break;
    }
    long pos = ftell(f);
    ChanGet(handle)->downloadProgress = size == 0 ? 100u : static_cast<uint32_t>(pos * 100 / size);
    RaiseDownloadStatus(handle);
}

void ChanDownloadInd(int session, const uint8_t* m, uint16_t length) PLAT_REQUIRES(protocolLock) {
    int handle = session + kDownloadHandleBase;
    Download* d = DownloadOf(handle);
    if (d == nullptr || !ChanIsOpenAs(handle, kChannelDownload)) {
        LogMessage("ChanDownloadInd(): SessIdx %d, hControl %d - download control not opened.", session, handle);
        return;
    }
    if (length < 1) {
        LogMessage("<WARN>  ChanDownloadInd(): empty download message - ignored\n");
        return;
    }
    switch (m[0]) {
        case DL_VERSION: {
            LogMessage("ChanDownloadInd(): DL_VERSION");
            uint8_t answer[kDlHeader] = {kBlockVersion, 0x11};
            AppDlSendDownloadBlock(session, answer, sizeof answer);
            break;
        }
        case DL_DATA: {
            if (length < 10) {
                LogMessage("<WARN>  ChanDownloadInd(): DL_DATA of %d bytes is too short - ignored\n", length);
                break;
            }
            uint8_t count = m[1];
            uint16_t len = static_cast<uint16_t>(m[2] | m[3] << 8);
            uint32_t offset = Le32(m + 6);
            LogMessage("ChanDownloadInd(): DL_DATA: DnAdr:%d, DnReqCnt:%d, DnLen:%d", static_cast<int>(offset), count,
                       len);
            ServeData(session, handle, d, count, len, offset);
            break;
        }
        case DL_END:
            LogMessage("ChanDownloadInd(): DL_END");
            ChanGet(handle)->downloadStatus = kStatusIdle;
            RaiseDownloadStatus(handle);
            break;
        case DL_ERROR:
            if (length < 11) {
                LogMessage("<WARN>  ChanDownloadInd(): DL_ERROR of %d bytes is too short - ignored\n", length);
                break;
            }
            LogMessage("ChanDownloadInd(): DL_ERROR %d", m[10]);
            ChanGet(handle)->downloadStatus = kStatusError;
            RaiseDownloadStatus(handle);
            break;
        default:
            LogMessage("ChanDownloadInd(): Unknown DnType:%d", m[0]);
            break;
    }
}

// Any thread: the protocol thread reads the file, so the handle's state is
// looked at and changed in one hold of protocolLock.
[[nodiscard]] bool ChanPppoeDownloadReq(int handle, const char* path) {
    plat::Guard guard(protocolLock);
    LogMessage("ChanPppoeDownloadReq(): hControl:%d, File:'%s'\n", handle, path != nullptr ? path : "");
    Download* d = DownloadOf(handle);
    if (handle < kDownloadHandleBase || d == nullptr) {
        LogMessage("<ERROR> ChanPppoeDownloadReq(): Invalid download control handle: %d.\n", handle);
        return false;
    }
    if (!ChanIsOpenAs(handle, kChannelDownload)) {
        LogMessage("<ERROR> ChanPppoeDownloadReq(): Not opened download control handle: %d.\n", handle);
        return false;
    }
    ControlCloseFirmware(handle);
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        LogMessage("<ERROR> ChanPppoeDownloadReq(): Cannot open firmware image file '%s'.\n",
                   path != nullptr ? path : "");
        return false;
    }
    d->firmware = f;
    ChanGet(handle)->downloadProgress = 0;
    uint8_t start[kDlHeader] = {kBlockStart};
    AppDlSendDownloadBlock(handle - kDownloadHandleBase, start, sizeof start);
    ChanGet(handle)->downloadStatus = kStatusRequested;
    return true;
}

int32_t ChanPppoeGetDownloadStatus(int handle) {
    Download* d = DownloadOf(handle);
    if (handle < kDownloadHandleBase || d == nullptr) {
        LogMessage("<ERROR> ChanPppoeGetDownloadStatus(): Invalid download control handle: %d.\n", handle);
        return -1;
    }
    if (!ChanIsOpenAs(handle, kChannelDownload)) {
        LogMessage("<ERROR> ChanPppoeGetDownloadStatus(): Not opened download control handle: %d.\n", handle);
        return -1;
    }
    return ChanGet(handle)->downloadStatus;
}

}  // namespace

namespace radiolan {

void ControlCloseFirmware(int handle) {
    Download* d = DownloadOf(handle);
    if (d != nullptr && d->firmware != nullptr) {
        fclose(d->firmware);
        d->firmware = nullptr;
    }
}

int32_t ControlDownloadStatus(int handle) {
    const Channel* c = ChanGet(handle);
    return c != nullptr ? c->downloadStatus.load() : kStatusIdle;
}

uint32_t ControlDownloadProgress(int handle) {
    const Channel* c = ChanGet(handle);
    return c != nullptr ? c->downloadProgress.load() : 0;
}

void ControlCloseAll() {
    for (int handle = 0; handle < kChannels; ++handle) ControlCloseFirmware(handle);
}

int32_t ControlConfigWrite(int handle, const void* data, int32_t length) {
    if (length > kConfigCommandMax) {
        LogMessage("ChanWrite(%d): Config command too long. Length=%d, max supported length=%d\n", handle, length,
                   kConfigCommandMax);
        return -1;
    }
    char text[kConfigCommandMax + 1];
    if (data == nullptr || length < 0) return -1;
    memcpy(text, data, static_cast<size_t>(length));
    text[length] = '\0';
    plat::Guard guard(protocolLock);
    return ControlConfigSend(handle - kConfigHandleBase, text) ? length : -1;
}

bool ControlConfigSend(int session, const char* text) {
    size_t len = strlen(text);
    if (len == 0) return false;
    return SendUpperClass(session, kClassConfig, reinterpret_cast<const uint8_t*>(text), len);
}

void ControlConfigReplyInd(int session, MsgBuf* b) {
    // The reply as text: a NUL behind the payload, which the reader is not given.
    MsgBuf* reply = MsgBufNew(static_cast<uint16_t>(b->length + 1));
    if (reply != nullptr) {
        memcpy(MsgBufData(reply), MsgBufData(b), b->length);
        MsgBufData(reply)[b->length] = '\0';
        reply->length = b->length;  // the NUL stays behind the data, not counted
        // Only to the configuration handle of this session: the same record
        // may be the data channel of session + 128.
        // A reply the handle has no room for is dropped, as a frame for a
        // full data channel is: the reader has fallen behind.
        if (ChanIsOpenAs(session + kConfigHandleBase, kChannelConfig))
            (void)ChanRxInd(session + kConfigHandleBase, reply);
        MsgBufFree(reply);
    }
    MsgBufFree(b);
}

void AppDlDataInd(int session, MsgBuf* b) {
    LogMessage("<DEBUG> AppDlDataInd: SessIdx %d\n", session);
    ChanDownloadInd(session, MsgBufData(b), b->length);
    MsgBufFree(b);
}

}  // namespace radiolan

extern "C" RADIOLAN_EXPORT int32_t DectOpenControl(const char* session, int32_t mode, int32_t userValue) {
    char* end = nullptr;
    long s = session != nullptr ? strtol(session, &end, 10) : 0;
    if (session == nullptr || end == session) return -1;
    int handle;
    switch (mode) {
        case 0:
            handle = static_cast<int>(s) + kConfigHandleBase;
            LogMessage("ChanOpenControl(): CONFIG control opened; SessIdx %d, hControl %d", static_cast<int>(s),
                       handle);
            break;
        case 1:
            handle = static_cast<int>(s);
            LogMessage("ChanOpenControl(): DATA control opened; SessIdx %d, hControl %d", static_cast<int>(s), handle);
            break;
        case 2:
            handle = static_cast<int>(s) + kDownloadHandleBase;
            LogMessage("ChanOpenControl(): DOWNLOAD control opened; SessIdx %d, hControl %d", static_cast<int>(s),
                       handle);
            break;
        default:
            LogMessage("ChanOpenControl(): Invalid arguments (SessIdx %d, CtrlMode: %d).\n", static_cast<int>(s), mode);
            return -1;
    }
    Channel* c = ChanGet(handle);
    if (c == nullptr || s < 0) return -1;
    c->userValue = userValue;
    plat::Guard guard(protocolLock);  // opened and marked as one step
    DectOpen(handle);
    c->control = mode == 0 ? kChannelConfig : mode == 2 ? kChannelDownload : kChannelData;
    return handle;
}

extern "C" RADIOLAN_EXPORT int32_t DectCloseControl(int32_t handle) {
    LogMessage("ChanCloseControl(): hControl:%d\n", handle);
    if (handle < kConfigHandleBase) {
        LogMessage("<ERROR> ChanCloseControl(): Invalid control handle: %d.\n", handle);
        return -1;
    }
    Channel* c = ChanGet(handle);
    if (c == nullptr || !c->open) return 0;
    if (handle >= kDownloadHandleBase) {
        plat::Guard guard(protocolLock);
        ControlCloseFirmware(handle);
    }
    DectClose(handle);
    c->userValue = 0;
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectLoadFirmwareReq(int32_t handle, int32_t, const char* imagePath) {
    return ChanPppoeDownloadReq(handle, imagePath) ? 0 : -1;
}

namespace {

// Waits while the download's status stays `status`, at most `ms`: for the
// protocol thread's passes, which are what change it.
void WaitWhileStatus(int32_t handle, int32_t status, uint32_t ms) {
    const uint32_t start = plat::GetTickCount();
    for (uint32_t waited = 0; waited < ms; waited = plat::TickElapsed(plat::GetTickCount(), start)) {
        const uint64_t mark = ProtocolPassMark();
        if (ChanPppoeGetDownloadStatus(handle) != status) return;
        (void)WaitForProtocolPass(mark, ms - waited);
    }
}

}  // namespace

extern "C" RADIOLAN_EXPORT int32_t DectLoadFirmware(int32_t handle, int32_t, const char* imagePath) {
    bool data = false;
    for (int attempt = 0; attempt < 3 && !data; ++attempt) {
        if (!ChanPppoeDownloadReq(handle, imagePath)) return -1;
        WaitWhileStatus(handle, kStatusRequested, 1000);
        // A short image can be done (DL_END) before the first look: having
        // left the requested state for the data phase or its end counts.
        int32_t status = ChanPppoeGetDownloadStatus(handle);
        if (status == kStatusError) return -1;  // the module answered, with an error
        data = status == kStatusData || status == kStatusIdle;
    }
    if (!data) return -1;
    WaitWhileStatus(handle, kStatusData, 30000);
    return ChanPppoeGetDownloadStatus(handle) == kStatusIdle ? 0 : -1;
}

extern "C" RADIOLAN_EXPORT int32_t DectPppoeDisconnect(int32_t session) {
    plat::Guard guard(protocolLock);
    int32_t rc = PppoeSendPADT(session) ? 0 : -1;
    // A session of ours ends here: release it (its connection with it), or
    // its slot would stay taken.
    if (PppoeSession* s = PppoeSessionGet(session)) PppoeDisconnectInd(s);
    return rc;
}

extern "C" RADIOLAN_EXPORT int32_t DectGetLinkDevices(DECT_LINK_DEVICE* devices, int32_t count) {
    std::vector<plat::CaptureDevice> list;
    if (plat::CaptureListDevices(&list, nullptr) != 0 || list.empty()) return -1;  // no adapter list
    int32_t n = 0;
    for (const plat::CaptureDevice& d : list) {
        if (devices == nullptr || n >= count) break;
        DECT_LINK_DEVICE& out = devices[n++];
        memset(&out, 0, sizeof out);
        snprintf(out.name, sizeof out.name, "%s", d.name.c_str());
        snprintf(out.description, sizeof out.description, "%s", d.description.c_str());
    }
    return n;
}
