// The run-time directory shared by the system's processes.
//
// It holds the debug monitor's socket, the named events and the service's
// status. Taken from TWQUAY_RUNDIR; without it /run/twquay for root, else
// $XDG_RUNTIME_DIR/twquay, else /tmp/twquay-<uid>. Every process of one
// installation must see the same value (children inherit the service's
// environment, so they do).
#pragma once

#include <cstdint>
#include <string>

namespace plat {

std::string RunDirectory();

// Creates `path` and its missing parents with `mode`; returns a Win32 error.
uint32_t MakeDirectories(const std::string& path, unsigned mode);

}  // namespace plat
