// Manual-reset events, unnamed (one process) and named (system-wide).
//
// An event is signalled from Set until Reset; while it is, every wait on it
// returns at once, in every thread and, for a named event, in every process
// that holds it. Events are waited on with plat::WaitForMultiple through
// their WaitFd.
//
// A named event is a FIFO under <run directory>/events whose pipe buffer
// holds one byte while the event is set: all holders share the one pipe, so
// they share its state, and the kernel drops the buffer when the last holder
// closes. Every holder keeps a shared flock on it; the holder that can take
// it exclusively on close is the last one and removes the name, so the name
// vanishes with its last holder, as a Windows kernel object does.
//
//   plat::Event quit;
//   if (plat::Event::CreateNamed("EventTwQuaySrvcQuit_42", false, &quit) != 0) ...
//   // in the child:
//   plat::Event::OpenNamed("EventTwQuaySrvcQuit_42", &quit);
//   plat::WaitForSingle(quit.WaitFd(), 1000);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace plat {

class Event {
  public:
    // Longest name accepted, without a "Global\" or "Local\" prefix.
    static constexpr size_t kMaxNameLength = 240;

    Event() = default;
    Event(Event&&) noexcept = default;
    Event& operator=(Event&& other) noexcept;
    ~Event() { Close(); }

    // Creates an unnamed manual-reset event in this process.
    [[nodiscard]] static uint32_t Create(bool initialState, Event* out);

    // Creates the named event, or opens it when it exists (then `initialState`
    // is ignored and *existed is set). Errors: ERROR_INVALID_NAME for an empty
    // name or one holding '/', ERROR_FILENAME_EXCED_RANGE for a name over
    // kMaxNameLength, ERROR_ACCESS_DENIED when the run directory is not ours.
    [[nodiscard]] static uint32_t CreateNamed(const char* name, bool initialState, Event* out, bool* existed = nullptr);

    // Opens a named event some process holds; ERROR_FILE_NOT_FOUND when none does.
    [[nodiscard]] static uint32_t OpenNamed(const char* name, Event* out);

    // Makes a named event reachable for the account `uid` (group `gid`)
    // and no one else but root: it becomes theirs, mode 0600. For a child
    // that runs under that account.
    [[nodiscard]] uint32_t RestrictTo(uid_t uid, gid_t gid);

    bool Set();
    bool Reset();
    [[nodiscard]] bool IsSet() const;
    int WaitFd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    const std::string& name() const { return path_; }

    // Releases the handle; the last holder of a named event removes its name.
    void Close();

  private:
    UniqueFd fd_;
    bool named_ = false;
    std::string path_;  // file of a named event
    ino_t inode_ = 0;
};

}  // namespace plat
