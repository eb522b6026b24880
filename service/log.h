// The service's diagnostics: one formatted message per call to the debug
// output, and hex dumps of the bytes a session moves.
//
// Three switches, re-read from the store every 15 s, decide which lines are
// written; LogDebug tests the general one, the other two are tested at the
// call site:
//
//   LogDebug("ThreadSession(): Started.\n");
//   if (logDebugRxTxData) LogHexDump("DECT->PIPE", buf, n);
//
// Lines about service control, start-up and configuration errors are
// written whatever the switches say.
#pragma once

#include <atomic>
#include <cstddef>

namespace twquay {

// General course of events, every transfer, hex dumps of transferred data.
extern std::atomic<bool> logDebug;
extern std::atomic<bool> logDebugRxTx;
extern std::atomic<bool> logDebugRxTxData;

// Set in application mode (twquaysrvc -a): problems an administrator must
// read go to standard error; in service mode to the system log.
extern std::atomic<bool> applicationMode;

// One message in plain words for the administrator, where one looks:
// standard error in application mode, the system log (daemon, error) in
// service mode; also on the debug output. A line end is added.
void ReportProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Longest message, terminating NUL included.
constexpr size_t kLogLineSize = 512;

// Formats into a 512-byte buffer and writes it as one message. A longer
// message is cut at a character boundary and keeps its line end.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// LogMessage while the LogDebug switch is on; nothing otherwise.
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[BEGIN label] (n Bytes)", one line per 16 bytes (hex column, then the
// bytes as characters with control and non-ASCII bytes shown as "."), then
// "[END label] (n Bytes)".
void LogHexDump(const char* label, const void* data, int length);

// Cuts `text` of `length` bytes (its buffer holds at least kLogLineSize)
// to a message that fits the line buffer; returns the new length.
size_t CutLogLine(char* text, size_t length, bool hadLineEnd);

}  // namespace twquay
