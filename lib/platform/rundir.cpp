// Run-time directory lookup.
#include "platform/rundir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/winerror.h"

namespace plat {

std::string RunDirectory() {
    // A TWQUAY_RUNDIR that is set but empty counts as unset. The root check comes before
    // XDG_RUNTIME_DIR, so root never uses that variable. A relative XDG_RUNTIME_DIR (not starting
    // with '/') is ignored.
    if (const char* dir = std::getenv("TWQUAY_RUNDIR"); dir != nullptr && *dir != '\0') return dir;
    if (geteuid() == 0) return "/run/twquay";
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/twquay";
    return "/tmp/twquay-" + std::to_string(geteuid());
}

uint32_t MakeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    // Calls mkdir on each prefix that ends before a '/' and then on the whole path, so "/a/b"
    // tries "/a" and then "/a/b". Starting at 1 skips the empty prefix before a leading slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
    }
    struct stat st {};
    // EEXIST is ignored above even when the existing entry is a plain file, so this stat is what
    // proves the result is a directory.
    if (stat(path.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

}  // namespace plat
