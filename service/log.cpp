// Service log lines on the platform's debug output.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/debugout.h"

namespace twquay {

std::atomic<bool> logDebug{false};
std::atomic<bool> logDebugRxTx{false};
std::atomic<bool> logDebugRxTxData{false};
std::atomic<bool> applicationMode{false};

void ReportProblem(const char* format, ...) {
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (applicationMode) {
        fprintf(stderr, "twquaysrvc: %s\n", line);
        fflush(stderr);
    } else {
        plat::SystemLogError(line);
    }
    size_t len = strlen(line);
    line[len] = '\n';
    line[len + 1] = '\0';
    plat::OutputDebugStringA(line);
}

size_t CutLogLine(char* text, size_t length, bool hadLineEnd) {
    if (length < kLogLineSize) return length;
    // The text kept: the line without its NUL, less the line end when it
    // had one. text[keep] is the first byte dropped.
    size_t keep = kLogLineSize - 1 - (hadLineEnd ? 1 : 0);
    // Never end inside a UTF-8 sequence: when the first byte dropped
    // continues one, drop the rest of it back to its lead byte.
    size_t end = keep;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end < keep && (static_cast<unsigned char>(text[end]) & 0x80) != 0) keep = end;
    if (hadLineEnd) text[keep++] = '\n';
    text[keep] = '\0';
    return keep;
}

namespace {

void LogMessageV(const char* format, va_list args) {
    char line[kLogLineSize + 4];  // a little room to see where a long message was cut
    int n = vsnprintf(line, sizeof line, format, args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    size_t flen = strlen(format);
    len = CutLogLine(line, len, flen > 0 && format[flen - 1] == '\n');
    plat::OutputDebugStringA(line);
}

}  // namespace

void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(format, args);
    va_end(args);
}

void LogDebug(const char* format, ...) {
    if (!logDebug) return;
    va_list args;
    va_start(args, format);
    LogMessageV(format, args);
    va_end(args);
}

void LogHexDump(const char* label, const void* data, int length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (length < 0) length = 0;
    LogMessage("[BEGIN %s] (%d Bytes)", label, length);
    for (int at = 0; at < length; at += 16) {
        char hex[256];
        char text[256];
        size_t h = 0;
        size_t t = 0;
        h += static_cast<size_t>(snprintf(hex, sizeof hex, "   "));
        for (int i = 0; i < 16; ++i) {
            if (at + i < length) {
                unsigned char b = bytes[at + i];
                h += static_cast<size_t>(snprintf(hex + h, sizeof hex - h, "%02X ", b));
                text[t++] = b < 0x20 || b >= 0x80 ? '.' : static_cast<char>(b);
            } else {
                h += static_cast<size_t>(snprintf(hex + h, sizeof hex - h, "   "));
            }
        }
        text[t] = '\0';
        snprintf(hex + h, sizeof hex - h, "  %s", text);
        plat::OutputDebugStringA(hex);
    }
    LogMessage("[END %s] (%d Bytes)", label, length);
}

}  // namespace twquay
