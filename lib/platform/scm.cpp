// The controlling side of the service control manager: the database in the
// registry, start, controls and status; see scm.h. The service side is in
// scmdispatch.cpp, what both share in scmchannel.{h,cpp}.
//
// Whether a service runs is decided by its lock alone (scmchan::LockHeld):
// a starter takes the lock before anything else, hands the locked file to
// the daemon, and keeps its own descriptor until the daemon has connected
// its dispatcher or the start has failed, so between "nobody holds it" and
// "the service process holds it" there is no gap.
#include "platform/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/daemon.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scmchannel.h"
#include "platform/tick.h"
#include "platform/wait.h"
#include "platform/winerror.h"

// DaemonEnvironment walks the whole process environment through this array.
extern char** environ;

namespace plat {

// The object behind every SC_HANDLE. `manager` tells a manager handle from a service handle, and
// `access` holds rights that have already been mapped from generic bits; each call tests its own
// right against it. A pointer counts as a handle only while it is in g_handles.
struct ScHandleRec {
    bool manager = false;
    uint32_t access = 0;
    std::string name;  // a service's name as its key was created
};

namespace {

using scmchan::Paths;

// How long a start waits for a service that has reported stopped to end its
// process before it calls the service already running.
constexpr uint32_t kWindDownMs = 10000;
// How long a start waits for a program it killed to end.
constexpr uint32_t kKillWaitMs = 2000;

// Rights that only read. Asking for any right outside this set makes OpenSCManager require
// MayWrite.
constexpr uint32_t kManagerReadRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// GENERIC_READ maps to exactly this set, so a read-only OpenService passes without the MayWrite
// test.
constexpr uint32_t kServiceReadRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | READ_CONTROL;

// Guards g_handles. The set of live handles lets Check and CloseServiceHandle reject closed or
// unknown pointers.
std::mutex g_handleLock;
std::set<ScHandleRec*> g_handles;

// The record stays allocated until CloseServiceHandle erases it from the set and deletes it.
SC_HANDLE NewHandle(bool manager, uint32_t access, std::string name) {
    auto* h = new ScHandleRec{manager, access, std::move(name)};
    std::lock_guard guard(g_handleLock);
    g_handles.insert(h);
    return h;
}

// The handle if it is live and of the wanted kind, else null.
ScHandleRec* Check(SC_HANDLE h, bool manager) {
    std::lock_guard guard(g_handleLock);
    // The set lookup happens before `h->manager` is read, so a pointer that is not live is never
    // dereferenced.
    if (g_handles.count(h) == 0 || h->manager != manager) return nullptr;
    return h;
}

uint32_t MapManagerAccess(uint32_t access) {
    // The four generic bits are stripped and each is replaced with specific rights. For example,
    // GENERIC_READ alone yields READ_CONTROL, ENUMERATE_SERVICE, QUERY_LOCK_STATUS and, from the
    // return line, CONNECT.
    uint32_t out = access & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
    if (access & GENERIC_READ) out |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE) out |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE) out |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL) out |= SC_MANAGER_ALL_ACCESS;
    // CONNECT is added to every manager handle whatever was asked for.
    return out | SC_MANAGER_CONNECT;
}

uint32_t MapServiceAccess(uint32_t access) {
    // Works the same way as MapManagerAccess, but no right is added unconditionally.
    uint32_t out = access & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
    if (access & GENERIC_READ) out |= kServiceReadRights;
    if (access & GENERIC_WRITE) out |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        out |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL) out |= SERVICE_ALL_ACCESS;
    return out;
}

// An administrator is whoever can write the store.
bool MayWrite() {
    std::string path = RegistryPath();
    // The store exists: it must be readable and writable as a file, and the registry layer must
    // not report it read-only.
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), R_OK | W_OK) == 0 && !RegistryIsReadOnly();
    // Missing: may we create it? A directory we cannot look into is no
    // place for us either.
    while (errno == ENOENT) {
        size_t slash = path.rfind('/');
        // A relative store path with no slash left is judged by the current directory.
        if (slash == std::string::npos) return access(".", W_OK | X_OK) == 0;
        // A slash at index 0 leaves "/", the root, as the ancestor to check.
        path.resize(slash == 0 ? 1 : slash);
        if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK | X_OK) == 0;
    }
    return false;
}

// ---- The database entry ----

struct Entry {
    // Without a readable ImagePath string the key does not count as a service, even if other
    // values are present.
    bool exists = false;  // the key holds an ImagePath
    bool marked = false;  // DeleteFlag set
    // Read back from the opened key's path, so it holds the spelling stored in the registry rather
    // than the caller's.
    std::string name;     // the key's own name
    std::string imagePath;
    std::string displayName;
    std::string description;
    std::string objectName;
    // These defaults stay when the value is missing or has another type, because ReadDword leaves
    // its output untouched on failure.
    uint32_t type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t start = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
};

std::string ServiceKeyPath(const std::string& name) {
    // No validation is done here. OpenService and CreateService check the name with ValidName, and
    // the other callers pass a handle's stored name.
    return std::string(scmchan::kServicesKey) + "\\" + name;
}

bool ReadString(HKEY key, const char* name, std::string* out) {
    uint32_t type = 0, size = 0;
    // The first query only learns the size. The buffer is then sized to it and filled by the
    // second query.
    if (RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::string buf(size, '\0');
    if (RegQueryValueEx(key, name, &type, buf.data(), &size) != ERROR_SUCCESS) return false;
    // The stored size includes the terminator that SetString writes, and trailing NULs are
    // stripped. For example, "abc" stored as 4 bytes reads back as "abc".
    buf.resize(size);
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    *out = std::move(buf);
    return true;
}

bool ReadDword(HKEY key, const char* name, uint32_t* out) {
    uint32_t type = 0, value = 0, size = sizeof value;
    // Only a REG_DWORD of exactly four bytes is accepted. Anything else returns false with `out`
    // untouched.
    if (RegQueryValueEx(key, name, &type, &value, &size) != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return false;
    *out = value;
    return true;
}

uint32_t SetString(HKEY key, const char* name, const std::string& text, uint32_t type = REG_SZ) {
    // Writes the text with its NUL (size + 1), which ReadString strips again.
    return RegSetValueEx(key, name, type, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

uint32_t SetDword(HKEY key, const char* name, uint32_t value) {
    return RegSetValueEx(key, name, REG_DWORD, &value, sizeof value);
}

Entry ReadEntry(const std::string& name) {
    Entry e;
    HKEY key = nullptr;
    // A key that cannot be opened yields a default Entry: exists is false and the name is empty.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), KEY_READ, &key) != ERROR_SUCCESS) return e;
    std::string path = RegKeyPath(key);
    // The last backslash-separated component of the key's path.
    e.name = path.substr(path.rfind('\\') + 1);
    e.exists = ReadString(key, "ImagePath", &e.imagePath);
    ReadString(key, "DisplayName", &e.displayName);
    ReadString(key, "Description", &e.description);
    ReadString(key, "ObjectName", &e.objectName);
    ReadDword(key, "Type", &e.type);
    ReadDword(key, "Start", &e.start);
    ReadDword(key, "ErrorControl", &e.errorControl);
    uint32_t flag = 0;
    // A DeleteFlag counts only when it is a valid DWORD that is not zero.
    e.marked = ReadDword(key, "DeleteFlag", &flag) && flag != 0;
    RegCloseKey(key);
    return e;
}

SERVICE_STATUS StatusOf(const std::string& name, scmchan::Record* record = nullptr) {
    Paths paths;
    // A name that PathsFor rejects yields an all-zero status rather than an error.
    if (scmchan::PathsFor(name, &paths) != ERROR_SUCCESS) return SERVICE_STATUS{};
    return scmchan::CurrentStatus(paths, record);
}

// A service marked for deletion that has stopped is gone: its entry is
// removed by whoever may write when it is next seen.
bool Gone(const Entry& e) {
    // With no entry the service is gone. A present, unmarked entry is not gone. A marked entry is
    // gone only once its status reads stopped.
    if (!e.exists || !e.marked) return !e.exists;
    if (StatusOf(e.name).dwCurrentState != SERVICE_STOPPED) return false;
    // Removal happens only for callers that may write. Readers without that right just treat the
    // service as gone and leave the key.
    if (MayWrite()) (void)scmchan::RemoveEntry(e.name, true);
    return true;
}

// Where the program word of a command line ends (quotes group, as the
// command-line splitter reads the program name).
size_t ProgramEnd(const std::string& line, size_t start) {
    // Each '"' toggles quoting, and the scan stops at the first blank outside quotes. For
    // `"/opt/my app/x" -v` from 0 it returns 15, the blank after the closing quote.
    bool quoted = false;
    size_t i = start;
    for (; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (!quoted && (line[i] == ' ' || line[i] == '\t'))
            break;
    }
    return i;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    // A relative path is resolved against the current directory, then normalized, so "bin/../x" in
    // /srv becomes "/srv/x". If resolution fails the text is returned as given.
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

// The ImagePath to store: the program made absolute and quoted when it holds
// blanks; arguments after it are kept. A whole text that names an existing
// file is one program path, blanks and all.
std::string NormalizeImagePath(const std::string& given) {
    struct stat st {};
    // The first case: the unquoted text names an existing non-directory. For example, "my svc" in
    // /srv becomes "\"/srv/my svc\"", with quotes because of the blank.
    if (given.find('"') == std::string::npos && stat(given.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::string abs = Absolute(given);
        return abs.find_first_of(" \t") != std::string::npos ? "\"" + abs + "\"" : abs;
    }
    size_t begin = given.find_first_not_of(" \t");
    // A text of only blanks is stored unchanged.
    if (begin == std::string::npos) return given;
    size_t end = ProgramEnd(given, begin);
    // SplitCommandLine removes the quotes from the program word, so the path is made absolute
    // unquoted and requoted only if it holds blanks.
    std::vector<std::string> words = SplitCommandLine(given.substr(begin, end - begin));
    if (words.empty()) return given;
    std::string abs = Absolute(words[0]);
    std::string program = abs.find_first_of(" \t") != std::string::npos ? "\"" + abs + "\"" : abs;
    // Everything after the program word is kept verbatim, including its leading blank, while the
    // blanks before the program word are dropped. For example, "  bin/d -x" in /srv becomes
    // "/srv/bin/d -x".
    return program + given.substr(end);
}

uint32_t ValidateConfig(uint32_t type, uint32_t start, uint32_t errorControl) {
    // SERVICE_NO_CHANGE passes every check so that ChangeServiceConfig can leave a field alone;
    // CreateService rejects it before calling. Only own-process services are accepted, and start
    // types below SERVICE_AUTO_START or above SERVICE_DISABLED are rejected.
    if (type != SERVICE_NO_CHANGE && type != SERVICE_WIN32_OWN_PROCESS) return ERROR_INVALID_PARAMETER;
    if (start != SERVICE_NO_CHANGE && (start < SERVICE_AUTO_START || start > SERVICE_DISABLED))
        return ERROR_INVALID_PARAMETER;
    if (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// ---- Start ----

// The daemon's environment: PATH, LANG and our TWQUAY_* settings, so that it
// uses the store and run directory it was found in, plus its channel.
std::vector<std::string> DaemonEnvironment() {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    // A fixed PATH is used when PATH is unset or empty, because the daemon is spawned with only
    // this list.
    env.push_back(std::string("PATH=") + (path != nullptr && *path != '\0'
                                              ? path
                                              : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    if (const char* lang = std::getenv("LANG"); lang != nullptr) env.push_back(std::string("LANG=") + lang);
    const std::string channel = std::string(scmchan::kChannelEnv) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Any channel entry already in our environment is skipped, so the daemon sees exactly the
        // one appended below.
        if (strncmp(*e, "TWQUAY_", 7) == 0 && strncmp(*e, channel.c_str(), channel.size()) != 0) env.emplace_back(*e);
    }
    env.push_back(channel + scmchan::kChannelValue);
    return env;
}

bool TryLock(int fd) {
    // The flock is zero-initialised, so l_start and l_len are 0 and the lock covers the whole
    // file. F_OFD_SETLK does not block. An open-file-description lock follows the open file, so it
    // travels with the descriptor handed to the daemon and lasts while any copy stays open.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Takes the service's lock. A service that has reported stopped may still be
// ending its process: wait for that, for a while.
uint32_t TakeServiceLock(const Paths& paths, UniqueFd* out) {
    // O_CREAT lets the first start create the lock file. fchmod then sets 0644 whatever the umask
    // was.
    UniqueFd fd(open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return Win32ErrorFromErrno(errno);
    fchmod(fd.get(), 0644);
    if (!TryLock(fd.get())) {
        scmchan::Record rec = scmchan::ReadRecord(paths.status);
        // The lock is held by someone. Waiting only makes sense for a recorded process that
        // already reported stopped; otherwise the service is treated as running.
        if (!rec.present || rec.status.dwCurrentState != SERVICE_STOPPED || rec.pid <= 0)
            return ERROR_SERVICE_ALREADY_RUNNING;
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, rec.pid, 0)));
        // If pidfd_open fails, for example because the process already ended, the lock is retried
        // at once. Otherwise the wait lasts at most kWindDownMs, and there is one retry.
        if (pidfd.valid()) (void)WaitForSingle(pidfd.get(), kWindDownMs);
        if (!TryLock(fd.get())) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    *out = std::move(fd);
    return ERROR_SUCCESS;
}

uint32_t Listen(const Paths& paths, UniqueFd* out) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns one whole request or reply.
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Win32ErrorFromErrno(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the NUL from c_str().
    memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    unlink(paths.socket.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 16) != 0)
        return Win32ErrorFromErrno(errno);
    *out = std::move(fd);
    return ERROR_SUCCESS;
}

// Connects to the control socket; the send and connect waits end after
// `timeoutMs`.
uint32_t Connect(const Paths& paths, uint32_t timeoutMs, UniqueFd* out) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Win32ErrorFromErrno(errno);
    // Milliseconds are split into seconds and microseconds: 2500 becomes {2, 500000}.
    timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
    while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        // Errors are mapped to results: permission errors give access denied, and a full backlog
        // (EAGAIN) or timeout gives a request timeout. Any other error, such as no listener or no
        // socket file, means the service is not active.
        if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
        if (errno == EAGAIN || errno == ETIMEDOUT) return ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    *out = std::move(fd);
    return ERROR_SUCCESS;
}

// Waits for the one reply on `fd`. ERROR_SERVICE_REQUEST_TIMEOUT after
// `timeoutMs`, ERROR_BROKEN_PIPE when the other side went away without one.
uint32_t AwaitReply(int fd, uint32_t timeoutMs, scmchan::Reply* reply) {
    // The wait only covers readability. The recv that follows then returns at once.
    if (WaitForSingle(fd, timeoutMs) != WAIT_OBJECT_0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    scmchan::Reply r{};
    ssize_t n;
    do {
        n = recv(fd, &r, sizeof r, 0);
    } while (n < 0 && errno == EINTR);
    // EOF (n == 0), a short message or a wrong magic all count as the peer leaving without a
    // reply.
    if (n != static_cast<ssize_t>(sizeof r) || r.magic != scmchan::kMagic) return ERROR_BROKEN_PIPE;
    *reply = r;
    return ERROR_SUCCESS;
}

// Kills a daemon that never connected, with its process group, and waits
// for it to end. The pid is still its own: the daemon (which holds the
// channel we are waiting on) has not ended.
void KillDaemon(pid_t pid) {
    if (pid <= 0) return;
    // The pidfd is opened before the kill so that there is something to wait on afterwards.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // The negative pid kills the whole process group. The pid itself is then killed too, in case
    // the daemon does not lead its own group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    if (pidfd.valid()) (void)WaitForSingle(pidfd.get(), kKillWaitMs);
}

}  // namespace

uint32_t OpenSCManager(uint32_t access, SC_HANDLE* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    uint32_t rights = MapManagerAccess(access);
    // Write access to the store is required only when the mapped rights go beyond
    // kManagerReadRights.
    if ((rights & ~kManagerReadRights) != 0 && !MayWrite()) return ERROR_ACCESS_DENIED;
    *out = NewHandle(true, rights, {});
    return ERROR_SUCCESS;
}

uint32_t OpenService(SC_HANDLE scm, const char* serviceName, uint32_t access, SC_HANDLE* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (Check(scm, true) == nullptr) return ERROR_INVALID_HANDLE;
    // The name is validated before it becomes part of a registry path.
    if (!scmchan::ValidName(serviceName)) return ERROR_INVALID_NAME;
    uint32_t rights = MapServiceAccess(access);
    if ((rights & ~kServiceReadRights) != 0 && !MayWrite()) return ERROR_ACCESS_DENIED;
    Entry e = ReadEntry(serviceName);
    // A marked service that is still running can still be opened; only a missing one, or a marked
    // one that has stopped, reports as not existing.
    if (Gone(e)) return ERROR_SERVICE_DOES_NOT_EXIST;
    *out = NewHandle(false, rights, e.name);
    return ERROR_SUCCESS;
}

uint32_t CreateService(SC_HANDLE scm, const char* serviceName, const char* displayName, uint32_t access,
                       uint32_t serviceType, uint32_t startType, uint32_t errorControl, const char* binaryPathName,
                       SC_HANDLE* out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    ScHandleRec* m = Check(scm, true);
    if (m == nullptr) return ERROR_INVALID_HANDLE;
    // Creation needs a manager handle holding SC_MANAGER_CREATE_SERVICE, which only mapped write
    // or all access grants.
    if ((m->access & SC_MANAGER_CREATE_SERVICE) == 0) return ERROR_ACCESS_DENIED;
    if (!scmchan::ValidName(serviceName)) return ERROR_INVALID_NAME;
    if (binaryPathName == nullptr || *binaryPathName == '\0') return ERROR_INVALID_PARAMETER;
    if (serviceType == SERVICE_NO_CHANGE || startType == SERVICE_NO_CHANGE || errorControl == SERVICE_NO_CHANGE)
        return ERROR_INVALID_PARAMETER;
    if (uint32_t err = ValidateConfig(serviceType, startType, errorControl); err != ERROR_SUCCESS) return err;

    Entry old = ReadEntry(serviceName);
    // An unmarked entry gives ERROR_SERVICE_EXISTS, and a marked one still running gives
    // ERROR_SERVICE_MARKED_FOR_DELETE. A marked entry that has stopped is removed by Gone, and
    // creation goes on over it.
    if (old.exists && !Gone(old)) return old.marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;

    RegTransaction tx;
    if (uint32_t err = tx.Begin(); err != ERROR_SUCCESS) return err;
    HKEY key = nullptr;
    uint32_t err = RegCreateKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str(), KEY_ALL_ACCESS, &key);
    if (err != ERROR_SUCCESS) return err;
    std::string path = RegKeyPath(key);
    std::string name = path.substr(path.rfind('\\') + 1);
    // A missing display name falls back to the service name.
    const std::string display = displayName != nullptr ? displayName : serviceName;
    // All six writes run even if an earlier one fails. The key is closed first, then the first
    // error found is returned, before Commit.
    uint32_t errs[] = {
        SetDword(key, "Type", serviceType),
        SetDword(key, "Start", startType),
        SetDword(key, "ErrorControl", errorControl),
        SetString(key, "ImagePath", NormalizeImagePath(binaryPathName), REG_EXPAND_SZ),
        SetString(key, "DisplayName", display),
        SetString(key, "ObjectName", "LocalSystem"),
    };
    RegCloseKey(key);
    for (uint32_t e : errs) {
        if (e != ERROR_SUCCESS) return e;
    }
    // The values are committed together only when all six writes succeeded.
    if (err = tx.Commit(); err != ERROR_SUCCESS) return err;
    *out = NewHandle(false, MapServiceAccess(access), name);
    return ERROR_SUCCESS;
}

uint32_t DeleteService(SC_HANDLE service) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if ((h->access & DELETE) == 0) return ERROR_ACCESS_DENIED;
    Entry e = ReadEntry(h->name);
    // An entry that is missing or already marked reports as marked for delete.
    if (!e.exists || e.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (StatusOf(h->name).dwCurrentState == SERVICE_STOPPED) {
        uint32_t err = scmchan::RemoveEntry(h->name, false);
        // ERROR_FILE_NOT_FOUND means the entry vanished between the read and the removal, and it
        // is reported the same way as an entry already marked.
        return err == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : err;
    }
    // Running: the dispatcher removes the entry when the service stops.
    HKEY key = nullptr;
    uint32_t err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(h->name).c_str(), KEY_ALL_ACCESS, &key);
    if (err != ERROR_SUCCESS) return err;
    // Only the flag is set here. Gone and the dispatcher finish the removal once the service
    // stops.
    err = SetDword(key, "DeleteFlag", 1);
    RegCloseKey(key);
    return err;
}

uint32_t StartService(SC_HANDLE service, uint32_t argc, const char* const* argv) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if ((h->access & SERVICE_START) == 0) return ERROR_ACCESS_DENIED;
    if (argc > 0 && argv == nullptr) return ERROR_INVALID_PARAMETER;
    Entry e = ReadEntry(h->name);
    if (!e.exists) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (e.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (e.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    std::vector<std::string> command = SplitCommandLine(e.imagePath);
    // The program word of ImagePath must be an absolute path. An empty or relative one is reported
    // as file not found.
    if (command.empty() || command[0].empty() || command[0][0] != '/') return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> args;
    // Null entries in argv become empty strings, so the argument count is kept.
    for (uint32_t i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

    Paths paths;
    if (uint32_t err = scmchan::PathsFor(h->name, &paths); err != ERROR_SUCCESS) return err;
    if (uint32_t err = scmchan::MakeDirs(paths); err != ERROR_SUCCESS) return err;
    UniqueFd lock;
    // Nothing has been written yet, so a service that is already running keeps its status record
    // untouched.
    if (uint32_t err = TakeServiceLock(paths, &lock); err != ERROR_SUCCESS) return err;

    // From here on the lock is ours (and then the daemon's): every failure
    // leaves a stopped record with the reason behind.
    SERVICE_STATUS st;
    auto fail = [&](uint32_t err) {
        // A failure overwrites the record with an all-zero status carrying the error and pid 0.
        st = SERVICE_STATUS{};
        st.dwWin32ExitCode = err;
        (void)scmchan::WriteRecord(paths.status, st, 0);
        return err;
    };
    st.dwCurrentState = SERVICE_START_PENDING;
    // START_PENDING is recorded before any spawn, so that status queries see the start in
    // progress.
    if (uint32_t err = scmchan::WriteRecord(paths.status, st, 0); err != ERROR_SUCCESS) return err;

    uint32_t timeoutMs = scmchan::PipeTimeoutMs();
    UniqueFd listener, client;
    // We listen, connect and send the start request ourselves before the daemon exists. The
    // request waits queued on the socket until the daemon accepts it.
    if (uint32_t err = Listen(paths, &listener); err != ERROR_SUCCESS) return fail(err);
    if (uint32_t err = Connect(paths, timeoutMs, &client); err != ERROR_SUCCESS) return fail(err);
    std::vector<char> request = scmchan::EncodeStart(h->name, args);
    // A request longer than kMaxMessage is refused before sending.
    if (request.size() > scmchan::kMaxMessage) return fail(ERROR_INVALID_PARAMETER);
    if (send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail(Win32ErrorFromErrno(errno));

    pid_t pid = 0;
    // The daemon receives the listening socket and the locked lock file.
    const int fds[] = {listener.get(), lock.get()};
    if (uint32_t err = SpawnDaemon(command, DaemonEnvironment(), fds, &pid); err != ERROR_SUCCESS) return fail(err);
    // The daemon's descriptor is now the only one that keeps the channel
    // open: if the program ends without taking the start, the request is
    // dropped and our connection reports it.
    listener.reset();

    scmchan::Reply reply{};
    uint32_t err = AwaitReply(client.get(), timeoutMs, &reply);
    // Only a timeout kills the daemon. A broken pipe means it already closed the channel.
    if (err == ERROR_SERVICE_REQUEST_TIMEOUT) KillDaemon(pid);
    // Every wait failure, whether a timeout or a broken pipe, is reported and recorded as
    // ERROR_SERVICE_REQUEST_TIMEOUT.
    if (err != ERROR_SUCCESS) return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // The daemon's own result is returned. The lock descriptor closes when `lock` goes out of
    // scope, after the reply arrived or the start failed.
    return reply.error;
}

uint32_t ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t right;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            right = SERVICE_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            right = SERVICE_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_INTERROGATE:
            right = SERVICE_INTERROGATE;
            break;
        default:
            // Controls outside the named cases are accepted only in the range 128 to 255, and they
            // need SERVICE_USER_DEFINED_CONTROL.
            if (control < 128 || control > 255) return ERROR_INVALID_PARAMETER;
            right = SERVICE_USER_DEFINED_CONTROL;
            break;
    }
    if ((h->access & right) == 0) return ERROR_ACCESS_DENIED;

    Paths paths;
    if (uint32_t err = scmchan::PathsFor(h->name, &paths); err != ERROR_SUCCESS) return err;
    *status = scmchan::CurrentStatus(paths);
    // A service already recorded as stopped is never contacted.
    if (status->dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;

    uint32_t timeoutMs = scmchan::PipeTimeoutMs();
    UniqueFd fd;
    uint32_t err = Connect(paths, timeoutMs, &fd);
    // Nobody is listening, which means the channel is closed. The status is read again to tell a
    // finished stop from one still in progress.
    if (err == ERROR_SERVICE_NOT_ACTIVE) {
        // The channel is closed: the service is on its way out.
        *status = scmchan::CurrentStatus(paths);
        return status->dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (err != ERROR_SUCCESS) return err;
    // A control request is only this header; the control code travels in it.
    scmchan::RequestHeader req{scmchan::kMagic, scmchan::kRequestControl, control};
    if (send(fd.get(), &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    scmchan::Reply reply{};
    err = AwaitReply(fd.get(), timeoutMs, &reply);
    // The service closed the channel without answering. A stop shows as not active, and anything
    // else as a timeout.
    if (err == ERROR_BROKEN_PIPE) {
        *status = scmchan::CurrentStatus(paths);
        return status->dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    if (err != ERROR_SUCCESS) return err;
    *status = reply.status;
    return reply.error;
}

uint32_t QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    if ((h->access & SERVICE_QUERY_STATUS) == 0) return ERROR_ACCESS_DENIED;
    Paths paths;
    if (uint32_t err = scmchan::PathsFor(h->name, &paths); err != ERROR_SUCCESS) return err;
    *status = scmchan::CurrentStatus(paths);
    return ERROR_SUCCESS;
}

uint32_t QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (config == nullptr) return ERROR_INVALID_PARAMETER;
    if ((h->access & SERVICE_QUERY_CONFIG) == 0) return ERROR_ACCESS_DENIED;
    Entry e = ReadEntry(h->name);
    // A marked entry is still reported; only a missing one gives ERROR_SERVICE_MARKED_FOR_DELETE.
    if (!e.exists) return ERROR_SERVICE_MARKED_FOR_DELETE;
    config->dwServiceType = e.type;
    config->dwStartType = e.start;
    config->dwErrorControl = e.errorControl;
    config->binaryPathName = e.imagePath;
    config->displayName = e.displayName;
    config->serviceStartName = e.objectName;
    return ERROR_SUCCESS;
}

uint32_t ChangeServiceConfig(SC_HANDLE service, uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                             const char* binaryPathName, const char* displayName) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if ((h->access & SERVICE_CHANGE_CONFIG) == 0) return ERROR_ACCESS_DENIED;
    if (uint32_t err = ValidateConfig(serviceType, startType, errorControl); err != ERROR_SUCCESS) return err;
    // A null path leaves ImagePath unchanged, but an empty one is rejected.
    if (binaryPathName != nullptr && *binaryPathName == '\0') return ERROR_INVALID_PARAMETER;
    Entry e = ReadEntry(h->name);
    if (!e.exists || e.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;

    RegTransaction tx;
    if (uint32_t err = tx.Begin(); err != ERROR_SUCCESS) return err;
    HKEY key = nullptr;
    uint32_t err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(h->name).c_str(), KEY_ALL_ACCESS, &key);
    if (err != ERROR_SUCCESS) return err;
    // Each write runs only while every earlier one succeeded. Fields set to SERVICE_NO_CHANGE, and
    // null strings, are skipped.
    if (serviceType != SERVICE_NO_CHANGE && err == ERROR_SUCCESS) err = SetDword(key, "Type", serviceType);
    if (startType != SERVICE_NO_CHANGE && err == ERROR_SUCCESS) err = SetDword(key, "Start", startType);
    if (errorControl != SERVICE_NO_CHANGE && err == ERROR_SUCCESS) err = SetDword(key, "ErrorControl", errorControl);
    if (binaryPathName != nullptr && err == ERROR_SUCCESS)
        err = SetString(key, "ImagePath", NormalizeImagePath(binaryPathName), REG_EXPAND_SZ);
    if (displayName != nullptr && err == ERROR_SUCCESS) err = SetString(key, "DisplayName", displayName);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return err;
    // The changes land only through this commit. The earlier returns come before it.
    return tx.Commit();
}

uint32_t ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info) {
    ScHandleRec* h = Check(service, false);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if ((h->access & SERVICE_CHANGE_CONFIG) == 0) return ERROR_ACCESS_DENIED;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return ERROR_INVALID_LEVEL;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    const char* text = static_cast<const SERVICE_DESCRIPTION*>(info)->lpDescription;
    // A null description is accepted and changes nothing.
    if (text == nullptr) return ERROR_SUCCESS;
    Entry e = ReadEntry(h->name);
    if (!e.exists || e.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    HKEY key = nullptr;
    uint32_t err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(h->name).c_str(), KEY_ALL_ACCESS, &key);
    if (err != ERROR_SUCCESS) return err;
    // An empty description deletes the value, and a value that was already absent still counts as
    // success.
    if (*text == '\0') {
        err = RegDeleteValue(key, "Description");
        if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
    } else {
        err = SetString(key, "Description", text);
    }
    RegCloseKey(key);
    return err;
}

uint32_t EnumServicesStatus(SC_HANDLE scm, std::vector<ENUM_SERVICE_STATUS>* out) {
    ScHandleRec* m = Check(scm, true);
    if (m == nullptr) return ERROR_INVALID_HANDLE;
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    if ((m->access & SC_MANAGER_ENUMERATE_SERVICE) == 0) return ERROR_ACCESS_DENIED;
    out->clear();
    HKEY services = nullptr;
    uint32_t err = RegOpenKeyEx(HKEY_LOCAL_MACHINE, scmchan::kServicesKey, KEY_READ, &services);
    // A missing services key means an empty list, not an error.
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
        char name[kRegMaxKeyName + 1];
        uint32_t size = sizeof name;
        err = RegEnumKeyEx(services, i, name, &size);
        if (err == ERROR_NO_MORE_ITEMS) break;
        if (err != ERROR_SUCCESS) {
            RegCloseKey(services);
            return err;
        }
        // All names are collected and the key is closed before any entry is read. Gone may remove
        // keys, and that removal does not happen while the enumeration is open.
        names.emplace_back(name, size);
    }
    RegCloseKey(services);
    for (const std::string& name : names) {
        Entry e = ReadEntry(name);
        // Services marked and stopped are left out, and are removed here when the caller may
        // write.
        if (Gone(e)) continue;
        out->push_back(ENUM_SERVICE_STATUS{e.name, e.displayName, StatusOf(e.name)});
    }
    return ERROR_SUCCESS;
}

uint32_t CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard guard(g_handleLock);
        // The handle leaves the set under the lock, so a second close, or a pointer never issued,
        // gives ERROR_INVALID_HANDLE. Both manager and service handles are closed this way.
        if (g_handles.erase(handle) == 0) return ERROR_INVALID_HANDLE;
    }
    delete handle;
    return ERROR_SUCCESS;
}

}  // namespace plat
