// LogMessage: the library's diagnostic lines, through the platform's
// debugger output.
#include "log.h"

#include <cstdarg>

#include "platform/debugout.h"

namespace radiolan {

void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plat::DebugVPrintf(kLogLineSize, format, args);
    va_end(args);
}

}  // namespace radiolan
