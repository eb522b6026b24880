/*
 * radiolan.h - the protocol library's public interface.
 *
 * The library answers radio modules on an Ethernet segment as a PPPoE access
 * concentrator (or talks to one as a client), runs a reliable link layer in
 * every terminal session and offers each terminal as a numbered byte-stream
 * channel. One protocol thread, started by DectInit, does all frame
 * processing, timers and keepalive supervision, and calls the registered
 * callback.
 *
 *   char* names[] = {"eth1"};
 *   DectDllInit();
 *   if (DectInit(1, names) != 0) ...;           // opens the adapter, starts the thread
 *   DectRegisterCallback(OnEvent);
 *   for (int ch = 0; ch < 255; ++ch) DectOpen(ch);
 *   ...
 *   n = DectRead(ch, buf, sizeof buf);          // bytes a terminal sent
 *   n = DectWrite(ch, data, len);               // bytes for the terminal
 *   DectDestroy();
 *
 * Buffers passed to DectRead, DectWrite and friends belong to the caller.
 * The p1 and p2 pointers of a callback point into library memory that is
 * valid only during the call. Results are 32-bit integers; see each
 * function. All functions are callable from any thread; the callback runs on
 * the protocol thread and must not wait for it (no DectDestroy inside it).
 */
#ifndef RADIOLAN_H
#define RADIOLAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling-convention keyword of the original platform; empty here. */
#define DECTAPI

/* Event codes: one bit each. */
#define DATA_IND 0x001              /* p1: int32_t* bytes waiting to be read */
#define TX_READY_IND 0x002          /* transmit room again */
#define CONN_STATUS_IND 0x004       /* p1: int32_t* status 0/1, p2: 10-byte IPUI */
#define LINE_STATUS_IND 0x008       /* p1: int32_t* line status */
#define LAP_STATE_IND 0x010         /* p1: 10-byte IPUI, p2: link-state block */
#define LAP_STATE_REQ_IND 0x020     /* p1: 10-byte IPUI, p2: int32_t* call number */
#define LOCATION_IND 0x040          /* p1: int32_t* module, p2: 10-byte IPUI */
#define PPPOE_CONN_STATUS_IND 0x080 /* p1: DECT_PPPOE_CONN_STATUS*; p2: its 6-byte MAC */
#define PPPOE_OFFER_IND 0x100       /* p1: DECT_PPPOE_OFFER* */
#define DOWNLOAD_STATUS_IND 0x200   /* p1: int32_t* status, p2: int32_t* progress in percent */

#ifdef __cplusplus
#define RADIOLAN_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define RADIOLAN_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* What p1 of PPPOE_CONN_STATUS_IND points at (p2 points at its mac). */
typedef struct DECT_PPPOE_CONN_STATUS {
    int32_t up;      /* 1 connected, 0 disconnected */
    int32_t session; /* the session's index (= the channel) */
    uint8_t mac[6];  /* the peer's MAC address; zeros when the session is gone */
} DECT_PPPOE_CONN_STATUS;
RADIOLAN_STATIC_ASSERT(offsetof(DECT_PPPOE_CONN_STATUS, session) == 4 && offsetof(DECT_PPPOE_CONN_STATUS, mac) == 8,
                       "the connection-status payload's layout is part of the interface");

/* What p1 of PPPOE_OFFER_IND points at: one offer (PADO), 108 bytes and
 * its tags. */
typedef struct DECT_PPPOE_OFFER {
    uint8_t mac[6];       /* the concentrator's MAC address */
    char acName[50];      /* NUL-terminated */
    char serviceName[50]; /* NUL-terminated */
    uint8_t tagLength[2]; /* little-endian: bytes of tags that follow */
    uint8_t tags[1];      /* the offer's tags as received, tagLength bytes */
} DECT_PPPOE_OFFER;
RADIOLAN_STATIC_ASSERT(offsetof(DECT_PPPOE_OFFER, acName) == 6 && offsetof(DECT_PPPOE_OFFER, serviceName) == 56 &&
                           offsetof(DECT_PPPOE_OFFER, tagLength) == 106 && offsetof(DECT_PPPOE_OFFER, tags) == 108,
                       "the offer record's layout is part of the interface");

/* Event callback: channel, the channel's user value, event code, p1, p2.
 * Runs on the protocol thread with no library lock held; its result is ignored. */
typedef int32_t(DECTAPI* DECT_CALLBACK)(int32_t channel, int32_t userValue, int32_t event, void* p1, void* p2);

/* One capture adapter, as DectGetLinkDevices lists it (510 bytes). */
typedef struct DECT_LINK_DEVICE {
    char name[255];        /* NUL-terminated; byte 254 always NUL */
    char description[255]; /* NUL-terminated; byte 254 always NUL */
} DECT_LINK_DEVICE;

/* Library frame */
int32_t DECTAPI DectDllInit(void);
int32_t DECTAPI DectDllExit(void);
int32_t DECTAPI DectInit(int32_t numDevices, char* devices[]);
int32_t DECTAPI DectDestroy(void);
int32_t DECTAPI DectGetDllVersion(int32_t* version, char* buffer, int32_t size);
int32_t DECTAPI DectCheckModule(int32_t unused);

/* Events */
int32_t DECTAPI DectRegisterCallback(DECT_CALLBACK callback);

/* Channels (0 to 254) */
int32_t DECTAPI DectOpen(int32_t channel);
int32_t DECTAPI DectClose(int32_t channel);
int32_t DECTAPI DectRead(int32_t channel, void* buffer, int32_t size);
int32_t DECTAPI DectWrite(int32_t channel, const void* data, int32_t length);
int32_t DECTAPI DectReadTo(int32_t channel, void* buffer, int32_t size, int32_t idleTimeoutMs);
int32_t DECTAPI DectWriteTo(int32_t channel, const void* data, int32_t length, int32_t idleTimeoutMs);
int32_t DECTAPI DectGetBytesAvail(int32_t channel);
int32_t DECTAPI DectGetTxFree(int32_t channel);
int32_t DECTAPI DectGetTxPending(int32_t channel);
int32_t DECTAPI DectGetConnStatus(int32_t channel);
int32_t DECTAPI DectGetLineStatus(int32_t channel);
int32_t DECTAPI DectSetKeepaliveTimeout(int32_t channel, int32_t timeoutMs);

/* Connections */
int32_t DECTAPI DectConnectReq(int32_t channel, const uint8_t* ipui, int32_t unused);
int32_t DECTAPI DectDisconnectReq(int32_t channel, int32_t unused);
int32_t DECTAPI DectGetIpui(int32_t channel, uint8_t* ipui);
int32_t DECTAPI DectBuildIpuiTypeN(uint8_t* ipui, uint32_t emc, uint32_t serialNumber);

/* Saved link-layer state blocks (byte 0 length, 2-11 IPUI, 12 call number, ...) */
int32_t DECTAPI DectLapStateGetLen(const uint8_t* block);
int32_t DECTAPI DectLapStateGetIpui(const uint8_t* block, uint8_t* ipui);
int32_t DECTAPI DectLapStateGetCallNr(const uint8_t* block);
int32_t DECTAPI DectLapStateCfm(int32_t channel, const uint8_t* block);

/* Location and roaming */
int32_t DECTAPI DectLocationRes(int32_t module, const uint8_t* ipui, int32_t result);
int32_t DECTAPI DectSwitchRoaming(int32_t channel, int32_t flag);
int32_t DECTAPI DectSwitchLocation(int32_t module, int32_t flag);

/* Control handles, firmware download, PPPoE client role, adapters */
int32_t DECTAPI DectOpenControl(const char* session, int32_t mode, int32_t userValue);
int32_t DECTAPI DectCloseControl(int32_t handle);
int32_t DECTAPI DectLoadFirmwareReq(int32_t handle, int32_t unused, const char* imagePath);
int32_t DECTAPI DectLoadFirmware(int32_t handle, int32_t unused, const char* imagePath);
int32_t DECTAPI DectPppoeQueryEndpoints(const char* serviceName, int32_t waitMs, void* buffer, int32_t size);
int32_t DECTAPI DectPppoeConnect(const uint8_t* mac);
int32_t DECTAPI DectPppoeDisconnect(int32_t session);
int32_t DECTAPI DectGetLinkDevices(DECT_LINK_DEVICE* devices, int32_t count);

/* ------------------------------------------------------------------------
 * Counters
 *
 * What the library has seen, for monitoring: read from any thread at any
 * time, without a lock the protocol thread would wait for. Each value is
 * read whole, but a record is not a snapshot of one instant. Adapter and
 * library counters start at 0 when the library starts (DectInit) and only
 * grow while it runs; a channel's start at 0 whenever a new session comes up
 * on it.
 *
 * Every call takes the size of the record the caller has (sizeof) and fills
 * that many bytes at most, so a record may grow at its end without breaking
 * a program built against a shorter one. The result is the number of bytes
 * filled, or -1 (see each call).
 *
 *   DECT_ADAPTER_COUNTERS a;
 *   if (DectGetAdapterCounters(0, &a, sizeof a) > 0) printf("%llu PADI\n", a.padiReceived);
 * ------------------------------------------------------------------------ */

/* Library-wide. */
typedef struct DECT_COUNTERS {
    int32_t adapters;        /* adapters in the table (DectInit order) */
    int32_t reserved;        /* 0 */
    uint64_t poolBytesInUse; /* of the library's fixed memory pool */
    uint64_t poolBytesPeak;  /* the most in use at once since the start */
    uint64_t poolBytesSize;  /* the whole pool */
    uint64_t peersRecorded;  /* peers written into the access list as seen */
} DECT_COUNTERS;
RADIOLAN_STATIC_ASSERT(sizeof(DECT_COUNTERS) == 40, "the counter records' layouts are part of the interface");

/* One adapter. Sessions and the frames of a session count on the adapter
 * the session runs on. */
typedef struct DECT_ADAPTER_COUNTERS {
    char name[32]; /* the interface it opened, NUL-terminated (empty while closed) */
    uint64_t framesReceived;
    uint64_t framesSent;
    uint64_t padiReceived;
    uint64_t padiAnswered; /* a PADO went back */
    uint64_t padiRefused;  /* by the access list */
    uint64_t padiLimited;  /* held back by a rate limit */
    uint64_t padrReceived;
    uint64_t padrAnswered; /* a PADS went back */
    uint64_t padrRefused;  /* by the access list */
    uint64_t padrLimited;  /* held back by a rate limit */
    uint64_t padtSent;
    uint64_t padtReceived;
    uint64_t sessionsUp;
    uint64_t sessionsDown;
    uint64_t keepaliveDrops;     /* sessions ended because the peer stopped answering */
    uint64_t dropUnknownSession; /* session frames for no session of ours */
    uint64_t dropUnparseable;    /* link frames that are none */
    uint64_t dropBadNr;          /* link frames acknowledging what was never sent */
    uint64_t dropOutOfSequence;  /* I-frames that were not the next one */
    uint64_t dropTooShort;       /* frames shorter than their headers or length field */
    uint64_t dropInvalid;        /* wrong PPPoE version or type, unknown code */
} DECT_ADAPTER_COUNTERS;
RADIOLAN_STATIC_ASSERT(offsetof(DECT_ADAPTER_COUNTERS, framesReceived) == 32 &&
                           sizeof(DECT_ADAPTER_COUNTERS) == 32 + 21 * 8,
                       "the counter records' layouts are part of the interface");

/* One channel, since the session on it came up. */
typedef struct DECT_CHANNEL_COUNTERS {
    uint64_t bytesToTerminal;   /* handed to the link layer */
    uint64_t bytesFromTerminal; /* taken into the receive queue */
    uint64_t retransmissions;   /* I-frames sent again */
    uint64_t rejectsSent;       /* REJ frames asking the terminal to send again */
    uint64_t rejectsReceived;   /* REJ frames from the terminal */
} DECT_CHANNEL_COUNTERS;
RADIOLAN_STATIC_ASSERT(sizeof(DECT_CHANNEL_COUNTERS) == 5 * 8,
                       "the counter records' layouts are part of the interface");

/* Bytes filled; -1 for a null record or a size of 0 or less, or while the
 * library is not started. */
int32_t DECTAPI DectGetCounters(DECT_COUNTERS* counters, int32_t size);
/* Bytes filled; -1 for an adapter not in the table, a null record or a size
 * of 0 or less. */
int32_t DECTAPI DectGetAdapterCounters(int32_t adapter, DECT_ADAPTER_COUNTERS* counters, int32_t size);
/* Bytes filled; -1 for a channel outside 0-254, a null record or a size of 0
 * or less. */
int32_t DECTAPI DectGetChannelCounters(int32_t channel, DECT_CHANNEL_COUNTERS* counters, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* RADIOLAN_H */
