// Events on eventfd (unnamed) and on FIFOs with flock (named).
#include "platform/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/rundir.h"
#include "platform/winerror.h"

namespace plat {

namespace {

// Maps a name to <run directory>/events/ev.<name>: "Global\Ready" and "Ready" both give
// .../events/ev.Ready. Rejecting "/" and "\" keeps the path inside the events directory.
uint32_t EventPath(const char* name, std::string* path) {
    if (name == nullptr) return ERROR_INVALID_NAME;
    std::string_view n(name);
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (n.substr(0, prefix.size()) == prefix) n.remove_prefix(prefix.size());
    }
    if (n.empty() || n.find_first_of("/\\") != std::string_view::npos) return ERROR_INVALID_NAME;
    if (n.size() > Event::kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
    std::string dir = RunDirectory() + "/events";
    if (uint32_t err = MakeDirectories(dir, 0755); err != ERROR_SUCCESS) return err;
    *path = dir + "/ev." + std::string(n);
    return ERROR_SUCCESS;
}

// Opens the FIFO at `path` and takes a shared lock on it. Fails with
// ERROR_FILE_NOT_FOUND when the name was removed meanwhile (the caller
// retries or reports it), and, with `mustBeHeld`, when no other process
// holds it: a FIFO left by a crashed holder is removed and counts as absent.
uint32_t JoinFifo(const std::string& path, bool mustBeHeld, UniqueFd* out, ino_t* inode) {
    // Opening a FIFO read-write does not wait for a peer on Linux; non-blocking so that Set never
    // blocks and Reset can drain it.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Win32ErrorFromErrno(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Win32ErrorFromErrno(errno);
    if (!S_ISFIFO(st.st_mode)) return ERROR_INVALID_NAME;
    // The exclusive lock is granted only when nobody holds a shared one, i.e. no live handle. The
    // inode check keeps a FIFO newly made under the same name from being removed.
    if (mustBeHeld && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino) unlink(path.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    // Each live handle holds a shared lock, which is what marks the event as in use. This waits
    // only while another handle holds the lock exclusively, and retries when interrupted.
    while (flock(fd.get(), LOCK_SH) != 0) {
        if (errno != EINTR) return Win32ErrorFromErrno(errno);
    }
    // A last holder may have removed the name between our open and our lock.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino) return ERROR_FILE_NOT_FOUND;
    *inode = st.st_ino;
    *out = std::move(fd);
    return ERROR_SUCCESS;
}

}  // namespace

// Closing first lets a named event we held as last holder remove its FIFO before the other's state
// is taken over.
Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        named_ = std::exchange(other.named_, false);
        path_ = std::move(other.path_);
        inode_ = other.inode_;
    }
    return *this;
}

// An eventfd counter: nonzero means set, and read zeroes it.
uint32_t Event::Create(bool initialState, Event* out) {
    int fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    Event ev;
    ev.fd_.reset(fd);
    *out = std::move(ev);
    return ERROR_SUCCESS;
}

uint32_t Event::CreateNamed(const char* name, bool initialState, Event* out, bool* existed) {
    std::string path;
    if (uint32_t err = EventPath(name, &path); err != ERROR_SUCCESS) return err;
    // A FILE_NOT_FOUND from JoinFifo means the last holder unlinked the name between mkfifo and
    // the lock, so mkfifo runs again; after 100 such races the call gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool created = mkfifo(path.c_str(), 0660) == 0;
        if (!created && errno != EEXIST) return Win32ErrorFromErrno(errno);
        Event ev;
        uint32_t err = JoinFifo(path, false, &ev.fd_, &ev.inode_);
        if (err == ERROR_FILE_NOT_FOUND) continue;  // raced with a last close
        if (err != ERROR_SUCCESS) return err;
        ev.named_ = true;
        ev.path_ = path;
        // Only the creator applies the initial state; joining an existing event keeps its state.
        if (created && initialState) ev.Set();
        if (existed != nullptr) *existed = !created;
        *out = std::move(ev);
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION;
}

uint32_t Event::OpenNamed(const char* name, Event* out) {
    std::string path;
    if (uint32_t err = EventPath(name, &path); err != ERROR_SUCCESS) return err;
    Event ev;
    if (uint32_t err = JoinFifo(path, true, &ev.fd_, &ev.inode_); err != ERROR_SUCCESS) return err;
    ev.named_ = true;
    ev.path_ = path;
    *out = std::move(ev);
    return ERROR_SUCCESS;
}

uint32_t Event::RestrictTo(uid_t uid, gid_t gid) {
    if (!fd_.valid() || !named_) return ERROR_INVALID_HANDLE;
    // Mode first: no moment in which the new owner's group may open it.
    if (fchmod(fd_.get(), 0600) != 0 || fchown(fd_.get(), uid, gid) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// For eventfd this adds one to the counter, and EAGAIN means the counter is already at its
// maximum, so the event is set. For a FIFO the IsSet check avoids piling up bytes; Reset drains
// however many there are.
bool Event::Set() {
    if (!fd_.valid()) return false;
    if (!named_) {
        uint64_t one = 1;
        return write(fd_.get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
    }
    if (IsSet()) return true;
    char byte = 1;
    return write(fd_.get(), &byte, 1) == 1 || errno == EAGAIN;
}

bool Event::Reset() {
    if (!fd_.valid()) return false;
    char buf[64];
    for (;;) {
        // An eventfd read takes the 8-byte counter and zeroes it in one call; a FIFO is read until
        // EAGAIN, when it is empty.
        ssize_t n = read(fd_.get(), buf, named_ ? sizeof buf : sizeof(uint64_t));
        if (n > 0 && named_) continue;
        if (n >= 0 || errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

bool Event::IsSet() const {
    if (!fd_.valid()) return false;
    // A zero timeout makes this a probe: pending data means set, and nothing is consumed.
    pollfd probe{fd_.get(), POLLIN, 0};
    return poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN) != 0;
}

void Event::Close() {
    // flock on our own descriptor converts our shared lock. It succeeds only when no other handle
    // holds one, so the last holder removes the name, and only if it is still our FIFO.
    if (fd_.valid() && named_ && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        if (stat(path_.c_str(), &now) == 0 && now.st_ino == inode_) unlink(path_.c_str());
    }
    fd_.reset();
    named_ = false;
    path_.clear();
}

}  // namespace plat
