// Logging and the small exported queries of the library.
#include <cstdarg>
#include <cstring>

#include "frame.h"
#include "log.h"
#include "platform/debugout.h"
#include "radiolan.h"

namespace radiolan {

void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plat::DebugVPrintf(kLogLineSize, format, args);
    va_end(args);
}

}  // namespace radiolan

using radiolan::kBanner;

extern "C" RADIOLAN_EXPORT int32_t DectGetDllVersion(int32_t* version, char* buffer, int32_t size) {
    if (version != nullptr) *version = 1;
    if (buffer == nullptr || size <= 0) return 0;  // no room: nothing is written
    size_t n = strlen(kBanner);
    size_t room = static_cast<size_t>(size);
    memcpy(buffer, kBanner, n < room ? n : room);
    if (n < room) memset(buffer + n, 0, room - n);
    buffer[room - 1] = '\0';
    return 0;
}

extern "C" RADIOLAN_EXPORT int32_t DectCheckModule(int32_t) {
    return 1;
}
