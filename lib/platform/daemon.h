// Starting a program as a detached daemon.
//
// The program runs in a session of its own (no controlling terminal, not
// in the starter's process group), is not the starter's child (it is
// started through an intermediate process that ends at once, so no zombie
// waits for a starter that never reaps it), has its standard streams on
// /dev/null, the working directory /, umask 022, default signal
// dispositions and an empty signal mask, and exactly the descriptors it is
// given: fds[i] becomes descriptor 3 + i, everything else is closed.
//
//   pid_t pid;
//   int fds[] = {listener.get(), lock.get()};
//   uint32_t err = plat::SpawnDaemon({"/usr/bin/twquaysrvc"}, env, fds, &pid);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plat {

// Starts argv[0] (an absolute path) with `env` (NAME=value entries) and
// returns once it runs the program: an error of the exec itself
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT) is
// returned, not lost in the daemon. *pid is the daemon's process id, which
// is also its session and process group id. The descriptors are borrowed.
[[nodiscard]] uint32_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   std::span<const int> fds, pid_t* pid);

}  // namespace plat
