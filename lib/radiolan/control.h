// Control handles: for session s, handle s + 128 carries configuration
// commands and their replies, handle s + 192 a firmware download that the
// module drives. A download handle's firmware file lives here; its status
// and progress, queues and events are in its channel record (chan.h).
//
// Functions marked PLAT_REQUIRES(protocolLock) need it held.
#pragma once

#include <cstdint>

#include "locks.h"

namespace radiolan {

constexpr int kConfigHandleBase = 128;
constexpr int kDownloadHandleBase = 192;

// Sends a configuration command (text without its NUL) to the module of
// `session`. False for an empty command or without a buffer; a command the
// session does not send is logged and counts as sent.
[[nodiscard]] bool ControlConfigSend(int session, const char* text) PLAT_REQUIRES(protocolLock);
// Closes the firmware file of a download handle (close, shut-down).
void ControlCloseFirmware(int handle) PLAT_REQUIRES(protocolLock);
// A download handle's status (0 idle or finished, 2 requested, 3 data phase,
// -1 error) and progress in percent, from its channel record. Any thread,
// no lock: DectLoadFirmware reads them while the protocol thread serves.
int32_t ControlDownloadStatus(int handle);
uint32_t ControlDownloadProgress(int handle);
// Closes every download handle's firmware file (start-up, shut-down).
void ControlCloseAll() PLAT_REQUIRES(protocolLock);
// DectWrite on a configuration handle (open as kChannelConfig): the command
// text goes to the handle's session. Its length, or -1 (too long, no data,
// not sent).
int32_t ControlConfigWrite(int handle, const void* data, int32_t length);

}  // namespace radiolan
