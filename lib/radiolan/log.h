// LogMessage: every diagnostic line of the protocol library.
//
// Formats into a 256-byte line (a longer one is cut to 255 characters) and
// sends it to the debugger output. The severity is part of the text:
// "<DEBUG> ", "<WARN>  ", "<ERROR> ", "<CRIT>  " or nothing. No line end is
// added.
#pragma once

namespace radiolan {

constexpr int kLogLineSize = 256;

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace radiolan
