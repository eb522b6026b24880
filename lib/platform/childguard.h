// Child process groups that must not outlive the process that started them.
//
// A process that starts children records each child's process group as a
// file in a directory under the run directory (ChildRecordDirectory): the
// group's id, which is the child's pid, the child's start time, and the
// recording process's own pid and start time. A start time tells a process
// from a later one that was given the same pid. Two things end the groups
// of a recorder that died without ending them:
//   - its warden (StartChildWarden), a small process forked at start that
//     waits for the recorder's end, however it ends (kill -9 included), and
//     then ends what the recorder left, at once;
//   - the next start (EndRecordedGroups), for what a warden that was killed
//     together with its recorder could not end.
// Records whose recorder still runs are left alone, so several processes can
// share one run directory. The children themselves also get a parent-death
// signal (SpawnOptions in process.h); the records are for what they started.
//
//   plat::EndRecordedGroups(plat::ChildRecordDirectory());   // at start
//   plat::StartChildWarden(plat::ChildRecordDirectory());
//   plat::SpawnOptions o;  o.recordDir = plat::ChildRecordDirectory();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat {

// <run directory>/children.
std::string ChildRecordDirectory();

// Writes the record of the process group `pgid` (a child of ours that leads
// it and has not been reaped) into `dir`, created when missing; *path is the
// record's file. A Win32 error when it cannot be written.
[[nodiscard]] uint32_t RecordChildGroup(const std::string& dir, pid_t pgid, std::string* path);

// Ends (SIGKILL) the process groups recorded in `dir` by processes that no
// longer run and removes their records. A group whose id now belongs to a
// process that started after the recorded child is not ours and is spared.
// Returns the number of groups that were ended. Uses only system calls, so
// it can run in a forked child of a threaded process.
int EndRecordedGroups(const char* dir);
inline int EndRecordedGroups(const std::string& dir) {
    return EndRecordedGroups(dir.c_str());
}

// Forks the warden of this process: it waits until this process has ended
// and then runs EndRecordedGroups(dir). Once per process; a Win32 error
// when it cannot be started.
[[nodiscard]] uint32_t StartChildWarden(const std::string& dir);

// The start time of process `pid` in clock ticks since boot; false when
// there is no such process.
bool ProcessStartTime(pid_t pid, uint64_t* start);

}  // namespace plat
