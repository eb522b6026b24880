// Reachable copies of our programs for runs as another user; see asuser.h.
#include "support/asuser.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "support/streams.h"

namespace testsupport {

namespace {

// Libraries of the system: every user reaches them where they are.
bool IsSystemLibrary(const std::string& path) {
    // A library counts as a system one when its path begins with one of these folders (rfind at
    // position 0 is a prefix test).
    for (const char* folder : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
        if (path.rfind(folder, 0) == 0) return true;
    }
    return false;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

bool AsUser::CopyIn(const std::string& from, std::string* error) {
    // The copy keeps the file name, so a library is found under the name the program asks for.
    const std::string to = dir_ / std::filesystem::path(from).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
        return false;
    }
    // 0755 lets the other user read and run the copy.
    chmod(to.c_str(), 0755);
    return true;
}

bool AsUser::Command(const std::string& program, std::string* command, std::string* error) {
    // The folder itself: mkdtemp made it for its owner alone.
    chmod(dir_.path().c_str(), 0755);
    if (!CopyIn(program, error)) return false;
    // "libquayplatform.so => /root/build/lib/platform/libquayplatform.so (0x...)"
    RunResult ldd = RunToEnd("ldd " + Quoted(program), 30000);
    if (ldd.code != 0) {
        *error = "ldd " + program + " failed: " + ldd.out;
        return false;
    }
    std::istringstream lines(ldd.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without " => /", such as the loader's own line, are passed over. start skips the
        // four characters of " => " and lands on the '/'.
        size_t arrow = line.find(" => /");
        if (arrow == std::string::npos) continue;
        size_t start = arrow + 4;
        // The load address in " (...)" ends the path; with no such suffix, the rest of the line is
        // the path.
        size_t end = line.find(" (", start);
        const std::string library = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!IsSystemLibrary(library) && !CopyIn(library, error)) return false;
    }
    const std::string copy = dir_ / std::filesystem::path(program).filename().string();
    *command = "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) + " --clear-groups env " +
               Quoted("LD_LIBRARY_PATH=" + dir_.path()) + " " + Quoted(copy);
    return true;
}

}  // namespace testsupport
