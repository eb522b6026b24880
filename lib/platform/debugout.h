// The debugger output: every diagnostic line of the system goes here.
//
// One call is one message, written whole with one system call. The monitor,
// syslog and the capture hook get it as it is; on standard error and in a
// file each message is one line (one without a line end gets one). Where it
// goes is chosen by TWQUAY_DEBUG_OUTPUT:
//   unset or "monitor"  one datagram to the monitor socket
//                       <run directory>/debug.sock; nothing when no monitor
//                       listens, like a debugger that is not attached (a
//                       monitor announces itself, so that a message nobody
//                       would receive is neither formatted nor sent)
//   "stderr"            standard error
//   "syslog"            syslog at LOG_DEBUG, ident = the program's name
//   "/an/absolute/path" appended to that file
// Any other value is said once on standard error and means the monitor.
// Tests see every message through a capture hook.
//
//   plat::OutputDebugStringA("ThreadSession(): Started.\n");
//   plat::DebugPrintf(512, "LaunchChildProcess(%s): Done.\n", mac);
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace plat {

void OutputDebugStringA(const char* message);

// Formats into a buffer of `bufferSize` bytes (the caller's line buffer, at
// most 4096) and outputs the result; a longer line is cut to bufferSize - 1
// characters.
void DebugPrintf(size_t bufferSize, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DebugVPrintf(size_t bufferSize, const char* format, va_list args);

// Formats into `buf` of `size` bytes, always terminated, cut when too long.
// Returns the length written.
size_t FormatLine(char* buf, size_t size, const char* format, va_list args);

// The capture hook sees every message, in the calling thread, besides the
// sink. Pass null to remove it.
using DebugHook = void (*)(void* context, const char* message, size_t length);
void SetDebugOutputHook(DebugHook hook, void* context);

// Reads TWQUAY_DEBUG_OUTPUT again (it is read once, at the first message).
void ReconfigureDebugOutput();

// One message for the administrator in the system log (daemon facility,
// error priority, ident = the program's name), whatever the debug output's
// sink: the place a service's problems are looked for.
void SystemLogError(const char* message);

// Path of the monitor socket.
std::string MonitorSocketPath();

// False when a message would go nowhere: the sink is the monitor socket, no
// monitor has announced itself and no capture hook is set. Costs a load or
// two; callers that build a message with effort may ask first.
bool DebugOutputWanted();

// A monitor says that it listens (after binding the socket) or stopped
// listening, in the run directory's presence file that every program maps;
// messages sent from then on reach it. False when the file cannot be made.
bool AnnounceMonitor(bool listening);

}  // namespace plat
